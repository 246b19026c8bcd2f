#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "Application/TextUtils.h"
#include "ScriptEngine/ConflictManager.h"
#include "Support/TempFolder.h"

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
        case Absent: (void)m.GetObjectKind(1, x); break;
        case FileDeleted: t.File("x"); ASSERT_FALSE(m.DeleteFile(1, x).IsFailure()); break;
        case FileAdded: ASSERT_FALSE(m.AddFile(1, x, kNormal, replace, false).IsFailure()); break;
        case FileReplaced: t.File("x"); ASSERT_FALSE(m.AddFile(1, x, kNormal, replace, false).IsFailure()); break;
        case FolderOverFile:
            t.File("x");
            ASSERT_FALSE(m.DeleteFile(1, x).IsFailure());
            ASSERT_FALSE(m.AddFolder(1, x, kNormal, replace, false, false).IsFailure());
            break;
        case FileKept: t.File("x"); (void)m.GetObjectKind(1, x); break;
        case FolderDeleted: t.Folder("x"); ASSERT_FALSE(m.DeleteFolder(1, x).IsFailure()); break;
        case FolderAdded: ASSERT_FALSE(m.AddFolder(1, x, kNormal, replace, false, false).IsFailure()); break;
        case FileOverFolder:
            t.Folder("x");
            ASSERT_FALSE(m.DeleteFolder(1, x).IsFailure());
            ASSERT_FALSE(m.AddFile(1, x, kNormal, replace, false).IsFailure());
            break;
        case FolderKept: t.Folder("x"); (void)m.GetObjectKind(1, x); break;
    }
    ASSERT_EQ(StateOf(m, x, 1), state);
}

InstallerStatus Perform(class ConflictManager& m, const Tree& t, Change change) {
    const std::string x = t.At("x");
    const ConflictResolution replace = Resolution(ConflictResolution::kReplace);
    switch (change) {
        case Change::AddFile: return m.AddFile(1, x, kNormal, replace, false);
        case Change::CreateFolder: return m.CreateFoldersForPath(1, x, kNormal);
        case Change::DeleteFile: return m.DeleteFile(1, x);
        case Change::DeleteFolder: return m.DeleteFolder(1, x);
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
Cell Next(ObjectState state) { return {state}; }
const Cell kSame = {-1};
Cell Err(const char* tag) { return {-1, InstallerStatus::ERROR, tag}; }
Cell Warn(const char* tag) { return {-1, InstallerStatus::WARNING, tag}; }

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

}  // namespace
