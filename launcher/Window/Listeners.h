#pragma once
// The windows that hear the launcher's broadcasts (a change of language, for one): every skinned
// page and the main window register while they exist.
#include "Platform/Window/Window.h"

namespace Listeners {

void RegisterListener(HWND window);
void UnregisterListener(HWND window);
// Posts to every registered handle that is still a window; false at the first post that fails.
bool BroadcastToListeners(UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace Listeners

// The new text without the window flickering through its redraw.
void SetTextNoFlicker(HWND window, const char* text);
