#pragma once
// Message boxes of the class layer. There is no system message box on the window stand-in: a box
// goes to the installed handler (the default writes caption and text to the standard error
// stream and answers the first button), so that a headless run still says what happened.
#include <cstdint>
#include <string>

#include "Platform/Window/Window.h"

namespace Framework {

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNO 0x00000004u
#define MB_ICONERROR 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

typedef int (*MessageBoxHandler)(HWND owner, const std::string& text, const std::string& caption, uint32_t type);

// The answer of the handler: IDOK, IDCANCEL, IDYES or IDNO.
int MessageBox(HWND owner, const std::string& text, const std::string& caption, uint32_t type);
// Null restores the default handler. Returns the one it replaces.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

}  // namespace Framework
