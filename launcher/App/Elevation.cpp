/*
 * Starts the product's executable with administrator rights and keeps the named mutex that marks a
 * running instance. RequestElevation gives up the mutex and then relaunches with options rebuilt
 * from the command line, so those must have been parsed by then. The mutex handle is shared
 * process-wide under its own lock, and INVALID_HANDLE_VALUE means none is held.
 */
#include "App/Elevation.h"

#include <mutex>

#include "App/Access.h"
#include "App/CommandLine.h"
#include "App/Helpers.h"
#include "App/Paths.h"
#include "Framework/MessageBox.h"
#include "Platform/Core/LastError.h"
#include "Platform/Process/Sync.h"
#include "Product/Product.h"
#include "System/String/String.h"
#include "Texts/LocalizedText.h"

namespace Launcher {

namespace {

struct MutexState {
    std::mutex lock;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

MutexState& SingleInstance() {
    static MutexState state;
    return state;
}

}  // namespace

bool CreateSingleInstanceMutex(const std::string& productCode) {
    MutexState& state = SingleInstance();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.handle != INVALID_HANDLE_VALUE)
        return false;
    char name[260];
    String::Format(name, sizeof(name), "%s - %s", "Halvorix Launcher", productCode.c_str());
    HANDLE handle = CreateMutexA(nullptr, TRUE, name);
    // Read at once, before another call can change it: CreateMutexA also succeeds for an existing
    // name and tells so only through this code.
    const DWORD error = GetLastError();
    if (!handle)
        return false;
    // Kept even when the mutex existed already, so CloseSingleInstanceMutex has a handle to close
    // after that false result too.
    state.handle = handle;
    return error != ERROR_ALREADY_EXISTS;
}

void CloseSingleInstanceMutex() {
    MutexState& state = SingleInstance();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.handle != INVALID_HANDLE_VALUE)
        CloseHandle(state.handle);
    state.handle = INVALID_HANDLE_VALUE;
}

bool RequestElevation() {
    if (IsUacEnabled()) {
        // Must come before the relaunch: while this handle is open the name exists, and the new
        // process would get ERROR_ALREADY_EXISTS.
        CloseSingleInstanceMutex();
        return RelaunchElevated();
    }
    (void)Framework::MessageBox(nullptr, FormatLocalizedText("LauncherNeedsAdmin", GetLocalizedText("Title").c_str()),
                                GetLocalizedText("Title"), MB_OK);
    return false;
}

std::string BuildElevatedParameters() {
    std::string parameters;
    // With patchpath D:\p and forceshowui 1 the result is --patchpath="D:\p" --forceshowui="1"; an
    // unset option adds nothing, not even a blank.
    MakeOptionArgument(parameters, kOptionPatchPath, "patchpath");
    MakeOptionArgument(parameters, kOptionDmlPath, "dmlpath");
    MakeOptionArgument(parameters, kOptionForceShowUi, "forceshowui");
    return parameters;
}

bool RelaunchElevated() {
    const std::string program = GetProduct()->GetGameExecutablePath();
    return ShellRunAs(program, BuildElevatedParameters(), GetGameDirectory());
}

}  // namespace Launcher
