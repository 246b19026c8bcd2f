#pragma once
// The splash window that covers the update check: shown after one second, on a thread of its
// own, with the product's logo from the skin, centred on the screen.
namespace Launcher {

void ShowSplash();
// Ends the splash thread (which takes its window down) and waits for it.
void CloseSplash();

}  // namespace Launcher
