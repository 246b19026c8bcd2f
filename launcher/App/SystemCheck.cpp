#include "App/SystemCheck.h"

#include "Driver/DriverCheck.h"
#include "System/Thread/Thread.h"

namespace Launcher {

namespace {

uint32_t DriverCheckThread(void* verdictEvent) {
    return CheckSystemStatus(static_cast<HANDLE>(verdictEvent));
}

}  // namespace

std::atomic<bool> StartGameAfterCheck{true};

void StartSystemStatusCheck(HANDLE verdictEvent) {
    ExpectDriverVerdict(verdictEvent);
    (void)OpenDriverWarningWindow();  // without it the warning shows on the check's own thread
    if (!Thread::CreateSimple(&DriverCheckThread, verdictEvent, "Driver Check"))
        (void)CheckSystemStatus(verdictEvent);  // without a thread the check runs here
}

}  // namespace Launcher
