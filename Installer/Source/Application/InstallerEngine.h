#pragma once
// The installer's one engine object, as far as the services beneath the installer application
// use it. The install engine implements it.
#include "Platform/Types.h"

class InstallerEngine {
public:
    // Before the engine begins to commit its file changes: posts the disabling of the progress
    // window's cancel button to the UI thread and sets the cancel flag that the install passes
    // poll. Once the commit has begun it does nothing. May be called from any thread.
    virtual void RequestCancel() = 0;

    // The process that owns the engine's window (GetWindowThreadProcessId), 0 when Windows knows
    // no thread for it; the launcher lets that process take the foreground.
    virtual DWORD GetWindowProcessId() const = 0;

protected:
    ~InstallerEngine() = default;
};
