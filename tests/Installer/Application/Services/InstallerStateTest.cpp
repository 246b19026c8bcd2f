/*
 * Checks how InstallerState tracks open archives, in one list per kind and in a stack that is
 * searched for the kinds as well. AddArchive stamps an entry with the current sequence, and the
 * newest stamp decides which kind is on top and what PopArchive closes. EndPass closes the lists
 * and resets the values of the pass, while Reset also closes the stack and brings back defaults,
 * except for runAgain. MakeArchive creates archives in a temporary folder, so that
 * KFileFindOpenArchive can show which of them are still open.
 */
#include <gtest/gtest.h>

#include "Services/InstallerState.h"
#include "Services/SymbolTable.h"
#include "Support/TempFolder.h"
#include "packages/tarnok/KFileCreate.h"

namespace {

class CountingTarget : public InstallTarget {
public:
    // Counts instead of ending its life: the test owns it.
    InstallerStatus ReleaseTarget() override {
        ++releases;
        // EndPass has to complete its clean-up although the release reports a warning.
        return InstallerStatus::Warning("released");
    }
    int releases = 0;
};

ArchiveHandle MakeArchive(const TestSupport::TempFolder& folder, const char* name) {
    ArchiveHandle archive = 0;
    // A failed creation is recorded as a test failure, but the helper still returns, so the caller
    // runs on with the handle as it stands.
    EXPECT_TRUE(KFileCreateArchive(folder.Join(name).c_str(), 0, 0, &archive, nullptr));
    return archive;
}

TEST(InstallerState, TopKindIsTheNewestAndTheLowerOnATie) {
    // The class keyword names the type even where a variable of the same name hides it.
    class InstallerState state;
    EXPECT_EQ(state.GetTopArchiveKind(), -1);
    EXPECT_EQ(state.GetTopArchiveEntry(), nullptr);
    state.AddArchive(3, 0);
    state.AddArchive(1, 0);  // same sequence: kind 1 wins
    EXPECT_EQ(state.GetTopArchiveKind(), 1);
    // Moves the sequence on by one, so kind 5 beats kinds 3 and 1 in spite of its higher number.
    // The number matters only between equal sequences.
    state.NextArchiveSequence();
    state.AddArchive(5, 0);
    EXPECT_EQ(state.GetTopArchiveKind(), 5);
    EXPECT_EQ(state.GetTopArchiveEntry()->sequence, InstallerState::kFirstSequence + 1);
    EXPECT_EQ(state.PopArchive().GetLevel(), InstallerStatus::SUCCESS);
    // With kind 5 gone, the tie between 3 and 1 decides again.
    EXPECT_EQ(state.GetTopArchiveKind(), 1);
}

TEST(InstallerState, PopWithNothingOpenIsAnErrorEvenWithAStack) {
    class InstallerState state;
    // PopArchive works on the lists by kind alone: an archive on the stack does not count as open
    // there and stays where it is.
    state.PushArchive(0);
    InstallerStatus status = state.PopArchive();
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(status.GetMessage(), "Archive stack is unbalanced. (InstallerState::PopArchive)");
    EXPECT_EQ(state.GetArchiveStack().size(), 1u);
}

TEST(InstallerState, CloseFailuresNameTheArchiveAndRemoveTheEntry) {
    // The localization table is global, so it is emptied before and after to keep these texts out
    // of other tests.
    InstallerLocalization.Clear();
    InstallerLocalization.Define("Error%dClosing%s", "Error %d closing %s.");
    InstallerLocalization.Define("ContactTechSupport", "Call us.");
    class InstallerState state;
    state.AddArchive(0, 0x7FFF1234);  // no such archive
    InstallerStatus status = state.PopArchive();
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
    // Only the part after the error number is compared. A handle that belongs to no archive has no
    // name to show, hence <unknown>.
    EXPECT_NE(status.GetMessage().find("closing <unknown>. Call us. (InstallerState::PopArchive)"), std::string::npos)
        << status.GetMessage();
    // The entry goes even though closing failed; if it stayed, every further pop would meet the
    // same bad handle.
    EXPECT_EQ(state.GetTopArchiveKind(), -1);
    InstallerLocalization.Clear();
}

TEST(InstallerState, SearchListIsCachedUntilItsListOrTheStackChanges) {
    TestSupport::TempFolder folder;
    class InstallerState state;
    ArchiveHandle a = MakeArchive(folder, "a.tnk"), b = MakeArchive(folder, "b.tnk");
    state.AddArchive(2, a);
    state.PushArchive(b);
    const auto* first = &state.GetArchiveSearchList(2);
    // The kind's own archive comes before the one from the stack, so it is found first in a
    // search.
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0]->handle, a);
    EXPECT_EQ((*first)[1]->handle, b);
    const ArchiveListEntry* cached = (*first)[0];
    state.AddArchive(4, 0);  // another kind: still fresh
    EXPECT_EQ(state.GetArchiveSearchList(2)[0], cached);
    EXPECT_EQ(state.GetArchiveSearchList(4).size(), 2u);  // kind 4's list, then the stack
    EXPECT_EQ(state.GetArchiveSearchList(4)[0]->handle, 0u);
    // The stack is part of kind 4's list too, so a push must make that list stale: it grows from
    // two entries to three.
    state.PushArchive(0);
    EXPECT_EQ(state.GetArchiveSearchList(4).size(), 3u);

    // The end of a pass closes the lists but keeps the stack; Reset closes that too.
    CountingTarget target;
    state.SetCurrentRepackTarget(&target);
    state.sourcePath = "s";
    state.passNumber = 3;
    state.NextArchiveSequence();
    state.EndPass();
    EXPECT_EQ(target.releases, 1);
    EXPECT_EQ(state.GetCurrentRepackTarget(), nullptr);
    EXPECT_EQ(state.GetArchiveSequence(), InstallerState::kFirstSequence);
    EXPECT_EQ(state.passNumber, 0u);
    EXPECT_TRUE(state.sourcePath.empty());
    EXPECT_EQ(state.GetTopArchiveKind(), -1);
    // A handle of 0 means that the archive is not open: the one from the kind's list was closed,
    // the one from the stack was not.
    EXPECT_EQ(KFileFindOpenArchive(folder.Join("a.tnk").c_str()), 0u);
    EXPECT_NE(KFileFindOpenArchive(folder.Join("b.tnk").c_str()), 0u);
    EXPECT_EQ(state.GetArchiveStack().size(), 2u);
    state.Reset();
    EXPECT_TRUE(state.GetArchiveStack().empty());
    EXPECT_EQ(KFileFindOpenArchive(folder.Join("b.tnk").c_str()), 0u);
}

TEST(InstallerState, ResetKeepsTheRunAgainValue) {
    class InstallerState state;
    state.runAgain = 2;
    state.desktopShortcuts = false;
    state.EnterNonfatal();
    EXPECT_TRUE(state.IsNonfatal());
    state.uninstallLines.push_back("<x/>");
    state.SetLaunchOnShutdown("C:/Games/K.exe");
    // Forward slashes are turned into backslashes when the path is stored, and a null pointer
    // clears it.
    EXPECT_EQ(state.GetLaunchOnShutdown(), "C:\\Games\\K.exe");
    state.SetLaunchOnShutdown(nullptr);
    EXPECT_EQ(state.GetLaunchOnShutdown(), "");
    state.Reset();
    EXPECT_EQ(state.runAgain, 2u);
    EXPECT_TRUE(state.desktopShortcuts);
    // Reset ends the nonfatal state even though nothing has left it explicitly.
    EXPECT_FALSE(state.IsNonfatal());
    EXPECT_TRUE(state.uninstallLines.empty());
    // The default is 20 * 1024 * 1024.
    EXPECT_EQ(state.jobSizeLimit, 20971520);
}

}  // namespace
