#pragma once
// An operation that hands every slot to an operation of another list; with fail set it answers
// the executing pass with an ERROR instead: the install tests inject a failure at each operation.
#include "ScriptEngine/FileOperation.h"

struct Delegate : FileOperation {
    FileOperation& inner;
    bool fail;
    Delegate(FileOperation& operation, bool failing) : inner(operation), fail(failing) {}
    InstallerStatus Validate() override { return inner.Validate(); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override {
        InstallerStatus status = inner.CalculateDiskSpaceAndInstallDuration();
        installDuration = inner.installDuration;
        diskSpace = inner.diskSpace;
        return status;
    }
    InstallerStatus ConflictCheck() override { return inner.ConflictCheck(); }
    InstallerStatus Preflight() override { return inner.Preflight(); }
    InstallerStatus Preload() override { return inner.Preload(); }
    InstallerStatus Execute() override { return fail ? InstallerStatus::Error("injected") : inner.Execute(); }
    InstallerStatus Postflight() override { return inner.Postflight(); }
};
