#pragma once
// The install engine's cancel request and its wait for the installer's jobs, as the repack code
// reaches them. The engine of the installer application sets the same flag.
#include "Services/CancelFlag.h"
#include "Services/InstallerStatus.h"

CancelFlag& GetEngineCancelFlag();
bool IsEngineCancelRequested();

// Runs the install state's job controller until no job is pending (or, with untilLowMark, until
// the pending count is down to the low mark); the most severe status the jobs pushed, with
// CANCEL for a cancel request. The controller is stopped at ERROR or CANCEL.
InstallerStatus WaitForEngineJobs(bool untilLowMark);
