#pragma once
// The video driver check's place in start-up: it runs on its own thread and signals the event
// when its verdict is known; it clears StartGameAfterCheck when the user chose to fetch a new
// driver. Until the check itself is built the verdict is "nothing to warn about".
#include <atomic>

#include "Platform/Types.h"

namespace Launcher {

extern std::atomic<bool> StartGameAfterCheck;

// Starts the check (detached); the event is signalled once.
void StartSystemStatusCheck(HANDLE verdictEvent);

}  // namespace Launcher
