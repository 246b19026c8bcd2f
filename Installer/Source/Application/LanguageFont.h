#pragma once
// The dialogs' font for languages whose letters the template's font lacks.
#include "Platform/Window.h"

// Sets the font "Gulim" on every child of the window when the user's language is Korean;
// nothing otherwise. A dialog procedure hands it every message first; it acts on WM_INITDIALOG,
// once the template's controls exist.
void ApplyLanguageFont(HWND window, UINT message);
