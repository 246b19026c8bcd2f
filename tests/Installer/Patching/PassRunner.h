#pragma once
// The tests' pass runner: the engine passes over an operation list in the installer's order,
// with the commit after executing and the undo after a failure. The installer program has the
// real one; this one has no threads, jobs or windows.
#include <string>

#include "Services/InstallerStatus.h"
#include "Patching/ScriptOperations.h"
#include "ScriptEngine/FileOperation.h"

namespace PassRunner {

struct Result {
    InstallerStatus status;  // the most severe of the run
    StatusList statuses;     // the staging, commit and undo lists
    std::string failedPass;  // the pass that stopped, empty when none did
    bool committed = false;
};

// Parses the script file with the installer's factories (or the given ones) and runs it.
Result RunScriptFile(const std::string& path, const OperationFactories& factories = GetScriptOperationFactories());
Result Run(const OperationList& operations);

}  // namespace PassRunner
