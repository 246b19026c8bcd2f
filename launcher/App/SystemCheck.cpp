#include "App/SystemCheck.h"

#include "System/Thread/Sync.h"

namespace Launcher {

std::atomic<bool> StartGameAfterCheck{true};

void StartSystemStatusCheck(HANDLE verdictEvent) {
    (void)Event::Set(verdictEvent);
}

}  // namespace Launcher
