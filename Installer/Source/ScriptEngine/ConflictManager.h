#pragma once
// The install's one file transaction. While the script is checked, every operation that will
// create or delete a file or folder records its intention here, per script pass, instead of
// touching the disk; contradictions within a pass are reported then. Staging makes every created
// object under a staging name beside its final place; the executing operations write into those;
// the commit moves them to their final names, sets aside what they replace and deletes what the
// script deletes; the undo deletes the staged objects again.
//
// Used by the UI thread (recording, checking, staging) and then by the install thread (queries,
// commit), never by both at once: no lock.
#include <cstdint>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Services/InstallerStatus.h"
#include "ScriptEngine/AttributeParser.h"
#include "System/Module/Using.h"
#include "System/String/String.h"

// What a script pass does with a path (stored values).
enum ObjectState : int32_t {
    Absent = 0,
    FileDeleted = 1,
    FileAdded = 2,
    FileReplaced = 3,
    FolderOverFile = 4,
    FileKept = 5,
    FolderDeleted = 6,
    FolderAdded = 7,
    FileOverFolder = 8,
    FolderKept = 9,
};
constexpr int kObjectStates = 10;

// What a path holds at the start of a pass and after it: 0 nothing, 1 file, 2 folder.
uint32_t KindAtStart(ObjectState state);
uint32_t KindAfter(ObjectState state);
// The state the next pass starts from.
ObjectState NextPassState(ObjectState state);

struct PassRecord {
    ObjectState state = Absent;
    UninstallInfo uninstallInfo;
    bool created = false;  // the staged object of this pass exists on disk
    bool removed = false;  // what this pass deletes or replaces has been deleted
    bool writtenWhole = false;  // the file's writer creates it, with all its bytes
    bool awaitsWriter = false;  // staged, but left to its writer, which may not have made it yet
    std::string name;      // the name inside the parent folder in this pass
};

struct PathEntry {
    std::string path;
    PathEntry* parent = nullptr;
    bool readOnly = false;
    bool isLink = false;  // on disk before the install: a link or junction (a reparse point)
    // That link belongs to neither the installing user nor the administrator.
    bool foreignLink = false;
    bool optionalOnly = true;
    bool grantEveryone = true;
    std::vector<PassRecord> passes;  // index = script pass; 0 is the disk before the install
};

using PathTree = std::map<std::string, PathEntry, String::LessNoCaseStd>;
using UninstallMap = std::map<std::string, UninstallInfo, String::LessNoCaseStd>;
using PathSet = std::set<std::string, String::LessNoCaseStd>;

// The ways a record can change, and the columns of the transition table.
enum class Change { AddFile, CreateFolder, DeleteFile, DeleteFolder, FolderContents };

// Staging names: the object's own name, a dot, eight hexadecimal digits drawn from the operating
// system's random source, and a suffix. The clean-up of leftovers recognises exactly these.
constexpr const char* kStagingSuffix = "temp";
constexpr const char* kTrashSuffix = "Trash";
std::string MakeStagingName(const std::string& name, const char* suffix);
// True for a name that MakeStagingName made with either suffix (case of the suffix ignored).
bool IsStagingName(const char* name);

// The retries of the commit sleep and read the time through these; tests drive them.
struct RetryClock {
    int64_t (*now)();  // milliseconds
    void (*sleep)(uint32_t milliseconds);
};
void SetRetryClock(const RetryClock* clock);  // null: the system's
// Forgets the deadlines, which are otherwise fixed at their first use.
void ResetRetryDeadlines();

bool MoveWithRetry(const std::string& from, const std::string& to);
bool DeleteWithRetry(const std::string& path);
// A free name beside the path: path, a dot, eight random hexadecimal digits, a dot and the suffix.
std::string MakeTrashName(const std::string& path, const char* suffix);

// True when a component of the path is a staging name: the object lies in the staging area.
bool IsUnderStagingName(const char* path);

// Finishes or undoes what an interrupted run left, from its commit journal and its staging note
// (the journal's path followed by ".staging"; nothing when neither is there). Only the records that
// check out count. The note keeps a copy of the journal's plan, and of its commit mark once that is
// on the disk: they stand in for the journal's where damage took those. The last mark decides:
// without the commit mark (or after a
// rollback's), the renames are undone, newest first, and an undone mark is made durable; after
// it, a staged object the disk did not keep in place is placed again. Without any mark, a run that
// had removed an original counts as committed. Then only the names that run
// made are deleted: its staged objects and, once committed, what it set aside. Any number of
// interruptions of the recovery itself leave the same outcome for the next start. The journal and
// the note go last; what could not be done keeps them for the next start.
void RecoverFromJournal(const std::string& journal, StatusList& statuses);
// The staging note beside the journal.
std::string StagingNotePath(const std::string& journal);

// A change of the machine's registrations (a registry value, the Add/Remove Programs entry, a
// file association, the game and its tasks in Games Explorer, a firewall exception) that the
// executing pass asks for: its kind, then its fields. The commit
// journals it with the renames and makes it (ApplyRegistration, WindowsIntegrationOperations.h)
// once the files are placed; the recovery of a committed run makes it again; a run undone never
// made it. The registry is written back to the disk before the journal that names them goes.
using Registration = std::vector<std::string>;

class ConflictManager {
public:
    ConflictManager();
    ~ConflictManager();
    ConflictManager(const ConflictManager&) = delete;
    ConflictManager& operator=(const ConflictManager&) = delete;

    // Recording.
    InstallerStatus AddFile(uint32_t pass, const std::string& path, const UninstallInfo& uninstallInfo,
                            const ConflictResolution& resolution, bool optional);
    InstallerStatus AddFileOptional(uint32_t pass, const std::string& path, const UninstallInfo& uninstallInfo,
                                    const ConflictResolution& resolution, bool optional);
    InstallerStatus AddFolder(uint32_t pass, const std::string& path, const UninstallInfo& uninstallInfo,
                              const ConflictResolution& resolution, bool optional, bool grantEveryone);
    InstallerStatus AddFolderOptional(uint32_t pass, const std::string& path, const UninstallInfo& uninstallInfo,
                                      const ConflictResolution& resolution, bool optional, bool grantEveryone);
    // The file that the pass adds at the path is created by its writer, whole (a plain file
    // that a repack item is written to): inside a folder that staging makes, where nothing else
    // can have its name, staging leaves the file to that writer instead of making it empty
    // first, and the commit makes empty whatever no writer made.
    void SetWrittenWhole(uint32_t pass, const std::string& path);
    // The writer has made the file (on the thread that owns the manager, once it is done).
    void NoteWritten(uint32_t pass, const std::string& path);
    InstallerStatus DeleteFile(uint32_t pass, const std::string& path);
    InstallerStatus DeleteFolder(uint32_t pass, const std::string& path);
    InstallerStatus CreateFoldersForPath(uint32_t pass, const std::string& folder, const UninstallInfo& uninstallInfo,
                                         PathEntry** entry = nullptr);
    InstallerStatus FindObjectsRecursive(uint32_t pass, const std::string& folder, int depth);
    InstallerStatus ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& folder,
                                                          const ConflictResolution& resolution, bool warnOnErase);
    InstallerStatus IsFolderEmpty(uint32_t pass, const std::string& folder, bool& empty);
    // ERROR when a component of the path below the install folder is a link or junction: a change
    // there would land wherever it points. Above the install folder links are the user's choice.
    InstallerStatus CheckLinks(const std::string& path);

    // Queries (they record the disk state of a path they have not seen).
    uint32_t GetObjectKind(uint32_t pass, const std::string& path);
    uint32_t GetCurrentObjectKind(uint32_t pass, const std::string& path);
    std::string GetObjectPath(uint32_t pass, const std::string& path);
    std::string GetPathBeforePass(uint32_t pass, const std::string& path);
    bool IsChangedAfterPass(uint32_t pass, const std::string& path);
    bool HasCreatedFile(uint32_t pass, const std::string& path);
    uint32_t GetLastPass() const;
    void CollectObjects(UninstallMap& addedFiles, UninstallMap& replacedFiles, PathSet& deletedFiles,
                        UninstallMap& addedFolders, UninstallMap& replacedFolders, PathSet& deletedFolders) const;
    // The entry of a path as recorded, or null; the path is normalised like a folder's.
    const PathEntry* FindEntry(const std::string& path) const;
    void Clear();

    // Staging, commit and undo.
    bool CreateObjects(uint32_t pass, StatusList& statuses);
    bool CreateAll(StatusList& statuses);
    void UncreateObjects(uint32_t pass, StatusList& statuses);
    // Does nothing once a commit has completed: what the installed objects replaced is gone.
    void UncreateAll(StatusList& statuses);
    void RemoveObjects(uint32_t pass, StatusList& statuses);
    bool ResolveConflicts(StatusList& statuses);
    void LogChanges();
    bool IsCommitted() const { return m_committed; }
    void AddRegistration(const Registration& registration) { m_registrations.push_back(registration); }
    // Where the commit keeps its journal, and staging its note of every name it makes; empty (the
    // default): none.
    void SetJournalPath(const std::string& path) { m_journalPath = path; }

    // The default uninstall info, the deferred one, and the replace resolution.
    static const UninstallInfo& DefaultUninstallInfo();
    static const UninstallInfo& DeferredUninstallInfo();
    static const ConflictResolution& ReplaceResolution();

private:
    PathEntry& GetOrCreateEntry(uint32_t pass, const std::string& path);
    // Makes the folders in the pass from the root (a path of `root` characters) down to `folder`,
    // through the entries' parents.
    InstallerStatus CreateFolders(uint32_t pass, PathEntry& folder, size_t root, const UninstallInfo& uninstallInfo,
                                  bool innermost);
    static void ExtendToPass(uint32_t pass, PathEntry& entry);
    // What a folder held before the install is learned once for the run: below a path that was
    // no folder then, nothing is asked of the disk again until the commit has placed the objects.
    // Whatever appears there meanwhile still meets the commit, which never moves onto a name taken.
    bool NothingOnDiskBelow(const PathEntry* folder) const;
    InstallerStatus Apply(Change change, uint32_t pass, PathEntry& entry, const UninstallInfo* info,
                          const ConflictResolution* resolution, bool& changedToDeleted);
    // DeleteFile and DeleteFolder, on a path already normalised; operation names the caller in errors.
    InstallerStatus RecordDeletion(Change change, const char* operation, uint32_t pass, const std::string& path);
    // A fresh staging name for the record of the pass (the newest record by default).
    void AssignTempName(PathEntry& entry, size_t pass = SIZE_MAX);
    // A folder above the entry has a staging name in the pass: nothing else can have the object's
    // own name there, so it keeps it and only that folder lengthens the staged paths below it.
    static bool InStagedFolder(const PathEntry& entry, size_t pass);
    std::string BuildObjectPath(uint32_t pass, const PathEntry& entry) const;
    std::string BuildPathBeforePass(uint32_t pass, const PathEntry& entry) const;
    InstallerStatus CreateStaged(uint32_t pass, PathEntry& entry);
    // Something the script deletes still lies at its own path.
    bool DeletesFromFinalPlace(const PathEntry& entry) const;
    // Below an optional entry that the commit could not place: nothing there is removed.
    bool IsSkipped(const PathEntry& entry) const;

    // The staging note: every path staging is about to make, durable before the first is made.
    bool WriteStagingNote(StatusList& statuses) const;
    // A name someone else took is no longer ours; the ones drawn since are.
    bool NoteRedrawnName(const std::string& taken) const;
    void RemoveStagingNote() const;
    bool AppendToStagingNote(const std::string& text, bool create) const;
    // Where staging makes its objects, pass by pass, each folder before what it holds.
    std::vector<std::string> PlannedStagedPaths() const;
    // Every file staging made, under its staged name.
    std::vector<std::string> StagedFiles() const;
    // The files left to writers that none made are made empty, as staging would have made them.
    bool MakeUnwrittenFiles(StatusList& statuses);
    // Staged files are closed without a flush of their own: before the journal names a rename of
    // them, their bytes go to the disk here, once for each volume they lie on (each file by itself
    // where a volume cannot be flushed whole). A failure is an ERROR in statuses.
    bool FlushStagedFiles(StatusList& statuses) const;

    // One rename step of the commit: setting an object aside (no staged name), placing a staged
    // object on a free final name (no trash name), or in place of what is there.
    struct PlacingStep {
        PathEntry* entry;
        std::string staged, final, trash;
    };
    // Every step of the commit, in order, with its names drawn, before anything moves.
    std::vector<PlacingStep> PlanPlacing();
    // The steps of ResolveConflicts, in their order.
    struct CommitRun;
    // The archives closed, their checks passed and every file left to a writer made.
    bool PrepareCommit(StatusList& statuses);
    bool BeginJournal(const std::vector<PlacingStep>& steps, CommitRun& run, StatusList& statuses);
    // One step's renames; a rename that had to be put back warns in statuses.
    InstallerStatus PlaceStep(const PlacingStep& step, CommitRun& run, StatusList& statuses);
    InstallerStatus PlaceAll(const std::vector<PlacingStep>& steps, CommitRun& run, StatusList& statuses);
    InstallerStatus MarkCommitted(CommitRun& run) const;
    // The commit mark's copy in the staging note; a warning when it could not be written.
    void MarkCommittedInNote(CommitRun& run, StatusList& statuses) const;
    void RemoveUnplaced(const CommitRun& run, StatusList& statuses) const;
    // The registrations made in memory, in one registry batch; WriteRegistrations writes that
    // batch to the disk, false when it could not.
    void ApplyRegistrations(StatusList& statuses) const;
    bool WriteRegistrations(StatusList& statuses) const;

    // The file layer and the allocator stay up while a transaction may still need them.
    Using::ModuleUse m_use;
    PathTree m_tree;
    PathSet m_skipped;
    std::vector<Registration> m_registrations;
    std::string m_journalPath;
    bool m_committed = false;
    // An undo could not delete something staging made: its note stays for the next start, however
    // often the undo is asked for again.
    bool m_stagedLeft = false;
    // A rollback that could not mark the journal leaves the staged objects to the next start.
    bool m_keepStaged = false;
};

extern class ConflictManager ConflictManager;
