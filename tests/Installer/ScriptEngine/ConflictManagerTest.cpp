#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Services/InstallServices.h"
#include "Services/WindowsIntegration.h"
#include "Services/TextUtils.h"
#include "ScriptEngine/InstallerFile.h"
#include "ScriptEngine/ConflictManager.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Services/InstallerState.h"
#include "Platform/Core/Com.h"
#include "Platform/Net/Firewall.h"
#include "Platform/Core/LastError.h"
#include "Platform/Core/Root.h"
#include "Support/FileLayer.h"
#include "Support/FolderWatches.h"
#include "Support/PowerLoss.h"
#include "System/Module/Using.h"
#include "Support/SmallDisk.h"
#include "Support/TempFolder.h"
#include "Support/Xvfb.h"

namespace {

namespace fs = std::filesystem;

ConflictResolution Resolution(int32_t mode) {
    ConflictResolution resolution;
    resolution.resolution = mode;
    return resolution;
}

const UninstallInfo kNormal;

// A folder of the test as the installer names it ("Z:\tmp\...").
struct Tree {
    TestSupport::TempFolder temp;
    std::string root = "Z:" + ToBackslashes(temp.Path());
    std::string At(const std::string& name) const { return root + "\\" + name; }
    void File(const std::string& name, const std::string& bytes = "old") const {
        fs::create_directories(fs::path(temp.Join(name)).parent_path());
        std::ofstream(temp.Join(name), std::ios::binary) << bytes;
    }
    void Folder(const std::string& name) const { fs::create_directories(temp.Join(name)); }
};

ObjectState StateOf(const class ConflictManager& manager, const std::string& path, uint32_t pass) {
    const PathEntry* entry = manager.FindEntry(path);
    return entry && entry->passes.size() > pass ? entry->passes[pass].state : ObjectState(-1);
}

// Brings the record of pass 1 of <root>\x into a state, through the recording calls.
void Reach(class ConflictManager& m, const Tree& t, ObjectState state) {
    const std::string x = t.At("x");
    const ConflictResolution replace = Resolution(ConflictResolution::kReplace);
    switch (state) {
    case Absent:
        (void)m.GetObjectKind(1, x);
        break;
    case FileDeleted:
        t.File("x");
        ASSERT_FALSE(m.DeleteFile(1, x).IsFailure());
        break;
    case FileAdded:
        ASSERT_FALSE(m.AddFile(1, x, kNormal, replace, false).IsFailure());
        break;
    case FileReplaced:
        t.File("x");
        ASSERT_FALSE(m.AddFile(1, x, kNormal, replace, false).IsFailure());
        break;
    case FolderOverFile:
        t.File("x");
        ASSERT_FALSE(m.DeleteFile(1, x).IsFailure());
        ASSERT_FALSE(m.AddFolder(1, x, kNormal, replace, false, false).IsFailure());
        break;
    case FileKept:
        t.File("x");
        (void)m.GetObjectKind(1, x);
        break;
    case FolderDeleted:
        t.Folder("x");
        ASSERT_FALSE(m.DeleteFolder(1, x).IsFailure());
        break;
    case FolderAdded:
        ASSERT_FALSE(m.AddFolder(1, x, kNormal, replace, false, false).IsFailure());
        break;
    case FileOverFolder:
        t.Folder("x");
        ASSERT_FALSE(m.DeleteFolder(1, x).IsFailure());
        ASSERT_FALSE(m.AddFile(1, x, kNormal, replace, false).IsFailure());
        break;
    case FolderKept:
        t.Folder("x");
        (void)m.GetObjectKind(1, x);
        break;
    }
    ASSERT_EQ(StateOf(m, x, 1), state);
}

InstallerStatus Perform(class ConflictManager& m, const Tree& t, Change change) {
    const std::string x = t.At("x");
    const ConflictResolution replace = Resolution(ConflictResolution::kReplace);
    switch (change) {
    case Change::AddFile:
        return m.AddFile(1, x, kNormal, replace, false);
    case Change::CreateFolder:
        return m.CreateFoldersForPath(1, x, kNormal);
    case Change::DeleteFile:
        return m.DeleteFile(1, x);
    case Change::DeleteFolder:
        return m.DeleteFolder(1, x);
    case Change::FolderContents:
        return m.ResolveConflictsAgainstFolderContents(1, t.root, replace, false);
    }
    return InstallerStatus();
}

// One cell: the new state, or the level and the tag that the text ends with.
struct Cell {
    int32_t next;  // -1: unchanged
    InstallerStatus::Level level = InstallerStatus::SUCCESS;
    const char* tag = "";
};
Cell Next(ObjectState state) {
    return {state};
}
const Cell kSame = {-1};
Cell Err(const char* tag) {
    return {-1, InstallerStatus::ERROR, tag};
}
Cell Warn(const char* tag) {
    return {-1, InstallerStatus::WARNING, tag};
}

TEST(ConflictManagerTable, EveryStateUnderEveryChange) {
    const Cell missingFile = Warn("(ConflictManager::DeleteFile/missing)");
    const Cell missingFolder = Warn("(ConflictManager::DeleteFolder/missing)");
    const Cell overlapping = Err("(ConflictManager::CreateFoldersForPath/overlapping)");
    const Cell keptFile = Err("(ConflictManager::CreateFoldersForPath)");
    const Cell createdDeletedFile = Err("(ConflictManager::DeleteFile)");
    const Cell deleteFileFolder = Err("(ConflictManager::DeleteFile/folder)");
    const Cell folderIsFile = Err("(ConflictManager::DeleteFolder/file)");
    const Cell createdDeletedFolder = Err("(ConflictManager::DeleteFolder)");
    const Cell contents = Err("(ConflictManager::ResolveConflictsAgainstFolderContents)");
    const Cell folderThere = Err("(ConflictManager::AddFile)");
    // Columns: add file, create folder, delete file, delete folder, contents of a replaced folder.
    const struct {
        ObjectState state;
        Cell cells[5];
    } table[] = {
        {Absent, {Next(FileAdded), Next(FolderAdded), missingFile, missingFolder, kSame}},
        {FileDeleted, {Next(FileReplaced), Next(FolderOverFile), kSame, missingFolder, kSame}},
        {FileAdded, {kSame, overlapping, createdDeletedFile, folderIsFile, contents}},
        {FileReplaced, {kSame, overlapping, createdDeletedFile, folderIsFile, contents}},
        {FolderOverFile, {folderThere, kSame, deleteFileFolder, createdDeletedFolder, contents}},
        {FileKept, {Next(FileReplaced), keptFile, Next(FileDeleted), folderIsFile, Next(FileDeleted)}},
        {FolderDeleted, {Next(FileOverFolder), Next(FolderKept), missingFile, kSame, kSame}},
        {FolderAdded, {folderThere, kSame, deleteFileFolder, createdDeletedFolder, contents}},
        {FileOverFolder, {kSame, overlapping, createdDeletedFile, folderIsFile, contents}},
        {FolderKept, {folderThere, kSame, deleteFileFolder, Next(FolderDeleted), Next(FolderDeleted)}},
    };
    const Change changes[] = {Change::AddFile, Change::CreateFolder, Change::DeleteFile, Change::DeleteFolder,
                              Change::FolderContents};
    for (const auto& row : table) {
        for (int c = 0; c < 5; ++c) {
            SCOPED_TRACE("state " + std::to_string(row.state) + ", column " + std::to_string(c));
            Tree tree;
            class ConflictManager manager;
            Reach(manager, tree, row.state);
            const Cell& cell = row.cells[c];
            const InstallerStatus status = Perform(manager, tree, changes[c]);
            EXPECT_EQ(status.GetLevel(), cell.level) << status.Text();
            const std::string text = status.Text();
            const std::string tag = cell.tag;
            EXPECT_TRUE(text.size() >= tag.size() && text.compare(text.size() - tag.size(), tag.size(), tag) == 0)
                << text;
            EXPECT_EQ(StateOf(manager, tree.At("x"), 1), cell.next < 0 ? row.state : ObjectState(cell.next));
        }
    }
}

// A file's folders are made level by level down from its root, each once, whether the path
// starts at a drive, a share or deep in a folder; nothing above the root is recorded as made.
TEST(ConflictManagerTable, AFileMakesEachMissingFolderOfItsPathAndNothingAboveItsRoot) {
    const Tree tree;
    const ConflictResolution replace = Resolution(ConflictResolution::kReplace);
    const std::string unc = "\\\\hxserver\\hxshare";
    const struct {
        std::string file;
        std::set<std::string> madeFolders;
    } rows[] = {
        {tree.At("a.txt"), {}},
        {tree.At("new\\deeper\\deepest\\f.txt"),
         {tree.At("new"), tree.At("new\\deeper"), tree.At("new\\deeper\\deepest")}},
        {"Z:\\hx-not-there\\f.txt", {"Z:\\hx-not-there"}},
        {unc + "\\new\\f.txt", {unc, unc + "\\new"}},
    };
    for (const auto& row : rows) {
        class ConflictManager manager;
        ASSERT_FALSE(manager.AddFile(1, row.file, kNormal, replace, false).IsFailure()) << row.file;
        // Recorded twice, the second time changes nothing.
        ASSERT_FALSE(manager.AddFile(1, row.file, kNormal, replace, false).IsFailure()) << row.file;
        EXPECT_EQ(StateOf(manager, row.file, 1), FileAdded) << row.file;
        UninstallMap addedFiles, replacedFiles, addedFolders, replacedFolders;
        PathSet deletedFiles, deletedFolders;
        manager.CollectObjects(addedFiles, replacedFiles, deletedFiles, addedFolders, replacedFolders, deletedFolders);
        std::set<std::string> made;
        for (const auto& folder : addedFolders)
            made.insert(folder.first);
        EXPECT_EQ(made, row.madeFolders) << row.file;
        EXPECT_EQ(addedFiles.size(), 1u) << row.file;
    }
    // A file on the way stops the folders at it: none below it is made, nor the file.
    tree.File("plain");
    class ConflictManager manager;
    const std::string below = tree.At("plain\\sub\\f.txt");
    const InstallerStatus refused = manager.AddFile(1, below, kNormal, replace, false);
    EXPECT_EQ(refused.GetLevel(), InstallerStatus::ERROR);
    EXPECT_NE(refused.Text().find("(ConflictManager::CreateFoldersForPath)"), std::string::npos) << refused.Text();
    EXPECT_EQ(StateOf(manager, tree.At("plain"), 1), FileKept);
    EXPECT_NE(StateOf(manager, tree.At("plain\\sub"), 1), FolderAdded);
    EXPECT_NE(StateOf(manager, below, 1), FileAdded);
}

// ---- Staging, commit and undo ----------------------------------------------------------------------

using Snapshot = std::map<std::string, std::string>;  // relative path -> bytes, "<folder>" for a folder

Snapshot Take(const Tree& t) {
    Snapshot snapshot;
    for (const auto& item : fs::recursive_directory_iterator(t.temp.Path())) {
        const std::string name = fs::relative(item.path(), t.temp.Path()).generic_string();
        if (item.is_directory() && !item.is_symlink()) {
            snapshot[name] = "<folder>";
        } else {
            std::ifstream in(item.path(), std::ios::binary);
            snapshot[name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return snapshot;
}

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(ReplaceChar(path.substr(2), '\\', '/'), std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// The n-th change of the disk fails, and so does every retry of that same change (as a file that
// another program holds); every other change goes through. Counting goes on while armed.
struct NthFailure {
    bool armed = false;
    bool stop = false;  // from the n-th change on every change fails: the machine has stopped
    uint64_t count = 0, failAt = 0;
    uint32_t op = 0;
    std::string path, secondPath;
};
NthFailure g_nth;

bool ChangeOrFail(File::Layer* layer, File::OpParams* p) {
    const bool changes =
        p->op != File::kOpOpen || (p->openFlags & (File::kOpenWrite | File::kOpenCreateNew | File::kOpenTruncate)) != 0;
    if (g_nth.armed && changes) {
        const std::string path = p->path ? p->path : "", second = p->secondPath ? p->secondPath : "";
        if (g_nth.count >= g_nth.failAt && g_nth.failAt != 0 &&
            (g_nth.stop || (p->op == g_nth.op && path == g_nth.path && second == g_nth.secondPath)))
            return false;
        if (++g_nth.count == g_nth.failAt) {
            g_nth.op = p->op;
            g_nth.path = path;
            g_nth.secondPath = second;
            return false;
        }
    }
    return layer->below->ops[p->op](layer->below, p);
}

void PushNthFailure() {
    static const bool pushed = (TestSupport::PushFileLayer({{File::kOpMove, &ChangeOrFail},
                                                            {File::kOpDelete, &ChangeOrFail},
                                                            {File::kOpRemoveDirectory, &ChangeOrFail},
                                                            {File::kOpCreateDirectory, &ChangeOrFail},
                                                            {File::kOpOpen, &ChangeOrFail},
                                                            {File::kOpWrite, &ChangeOrFail},
                                                            {File::kOpFlush, &ChangeOrFail}}),
                                true);
    (void)pushed;
}

// The tree apart from staging leftovers.
Snapshot WithoutLeftovers(Snapshot snapshot) {
    for (auto at = snapshot.begin(); at != snapshot.end();) {
        at = IsStagingName(at->first.c_str()) || at->first.find(".temp/") != std::string::npos ||
                     at->first.find(".Trash/") != std::string::npos
                 ? snapshot.erase(at)
                 : std::next(at);
    }
    return snapshot;
}

// Moves fail while the predicate says so.
std::function<bool(const std::string& from, const std::string& to)> g_failMove;
bool FailingMove(File::Layer* layer, File::OpParams* p) {
    if (g_failMove && g_failMove(ToBackslashes(p->path), ToBackslashes(p->secondPath)))
        return false;
    return layer->below->ops[File::kOpMove](layer->below, p);
}
void PushFailingMoves() {
    static const bool pushed = (TestSupport::PushFileLayer({{File::kOpMove, &FailingMove}}), true);
    (void)pushed;
}

// A clock that the retries' sleeps move on, and the install log they write.
int64_t g_now = 0;
std::vector<std::string> g_log;
const RetryClock kTestClock = {[] { return g_now; }, [](uint32_t milliseconds) { g_now += milliseconds; }};

// One install: the tree, the manager, what the executing operations write and the tree intended.
struct Install {
    // A realistic install of one pass: replaces a file, adds files in a new folder and in an
    // existing one, deletes a file and a folder with its contents, replaces a folder by a file.
    void Record() {
        tree.File("game/data.tnk", "old data");
        tree.File("game/readme.txt", "old readme");
        tree.File("game/obsolete.dll", "obsolete");
        tree.File("game/cache/a.bin", "a");
        tree.File("game/cache/sub/b.bin", "b");
        tree.File("game/settings/user.ini", "keep me");
        tree.Folder("game/logs");
        tree.File("other/untouched.txt", "mine");
        const ConflictResolution replace = Resolution(ConflictResolution::kReplace);
        const std::string g = tree.At("game");
        for (const auto& [path, bytes] :
             std::vector<std::pair<std::string, std::string>>{{"\\data.tnk", "new data"},
                                                              {"\\bin\\game.exe", "exe"},
                                                              {"\\bin\\tools\\t.dll", "tool"},
                                                              {"\\settings\\defaults.ini", "defaults"},
                                                              {"\\logs", "logs are a file now"}}) {
            if (path == "\\logs") {
                ASSERT_FALSE(manager.DeleteFolder(1, g + path).IsFailure());
            }
            ASSERT_FALSE(manager.AddFile(1, g + path, kNormal, replace, false).IsFailure()) << path;
            contents[g + path] = bytes;
        }
        ASSERT_FALSE(manager.DeleteFile(1, g + "\\obsolete.dll").IsFailure());
        ASSERT_FALSE(manager.DeleteFolder(1, g + "\\cache").IsFailure());
        intended = Take(tree);
        intended.erase("game/obsolete.dll");
        for (const char* gone : {"game/cache", "game/cache/a.bin", "game/cache/sub", "game/cache/sub/b.bin"})
            intended.erase(gone);
        intended["game/data.tnk"] = "new data";
        intended["game/bin"] = intended["game/bin/tools"] = "<folder>";
        intended["game/bin/game.exe"] = "exe";
        intended["game/bin/tools/t.dll"] = "tool";
        intended["game/settings/defaults.ini"] = "defaults";
        intended["game/logs"] = "logs are a file now";
    }
    // What the executing operations do: write every staged file.
    void Execute() {
        for (const auto& [path, bytes] : contents)
            Write(manager.GetObjectPath(1, path), bytes);
    }

    Tree tree;
    class ConflictManager manager;
    std::map<std::string, std::string> contents;
    Snapshot intended;
};

class Commit : public ::testing::Test {
protected:
    void SetUp() override {
        PushFailingMoves();
        g_failMove = nullptr;
        g_log.clear();
        SetRetryClock(&kTestClock);
        SetInstallLog([](const std::string&, const std::string& text) { g_log.push_back(text); });
        ResetRetryDeadlines();
        InstallerState.bytesWritten = 0;
    }
    void TearDown() override {
        g_failMove = nullptr;
        SetRetryClock(nullptr);
        SetInstallLog(nullptr);
        ResetRetryDeadlines();
    }
    Install install;
    Tree& tree = install.tree;
    class ConflictManager& manager = install.manager;
    Snapshot& intended = install.intended;
    void Record() { install.Record(); }
    void Execute() { install.Execute(); }
};

TEST_F(Commit, StagesBesideTheFinalNamesAndCommitsTheIntendedTree) {
    Record();
    const Snapshot before = Take(tree);
    StatusList statuses;
    ASSERT_TRUE(manager.CreateAll(statuses));
    EXPECT_TRUE(statuses.empty());
    Execute();
    // Nothing at a final name has changed; every staged object has a staging name.
    Snapshot staged = Take(tree);
    for (const auto& [name, bytes] : before)
        EXPECT_EQ(staged[name], bytes) << name;
    for (const auto& [name, bytes] : staged) {
        if (!before.count(name)) {
            EXPECT_NE(name.find(".temp"), std::string::npos) << name;
        }
    }
    ASSERT_TRUE(manager.ResolveConflicts(statuses));
    EXPECT_TRUE(statuses.empty()) << statuses[0].Text();
    EXPECT_EQ(Take(tree), intended);
    EXPECT_TRUE(manager.IsCommitted());
}

TEST_F(Commit, UndoAfterACompletedCommitLeavesTheInstalledFiles) {
    Record();
    StatusList statuses;
    ASSERT_TRUE(manager.CreateAll(statuses));
    Execute();
    ASSERT_TRUE(manager.ResolveConflicts(statuses));
    // A later step fails (postflighting, say) and the installer asks for the undo.
    manager.UncreateAll(statuses);
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(Take(tree), intended);
}

TEST_F(Commit, UndoBeforeTheCommitLeavesTheTreeAsItWas) {
    Record();
    const Snapshot before = Take(tree);
    StatusList statuses;
    ASSERT_TRUE(manager.CreateAll(statuses));
    Execute();
    manager.UncreateAll(statuses);
    EXPECT_TRUE(statuses.empty()) << statuses[0].Text();
    EXPECT_EQ(Take(tree), before);
}

TEST_F(Commit, AFailedPlacementPutsTheOriginalBackAndUndoesEarlierMoves) {
    Record();
    const Snapshot before = Take(tree);
    StatusList statuses;
    ASSERT_TRUE(manager.CreateAll(statuses));
    Execute();
    // data.tnk is set aside, then its staged file cannot take the final name.
    const std::string finalData = tree.At("game\\data.tnk");
    g_failMove = [&](const std::string& from, const std::string& to) {
        return to == finalData && from.find(".temp") != std::string::npos;
    };
    EXPECT_FALSE(manager.ResolveConflicts(statuses));
    ASSERT_FALSE(statuses.empty());
    const InstallerStatus& error = statuses.back();
    EXPECT_EQ(error.GetLevel(), InstallerStatus::ERROR);
    EXPECT_NE(error.Text().find("(ConflictManager::ResolveConflicts/2)"), std::string::npos) << error.Text();
    // The staged objects are still staged; the final names hold what they held.
    Snapshot after = Take(tree);
    for (const auto& [name, bytes] : before)
        EXPECT_EQ(after[name], bytes) << name;
    for (const auto& [name, bytes] : after)
        EXPECT_EQ(name.find("Trash"), std::string::npos) << name;
    g_failMove = nullptr;
    manager.UncreateAll(statuses);
    EXPECT_EQ(Take(tree), before);
}

TEST_F(Commit, ARemovalThatFailsIsAnError) {
    Record();
    StatusList statuses;
    ASSERT_TRUE(manager.CreateAll(statuses));
    Execute();
    fs::remove(tree.temp.Join("game/obsolete.dll"));  // gone before the commit
    EXPECT_TRUE(manager.ResolveConflicts(statuses));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].GetLevel(), InstallerStatus::ERROR);
    EXPECT_NE(statuses[0].Text().find("(ConflictManager::RemoveObjects)"), std::string::npos);
    EXPECT_EQ(Take(tree), intended);
}

TEST_F(Commit, RetriesStopAfterFiftyAttemptsOrAtTheDeadline) {
    tree.File("a");
    g_failMove = [](const std::string&, const std::string&) { return true; };
    // 100 + 200 + ... stays under the 5 minutes that 5 GB written allow: 50 attempts.
    InstallerState.bytesWritten = 5000000000ull;
    EXPECT_FALSE(MoveWithRetry(tree.At("a"), tree.At("b")));
    EXPECT_EQ(g_log.size(), 50u);
    EXPECT_NE(g_log.back().find("Failed to move"), std::string::npos);
    EXPECT_NE(g_log.back().find("(50 attempt(s)"), std::string::npos) << g_log.back();
    // The deadline is kept until reset; a fresh one of 5 s stops at attempt 11 (4.5 s of pauses
    // after 10, 5.5 s after 11).
    g_log.clear();
    InstallerState.bytesWritten = 0;
    EXPECT_FALSE(MoveWithRetry(tree.At("a"), tree.At("b")));
    EXPECT_EQ(g_log.size(), 50u);
    ResetRetryDeadlines();
    g_log.clear();
    EXPECT_FALSE(MoveWithRetry(tree.At("a"), tree.At("b")));
    EXPECT_EQ(g_log.size(), 11u);
    EXPECT_NE(g_log[9].find("Will retry"), std::string::npos);
    EXPECT_NE(g_log[10].find("(11 attempt(s) in 5500ms)"), std::string::npos) << g_log[10];
}

TEST_F(Commit, APlantedFolderOrLinkNeverBecomesTheStagedObject) {
    tree.Folder("game");
    tree.Folder("elsewhere");
    const ConflictResolution replace = Resolution(ConflictResolution::kReplace);
    ASSERT_FALSE(manager.AddFolder(1, tree.At("game\\new"), kNormal, replace, false, false).IsFailure());
    ASSERT_FALSE(manager.AddFile(1, tree.At("game\\x.dat"), kNormal, replace, false).IsFailure());
    const std::string folderName = manager.GetObjectPath(1, tree.At("game\\new"));
    const std::string fileName = manager.GetObjectPath(1, tree.At("game\\x.dat"));
    // Someone who guessed the names plants a folder and a link to a folder of theirs.
    fs::create_directory(ReplaceChar(folderName.substr(2), '\\', '/'));
    fs::create_directory_symlink(tree.temp.Join("elsewhere"), ReplaceChar(fileName.substr(2), '\\', '/'));
    StatusList statuses;
    ASSERT_TRUE(manager.CreateAll(statuses));
    EXPECT_NE(manager.GetObjectPath(1, tree.At("game\\new")), folderName);
    EXPECT_NE(manager.GetObjectPath(1, tree.At("game\\x.dat")), fileName);
    Write(manager.GetObjectPath(1, tree.At("game\\x.dat")), "mine");
    ASSERT_TRUE(manager.ResolveConflicts(statuses));
    EXPECT_TRUE(fs::is_empty(tree.temp.Join("elsewhere")));
    EXPECT_TRUE(fs::is_directory(tree.temp.Join("game/new")));
    EXPECT_FALSE(fs::is_symlink(tree.temp.Join("game/x.dat")));
    EXPECT_TRUE(fs::is_directory(ReplaceChar(folderName.substr(2), '\\', '/')));  // theirs, untouched
}

// Below a folder found missing nothing is asked of the disk again. What someone makes there
// during the run, under any case, as a folder, a file or a link, meets the commit: it is set
// aside whole under a trash name, ours takes the final name, and nothing goes through a link.
TEST_F(Commit, WhatAppearsWhereAFolderWasFoundMissingIsSetAsideNotWrittenThrough) {
    struct Row {
        const char* what;
        bool afterStaging;  // made once the staged objects exist, else between recording and staging
        std::function<void(const Tree&)> make;
    };
    const Row rows[] = {
        {"the folder with a file, under another case", false,
         [](const Tree& t) { t.File("game/NEW/sub/a.txt", "theirs"); }},
        {"the folder with a file, after staging", true, [](const Tree& t) { t.File("game/new/sub/a.txt", "theirs"); }},
        {"a link to a folder of theirs in its place", false,
         [](const Tree& t) { fs::create_directory_symlink(t.temp.Join("elsewhere"), t.temp.Join("game/New")); }},
        {"a link made after staging", true,
         [](const Tree& t) { fs::create_directory_symlink(t.temp.Join("elsewhere"), t.temp.Join("game/new")); }},
        {"a file of that name", true, [](const Tree& t) { t.File("game/new", "a file"); }},
    };
    // Every object with its bytes; a link as what it points to, never followed.
    const auto take = [](const Tree& t) {
        Snapshot snapshot;
        for (const auto& item : fs::recursive_directory_iterator(t.temp.Path())) {
            const std::string name = fs::relative(item.path(), t.temp.Path()).generic_string();
            if (item.is_symlink()) {
                snapshot[name] = "<link to " + fs::read_symlink(item.path()).string() + ">";
            } else if (item.is_directory()) {
                snapshot[name] = "<folder>";
            } else {
                std::ifstream in(item.path(), std::ios::binary);
                snapshot[name] = std::string(std::istreambuf_iterator<char>(in), {});
            }
        }
        return snapshot;
    };
    const auto theirs = [](const Snapshot& snapshot) {
        std::multiset<std::string> objects;
        for (const auto& [name, bytes] : snapshot) {
            if (bytes != "ours" && bytes != "<folder>")
                objects.insert(bytes);
        }
        return objects;
    };
    const ConflictResolution replace = Resolution(ConflictResolution::kReplace);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Tree t;
        t.File("game/kept.txt", "kept");
        t.File("elsewhere/theirs.txt", "theirs");
        class ConflictManager m;
        std::vector<std::string> files;
        for (int i = 0; i < 50; ++i)
            files.push_back("New\\sub\\f" + std::to_string(i) + ".dat");
        files.push_back("New\\sub\\a.txt");
        for (const std::string& file : files)
            ASSERT_FALSE(m.AddFile(1, t.At("game\\" + file), kNormal, replace, false).IsFailure()) << file;
        EXPECT_EQ(StateOf(m, t.At("game\\New\\sub\\a.txt"), 0), Absent);
        if (!row.afterStaging)
            row.make(t);
        StatusList statuses;
        ASSERT_TRUE(m.CreateAll(statuses));
        for (const std::string& file : files)
            Write(m.GetObjectPath(1, t.At("game\\" + file)), "ours");
        if (row.afterStaging)
            row.make(t);
        const Snapshot made = take(t);
        EXPECT_TRUE(m.ResolveConflicts(statuses)) << (statuses.empty() ? "" : statuses.back().Text());
        const Snapshot after = take(t);
        EXPECT_EQ(theirs(after), theirs(made));
        EXPECT_FALSE(fs::is_symlink(t.temp.Join("game/New")));
        for (const std::string& file : files)
            EXPECT_EQ(after.at("game/" + ReplaceChar(file, '\\', '/')), "ours") << file;
        for (const auto& [name, bytes] : after) {
            EXPECT_TRUE(name.rfind("elsewhere", 0) != 0 || name == "elsewhere" || name == "elsewhere/theirs.txt")
                << name;
        }
    }
}

// Thousands of new files in a folder that exists, some replacing files there: all are placed, or,
// when the last placement fails, all are undone and every replaced file is back.
TEST_F(Commit, ThousandsOfFilesInOneFolderArePlacedTogetherOrNotAtAll) {
    constexpr int kFiles = 3000;
    for (int i = 0; i < kFiles; i += 10)
        tree.File("game/Big/f" + std::to_string(i) + ".dat", "old " + std::to_string(i));
    const ConflictResolution replace = Resolution(ConflictResolution::kReplace);
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; ++i) {
        files.push_back(tree.At("game\\Big\\f" + std::to_string(i) + ".dat"));
        ASSERT_FALSE(manager.AddFile(1, files.back(), kNormal, replace, false).IsFailure());
    }
    const Snapshot before = Take(tree);
    StatusList statuses;
    ASSERT_TRUE(manager.CreateAll(statuses));
    for (int i = 0; i < kFiles; ++i)
        Write(manager.GetObjectPath(1, files[size_t(i)]), "new " + std::to_string(i));
    // The placements go in name order; the last one to take its final name fails.
    const std::string last = *std::max_element(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return String::CompareNoCase(a.c_str(), b.c_str()) < 0;
    });
    g_failMove = [&](const std::string& from, const std::string& to) {
        return to == last && from.find(".temp") != std::string::npos;
    };
    EXPECT_FALSE(manager.ResolveConflicts(statuses));
    g_failMove = nullptr;
    manager.UncreateAll(statuses);
    EXPECT_EQ(Take(tree), before);

    class ConflictManager again;
    for (const std::string& file : files)
        ASSERT_FALSE(again.AddFile(1, file, kNormal, replace, false).IsFailure());
    ASSERT_TRUE(again.CreateAll(statuses));
    for (int i = 0; i < kFiles; ++i)
        Write(again.GetObjectPath(1, files[size_t(i)]), "new " + std::to_string(i));
    statuses.clear();
    ASSERT_TRUE(again.ResolveConflicts(statuses));
    const Snapshot after = Take(tree);
    EXPECT_EQ(after.size(), size_t(kFiles) + 2);  // the files, game and game/Big
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(after.at("game/Big/f" + std::to_string(i) + ".dat"), "new " + std::to_string(i));
}

// The n-th file operation of the commit fails, for every n: the commit either completes (the
// intended tree, perhaps with leftovers that the clean-up removes) or rolls back, and the undo
// then gives the tree before the install.
TEST_F(Commit, TheNthFileOperationOfACommitFails) {
    PushNthFailure();
    TestSupport::TempFolder journalFolder;
    const std::string journal = "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal";
    uint64_t operations = 0;
    int completed = 0, rolledBack = 0;
    for (uint64_t n = 0; n == 0 || n <= operations; ++n) {
        SCOPED_TRACE("failing operation " + std::to_string(n) + " of " + std::to_string(operations));
        Install run;
        run.Record();
        const Snapshot before = Take(run.tree);
        StatusList statuses;
        run.manager.SetJournalPath(journal);
        ASSERT_TRUE(run.manager.CreateAll(statuses));
        run.Execute();
        g_nth = NthFailure();
        g_nth.failAt = n;
        g_nth.armed = true;
        const bool committed = run.manager.ResolveConflicts(statuses);
        g_nth.armed = false;
        if (n == 0) {
            operations = g_nth.count;
            ASSERT_TRUE(committed) << (statuses.empty() ? "" : statuses[0].Text());
            ASSERT_GT(operations, 10u);
        }
        ++(committed ? completed : rolledBack);
        if (committed) {
            EXPECT_EQ(WithoutLeftovers(Take(run.tree)), run.intended);
            StatusList cleanUp;
            RecoverFromJournal(journal, cleanUp);
            EXPECT_TRUE(cleanUp.empty());
            EXPECT_EQ(Take(run.tree), run.intended);
            EXPECT_TRUE(fs::is_empty(journalFolder.Path()));
        } else {
            ASSERT_FALSE(statuses.empty());
            EXPECT_EQ(statuses.back().GetLevel() == InstallerStatus::ERROR ||
                          statuses.front().GetLevel() == InstallerStatus::ERROR,
                      true);
            EXPECT_EQ(WithoutLeftovers(Take(run.tree)), before);
            run.manager.UncreateAll(statuses);
            // An undo whose mark could not be made durable keeps its journal and the staged
            // objects: the next start finds the originals back, removes those, and moves nothing.
            EXPECT_EQ(WithoutLeftovers(Take(run.tree)), before);
            if (!fs::exists(journalFolder.Join("commit.journal"))) {
                EXPECT_EQ(Take(run.tree), before);
            }
            StatusList recovery;
            RecoverFromJournal(journal, recovery);
            EXPECT_TRUE(recovery.empty()) << recovery[0].Text();
            EXPECT_EQ(Take(run.tree), before);
            EXPECT_TRUE(fs::is_empty(journalFolder.Path()));
        }
    }
    // Failures while placing roll back; failures while removing leave leftovers.
    EXPECT_GT(rolledBack, 5);
    EXPECT_GT(completed, 5);
}

// The n-th file operation of an undo fails: what it could not delete is a staging leftover, and
// the clean-up leaves the tree before the install. The undo is asked for a second time, as the
// install thread's undo and then the end of the run each ask: that one finds nothing to delete
// and still keeps the note of what the first left.
TEST_F(Commit, TheNthFileOperationOfAnUndoFails) {
    PushNthFailure();
    TestSupport::TempFolder journalFolder;
    const std::string journal = "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal";
    uint64_t operations = 0;
    for (uint64_t n = 0; n == 0 || n <= operations; ++n) {
        SCOPED_TRACE("failing operation " + std::to_string(n) + " of " + std::to_string(operations));
        Install run;
        run.Record();
        const Snapshot before = Take(run.tree);
        StatusList statuses;
        run.manager.SetJournalPath(journal);
        ASSERT_TRUE(run.manager.CreateAll(statuses));
        run.Execute();
        g_nth = NthFailure();
        g_nth.failAt = n;
        g_nth.armed = true;
        run.manager.UncreateAll(statuses);
        g_nth.armed = false;
        run.manager.UncreateAll(statuses);
        if (n == 0) {
            operations = g_nth.count;
            ASSERT_GT(operations, 5u);
        }
        EXPECT_EQ(WithoutLeftovers(Take(run.tree)), before);
        StatusList cleanUp;
        RecoverFromJournal(journal, cleanUp);
        EXPECT_EQ(Take(run.tree), before);
        EXPECT_TRUE(fs::is_empty(journalFolder.Path()));
    }
}

// The machine stops after the n-th file operation of a commit, for every n; the next run's
// recovery from the commit's journal then reaches the tree before the install or the intended one.
TEST_F(Commit, TheMachineStopsAfterTheNthOperationAndRecoveryFinishesOrUndoesTheCommit) {
    PushNthFailure();
    TestSupport::TempFolder journalFolder;
    const std::string journal = "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal";
    uint64_t operations = 0;
    int undone = 0, finished = 0;
    for (uint64_t n = 0; n == 0 || n <= operations; ++n) {
        SCOPED_TRACE("stopping after operation " + std::to_string(n) + " of " + std::to_string(operations));
        Install run;
        run.Record();
        const Snapshot before = Take(run.tree);
        StatusList statuses;
        run.manager.SetJournalPath(journal);
        ASSERT_TRUE(run.manager.CreateAll(statuses));
        run.Execute();
        g_nth = NthFailure();
        g_nth.failAt = n;
        g_nth.stop = true;
        g_nth.armed = true;
        const bool committed = run.manager.ResolveConflicts(statuses);
        g_nth.armed = false;
        if (n == 0) {
            operations = g_nth.count;
            ASSERT_TRUE(committed);
        }
        std::ifstream in(journalFolder.Join("commit.journal"), std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), {});
        in.close();
        StatusList recovery;
        RecoverFromJournal(journal, recovery);
        EXPECT_TRUE(recovery.empty()) << recovery[0].Text();
        EXPECT_FALSE(fs::exists(journalFolder.Join("commit.journal")));
        const Snapshot after = Take(run.tree);
        EXPECT_TRUE(fs::is_empty(journalFolder.Path()));
        if (after == run.intended) {
            ++finished;
        } else {
            // Stopped before the journal was written, the staging note names what staging made.
            ++undone;
            EXPECT_EQ(after, before) << written;
        }
        if (committed) {
            EXPECT_EQ(after, run.intended);
        }
    }
    EXPECT_GT(undone, 5);
    EXPECT_GT(finished, 3);
}

// ---- Durability of the staged files ----------------------------------------------------------

// What the commit does on the file stack, as a child process sees it: the staged files' flushes,
// the journal's open and its commit record, the renames. Armed only in a child, which it kills
// (SIGKILL) at the chosen moment.
struct CommitWatch {
    enum Moment {
        kNever,
        kAtJournalOpen,
        kAtRename,
        kAtCommitRecord,
        kAfterCommitRecordWrite,
        kAfterCommitRecordFlush
    };
    bool armed = false;
    Moment killAt = kNever;
    int rename = 0;  // for kAtRename, counting from 1
    std::string journal;
    File::Handle journalHandle = nullptr;
    bool recordWritten = false;
    int renames = 0;
    int notify = -1;  // gets a byte once the journal is open
    std::map<File::Handle, std::string> open;
    std::vector<std::string> events;  // "flush <path>", "journal", "rename <from>"
};
CommitWatch g_watch;

void Die() {
    kill(getpid(), SIGKILL);
}

bool WatchOpen(File::Layer* layer, File::OpParams* p) {
    if (g_watch.armed && g_watch.killAt == CommitWatch::kAtJournalOpen && ToBackslashes(p->path) == g_watch.journal)
        Die();
    const bool opened = layer->below->ops[File::kOpOpen](layer->below, p);
    if (g_watch.armed && opened) {
        g_watch.open[p->handle] = ToBackslashes(p->path);
        if (ToBackslashes(p->path) == g_watch.journal) {
            g_watch.journalHandle = p->handle;
            g_watch.events.push_back("journal");
            if (g_watch.notify >= 0 && write(g_watch.notify, "j", 1) != 1)
                Die();
        }
    }
    return opened;
}

bool WatchWrite(File::Layer* layer, File::OpParams* p) {
    const bool record =
        g_watch.armed && p->handle == g_watch.journalHandle && p->count == 11 && std::memcmp(p->buffer, "C\t", 2) == 0;
    if (record && g_watch.killAt == CommitWatch::kAtCommitRecord)
        Die();
    const bool written = layer->below->ops[File::kOpWrite](layer->below, p);
    if (record && written) {
        g_watch.recordWritten = true;
        if (g_watch.killAt == CommitWatch::kAfterCommitRecordWrite)
            Die();
    }
    return written;
}

bool WatchFlush(File::Layer* layer, File::OpParams* p) {
    const bool flushed = layer->below->ops[File::kOpFlush](layer->below, p);
    if (g_watch.armed && flushed) {
        g_watch.events.push_back("flush " + g_watch.open[p->handle]);
        if (g_watch.recordWritten && p->handle == g_watch.journalHandle &&
            g_watch.killAt == CommitWatch::kAfterCommitRecordFlush)
            Die();
    }
    return flushed;
}

bool WatchMove(File::Layer* layer, File::OpParams* p) {
    if (g_watch.armed) {
        ++g_watch.renames;
        if (g_watch.killAt == CommitWatch::kAtRename && g_watch.renames == g_watch.rename)
            Die();
        g_watch.events.push_back("rename " + ToBackslashes(p->path));
    }
    return layer->below->ops[File::kOpMove](layer->below, p);
}

void PushCommitWatch() {
    static const bool pushed = (TestSupport::PushFileLayer({{File::kOpOpen, &WatchOpen},
                                                            {File::kOpWrite, &WatchWrite},
                                                            {File::kOpFlush, &WatchFlush},
                                                            {File::kOpMove, &WatchMove}}),
                                true);
    (void)pushed;
}

// The executing operations' writes as the installer makes them: through InstallerFile, which
// closes a staged file without flushing it.
void ExecuteThroughInstallerFile(Install& install) {
    for (const auto& [path, bytes] : install.contents) {
        InstallerFile file;
        const std::string staged = install.manager.GetObjectPath(1, path);
        ASSERT_FALSE(file.Create(staged.c_str()).IsFailure()) << staged;
        ASSERT_FALSE(file.Overwrite(uint32_t(bytes.size()), bytes.data()).IsFailure()) << staged;
        ASSERT_FALSE(file.Close().IsFailure()) << staged;
    }
}

// Stages the recorded install and writes it as the installer does; the commit will keep its
// journal at the path, where the watch looks for it.
void StageForAWatchedCommit(Install& install, const std::string& journal) {
    PushCommitWatch();
    StatusList statuses;
    install.manager.SetJournalPath(journal);
    ASSERT_TRUE(install.manager.CreateAll(statuses));
    ExecuteThroughInstallerFile(install);
    g_watch = CommitWatch();
    g_watch.journal = journal;
}

// From here on the child's syncfs(2) fails with the error (ENOSYS: a system without it).
bool RefuseVolumeFlushes(int error) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_syncfs, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (uint32_t(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {uint16_t(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs body in a child process with the watch armed; the child's exit code, or -SIGKILL when the
// watch killed it.
int InChild(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        g_watch.armed = true;
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1000;
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

// A child process runs the commit and is killed (SIGKILL) at a random moment, many times; the
// recovery from its journal reaches the tree before the install or the intended one. The moments
// are counted from the journal's open: the volume flush before it takes as long as the machine's
// other writers make it.
TEST_F(Commit, KilledAtRandomMomentsTheCommitIsFinishedOrUndoneByTheRecovery) {
    PushCommitWatch();
    TestSupport::TempFolder journalFolder;
    const std::string journal = "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal";
    std::mt19937 random(20261219);
    int undone = 0, finished = 0;
    int64_t commitMicroseconds = 2000;
    // Under load a sleep overshoots by more than a whole commit, so every kill could land after
    // it: each finished run narrows the range the next delay is drawn from, each undone one widens it.
    int64_t delayRange = 0;
    const auto start = std::chrono::steady_clock::now();
    // At least a dozen runs whatever the machine's load, more while time allows.
    for (int run = 0; run < 60 && (run < 12 || std::chrono::steady_clock::now() - start < std::chrono::seconds(20));
         ++run) {
        Install install;
        install.Record();
        const Snapshot before = Take(install.tree);
        StatusList statuses;
        ASSERT_TRUE(install.manager.CreateAll(statuses));
        install.Execute();
        install.manager.SetJournalPath(journal);
        const int64_t delay = run == 0 ? -1 : int64_t(random() % uint64_t(delayRange + 1));
        SCOPED_TRACE("run " + std::to_string(run) + ", killed after " + std::to_string(delay) + " us");
        int opened[2];
        ASSERT_EQ(pipe(opened), 0);
        g_watch = CommitWatch();
        g_watch.journal = journal;
        g_watch.notify = opened[1];
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_watch.armed = true;
            StatusList childStatuses;
            _exit(install.manager.ResolveConflicts(childStatuses) ? 0 : 1);
        }
        close(opened[1]);
        char byte = 0;
        const bool journalOpened = read(opened[0], &byte, 1) == 1;
        close(opened[0]);
        ASSERT_TRUE(journalOpened) << "the commit ended before its journal";
        const auto journalAt = std::chrono::steady_clock::now();
        int wait = 0;
        if (delay < 0) {
            // The first run measures a whole commit from its journal on.
            ASSERT_EQ(waitpid(child, &wait, 0), child);
            ASSERT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0);
            commitMicroseconds = std::max<int64_t>(
                100, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - journalAt)
                         .count());
            delayRange = commitMicroseconds * 3 / 2;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            kill(child, SIGKILL);
            ASSERT_EQ(waitpid(child, &wait, 0), child);
        }
        StatusList recovery;
        RecoverFromJournal(journal, recovery);
        EXPECT_TRUE(recovery.empty()) << recovery[0].Text();
        const Snapshot after = Take(install.tree);
        if (after == install.intended) {
            ++finished;
            if (delay >= 0)
                delayRange = delayRange * 3 / 4;
        } else {
            ++undone;
            delayRange = std::min(commitMicroseconds * 3 / 2, delayRange * 5 / 4 + 1);
            // Killed before the journal held its folders, only staging leftovers can remain.
            EXPECT_EQ(WithoutLeftovers(after), before);
        }
    }
    EXPECT_GT(finished, 0);
    EXPECT_GT(undone, 0);
    EXPECT_GT(undone + finished, 10);
}

// Killed after the staged files were written unflushed and before the commit record, the next
// start's recovery and clean-up bring back the tree before the install, byte for byte; killed
// once the record is written, the whole new tree.
TEST_F(Commit, KilledBetweenTheStagedWritesAndTheCommitRecordOrJustAfterItTheTreeIsTheOldOneOrTheWholeNew) {
    TestSupport::TempFolder journalFolder;
    const std::string journal = "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal";
    struct Row {
        CommitWatch::Moment moment;
        int rename;
        bool installed;  // the result: the new tree, else the old one
    };
    std::vector<Row> rows = {{CommitWatch::kAtJournalOpen, 0, false},
                             {CommitWatch::kAtCommitRecord, 0, false},
                             {CommitWatch::kAfterCommitRecordWrite, 0, true},
                             {CommitWatch::kAfterCommitRecordFlush, 0, true}};
    for (int rename = 1; rename <= 9; ++rename)
        rows.push_back({CommitWatch::kAtRename, rename, false});
    for (const Row& row : rows) {
        SCOPED_TRACE("moment " + std::to_string(row.moment) + ", rename " + std::to_string(row.rename));
        Install run;
        run.Record();
        const Snapshot before = Take(run.tree);
        StageForAWatchedCommit(run, journal);
        g_watch.killAt = row.moment;
        g_watch.rename = row.rename;
        const int result = InChild([&] {
            StatusList childStatuses;
            return run.manager.ResolveConflicts(childStatuses) ? 0 : 1;
        });
        ASSERT_EQ(result, -SIGKILL) << "the commit ended before the moment of its kill";
        StatusList recovery;
        RecoverFromJournal(journal, recovery);
        EXPECT_TRUE(recovery.empty()) << recovery[0].Text();
        EXPECT_EQ(Take(run.tree), row.installed ? run.intended : before);
        EXPECT_FALSE(fs::exists(journalFolder.Join("commit.journal")));
    }
}

// The registrations a run journals with its renames are made by the commit once the files are
// placed, or, when the run is killed just after its commit record, by the next start's recovery;
// a run killed before the record never makes them.
TEST_F(Commit, AKilledRunsRegistrationsAreMadeByTheRecoveryOnlyOnceItCommitted) {
    const struct {
        CommitWatch::Moment moment;
        bool installed;
    } rows[] = {{CommitWatch::kAtCommitRecord, false}, {CommitWatch::kAfterCommitRecordFlush, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.installed ? "killed after the commit record" : "killed before it");
        TestSupport::TempFolder journalFolder;
        const std::string journal = "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal";
        (void)KRegCompatDeleteValue("Kelmspire Journal", "Path", 1);
        (void)KRegCompatDeleteValue("Kelmspire Journal", "Build", 1);
        Install run;
        run.Record();
        const Snapshot before = Take(run.tree);
        // A tab, a line end and a percent sign in a value survive the journal's lines.
        const std::string path = "C:\\Games\\K2\t%41 100%\nend";
        run.manager.AddRegistration({"value", "Kelmspire Journal", "Path", "1", "string", path});
        run.manager.AddRegistration({"value", "Kelmspire Journal", "Build", "1", "dword", "42"});
        // The game in Games Explorer with a play task, and the firewall exception.
        Platform::SetFirewallResults({});
        Platform::ClearSystemCallLog();
        const std::string program = run.tree.At("game") + "\\readme.txt";
        const std::string guid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
        std::string taskFolder;
        ASSERT_TRUE(GetKnownFolderPath(taskFolder, true));
        const std::string task = GetGameTaskFolder(taskFolder, guid, "PlayTasks", 0) + "Play.lnk";
        (void)File::RemoveDirectoryRecursive((taskFolder + "\\{" + guid + "}").c_str(), false);
        run.manager.AddRegistration(Registration{"games_explorer", program, run.tree.At("game"), guid, "K2"});
        run.manager.AddRegistration(Registration{"play_task", guid, "Play", program, "-windowed", "C:\\", "1"});
        run.manager.AddRegistration(Registration{"firewall", program, "Kelmspire II"});
        StageForAWatchedCommit(run, journal);
        g_watch.killAt = row.moment;
        ASSERT_EQ(InChild([&] {
                      StatusList childStatuses;
                      return run.manager.ResolveConflicts(childStatuses) ? 0 : 1;
                  }),
                  -SIGKILL);
        char text[256] = {};
        EXPECT_FALSE(KRegCompatLoadString("Kelmspire Journal", "Path", 1, text, sizeof(text)));
        StatusList recovery;
        RecoverFromJournal(journal, recovery);
        EXPECT_TRUE(recovery.empty()) << recovery[0].Text();
        EXPECT_EQ(Take(run.tree), row.installed ? run.intended : before);
        uint32_t build = 0;
        EXPECT_EQ(KRegCompatLoadString("Kelmspire Journal", "Path", 1, text, sizeof(text)), row.installed);
        EXPECT_EQ(KRegCompatLoadNumber("Kelmspire Journal", "Build", 1, &build), row.installed);
        if (row.installed) {
            EXPECT_EQ(std::string(text), path);
            EXPECT_EQ(build, 42u);
        }
        const auto calls = Platform::GetSystemCallLog();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string& call) { return call.rfind("IGameExplorer::AddGame ", 0) == 0; }),
                  row.installed ? 1 : 0);
        EXPECT_EQ(File::GetKind(task.c_str()) == File::kKindFile, row.installed) << task;
        const auto rules = Platform::GetFirewallApplications();
        EXPECT_EQ(rules.size(), row.installed ? 1u : 0u);
        if (!rules.empty()) {
            EXPECT_EQ(rules[0].name, "Kelmspire II");
        }
    }
    // Not killed, the commit makes them itself.
    Record();
    manager.AddRegistration({"value", "Kelmspire Journal", "Build", "1", "dword", "7"});
    StatusList statuses;
    ASSERT_TRUE(manager.CreateAll(statuses));
    Execute();
    ASSERT_TRUE(manager.ResolveConflicts(statuses));
    uint32_t build = 0;
    EXPECT_TRUE(KRegCompatLoadNumber("Kelmspire Journal", "Build", 1, &build));
    EXPECT_EQ(build, 7u);
}

// The renames onto the registry's file while the work runs, seen through the kernel's notifications
// (with the new files' creations between them, which keeps the kernel from merging them into one).
int RegistryFileRenames(const std::function<void()>& work) {
    const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(inotify_add_watch(notify, Platform::GetRootFolder(), IN_CREATE | IN_MOVED_TO), 0);
    work();
    int renames = 0;
    for (const TestSupport::FolderEvent& event : TestSupport::TakeFolderEvents(notify))
        renames += (event.mask & IN_MOVED_TO) && event.name == "registry.reg";
    close(notify);
    return renames;
}

// The commit writes its registrations to the registry as one file. When that cannot be written
// (a folder in the way of its new file, or a full disk), the files stand but the run is not
// reported installed: it fails with an error that says why, a full disk as such with the bytes
// the registry needs, and keeps its journal, from which the next start makes the registrations.
TEST_F(Commit, TheRegistrationsAreWrittenTogetherOrTheRunFailsAndTheNextStartMakesThem) {
    enum class Registry { kWritable, kBlocked, kDiskFull };
    for (const Registry registry : {Registry::kWritable, Registry::kBlocked, Registry::kDiskFull}) {
        const bool writable = registry == Registry::kWritable;
        SCOPED_TRACE(writable ? "the registry written" : registry == Registry::kBlocked ? "blocked" : "disk full");
        TestSupport::TempFolder journalFolder;
        const std::string journal = "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal";
        for (const char* name : {"One", "Two", "Three", "Four"})
            (void)KRegCompatDeleteValue("Kelmspire Batch", name, 1);
        Install run;
        run.Record();
        for (const char* name : {"One", "Two", "Three", "Four"})
            run.manager.AddRegistration({"value", "Kelmspire Batch", name, "1", "string", name});
        run.manager.SetJournalPath(journal);
        StatusList statuses;
        ASSERT_TRUE(run.manager.CreateAll(statuses));
        run.Execute();
        const std::string blocker = std::string(Platform::GetRootFolder()) + "/registry.reg.new";
        if (registry == Registry::kBlocked) {
            ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
        }
        if (registry == Registry::kDiskFull) {
            ASSERT_EQ(symlink("/dev/full", blocker.c_str()), 0);  // every write there finds no room
        }
        bool committed = false;
        const int renames = RegistryFileRenames([&] { committed = run.manager.ResolveConflicts(statuses); });
        if (registry == Registry::kBlocked) {
            ASSERT_EQ(rmdir(blocker.c_str()), 0);
        }
        (void)unlink(blocker.c_str());
        EXPECT_EQ(committed, writable);
        EXPECT_EQ(Take(run.tree), run.intended);
        char text[64] = {};
        EXPECT_EQ(KRegCompatLoadString("Kelmspire Batch", "Three", 1, text, sizeof(text)), writable);
        EXPECT_EQ(renames, writable ? 1 : 0);
        EXPECT_EQ(File::GetKind(journal.c_str()) == File::kKindFile, !writable);
        if (writable) {
            EXPECT_TRUE(statuses.empty()) << statuses[0].Text();
            continue;
        }
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].GetLevel(), InstallerStatus::ERROR);
        EXPECT_NE(statuses[0].Text().find("The registry could not be written to the disk"), std::string::npos)
            << statuses[0].Text();
        const bool saysFull = statuses[0].Text().find("the disk is full, and the registry needs") != std::string::npos;
        EXPECT_EQ(saysFull, registry == Registry::kDiskFull) << statuses[0].Text();
        StatusList recovery;
        RecoverFromJournal(journal, recovery);
        EXPECT_TRUE(recovery.empty()) << recovery[0].Text();
        for (const char* name : {"One", "Two", "Three", "Four"}) {
            EXPECT_TRUE(KRegCompatLoadString("Kelmspire Batch", name, 1, text, sizeof(text))) << name;
            EXPECT_STREQ(text, name);
        }
        EXPECT_EQ(Take(run.tree), run.intended);
        EXPECT_EQ(File::GetKind(journal.c_str()), File::kKindNone);
    }
}

// ---- A full disk -------------------------------------------------------------------------------

// Runs body in a child process whose temporary folders lie on a small disk of its own (a tmpfs of
// 256 KiB); the child's exit code, TestSupport::kNoSmallDisk when no such disk could be mounted.
int OnASmallDisk(const std::function<int()>& body) {
    TestSupport::TempFolder mountPoint;
    const std::string at = mountPoint.Path();
    return TestSupport::OnASmallDisk(at, 256 * 1024, [&] {
        return setenv("TMPDIR", at.c_str(), 1) == 0 ? body() : TestSupport::kNoSmallDisk;
    });
}

// Takes every byte the disk under the folder has left.
void FillTheDisk(const std::string& folder) {
    std::ofstream filler(folder + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 1024 && filler.write(block.data(), std::streamsize(block.size())).flush(); ++i) {
    }
}

// A staged file's copy, or the commit's journal, finds the disk full: the run fails with a message
// that says the disk is full and how many bytes the write needs, and the undo and the next start's
// recovery leave the tree as it was before the install, byte for byte.
TEST_F(Commit, AWriteThatFindsTheDiskFullSaysSoWithTheBytesItNeedsAndLosesNothing) {
    enum class Full { kAtTheStagedCopy, kAtTheJournal };
    const struct {
        Full full;
        const char* needs;
    } rows[] = {{Full::kAtTheStagedCopy, "the file needs"}, {Full::kAtTheJournal, "the install journal needs"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.needs);
        TestSupport::TempFolder report;
        const std::string reportPath = report.Join("report");
        const int result = OnASmallDisk([&] {
            TestSupport::TempFolder journalFolder;
            const std::string journal = "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal";
            Install run;
            run.Record();
            const Snapshot before = Take(run.tree);
            StatusList statuses;
            run.manager.SetJournalPath(journal);
            if (!run.manager.CreateAll(statuses))
                return 2;
            std::string message;
            if (row.full == Full::kAtTheStagedCopy) {
                InstallerFile file;
                const std::string staged = run.manager.GetObjectPath(1, run.tree.At("game\\data.tnk"));
                const std::string bytes(1 << 20, 'n');
                if (file.Create(staged.c_str()).IsFailure())
                    return 3;
                message = file.Overwrite(uint32_t(bytes.size()), bytes.data()).Text();
                (void)file.Close();  // the write failed: what the file holds goes with the undo
            } else {
                run.Execute();
                FillTheDisk(journalFolder.Path());
                if (run.manager.ResolveConflicts(statuses) || statuses.empty())
                    return 4;
                message = statuses.back().Text();
            }
            run.manager.UncreateAll(statuses);
            StatusList recovery;
            RecoverFromJournal(journal, recovery);
            std::ofstream(reportPath) << (Take(run.tree) == before ? "kept" : "changed") << "\n" << message;
            return 0;
        });
        if (result == TestSupport::kNoSmallDisk) {
            if (TestSupport::UnderCI())
                FAIL() << "a small disk cannot be mounted";
            GTEST_SKIP() << "no small disk to fill";
        }
        ASSERT_EQ(result, 0);
        std::ifstream in(reportPath);
        std::string tree, message;
        std::getline(in, tree);
        std::getline(in, message);
        EXPECT_EQ(tree, "kept");
        std::smatch bytes;
        ASSERT_TRUE(std::regex_search(message, bytes, std::regex("the disk is full, and (.*) needs ([0-9]+) bytes there")))
            << message;
        EXPECT_EQ(bytes[1].str() + " needs", row.needs) << message;
        EXPECT_GT(std::stoull(bytes[2].str()), 0u) << message;
    }
}

// Where a volume cannot be flushed whole, every staged file is flushed by itself, before the
// journal is opened and anything is renamed.
TEST_F(Commit, WithoutVolumeFlushesEachStagedFileIsFlushedBeforeTheJournal) {
    TestSupport::TempFolder journalFolder;
    Record();
    StageForAWatchedCommit(install, "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal");
    std::set<std::string> staged;
    for (const auto& [path, bytes] : install.contents)
        staged.insert(manager.GetObjectPath(1, path));
    const int result = InChild([&] {
        if (!RefuseVolumeFlushes(ENOSYS))
            return 10;
        StatusList childStatuses;
        if (!manager.ResolveConflicts(childStatuses))
            return 11;
        std::set<std::string> flushed;
        for (const std::string& event : g_watch.events) {
            if (event == "journal")
                break;
            if (event.rfind("flush ", 0) == 0)
                flushed.insert(event.substr(6));
        }
        return flushed == staged ? 0 : 12;
    });
    EXPECT_EQ(result, 0) << "10: no filter, 11: the commit failed, 12: not every staged file flushed first";
    // The child's commit is the one on disk.
    EXPECT_EQ(Take(tree), intended);
}

// A volume that cannot be flushed fails the commit before the journal or any rename: nothing
// is placed, and the undo leaves the tree as it was.
TEST_F(Commit, AVolumeFlushThatFailsFailsTheCommitBeforeAnythingMoves) {
    TestSupport::TempFolder journalFolder;
    Record();
    const Snapshot before = Take(tree);
    StageForAWatchedCommit(install, "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal");
    const int result = InChild([&] {
        if (!RefuseVolumeFlushes(EIO))
            return 10;
        StatusList childStatuses;
        if (manager.ResolveConflicts(childStatuses))
            return 11;
        if (!g_watch.events.empty())
            return 12;
        const bool reported = childStatuses.size() == 1 && childStatuses[0].GetLevel() == InstallerStatus::ERROR &&
                              childStatuses[0].Text().find("(ConflictManager::ResolveConflicts)") != std::string::npos;
        if (!reported)
            return 13;
        manager.UncreateAll(childStatuses);
        return 0;
    });
    EXPECT_EQ(result, 0) << "10: no filter, 11: committed, 12: the journal or a rename came first, 13: no error";
    EXPECT_FALSE(fs::exists(journalFolder.Join("commit.journal")));
    EXPECT_EQ(Take(tree), before);
}

TEST_F(Commit, AFileInUseRollsTheCommitBack) {
    Record();
    const Snapshot before = Take(tree);
    StatusList statuses;
    ASSERT_TRUE(manager.CreateAll(statuses));
    Execute();
    File::Handle held = nullptr;
    ASSERT_TRUE(File::Open(tree.At("game\\data.tnk").c_str(), File::kOpenRead | File::kOpenShareRead, held));
    EXPECT_FALSE(manager.ResolveConflicts(statuses));
    EXPECT_TRUE(File::Close(held));
    EXPECT_NE(statuses.back().Text().find("(ConflictManager::ResolveConflicts/3)"), std::string::npos)
        << statuses.back().Text();
    manager.UncreateAll(statuses);
    EXPECT_EQ(Take(tree), before);
}

// The disk reports an error at the flush that follows the commit record (the record may be on the
// disk or not), once; from the stopAt-th rename after it on, every change fails: the machine
// stops inside the rollback. Or the record is flushed, and the machine stops at once, or at the
// first removal after it (once the registry is written: no original is gone yet). Or it stops at
// the first removal, whatever came before (a recovery's, after its registrations).
enum class Stop { kInsideTheRollback, kAfterTheRecord, kAtTheFirstRemoval, kAtAnyRemoval };
struct MarkFault {
    bool armed = false;
    Stop stop = Stop::kInsideTheRollback;
    std::string journal;
    File::Handle handle = nullptr;
    bool recordWritten = false, flushFailed = false, stopped = false;
    uint64_t stopAt = 0, renames = 0;
};
MarkFault g_mark;
// What the recovery reads of a damaged journal is the matter, not what reaches the disk: the
// flushes of the damage test cost nothing.
bool g_flushesFree = false;

bool MarkFaultOpen(File::Layer* layer, File::OpParams* p) {
    if (g_mark.stopped && (p->openFlags & (File::kOpenWrite | File::kOpenCreateNew | File::kOpenTruncate)))
        return false;
    const bool opened = layer->below->ops[File::kOpOpen](layer->below, p);
    if (g_mark.armed && opened && p->path && ToBackslashes(p->path) == g_mark.journal)
        g_mark.handle = p->handle;
    return opened;
}

bool MarkFaultWrite(File::Layer* layer, File::OpParams* p) {
    if (g_mark.stopped)
        return false;
    const char* bytes = static_cast<const char*>(p->buffer);
    // The record, however the journal writes it: its kind first, its line short.
    if (g_mark.armed && p->handle == g_mark.handle && p->count >= 2 && p->count <= 12 && bytes[0] == 'C')
        g_mark.recordWritten = true;
    return layer->below->ops[File::kOpWrite](layer->below, p);
}

bool MarkFaultFlush(File::Layer* layer, File::OpParams* p) {
    if (g_mark.stopped)
        return false;
    if (g_flushesFree)
        return true;
    const bool record = g_mark.armed && g_mark.recordWritten && !g_mark.flushFailed && p->handle == g_mark.handle;
    if (record && g_mark.stop == Stop::kInsideTheRollback) {
        g_mark.flushFailed = true;
        return false;
    }
    const bool flushed = layer->below->ops[File::kOpFlush](layer->below, p);
    if (record && flushed && g_mark.stop == Stop::kAfterTheRecord)
        g_mark.stopped = true;
    return flushed;
}

bool MarkFaultMove(File::Layer* layer, File::OpParams* p) {
    if (g_mark.armed && g_mark.flushFailed && ++g_mark.renames >= g_mark.stopAt)
        g_mark.stopped = true;
    return !g_mark.stopped && layer->below->ops[File::kOpMove](layer->below, p);
}

bool MarkFaultChange(File::Layer* layer, File::OpParams* p) {
    if (g_mark.armed && p->op == File::kOpDelete &&
        ((g_mark.recordWritten && g_mark.stop == Stop::kAtTheFirstRemoval) || g_mark.stop == Stop::kAtAnyRemoval))
        g_mark.stopped = true;
    return !g_mark.stopped && layer->below->ops[p->op](layer->below, p);
}

void PushMarkFault() {
    static const bool pushed = (TestSupport::PushFileLayer({{File::kOpOpen, &MarkFaultOpen},
                                                            {File::kOpWrite, &MarkFaultWrite},
                                                            {File::kOpFlush, &MarkFaultFlush},
                                                            {File::kOpMove, &MarkFaultMove},
                                                            {File::kOpDelete, &MarkFaultChange},
                                                            {File::kOpCreateDirectory, &MarkFaultChange},
                                                            {File::kOpRemoveDirectory, &MarkFaultChange}}),
                                true);
    (void)pushed;
}

void ArmMarkFault(const std::string& journal, uint64_t stopAt, Stop stop) {
    g_mark = MarkFault();
    g_mark.journal = journal;
    g_mark.stopAt = stopAt;
    g_mark.stop = stop;
    g_mark.armed = true;
}

// The flush of the commit record fails, so the commit rolls back, and the machine stops at the
// n-th rename of that rollback, for every n: the rollback marked the journal before it undid
// anything, so the next start finishes the undo, whatever the disk kept of the commit record.
TEST_F(Commit, AFailedFlushOfTheCommitRecordAndAStopInsideTheRollbackEndInTheOldTree) {
    PushMarkFault();
    TestSupport::TempFolder journalFolder;
    const std::string journal = "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal";
    int stoppedInside = 0;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("stopped at rename " + std::to_string(n) + " of the rollback");
        Install run;
        run.Record();
        const Snapshot before = Take(run.tree);
        StatusList statuses;
        run.manager.SetJournalPath(journal);
        ASSERT_TRUE(run.manager.CreateAll(statuses));
        run.Execute();
        ArmMarkFault(journal, n, Stop::kInsideTheRollback);
        EXPECT_FALSE(run.manager.ResolveConflicts(statuses));
        const bool stopped = g_mark.stopped;
        g_mark = MarkFault();
        ASSERT_TRUE(fs::exists(journalFolder.Join("commit.journal")) || !stopped);
        StatusList recovery;
        RecoverFromJournal(journal, recovery);
        EXPECT_TRUE(recovery.empty()) << recovery[0].Text();
        EXPECT_EQ(Take(run.tree), before);
        EXPECT_TRUE(fs::is_empty(journalFolder.Path()));
        if (!stopped)
            break;
        ++stoppedInside;
    }
    EXPECT_GT(stoppedInside, 5);
}

// A commit stopped just after its record, whose journal is then cut short at every byte or has
// one byte changed at every byte: the recovery acts on what checks out only, and the tree ends
// before the install or as intended, without a staging or trash name left, even where a cut
// inside the first copy of the plan leaves none of the journal's own. With a registration, damage
// to the marks at the end leaves the registry as the files, also where the commit had written the
// registry before it stopped (before it removed any original, or in a fresh install with none),
// or where the next start's recovery wrote it and stopped.
struct Damage {
    bool registering = false;
    bool fresh = false;  // nothing of the game on the disk before
    Stop stop = Stop::kAfterTheRecord;
    bool recoveryStopped = false;  // a recovery, stopped at its first removal, came before the damage
};

void DamageTheJournalAtEveryByte(const Damage& damage) {
    PushMarkFault();
    TestSupport::TempFolder journalFolder;
    const std::string journal = "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal";
    Tree tree;
    class ConflictManager manager;
    const ConflictResolution replace = Resolution(ConflictResolution::kReplace);
    if (!damage.fresh) {
        tree.File("game/data.tnk", "old data");
        tree.File("game/obsolete.dll", "obsolete");
        ASSERT_FALSE(manager.AddFile(1, tree.At("game\\data.tnk"), kNormal, replace, false).IsFailure());
        ASSERT_FALSE(manager.DeleteFile(1, tree.At("game\\obsolete.dll")).IsFailure());
    }
    ASSERT_FALSE(manager.AddFile(1, tree.At("game\\new.txt"), kNormal, replace, false).IsFailure());
    if (damage.registering)
        manager.AddRegistration({"value", "Kelmspire Damage", "Version", "1", "string", "2"});
    (void)KRegCompatDeleteValue("Kelmspire Damage", "Version", 1);
    const Snapshot before = Take(tree);
    Snapshot intended = before;
    intended.erase("game/obsolete.dll");
    if (!damage.fresh)
        intended["game/data.tnk"] = "new data";
    intended["game"] = "<folder>";
    intended["game/new.txt"] = "new";
    manager.SetJournalPath(journal);
    StatusList statuses;
    ASSERT_TRUE(manager.CreateAll(statuses));
    if (!damage.fresh)
        Write(manager.GetObjectPath(1, tree.At("game\\data.tnk")), "new data");
    Write(manager.GetObjectPath(1, tree.At("game\\new.txt")), "new");
    ArmMarkFault(journal, 0, damage.stop);
    (void)manager.ResolveConflicts(statuses);
    ASSERT_TRUE(g_mark.stopped) << "the commit ended before its stop";
    g_mark = MarkFault();
    // Stopped at the record, the machine never wrote the registry (the stop here holds only the
    // file layer): each case starts without the value, unless a recovery wrote it since.
    char text[16] = {};
    if (damage.recoveryStopped) {
        (void)KRegCompatDeleteValue("Kelmspire Damage", "Version", 1);
        ArmMarkFault(journal, 0, Stop::kAtAnyRemoval);
        StatusList first;
        RecoverFromJournal(journal, first);
        ASSERT_TRUE(g_mark.stopped) << "the recovery ended before its stop";
        g_mark = MarkFault();
    }
    const bool registeredAtStop = damage.stop == Stop::kAtTheFirstRemoval || damage.recoveryStopped;
    if (registeredAtStop) {
        ASSERT_EQ(KRegCompatLoadString("Kelmspire Damage", "Version", 1, text, sizeof(text)), damage.registering);
    }
    // What the stop left, to start each case from.
    TestSupport::TempFolder saved;
    fs::copy(tree.temp.Path(), saved.Path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string written = read(journalFolder.Join("commit.journal"));
    const std::string note = read(journalFolder.Join("commit.journal.staging"));
    // The registry is written to the disk at each making: with it only the marks are damaged.
    const size_t first = damage.registering ? written.rfind("\nP\t") : 0;
    int old = 0, installed = 0;
    g_flushesFree = true;
    for (const bool cut : {true, false}) {
        for (size_t n = first; n < written.size(); ++n) {
            SCOPED_TRACE((cut ? "cut at byte " : "byte changed at ") + std::to_string(n) + " of " +
                         std::to_string(written.size()));
            for (const auto& item : fs::directory_iterator(tree.temp.Path()))
                fs::remove_all(item.path());
            fs::copy(saved.Path(), tree.temp.Path(), fs::copy_options::recursive);
            if (!registeredAtStop)
                (void)KRegCompatDeleteValue("Kelmspire Damage", "Version", 1);
            std::string damaged = cut ? written.substr(0, n) : written;
            if (!cut)
                damaged[n] = char(damaged[n] ^ 0x20);
            std::ofstream(journalFolder.Join("commit.journal"), std::ios::binary) << damaged;
            std::ofstream(journalFolder.Join("commit.journal.staging"), std::ios::binary) << note;
            StatusList recovery;
            RecoverFromJournal(journal, recovery);
            const Snapshot after = Take(tree);
            EXPECT_TRUE(recovery.empty()) << recovery[0].Text();
            EXPECT_TRUE(after == before || after == intended) << damaged;
            EXPECT_TRUE(fs::is_empty(journalFolder.Path()));
            if (damage.registering) {
                EXPECT_EQ(KRegCompatLoadString("Kelmspire Damage", "Version", 1, text, sizeof(text)), after == intended);
            }
            ++(after == intended ? installed : old);
        }
    }
    g_flushesFree = false;
    EXPECT_GT(installed, 0);
}

TEST_F(Commit, AJournalCutShortOrChangedAtAnyByteEndsInTheOldTreeOrTheNew) {
    DamageTheJournalAtEveryByte({});
}

TEST_F(Commit, AJournalWhoseMarksAreCutShortOrChangedLeavesTheRegistryAsTheFiles) {
    for (const bool fresh : {false, true}) {
        for (const Damage& damage : {Damage{true, fresh, Stop::kAfterTheRecord, false},
                                     Damage{true, fresh, Stop::kAtTheFirstRemoval, false},
                                     Damage{true, fresh, Stop::kAfterTheRecord, true}}) {
            SCOPED_TRACE(std::string(damage.fresh ? "a fresh install" : "a reinstall") +
                         (damage.recoveryStopped                      ? ", its recovery stopped once registered"
                          : damage.stop == Stop::kAtTheFirstRemoval ? ", its registry written"
                                                                      : ", stopped at its record"));
            DamageTheJournalAtEveryByte(damage);
        }
    }
}

// A commit that fails at its last placement rolls back, and the n-th file operation of the commit
// and its rollback fails for good (as a file another program holds), for every n: what the
// rollback could not put back stays in the journal, and the recovery of the next start reaches
// the tree before the install.
TEST_F(Commit, TheNthOperationOfARollbackFailsAndTheJournalFinishesTheUndo) {
    PushNthFailure();
    TestSupport::TempFolder journalFolder;
    const std::string journal = "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal";
    uint64_t operations = 0;
    int keptJournal = 0;
    for (uint64_t n = 0; n == 0 || n <= operations; ++n) {
        SCOPED_TRACE("failing operation " + std::to_string(n) + " of " + std::to_string(operations));
        Install run;
        run.Record();
        const Snapshot before = Take(run.tree);
        StatusList statuses;
        run.manager.SetJournalPath(journal);
        ASSERT_TRUE(run.manager.CreateAll(statuses));
        run.Execute();
        // The tree walk places paths from the last in order: "game\\bin" comes last of all.
        g_failMove = [](const std::string&, const std::string& to) {
            const std::string last = "\\game\\bin";
            return to.size() > last.size() && to.compare(to.size() - last.size(), last.size(), last) == 0;
        };
        g_nth = NthFailure();
        g_nth.failAt = n;
        g_nth.armed = true;
        EXPECT_FALSE(run.manager.ResolveConflicts(statuses));
        g_nth.armed = false;
        g_failMove = nullptr;
        if (n == 0)
            operations = g_nth.count;
        keptJournal += fs::exists(journalFolder.Join("commit.journal")) ? 1 : 0;
        StatusList recovery;
        RecoverFromJournal(journal, recovery);
        EXPECT_TRUE(recovery.empty()) << recovery[0].Text();
        run.manager.UncreateAll(statuses);
        StatusList cleanUp;
        RecoverFromJournal(journal, cleanUp);
        EXPECT_EQ(Take(run.tree), before);
        EXPECT_TRUE(fs::is_empty(journalFolder.Path()));
    }
    EXPECT_GT(operations, 10u);
    EXPECT_GT(keptJournal, 0) << "no rollback ever failed";
}

// The disk turns read-only in the middle of the commit: the rollback tries each move once and
// keeps its journal, which the next start finishes once the disk can be written again. Only a
// file that another program holds is waited for.
TEST_F(Commit, OnADiskTurnedReadOnlyTheRollbackWaitsForNothingAndTheJournalFinishesIt) {
    struct Row {
        const char* what;
        DWORD error;
        bool waited;
    } rows[] = {
        {"read-only", ERROR_WRITE_PROTECT, false},
        {"held by another program", ERROR_SHARING_VIOLATION, true},
    };
    TestSupport::TempFolder journalFolder;
    const std::string journal = "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Install run;
        run.Record();
        const Snapshot before = Take(run.tree);
        StatusList statuses;
        run.manager.SetJournalPath(journal);
        ASSERT_TRUE(run.manager.CreateAll(statuses));
        run.Execute();
        int moves = 0;
        g_failMove = [&](const std::string&, const std::string&) {
            if (++moves <= 3)
                return false;
            SetLastError(row.error);
            return true;
        };
        g_log.clear();
        const int64_t started = g_now;
        EXPECT_FALSE(run.manager.ResolveConflicts(statuses));
        g_failMove = nullptr;
        const bool retried = std::any_of(g_log.begin(), g_log.end(),
                                         [](const std::string& line) { return line.find("Will retry.") != std::string::npos; });
        EXPECT_EQ(retried, row.waited);
        EXPECT_EQ(g_now > started, row.waited);
        EXPECT_TRUE(fs::exists(journalFolder.Join("commit.journal")));
        run.manager.UncreateAll(statuses);
        StatusList recovery;
        RecoverFromJournal(journal, recovery);
        EXPECT_EQ(Take(run.tree), before);
        EXPECT_TRUE(fs::is_empty(journalFolder.Path()));
    }
}

// The power goes at the n-th write or rename of a commit, for every n: unflushed writes are kept,
// dropped, torn or garbled, renames not yet durable survive only in part, in order. The recovery
// from the journal then reaches the tree before the install or the intended one, and the intended
// one whenever the commit had reported success. Renames are durable with any later flush on a
// file system that logs them in order, and only with their folders' flushes on one that does not
// (btrfs).
class CommitPowerLoss : public Commit, public ::testing::WithParamInterface<TestSupport::RenameModel> {};

TEST_P(CommitPowerLoss, APowerLossAtAnyPointIsFinishedOrUndoneByTheRecovery) {
    const std::string temp = std::filesystem::temp_directory_path().string();
    TestSupport::TempFolder journalFolder;
    const std::string journal = "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal";
    std::unique_ptr<Install> run;
    Snapshot before;
    int undone = 0, finished = 0;
    auto prepare = [&] {
        run.reset();
        run = std::make_unique<Install>();
        run->Record();
        before = Take(run->tree);
        StatusList statuses;
        ASSERT_TRUE(run->manager.CreateAll(statuses));
        run->Execute();
        run->manager.SetJournalPath(journal);
    };
    auto commit = [&] {
        StatusList statuses;
        return run->manager.ResolveConflicts(statuses);
    };
    auto check = [&](bool reported) {
        StatusList recovery;
        RecoverFromJournal(journal, recovery);
        EXPECT_TRUE(recovery.empty()) << recovery[0].Text();
        const Snapshot after = Take(run->tree);
        if (after == run->intended) {
            ++finished;
            return;
        }
        EXPECT_FALSE(reported) << "a commit reported done was lost";
        // Lost before its journal held its folders, only staging leftovers can remain.
        ++undone;
        EXPECT_EQ(WithoutLeftovers(after), before);
        if (fs::exists(journalFolder.Join("commit.journal")))
            ADD_FAILURE() << "the recovery left its journal";
    };
    TestSupport::ForEachPowerLoss("Z:" + ToBackslashes(temp), 3, prepare, commit, check, GetParam());
    EXPECT_GT(undone, 10);
    EXPECT_GT(finished, 3);
}

// ---- Interrupted recoveries ------------------------------------------------------------------

// The placing of "game\bin", the last of the commit, fails for good: the commit rolls back.
bool FailsTheLastPlacement(const std::string&, const std::string& to) {
    const std::string last = "\\game\\bin";
    return to.size() > last.size() && to.compare(to.size() - last.size(), last.size(), last) == 0;
}

// One install whose staging note and commit journal lie in a folder of their own.
struct JournalledInstall {
    explicit JournalledInstall(bool rollBack) : rollBack(rollBack) {
        run.Record();
        before = Take(run.tree);
        StatusList statuses;
        run.manager.SetJournalPath(journal);
        EXPECT_TRUE(run.manager.CreateAll(statuses));
        run.Execute();
    }
    // The commit, and the undo of the failed one, as the install thread runs them; the machine
    // stops at the n-th change of the disk (never with 0). The changes counted.
    uint64_t Commit(uint64_t stopAt) {
        g_failMove = rollBack ? &FailsTheLastPlacement : nullptr;
        Arm(stopAt);
        StatusList statuses;
        if (!run.manager.ResolveConflicts(statuses))
            run.manager.UncreateAll(statuses);
        g_failMove = nullptr;
        return Disarm();
    }
    // A start's recovery, stopped the same way.
    uint64_t Recover(uint64_t stopAt) {
        Arm(stopAt);
        StatusList statuses;
        RecoverFromJournal(journal, statuses);
        return Disarm();
    }
    static void Arm(uint64_t stopAt) {
        g_nth = NthFailure();
        g_nth.failAt = stopAt;
        g_nth.stop = true;
        g_nth.armed = true;
    }
    static uint64_t Disarm() {
        g_nth.armed = false;
        return g_nth.count;
    }
    // A clean start, then the tree must be the one before the install or the intended one, and
    // nothing of the transaction is left.
    void ExpectOldOrNew(int& old, int& installed) {
        StatusList statuses;
        RecoverFromJournal(journal, statuses);
        EXPECT_TRUE(statuses.empty()) << statuses[0].Text();
        const Snapshot after = Take(run.tree);
        if (after == before) {
            ++old;
        } else if (after == run.intended && !rollBack) {
            ++installed;
        } else {
            std::string differences;
            for (const auto& [name, bytes] : after)
                differences += before.count(name) && before.at(name) == bytes ? "" : name + " is not as before\n";
            for (const auto& [name, bytes] : before)
                differences += after.count(name) ? "" : name + " is missing\n";
            ADD_FAILURE() << "neither the old tree nor the new one:\n" << differences;
        }
        EXPECT_TRUE(fs::is_empty(journalFolder.Path()));
    }

    bool rollBack;
    Install run;
    Snapshot before;
    TestSupport::TempFolder journalFolder;
    std::string journal = "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal";
};

// The machine stops at the n-th change of the disk during a commit (or a commit that fails and
// rolls back), for every n; the next start's recovery stops at its m-th change, for every m; the
// start after that stops again at its k-th; a clean start then leaves the tree before the install
// or the intended one, byte for byte. k turns through the recovery's changes as n and m go: every
// k for every n and m as well would take twenty times as long and reach no new state. The longer
// rollback (its undo counts too) takes every other n, alternating which.
void StopCommitsAndRecoveriesAnywhere(bool rollBack) {
    PushNthFailure();
    const uint64_t commitChanges = JournalledInstall(rollBack).Commit(0);
    ASSERT_GT(commitChanges, 10u);
    int old = 0, installed = 0, interrupted = 0;
    for (uint64_t n = 1; n <= commitChanges + 1; n += rollBack ? 2 : 1) {
        uint64_t recoveryChanges = 0;
        {
            JournalledInstall counting(rollBack);
            (void)counting.Commit(n);
            recoveryChanges = counting.Recover(0);
        }
        for (uint64_t m = 1; m <= recoveryChanges; ++m) {
            const uint64_t k = 1 + (n + m) % recoveryChanges;
            SCOPED_TRACE("commit stopped at " + std::to_string(n) + ", recovery at " + std::to_string(m) + " of " +
                         std::to_string(recoveryChanges) + ", the next at " + std::to_string(k));
            JournalledInstall install(rollBack);
            (void)install.Commit(n);
            interrupted += install.Recover(m) >= m ? 1 : 0;
            (void)install.Recover(k);
            install.ExpectOldOrNew(old, installed);
        }
    }
    EXPECT_GT(interrupted, 50);
    EXPECT_GT(old, 0);
    if (!rollBack) {
        EXPECT_GT(installed, 0);
    }
}

TEST_F(Commit, CommitsAndRecoveriesStoppedAnywhereAndAgainEndInTheOldTreeOrTheNew) {
    StopCommitsAndRecoveriesAnywhere(false);
}

TEST_F(Commit, RollbacksAndRecoveriesStoppedAnywhereAndAgainEndInTheOldTree) {
    StopCommitsAndRecoveriesAnywhere(true);
}

// The power goes at every write and rename of a recovery that follows a commit stopped at the
// n-th change (every other n): unflushed writes and renames are lost as the layer decides. A
// clean start then leaves the tree before the install or the intended one.
TEST_P(CommitPowerLoss, APowerLossDuringTheRecoveryIsFinishedByTheNextStart) {
    PushNthFailure();
    const std::string temp = std::filesystem::temp_directory_path().string();
    for (const bool rollBack : {false, true}) {
        SCOPED_TRACE(rollBack ? "a commit that rolls back" : "a commit");
        const uint64_t commitChanges = JournalledInstall(rollBack).Commit(0);
        int old = 0, installed = 0;
        for (uint64_t n = 1; n <= commitChanges + 1; n += 2) {
            SCOPED_TRACE("commit stopped at " + std::to_string(n));
            std::unique_ptr<JournalledInstall> install;
            const auto prepare = [&] {
                install.reset();
                install = std::make_unique<JournalledInstall>(rollBack);
                (void)install->Commit(n);
            };
            const auto recover = [&] {
                StatusList statuses;
                RecoverFromJournal(install->journal, statuses);
                return statuses.empty();
            };
            const auto check = [&](bool) { install->ExpectOldOrNew(old, installed); };
            TestSupport::ForEachPowerLoss("Z:" + ToBackslashes(temp), 1, prepare, recover, check, GetParam());
        }
        EXPECT_GT(old, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Renames, CommitPowerLoss,
                         ::testing::Values(TestSupport::kRenamesInOrder, TestSupport::kRenamesPerFolder),
                         [](const auto& info) {
                             return std::string(info.param == TestSupport::kRenamesInOrder ? "InOrder" : "PerFolder");
                         });

// The user's own files with names like the staging names, a link named like one, and a name
// someone took while the install was staging: a commit stopped half way and one that completes,
// each with the recovery after it, leave every one of them.
TEST_F(Commit, TheRecoveryRemovesOnlyTheNamesItsRunMade) {
    PushNthFailure();
    enum Moment { kBeforeTheCommit, kInTheCommit, kAfterTheCommit };
    for (const Moment moment : {kBeforeTheCommit, kInTheCommit, kAfterTheCommit}) {
        SCOPED_TRACE(moment == kBeforeTheCommit ? "killed before the commit"
                     : moment == kInTheCommit   ? "stopped in the commit"
                                                : "committed");
        TestSupport::TempFolder journalFolder;
        const std::string journal = "Z:" + ToBackslashes(journalFolder.Path()) + "\\commit.journal";
        Install run;
        run.Record();
        const std::map<std::string, std::string> users = {
            {"game/Saves/slot1.12345678.temp", "saved game"},
            {"game/Saves/slot2.0000abcd.Trash", "saved game"},
            {"game/settings/user.ini.deadbeef.temp", "theirs"},
            {"game/data.tnk.writeCacheBackup", "the archive's"},
        };
        for (const auto& [name, bytes] : users) {
            run.tree.File(name, bytes);
            run.intended[name] = bytes;
        }
        run.tree.Folder("elsewhere");
        run.tree.File("elsewhere/kept", "kept");
        run.intended["game/Saves"] = "<folder>";
        run.intended["elsewhere"] = "<folder>";
        run.intended["elsewhere/kept"] = "kept";
        const std::string link = MakeStagingName("game/link", kStagingSuffix);
        fs::create_symlink(run.tree.temp.Join("elsewhere/kept"), run.tree.temp.Join(link));  // Take sees its target
        // Someone takes the name staging drew for the new folder before it is made.
        const std::string drawn = run.manager.GetObjectPath(1, run.tree.At("game\\bin"));
        const std::string taken = ReplaceChar(drawn.substr(2), '\\', '/');
        fs::create_directory(taken);
        std::ofstream(taken + "/game.exe") << "theirs";
        const std::string takenName = fs::relative(taken, run.tree.temp.Path()).generic_string();
        run.intended[takenName] = "<folder>";
        run.intended[takenName + "/game.exe"] = "theirs";
        const Snapshot before = [&] {
            Snapshot snapshot = Take(run.tree);
            return snapshot;
        }();
        StatusList statuses;
        run.manager.SetJournalPath(journal);
        ASSERT_TRUE(run.manager.CreateAll(statuses));
        ASSERT_NE(run.manager.GetObjectPath(1, run.tree.At("game\\bin")), drawn);
        run.Execute();
        if (moment == kBeforeTheCommit) {
            // A staged archive killed in its write-back leaves its backup beside it.
            Write(run.manager.GetObjectPath(1, run.tree.At("game\\data.tnk")) + ".writeCacheBackup", "backup");
        } else {
            JournalledInstall::Arm(moment == kInTheCommit ? 12 : 0);
            (void)run.manager.ResolveConflicts(statuses);
            (void)JournalledInstall::Disarm();
        }
        StatusList recovery;
        RecoverFromJournal(journal, recovery);
        EXPECT_TRUE(recovery.empty()) << recovery[0].Text();
        const Snapshot after = Take(run.tree);
        std::string differences;
        for (const auto& [name, bytes] : after)
            differences += before.count(name) && before.at(name) == bytes ? "" : name + " is not as before\n";
        for (const auto& [name, bytes] : before)
            differences += after.count(name) ? "" : name + " is missing\n";
        for (const auto& [name, bytes] : after)
            differences += run.intended.count(name) && run.intended.at(name) == bytes ? "" : name + " is not intended\n";
        for (const auto& [name, bytes] : run.intended)
            differences += after.count(name) ? "" : name + " is missing from the intended\n";
        EXPECT_TRUE(after == before || after == run.intended) << differences;
        for (const auto& [name, bytes] : users)
            EXPECT_EQ(after.count(name) ? after.at(name) : "<missing>", bytes) << name;
        EXPECT_EQ(after.count(takenName + "/game.exe") ? after.at(takenName + "/game.exe") : "", "theirs");
        EXPECT_TRUE(fs::is_symlink(run.tree.temp.Join(link)));
        EXPECT_TRUE(fs::exists(run.tree.temp.Join("elsewhere/kept")));
        EXPECT_TRUE(fs::is_empty(journalFolder.Path()));
    }
}

// Files that their writers create whole: in a new folder staging leaves them to the writers, in
// a folder that is there already it makes them as always.
struct WrittenWhole {
    explicit WrittenWhole(Tree& tree, class ConflictManager& manager) : manager(manager) {
        tree.File("game/old.txt", "old");
        const ConflictResolution replace = Resolution(ConflictResolution::kReplace);
        for (const char* name : {"game\\new\\a.bin", "game\\new\\b.bin", "game\\new\\c.bin", "game\\top.bin"}) {
            files.push_back(tree.At(name));
            EXPECT_FALSE(manager.AddFile(1, files.back(), kNormal, replace, false).IsFailure()) << name;
            manager.SetWrittenWhole(1, files.back());
        }
    }
    std::string Staged(size_t i) const { return manager.GetObjectPath(1, files[i]); }
    static bool Exists(const std::string& path) { return fs::exists(ReplaceChar(path.substr(2), '\\', '/')); }

    class ConflictManager& manager;
    std::vector<std::string> files;  // new/a.bin, new/b.bin, new/c.bin, top.bin
};

TEST_F(Commit, FilesLeftToTheirWritersAreMadeByTheWritesAndTheUnwrittenOnesAtTheCommit) {
    WrittenWhole install(tree, manager);
    StatusList statuses;
    ASSERT_TRUE(manager.CreateAll(statuses));
    EXPECT_TRUE(statuses.empty());
    const std::string folder = GetFolderPart(install.Staged(0).c_str());
    EXPECT_TRUE(IsStagingName(String::FindFilename(folder.substr(0, folder.size() - 1).c_str()))) << folder;
    EXPECT_TRUE(fs::is_empty(ReplaceChar(folder.substr(2), '\\', '/'))) << "no file made before its writer";
    EXPECT_TRUE(WrittenWhole::Exists(install.Staged(3))) << "beside the game's own files it is staged at once";
    // a.bin is written and its writer says so; b.bin is written, its writer silent; c.bin fails.
    Write(install.Staged(0), "written a");
    manager.NoteWritten(1, install.files[0]);
    Write(install.Staged(1), "written b");
    Write(install.Staged(3), "written top");
    ASSERT_TRUE(manager.ResolveConflicts(statuses));
    EXPECT_TRUE(statuses.empty()) << statuses[0].Text();
    Snapshot expected = {{"game", "<folder>"},
                         {"game/old.txt", "old"},
                         {"game/new", "<folder>"},
                         {"game/new/a.bin", "written a"},
                         {"game/new/b.bin", "written b"},
                         {"game/new/c.bin", ""},
                         {"game/top.bin", "written top"}};
    EXPECT_EQ(Take(tree), expected);
}

TEST_F(Commit, AnUndoRemovesWhatTheWritersMadeAndAsksNothingOfWhatTheyDidNot) {
    WrittenWhole install(tree, manager);
    const Snapshot before = Take(tree);
    StatusList statuses;
    ASSERT_TRUE(manager.CreateAll(statuses));
    Write(install.Staged(0), "written a");  // the install fails while b.bin and c.bin wait
    manager.UncreateAll(statuses);
    EXPECT_TRUE(statuses.empty()) << statuses[0].Text();
    EXPECT_EQ(Take(tree), before);
}

TEST_F(Commit, AnUnwrittenFileThatCannotBeMadeFailsTheCommitBeforeAnythingMoves) {
    WrittenWhole install(tree, manager);
    const Snapshot before = Take(tree);
    StatusList statuses;
    ASSERT_TRUE(manager.CreateAll(statuses));
    const std::string planted = ReplaceChar(install.Staged(2).substr(2), '\\', '/');
    fs::create_directory(planted);  // where c.bin is to be made
    EXPECT_FALSE(manager.ResolveConflicts(statuses));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].GetLevel(), InstallerStatus::ERROR);
    EXPECT_NE(statuses[0].Text().find("(InstallerFile::Create)"), std::string::npos) << statuses[0].Text();
    EXPECT_EQ(WithoutLeftovers(Take(tree)), before) << "nothing was placed";
    fs::remove(planted);
    statuses.clear();
    manager.UncreateAll(statuses);
    EXPECT_TRUE(statuses.empty()) << statuses[0].Text();
    EXPECT_EQ(Take(tree), before);
}

// Inside a new folder the staged objects keep their own names: only the new folder's staging
// name lengthens the paths below it, so a deep new tree of short names fits the path limit that
// its final paths fit.
TEST_F(Commit, ADeepNewTreeIsStagedAtItsTopFolderOnly) {
    tree.Folder("game");
    const ConflictResolution replace = Resolution(ConflictResolution::kReplace);
    std::string path = tree.At("game");
    int levels = 0;
    for (; path.size() < 220; ++levels)
        path += "\\abcdefghijklmnopq";
    const std::string file = path + "\\x.bin";
    ASSERT_GE(levels, 8);
    const InstallerStatus added = manager.AddFile(1, file, kNormal, replace, false);
    ASSERT_FALSE(added.IsFailure()) << added.Text() << " " << manager.GetObjectPath(1, file);
    const std::string staged = manager.GetObjectPath(1, file);
    const std::string top = manager.GetObjectPath(1, tree.At("game\\abcdefghijklmnopq"));
    EXPECT_TRUE(IsStagingName(String::FindFilename(top.c_str()))) << top;
    EXPECT_EQ(staged, top + file.substr(tree.At("game\\abcdefghijklmnopq").size()));
    StatusList statuses;
    ASSERT_TRUE(manager.CreateAll(statuses));
    Write(staged, "deep");
    ASSERT_TRUE(manager.ResolveConflicts(statuses));
    EXPECT_TRUE(statuses.empty());
    std::ifstream in(ReplaceChar(file.substr(2), '\\', '/'), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "deep");
    // A path whose staged form is past the limit is refused as the limit counts it.
    const std::string tooLong = path + "\\" + std::string(250 - path.size() - 1, 'y');
    EXPECT_EQ(manager.AddFile(1, tooLong, kNormal, replace, false).GetLevel(), InstallerStatus::ERROR);
}

// The commit leaves the process no watch of the folders its staging asked about: a run ending
// with watches waits for the kernel to tear them down. In a child, whose folder indexes are its own.
TEST_F(Commit, ACommittedRunHoldsNoWatchOfItsFolders) {
    Record();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StatusList statuses;
        const bool staged = manager.CreateAll(statuses);
        Execute();
        const int watching = TestSupport::FolderWatchesHeld();
        const bool committed = staged && manager.ResolveConflicts(statuses) && Take(tree) == intended;
        const int left = TestSupport::FolderWatchesHeld();
        std::fprintf(stderr, "in the child: committed %d, %d watches staged, %d after\n", committed, watching, left);
        _exit(committed && watching > 0 && left == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

TEST(ConflictManagerModule, HoldsTheGlobalUseWhileItLives) {
    const Using::ModuleEntry* global = Using::Find("Halvorix::Using::GlobalUse");
    ASSERT_NE(global, nullptr);
    const int16_t uses = global->useCount;
    {
        class ConflictManager manager;
        EXPECT_EQ(global->useCount, uses + 1);
    }
    EXPECT_EQ(global->useCount, uses);
}

TEST(StagingNames, RecognisedExactlyAsStagingMakesThem) {
    for (const char* suffix : {kStagingSuffix, kTrashSuffix}) {
        for (int i = 0; i < 20; ++i) {
            const std::string name = MakeStagingName("data.tnk", suffix);
            EXPECT_TRUE(IsStagingName(name.c_str())) << name;
        }
    }
    EXPECT_NE(MakeStagingName("a", kStagingSuffix), MakeStagingName("a", kStagingSuffix));
    const struct {
        const char* name;
        bool staging;
    } cases[] = {
        {"readme.0123abcd.temp", true},
        {"C:\\game\\X.DEADBEEF.TEMP", true},
        {"x.0000abcd.Trash", true},
        {"notes.temp", false},
        {"x.Trash", false},
        {"x.0123abc.temp", false},
        {".0123abcd.temp", false},
        {"x.0123abcg.temp", false},
        {"x.0123abcd.temp.bak", false},
        {"x.0123abcd.Temporary", false},
        {"\\.0123abcd.temp", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsStagingName(c.name), c.staging) << c.name;
}

}  // namespace
