/*
 * Joins the install state's job controller to one cancel flag, created on first use and shared by
 * all callers.
 */
#include "Patching/EngineJobs.h"

#include "Services/InstallerState.h"

CancelFlag& GetEngineCancelFlag() {
    static CancelFlag flag;
    return flag;
}

bool IsEngineCancelRequested() {
    return GetEngineCancelFlag().IsRequested();
}

InstallerStatus WaitForEngineJobs(bool untilLowMark) {
    return ::InstallerState.GetJobController().WaitForJobs(untilLowMark, GetEngineCancelFlag());
}
