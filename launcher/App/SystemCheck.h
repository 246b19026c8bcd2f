#pragma once
// The video driver check's place in start-up: it runs on its own thread and signals the event
// when its verdict is known; it clears StartGameAfterCheck when the user chose to fetch a new
// driver. Whoever reads the game arguments waits for the verdict first (WaitForDriverVerdict).
#include <atomic>

#include "Platform/Core/Types.h"

namespace Launcher {

extern std::atomic<bool> StartGameAfterCheck;

// Starts the check (detached); the event is signalled once.
void StartSystemStatusCheck(HANDLE verdictEvent);

}  // namespace Launcher
