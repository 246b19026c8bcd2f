#pragma once
// The dialogs' font for languages whose letters the template's font lacks, and the dialogs'
// icons.
#include "Platform/Gdi/Gdi.h"
#include "Platform/Window/Window.h"

// A dialog procedure hands it every message first; it acts on WM_INITDIALOG, once the
// template's controls exist: when the page texts' language ("{LanguageCode}" of the page
// localization) is "Korean" and the system is not of the Windows NT family, every child gets
// the font "Gulim"; every dialog gets the installer's large and small icons.
void ApplyLanguageFont(HWND window, UINT message);
// A font of the face (UTF-8, at most 31 characters kept), size logical units tall, in the
// default character set and the given quality (4: antialiased).
HFONT CreateNamedFont(const char* faceName, int size, BYTE quality);
// The child-window callback of ApplyLanguageFont: gives the child the Korean font, made once and
// kept for the whole run; TRUE, so that the enumeration goes on.
BOOL CALLBACK SetChildFont(HWND child, LPARAM parameter);
