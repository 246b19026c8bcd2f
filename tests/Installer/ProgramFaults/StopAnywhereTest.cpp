// The Installer program stopped anywhere in a fresh install, a reinstall over a changed first
// version and a commit that rolls back, and its recoveries stopped again. (The power losses are a
// program of their own, test_Installer_ProgramPowerLoss, so that the two run side by side.)
#include "Installer/ProgramFaults/InstallerFaults.h"

namespace {

using namespace InstallerFaults;

TEST_F(InstallerUnderFaults, AFreshInstallStoppedAtAnyChangeAndItsRecoveriesStoppedAgainEndOldOrNew) {
    StopAnywhere(Scenario::kFreshInstall, 120, 3, false);
}

TEST_F(InstallerUnderFaults, AReinstallOverAChangedFirstVersionStoppedAnywhereAndItsRecoveriesStoppedAgainEndOldOrNew) {
    StopAnywhere(Scenario::kReinstall, 120, 2, false);
}

TEST_F(InstallerUnderFaults, ARollbackStoppedAnywhereAndItsRecoveriesStoppedAgainEndInTheOldState) {
    StopAnywhere(Scenario::kRollback, 120, 2, false);
}

}  // namespace
