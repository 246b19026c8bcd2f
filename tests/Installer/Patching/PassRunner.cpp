/*
 * Runs a list of script operations through the installer's passes, one pass over the whole list at
 * a time. The checking passes come first, then staging, the install passes, the commit and
 * postflight. A failure before the commit has finished stops the run and undoes what was staged;
 * after it nothing is taken back. The operations share the global installer state, conflict
 * manager and progress model, so runs must not overlap.
 */
#include "Installer/Patching/PassRunner.h"

#include <vector>

#include "Services/InstallerState.h"
#include "Services/ProgressModel.h"
#include "Patching/EngineJobs.h"
#include "ScriptEngine/ConflictManager.h"
#include "ScriptEngine/FileListParser.h"

namespace PassRunner {

namespace {

using Slot = InstallerStatus (FileOperation::*)();

// A pass is one FileOperation method, called through a member pointer on each operation in turn.
struct Pass {
    const char* name;
    Slot slot;
    bool progress;  // inside the operation's progress range
    bool nonfatal;  // errors inside `nonfatal` become messages
};

const Pass kBefore[] = {
    {"validating", &FileOperation::Validate, false, false},
    {"calculating disk space and install durations on", &FileOperation::CalculateDiskSpaceAndInstallDuration, false,
     false},
    {"checking for conflicts on", &FileOperation::ConflictCheck, false, false},
};
const Pass kInstall[] = {
    {"preflighting", &FileOperation::Preflight, true, false},
    {"preloading", &FileOperation::Preload, true, false},
    {"executing", &FileOperation::Execute, true, true},
};
// Kept apart from the install passes because it runs after the commit, where a failure no longer
// leads to an undo.
const Pass kPostflight = {"postflighting", &FileOperation::Postflight, true, false};

// The executing pass waits for the queued jobs before an operation that asks for it, and for all
// of them at its end, as the engine does.
InstallerStatus WaitForJobsBefore(FileOperation& operation, const Pass& pass) {
    if (pass.slot != &FileOperation::Execute || (operation.ExecuteMode() & FileOperation::kWaitBefore) == 0)
        return InstallerStatus();
    return WaitForEngineJobs(false);
}

// Returns false when an operation or a queued job failed, and then names the pass in the result.
bool RunPass(const OperationList& operations, const Pass& pass, Result& result) {
    ProgressModel.SetWeightTotal(0.0f);
    ::InstallerState.GetJobController().SetupWorkerPools();
    bool stopped = false;
    for (const auto& operation : operations) {
        bool handled = false;
        if (pass.progress)
            operation->ReportProgress(handled);
        InstallerStatus waited = WaitForJobsBefore(*operation, pass);
        // If the wait failed, its status takes the place of the operation's own, which is not run.
        InstallerStatus status = waited.IsFailure() ? waited : ((*operation).*pass.slot)();
        if (handled)
            ProgressModel.Pop();
        // Lowered to a message, the error no longer counts as a failure, so the loop goes on to
        // the next operation.
        if (pass.nonfatal && status.GetLevel() == InstallerStatus::ERROR && ::InstallerState.IsNonfatal()) {
            status = InstallerStatus::Message(status.Text());
        }
        result.status.Merge(status);
        if (status.IsFailure()) {
            stopped = true;
            break;
        }
    }
    // Done even after a stop, so that no queued job is still working when the caller starts the
    // undo.
    const InstallerStatus jobs = WaitForEngineJobs(false);
    result.status.Merge(jobs);
    stopped = stopped || jobs.IsFailure();
    ::InstallerState.EndPass();
    if (stopped)
        result.failedPass = pass.name;
    return !stopped;
}

Result Undo(Result result) {
    ::ConflictManager.UncreateAll(result.statuses);
    return result;
}

}  // namespace

Result Run(const OperationList& operations) {
    Result result;
    ProgressModel.Reset();
    for (const Pass& pass : kBefore) {
        if (!RunPass(operations, pass, result))
            return Undo(result);
        // The weights rest on the durations this pass has just calculated, and the install passes
        // need them for their progress ranges.
        if (pass.slot == &FileOperation::CalculateDiskSpaceAndInstallDuration)
            NormalizeOperationWeights(operations);
    }
    if (!::ConflictManager.CreateAll(result.statuses)) {
        result.failedPass = "staging";
        return Undo(result);
    }
    for (const Pass& pass : kInstall) {
        if (!RunPass(operations, pass, result))
            return Undo(result);
    }
    if (!::ConflictManager.ResolveConflicts(result.statuses)) {
        result.failedPass = "commit";
        // The reasons for a failed commit are in the list, so they are merged before the undo adds
        // its own entries.
        for (const InstallerStatus& status : result.statuses)
            result.status.Merge(status);
        return Undo(result);
    }
    result.committed = true;
    for (const InstallerStatus& status : result.statuses)
        result.status.Merge(status);
    (void)RunPass(operations, kPostflight, result);  // after the commit nothing is undone
    return result;
}

Result RunScriptFile(const std::string& path, const OperationFactories& factories) {
    OperationList operations;
    Result result;
    result.status = LoadInstallScriptFromFile(path.c_str(), operations, factories);
    // Nothing has been staged yet, so a parse failure returns without an undo.
    if (result.status.IsFailure()) {
        result.failedPass = "parsing";
        return result;
    }
    Result run = Run(operations);
    // Merging keeps a warning from parsing visible when the run itself went well.
    run.status = result.status.Merge(run.status);
    return run;
}

}  // namespace PassRunner
