// The Installer program stopped with a power loss in a commit and in its recoveries: what the disk
// had not flushed is lost at the stop. (The stops without power loss are test_Installer_ProgramFaults.)
#include <string>

#include "Installer/ProgramFaults/InstallerFaults.h"

namespace {

using namespace InstallerFaults;

// The power goes at the commit's journal, its first and last renames, the volume flush and the
// registry's new texts (and at the change after each), and again in the recoveries: what was not
// flushed is lost.
TEST_F(InstallerUnderFaults, APowerLossInAFreshInstallsCommitOrItsRecoveriesEndsOldOrNew) {
    StopAnywhere(Scenario::kFreshInstall, 0, 2, true);
}

TEST_F(InstallerUnderFaults, APowerLossInAReinstallsCommitOrItsRecoveriesEndsOldOrNew) {
    StopAnywhere(Scenario::kReinstall, 0, 2, true);
}

// The undo of a commit that failed is made durable before its journal goes: lost, the first
// object it had replaced stayed under its trash name.
TEST_F(InstallerUnderFaults, APowerLossInARollbackOrItsRecoveriesEndsInTheOldState) {
    StopAnywhere(Scenario::kRollback, 0, 2, true);
}

// The change that deletes the commit's journal: the last one in the run's trace.
uint64_t JournalDeletion(const Outcome& run) {
    uint64_t found = 0;
    const std::string ending = ".journal";
    for (const Change& change : run.changes) {
        if (change.what == "delete" && change.path.find("/Halvorix Installer/commit-") != std::string::npos &&
            change.path.size() > ending.size() &&
            change.path.compare(change.path.size() - ending.size(), ending.size(), ending) == 0)
            found = change.number;
    }
    return found;
}

// The power goes just after the commit's journal is deleted, and takes back every rename not
// flushed: the registry holds what the install wrote, as the files do. The same for the start that
// finishes a commit stopped at its first registration.
TEST_F(InstallerUnderFaults, APowerLossJustAfterTheJournalGoesKeepsTheRegistrations) {
    Sandbox box(temp.Join("box"), medium);
    State old, installed;
    ASSERT_NO_THROW(Prepare(box, Scenario::kFreshInstall, old, installed));
    box.Restore("old");
    const Outcome traced = box.Run(InstallArguments(box), Faults(), true);
    const uint64_t deletion = JournalDeletion(traced);
    ASSERT_GT(deletion, 0u) << "the run deleted no journal";
    ASSERT_LT(deletion, traced.changes.size()) << "nothing follows the journal's deletion";

    Faults after;
    after.at = deletion + 1;
    after.power = true;
    box.Restore("old");
    ASSERT_TRUE(box.Run(InstallArguments(box), after).killed);
    EXPECT_EQ(box.Take().at("registry.reg"), installed.at("registry.reg"));
    EXPECT_EQ(Verdict(box, old, installed, Scenario::kFreshInstall), "");

    // Stopped at the first registration with the power lost, the next start finishes the commit
    // and makes every registration again.
    uint64_t registration = 0;
    for (const Change& change : traced.changes) {
        if (!registration && IsRegistryRename(change))
            registration = change.number;
    }
    ASSERT_GT(registration, 0u);
    Faults before = after;
    before.at = registration;
    box.Restore("old");
    ASSERT_TRUE(box.Run(InstallArguments(box), before).killed);
    box.Save("stopped");
    const Outcome recovery = box.Run(box.RecoveryArguments(), Faults(), true);
    const uint64_t recovered = JournalDeletion(recovery);
    ASSERT_GT(recovered, 0u) << "the recovery deleted no journal";
    ASSERT_LT(recovered, recovery.changes.size()) << "nothing follows the recovery's deletion of the journal";
    after.at = recovered + 1;
    box.Restore("stopped");
    ASSERT_TRUE(box.Run(box.RecoveryArguments(), after).killed);
    EXPECT_EQ(box.Take().at("registry.reg"), installed.at("registry.reg"));
    EXPECT_EQ(Verdict(box, old, installed, Scenario::kFreshInstall), "");
}

}  // namespace
