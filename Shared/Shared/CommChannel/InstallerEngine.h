#pragma once
// The installer's one engine object, as far as the channel client uses it: the installer's
// install engine implements it.

class InstallerEngine {
public:
    // Before the engine begins to commit its file changes: posts the disabling of the progress
    // window's cancel button to the UI thread and sets the cancel flag that the install passes
    // poll. Once the commit has begun it does nothing. May be called from any thread.
    virtual void RequestCancel() = 0;

protected:
    ~InstallerEngine() = default;
};
