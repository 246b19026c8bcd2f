/*
 * Plans what the passes of an install do to files and folders, and finds contradictions while the
 * plan is recorded. A path's entry holds what was on disk when it was first looked up as pass 0,
 * one record for each later pass, and a pointer to its parent folder. A change is looked up in a
 * table by the record's state, which yields a new state or a problem to report. The names of all
 * levels in a pass make up an object's path there. Passes need recording in ascending order,
 * because later records derive from earlier ones just once.
 */
#include "ScriptEngine/ConflictManager.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include "Services/InstallServices.h"
#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"
#include "Platform/File/Security.h"
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

class ConflictManager ConflictManager;

namespace {

// ---- The state table ---------------------------------------------------------------------------

struct StateInfo {
    // 0 stands for nothing, 1 for a file and 2 for a folder: FileOverFolder finds a folder (2) and
    // leaves a file (1).
    uint32_t atStart, after;
    ObjectState next;
};

// Indexed by ObjectState, so the rows must keep that enumeration's order. The next state follows
// from the second number: 0 gives Absent, 1 FileKept, 2 FolderKept. No other state is ever carried
// into a new pass, and IsChangedAfterPass depends on that.
constexpr StateInfo kStates[kObjectStates] = {
    {0, 0, Absent},      // Absent
    {1, 0, Absent},      // FileDeleted
    {0, 1, FileKept},    // FileAdded
    {1, 1, FileKept},    // FileReplaced
    {1, 2, FolderKept},  // FolderOverFile
    {1, 1, FileKept},    // FileKept
    {2, 0, Absent},      // FolderDeleted
    {0, 2, FolderKept},  // FolderAdded
    {2, 1, FileKept},    // FileOverFolder
    {2, 2, FolderKept},  // FolderKept
};

// What a change finds wrong with a record.
enum class Problem : uint8_t { None, Missing, CreatedAndDeleted, FolderThere, FileThere, Overlapping };

constexpr uint8_t kTakeInfo = 1;    // the record takes the given uninstall info
constexpr uint8_t kStaged = 2;      // the level gets a staging name
constexpr uint8_t kResolution = 4;  // the conflict resolution decides about the existing file
constexpr uint8_t kContents = 8;    // everything below the folder is marked deleted too

struct Transition {
    int8_t next;  // the new state, or -1 for the same
    Problem problem;
    uint8_t flags;
};

constexpr Transition To(ObjectState state, uint8_t flags = 0) {
    return {int8_t(state), Problem::None, flags};
}
constexpr Transition Same(uint8_t flags = 0) {
    return {-1, Problem::None, flags};
}
constexpr Transition Wrong(Problem problem) {
    return {-1, problem, 0};
}

// Rows: the record's state; columns: AddFile, CreateFolder, DeleteFile, DeleteFolder, FolderContents.
constexpr Transition kTransitions[kObjectStates][5] = {
    /* Absent */ {To(FileAdded, kTakeInfo), To(FolderAdded, kStaged), Wrong(Problem::Missing), Wrong(Problem::Missing),
                  Same()},
    /* FileDeleted */
    {To(FileReplaced, kTakeInfo), To(FolderOverFile, kStaged), Same(), Wrong(Problem::Missing), Same()},
    /* FileAdded */
    {Same(), Wrong(Problem::Overlapping), Wrong(Problem::CreatedAndDeleted), Wrong(Problem::FileThere),
     Wrong(Problem::CreatedAndDeleted)},
    /* FileReplaced */
    {Same(), Wrong(Problem::Overlapping), Wrong(Problem::CreatedAndDeleted), Wrong(Problem::FileThere),
     Wrong(Problem::CreatedAndDeleted)},
    /* FolderOverFile */
    {Wrong(Problem::FolderThere), Same(), Wrong(Problem::FolderThere), Wrong(Problem::CreatedAndDeleted),
     Wrong(Problem::CreatedAndDeleted)},
    /* FileKept */
    {To(FileReplaced, kTakeInfo | kResolution), Wrong(Problem::FileThere), To(FileDeleted), Wrong(Problem::FileThere),
     To(FileDeleted)},
    /* FolderDeleted */
    {To(FileOverFolder, kTakeInfo), To(FolderKept), Wrong(Problem::Missing), Same(kContents), Same()},
    /* FolderAdded */
    {Wrong(Problem::FolderThere), Same(), Wrong(Problem::FolderThere), Wrong(Problem::CreatedAndDeleted),
     Wrong(Problem::CreatedAndDeleted)},
    /* FileOverFolder */
    {Same(), Wrong(Problem::Overlapping), Wrong(Problem::CreatedAndDeleted), Wrong(Problem::FileThere),
     Wrong(Problem::CreatedAndDeleted)},
    /* FolderKept */
    {Wrong(Problem::FolderThere), Same(), Wrong(Problem::FolderThere), To(FolderDeleted, kContents), To(FolderDeleted)},
};

// The states in which the pass itself writes a file; FileKept is left out because that file comes
// from the disk or from an earlier pass.
bool IsFileState(ObjectState state) {
    return state == FileAdded || state == FileReplaced || state == FileOverFolder;
}

std::string LastName(const std::string& path) {
    return String::FindFilename(path.c_str());
}

// Words the problem for the change that met it. Deleting something that is already missing is only
// a warning, since the wanted result holds anyway; the other cases are errors. AddFile doesn't
// look at the problem because its column of the table knows only FolderThere.
InstallerStatus ProblemStatus(Change change, Problem problem, ObjectState state, const std::string& path) {
    const char* p = path.c_str();
    const std::string name = LastName(path);
    switch (change) {
    case Change::AddFile:
        return InstallerStatus::Error(
            FormatLocalized("{CouldntCreateFile%s} ", p) +
            FormatLocalized("{Folder%sAlreadyExists} (ConflictManager::AddFile)", name.c_str()));
    case Change::CreateFolder:
        // Overlapping means that this same pass writes a file where the folder has to go;
        // otherwise the file was there before the pass.
        if (problem == Problem::Overlapping)
            return InstallerStatus::Error(FormatLocalized(
                "{CouldntCreateFolder%s} {ContactTechSupport} (ConflictManager::CreateFoldersForPath/overlapping)", p));
        return InstallerStatus::Error(
            FormatLocalized("{CouldntCreateFolder%s} ", p) +
            FormatLocalized("{File%sAlreadyExists} (ConflictManager::CreateFoldersForPath)", name.c_str()));
    case Change::DeleteFile:
        if (problem == Problem::Missing)
            return InstallerStatus::Warning(
                FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/missing)", p));
        if (problem == Problem::CreatedAndDeleted)
            return InstallerStatus::Error(
                FormatLocalized("File \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
                                "(ConflictManager::DeleteFile)",
                                p));
        return InstallerStatus::Error(
            FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/folder)", p));
    case Change::DeleteFolder:
        if (problem == Problem::Missing)
            return InstallerStatus::Warning(FormatLocalized(
                "{RequiredFolder%sMissing} {ContactTechSupport} (ConflictManager::DeleteFolder/missing)", p));
        if (problem == Problem::CreatedAndDeleted)
            return InstallerStatus::Error(
                FormatLocalized("Folder \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
                                "(ConflictManager::DeleteFolder)",
                                p));
        return InstallerStatus::Error(
            FormatLocalized("{ErrorDeletingFolder%s}", p) +
            FormatLocalized(" {File%sAlreadyExists} (ConflictManager::DeleteFolder/file)", name.c_str()));
    // The table reports only CreatedAndDeleted for this change, so the state alone picks between
    // the file and the folder wording below.
    case Change::FolderContents:
        break;
    }
    return InstallerStatus::Error(FormatLocalized(
        IsFileState(state) ? "File \"%s\" is being created and deleted in the same pass. "
                             "{ContactTechSupport} (ConflictManager::ResolveConflictsAgainstFolderContents)"
                           : "Folder \"%s\" is being created and deleted in the same pass. "
                             "{ContactTechSupport} (ConflictManager::ResolveConflictsAgainstFolderContents)",
        p));
}

// ---- Paths -------------------------------------------------------------------------------------

std::string NormaliseFolder(const std::string& path) {
    return StripTrailingSlashes(ToBackslashes(path));
}

// The folder part of a path without its trailing separators.
std::string ParentOf(const std::string& path) {
    return StripTrailingSlashes(GetFolderPart(path.c_str()));
}

// A negative count is taken as 0, which means the path has no root.
size_t RootLength(const std::string& path) {
    return size_t(std::max(0, File::GetRootChars(path.c_str())));
}

// The separator is added for the test because folder paths arrive here with their trailing
// separators stripped.
InstallerStatus CheckAbsolute(const std::string& path) {
    if (File::GetRootChars((path + "\\").c_str()) > 0)
        return InstallerStatus();
    return InstallerStatus::Error(
        FormatLocalized("{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not absolute)", path.c_str()));
}

// Record 0 of an entry describes the disk as it was found, so a change may only go into pass 1 or
// later.
InstallerStatus CheckPass(uint32_t pass, const char* operation) {
    if (pass != 0)
        return InstallerStatus();
    return InstallerStatus::Error(
        FormatString("File operations must be wrapped inside a <pass> block. (ConflictManager::%s)", operation));
}

// Compares without regard to case and wants at least one character after the prefix. Callers end
// the prefix with a separator; without it "C:\Game2\a" would count as lying in "C:\Game".
bool StartsWithFolder(const std::string& path, const std::string& prefix) {
    return path.size() > prefix.size() && String::CompareNoCaseN(path.c_str(), prefix.c_str(), prefix.size()) == 0;
}

bool IsBelowDestination(const std::string& path) {
    for (const std::string& root : {GetInstallFolder(), InstallerState.uninstallFolder}) {
        const std::string folder = NormaliseFolder(root) + "\\";
        // An unset folder shrinks to a lone separator and is passed over, or it would match paths
        // it has nothing to do with. The install folder itself doesn't count as below, so it may
        // be a link.
        if (folder.size() > 1 && StartsWithFolder(path, folder))
            return true;
    }
    return false;
}

// Checks the object and each folder above it, because a link at any level redirects everything
// beneath it. The flags come from the entries, so the parents must be recorded first, which
// GetOrCreateEntry sees to.
InstallerStatus LinkStatus(const PathEntry& entry) {
    for (const PathEntry* level = &entry; level; level = level->parent) {
        if (level->isLink && IsBelowDestination(level->path))
            return InstallerStatus::Error(
                FormatLocalized("\"%s\" is a link or junction to another place, and the install changes nothing "
                                "through one: remove it, or install into another folder. (ConflictManager::CheckLinks)",
                                level->path.c_str()));
        // Anywhere else a link the user or the administrator made is theirs to choose; one that
        // another user planted (in a folder everyone may write) would send the install elsewhere.
        if (level->foreignLink)
            return InstallerStatus::Error(
                FormatLocalized("\"%s\" is a link or junction that another user made, and the install writes "
                                "nothing through one: remove it, or install into another folder. "
                                "(ConflictManager::CheckLinks)",
                                level->path.c_str()));
    }
    return InstallerStatus();
}

// ---- Random names --------------------------------------------------------------------------------

uint32_t DrawRandom() {
    static std::random_device device;  // the operating system's source
    return uint32_t(device());
}

bool IsHexDigits(const char* text, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// ---- Retries -------------------------------------------------------------------------------------

int64_t SystemNow() {
    return Time::GetMilliseconds();
}
void SystemSleep(uint32_t milliseconds) {
    (void)Thread::Sleep(milliseconds);
}
const RetryClock kSystemClock = {&SystemNow, &SystemSleep};
// Only the pointer is kept, so a clock given to SetRetryClock must live until it is replaced.
const RetryClock* g_clock = &kSystemClock;
int64_t g_moveDeadline = -1, g_deleteDeadline = -1;

// Works out the limit on first use and keeps it until ResetRetryDeadlines, so bytes written later
// don't stretch it. It is 60 ms for each million bytes, held between 5 and 300 seconds:
// 1,000,000,000 bytes give 60,000 ms, and 10,000,000 bytes would give 600 ms and are raised to
// 5000.
int64_t Deadline(int64_t& stored) {
    if (stored < 0) {
        const double d = double(InstallerState.bytesWritten) * 0.00006;
        stored = int64_t(std::min(300000.0, std::max(5000.0, d)));
    }
    return stored;
}

void RetryLog(const std::string& text) {
    AddInstallLogEntry(text);
}

// Repeats the attempt with pauses of 100, 200, 300 ms and so on. With a limit of 5000 ms and
// attempts that take no time, the tenth runs at 4500 ms and the eleventh at 5500 ms, where it
// gives up if it fails. The cap of 50 attempts ends the loop after 122.5 seconds of pauses, even
// under a longer limit.
template <class Attempt>
bool WithRetry(int64_t& deadline, Attempt attempt, const std::string& failing, const std::string& giving) {
    const int64_t limit = Deadline(deadline);
    const int64_t start = g_clock->now();
    uint32_t pause = 100;
    for (int attempts = 1;; ++attempts) {
        // The error code must be fetched right after the attempt, before the clock or the log
        // makes calls that could replace it.
        if (attempt())
            return true;
        // Waiting is for a file another program holds. A write-protected disk and a name that is
        // taken stay so however long the install waits: a rollback on a disk turned read-only
        // waited out every move it undid, for minutes each.
        const DWORD error = GetLastError();
        const bool lasting = error == ERROR_WRITE_PROTECT || error == ERROR_ALREADY_EXISTS;
        const int64_t elapsed = g_clock->now() - start;
        if (attempts >= 50 || elapsed > limit || lasting) {
            RetryLog(FormatString("%s  (%d attempt(s) in %dms)", giving.c_str(), attempts, int(elapsed)));
            return false;
        }
        RetryLog(FormatString("%s  Will retry.  (%d attempt(s) in %dms)", failing.c_str(), attempts, int(elapsed)));
        g_clock->sleep(pause);
        pause += 100;
    }
}

}  // namespace

uint32_t KindAtStart(ObjectState state) {
    return kStates[state].atStart;
}
uint32_t KindAfter(ObjectState state) {
    return kStates[state].after;
}
ObjectState NextPassState(ObjectState state) {
    return kStates[state].next;
}

// Keeps the whole original name in front: "a.txt" with the number 0xBEEF becomes "a.txt.0000beef."
// and the suffix. The zero padding matters, because IsStagingName expects exactly eight digits.
std::string MakeStagingName(const std::string& name, const char* suffix) {
    return FormatString("%s.%08x.%s", name.c_str(), DrawRandom(), suffix);
}

bool IsStagingName(const char* name) {
    if (!name)
        return false;
    const char* suffix = String::FindExtension(name);
    if (!String::EqualsNoCase(suffix, kStagingSuffix) && !String::EqualsNoCase(suffix, kTrashSuffix))
        return false;
    // name . 8 hex digits . suffix, with a name before them
    const size_t before = size_t(suffix - name);  // up to and including the dot before the suffix
    // The shortest match is one character, a dot, eight digits and a dot, 11 characters before the
    // suffix. In "a.0000beef." these are index 0 for the name, 1 for the first dot, 2 to 9 for the
    // digits and 10 for the last dot. A separator at index 0 would mean an empty name.
    return before >= 11 && name[before - 1] == '.' && name[before - 10] == '.' && IsHexDigits(name + before - 9, 8) &&
           name[before - 11] != '\\' && name[before - 11] != '/';
}

// True when any component is a staging name, the last one included, so a file with an ordinary
// name inside a staged folder is found too.
bool IsUnderStagingName(const char* path) {
    if (!path)
        return false;
    std::string component;
    for (const char* at = path;; ++at) {
        // The terminating null is handled like a separator, so the last component is tested before
        // the loop ends.
        if (*at == '\\' || *at == '/' || *at == 0) {
            if (IsStagingName(component.c_str()))
                return true;
            if (*at == 0)
                return false;
            component.clear();
        } else {
            component += *at;
        }
    }
}

// Null brings the system clock back.
void SetRetryClock(const RetryClock* clock) {
    g_clock = clock ? clock : &kSystemClock;
}
// A negative value makes the next move or delete work its limit out again from the bytes written
// by then.
void ResetRetryDeadlines() {
    g_moveDeadline = g_deleteDeadline = -1;
}
// A missing source returns false at once, without retries or a log line, as waiting wouldn't bring
// it back.
bool MoveWithRetry(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty() || File::GetKind(from.c_str()) == File::kKindNone)
        return false;
    return WithRetry(
        g_moveDeadline, [&] { return File::Move(from.c_str(), to.c_str()); },
        FormatString("Error moving %s to %s.", from.c_str(), to.c_str()),
        FormatString("Failed to move %s to %s.", from.c_str(), to.c_str()));
}

bool DeleteWithRetry(const std::string& path) {
    if (path.empty())
        return false;
    // The kind is read once before the loop and picks the call that each attempt makes.
    const uint32_t kind = File::GetKind(path.c_str());
    if (kind == File::kKindNone)
        return false;
    return WithRetry(
        g_deleteDeadline,
        [&] { return kind == File::kKindDirectory ? File::RemoveDirectory(path.c_str()) : File::Delete(path.c_str()); },
        FormatString("Error deleting %s.", path.c_str()), FormatString("Failed to delete %s.", path.c_str()));
}

// Draws until nothing on disk has the name. It doesn't reserve the name, and it knows nothing of
// names that are only planned in the tree.
std::string MakeTrashName(const std::string& path, const char* suffix) {
    std::string candidate;
    do {
        candidate = MakeStagingName(path, suffix);
    } while (File::GetKind(candidate.c_str()) != File::kKindNone);
    return candidate;
}

// ---- The manager -----------------------------------------------------------------------------------

ConflictManager::ConflictManager() : m_use("Halvorix::Using::GlobalUse") {}
ConflictManager::~ConflictManager() = default;

const UninstallInfo& ConflictManager::DefaultUninstallInfo() {
    static const UninstallInfo info;
    return info;
}

const UninstallInfo& ConflictManager::DeferredUninstallInfo() {
    static const UninstallInfo info = [] {
        UninstallInfo deferred;
        deferred.type = UninstallInfo::kDefer;
        return deferred;
    }();
    return info;
}

// Used when a folder is deleted: its contents are then handled as if the script had asked for
// replace, without a message.
const ConflictResolution& ConflictManager::ReplaceResolution() {
    static const ConflictResolution resolution = [] {
        ConflictResolution replace;
        replace.resolution = ConflictResolution::kReplace;
        return replace;
    }();
    return resolution;
}

// Destroys the entries, so pointers and references to a PathEntry obtained earlier must not be
// used afterwards.
void ConflictManager::Clear() {
    m_tree.clear();
    m_registrations.clear();
    m_committed = false;
    m_stagedLeft = false;
    m_keepStaged = false;
}

// Looks up without recording, so the disk isn't read and an unknown path gives null.
const PathEntry* ConflictManager::FindEntry(const std::string& path) const {
    auto found = m_tree.find(NormaliseFolder(path));
    return found == m_tree.end() ? nullptr : &found->second;
}

// Fills the gap up to the pass by carrying the last record forward. A file added in pass 1 and
// asked about in pass 3 gets FileKept for passes 2 and 3, under the name it had. The vector may
// grow, so a PassRecord reference taken before this call can be left dangling.
void ConflictManager::ExtendToPass(uint32_t pass, PathEntry& entry) {
    while (entry.passes.size() <= pass) {
        PassRecord next = entry.passes.back();
        next.state = NextPassState(next.state);
        next.created = next.removed = false;
        // Once the object is gone its uninstall info must not pass to whatever is created there
        // later.
        if (next.state == Absent)
            next.uninstallInfo = DefaultUninstallInfo();
        entry.passes.push_back(std::move(next));
    }
}

// Returns the path's entry with records up to the pass. The first call for a path reads the disk
// and records its parent folders as well, up to the root. The path is used as the key as it
// stands, so callers convert separators and strip trailing ones beforehand.
PathEntry& ConflictManager::GetOrCreateEntry(uint32_t pass, const std::string& path) {
    auto found = m_tree.lower_bound(path);
    // lower_bound gives either the entry or the place to insert it, so one search serves both.
    if (found == m_tree.end() || m_tree.key_comp()(path, found->first)) {
        found = m_tree.emplace_hint(found, path, PathEntry());
        PathEntry& entry = found->second;
        entry.path = path;
        // The recursion inserts more entries while this reference is held. That works because
        // inserting into a std::map doesn't move its elements, which also keeps the parent
        // pointers valid.
        if (path.size() > RootLength(path))
            entry.parent = &GetOrCreateEntry(0, ParentOf(path));
        // An empty path is looked up as the root of the current drive.
        const std::string onDisk = path.empty() ? "\\" : path;
        PassRecord first;
        // Below a folder that wasn't on disk there can be nothing, so the query is spared. The
        // parent has to be recorded before this test.
        const uint32_t kind = NothingOnDiskBelow(entry.parent) ? File::kKindNone : File::GetKind(onDisk.c_str());
        first.state = kind == File::kKindFile ? FileKept : kind == File::kKindDirectory ? FolderKept : Absent;
        File::Info info{};
        if (kind != File::kKindNone && File::GetFileInfo(onDisk.c_str(), info)) {
            entry.readOnly = (info.attributes & File::kAttributeReadOnly) != 0;
            entry.isLink = (info.attributes & File::kAttributeLink) != 0;
            entry.foreignLink =
                entry.isLink && !Platform::IsOwnedByCallerOrAdministrator(Platform::ToWide(onDisk).c_str());
        }
        // A root keeps its full text as its name, so that joining the names in BuildObjectPath
        // gives a complete path again.
        first.name = entry.parent ? LastName(path) : path;
        entry.passes.push_back(std::move(first));
    }
    ExtendToPass(pass, found->second);
    return found->second;
}

// Holds only until the commit, as from then on the folder may exist although record 0 says it
// didn't. Null, the parent of a root, gives false, so roots are looked up on disk.
bool ConflictManager::NothingOnDiskBelow(const PathEntry* folder) const {
    return folder && !m_committed && folder->passes[0].state != FolderKept;
}

// Picks the name the object has on disk while it is staged. Inside a folder that is staged itself
// the plain name is tried first; elsewhere, or when that name is taken, random names are drawn
// until one is free. A pass beyond the last record means the last record.
void ConflictManager::AssignTempName(PathEntry& entry, size_t pass) {
    PassRecord& record = entry.passes[std::min(pass, entry.passes.size() - 1)];
    const std::string dir = GetFolderPart(entry.path.c_str());
    const std::string& base = entry.passes[0].name;
    bool own = InStagedFolder(entry, std::min(pass, entry.passes.size() - 1));
    for (;; own = false) {
        const std::string candidate = own ? base : MakeStagingName(base, kStagingSuffix);
        if (!NothingOnDiskBelow(entry.parent) && File::GetKind((dir + candidate).c_str()) != File::kKindNone)
            continue;
        // A name is also taken when another pass's record of this entry holds it and isn't Absent,
        // because the versions of both passes may exist side by side.
        const bool carried = std::any_of(entry.passes.begin(), entry.passes.end(), [&](const PassRecord& other) {
            return &other != &record && other.state != Absent &&
                   String::EqualsNoCase(other.name.c_str(), candidate.c_str());
        });
        if (carried)
            continue;
        record.name = candidate;
        return;
    }
}

// A folder counts as staged in the pass when its name differs from the one in record 0. One such
// ancestor is enough, as everything beneath it lies in the staged copy.
bool ConflictManager::InStagedFolder(const PathEntry& entry, size_t pass) {
    for (const PathEntry* folder = entry.parent; folder; folder = folder->parent) {
        const PassRecord& record = folder->passes[std::min(pass, folder->passes.size() - 1)];
        if (!String::EqualsNoCase(record.name.c_str(), folder->passes[0].name.c_str()))
            return true;
    }
    return false;
}

// Collects the names from the object up to the root and joins them in reverse. A level with fewer
// records gives its last name, which still holds. With "Game" staged as "Game.0000beef.x", the
// file "a.txt" in it gives "C:\Game.0000beef.x\a.txt".
std::string ConflictManager::BuildObjectPath(uint32_t pass, const PathEntry& entry) const {
    std::vector<const std::string*> names;
    for (const PathEntry* level = &entry; level; level = level->parent)
        names.push_back(&level->passes[std::min<size_t>(pass, level->passes.size() - 1)].name);
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        // A root name may already end in a separator, which must not be doubled.
        if (!path.empty() && path.back() != '\\')
            path += '\\';
        path += **name;
    }
    return path;
}

// Nothing precedes pass 0, so there the entry's own path is the answer.
std::string ConflictManager::BuildPathBeforePass(uint32_t pass, const PathEntry& entry) const {
    return pass == 0 ? entry.path : BuildObjectPath(pass - 1, entry);
}

// Carries out one change on the record of the pass, which must exist already. On a problem the
// record stays as it was. The resolution is asked only when a kept file is about to be replaced;
// without a resolution or info those parts are left out.
InstallerStatus ConflictManager::Apply(Change change, uint32_t pass, PathEntry& entry, const UninstallInfo* info,
                                       const ConflictResolution* resolution, bool& changedToDeleted) {
    PassRecord& record = entry.passes[pass];
    // The row is picked before the state is overwritten, and the column is the number of the
    // Change, so the table's columns must follow that enumeration.
    const Transition& t = kTransitions[record.state][int(change)];
    changedToDeleted = false;
    if (t.problem != Problem::None)
        return ProblemStatus(change, t.problem, record.state, entry.path);
    InstallerStatus status;
    if ((t.flags & kResolution) && resolution)
        status = resolution->ReplaceFile(entry.path.c_str(), entry.readOnly);
    if (t.next >= 0) {
        record.state = ObjectState(t.next);
        // Stays false when the object was already marked deleted, so a repeated deletion isn't
        // counted twice.
        changedToDeleted = record.state == FileDeleted || record.state == FolderDeleted;
    }
    if ((t.flags & kTakeInfo) && info)
        record.uninstallInfo = *info;
    if (t.flags & kStaged)
        AssignTempName(entry);
    // Calls back into this method for each object below the folder. The FolderContents column
    // never sets this flag, so the recursion ends there.
    if (t.flags & kContents)
        status = ResolveConflictsAgainstFolderContents(pass, entry.path, ReplaceResolution(), false);
    return status;
}

// Records the folder and those above it, and hands the innermost entry out before anything can
// fail, so out is set even when an error is returned.
InstallerStatus ConflictManager::CreateFoldersForPath(uint32_t pass, const std::string& folder,
                                                      const UninstallInfo& uninstallInfo, PathEntry** out) {
    PathEntry& innermost = GetOrCreateEntry(0, NormaliseFolder(folder));
    if (out)
        *out = &innermost;
    return CreateFolders(pass, innermost, RootLength(ToBackslashes(folder)), uninstallInfo, true);
}

// Works from the root inwards, so a conflict in an outer folder is reported before an inner one is
// touched. The recursion stops at the path whose length is that of the root.
InstallerStatus ConflictManager::CreateFolders(uint32_t pass, PathEntry& folder, size_t root,
                                               const UninstallInfo& uninstallInfo, bool innermost) {
    if (folder.path.size() > root) {
        // An entry whose own root is longer than the path's has no parent: that one is looked up.
        PathEntry& parent = folder.parent ? *folder.parent : GetOrCreateEntry(0, ParentOf(folder.path));
        InstallerStatus status = CreateFolders(pass, parent, root, uninstallInfo, false);
        if (status.IsFailure())
            return status;
    }
    ExtendToPass(pass, folder);
    PassRecord& record = folder.passes[pass];
    // This must come before the change, after which the state no longer shows that the folder is
    // new. Only folders this pass brings into being take the info; one that is there already keeps
    // its own. A recursive uninstall goes to the innermost folder alone, or removing it would take
    // the outer folders and their other contents along.
    if ((record.state == Absent || record.state == FileDeleted || record.state == FolderDeleted) &&
        (uninstallInfo.type != UninstallInfo::kRecursive || innermost))
        record.uninstallInfo = uninstallInfo;
    bool deleted = false;
    const InstallerStatus status = Apply(Change::CreateFolder, pass, folder, nullptr, nullptr, deleted);
    // Anything short of a failure is dropped here, so callers get either an error or an empty
    // status.
    return status.IsFailure() ? status : InstallerStatus();
}

// Records a file and the folders it needs. The order matters: links are refused before a folder is
// recorded, and the folders come before the staging name, because that name depends on whether a
// parent is staged. A failure halfway leaves the folders recorded so far in the tree.
InstallerStatus ConflictManager::AddFile(uint32_t pass, const std::string& rawPath, const UninstallInfo& uninstallInfo,
                                         const ConflictResolution& resolution, bool optional) {
    InstallerStatus status = CheckPass(pass, "AddFile");
    if (status.IsFailure())
        return status;
    const std::string path = ToBackslashes(rawPath);
    status = CheckAbsolute(path);
    if (status.IsFailure())
        return status;
    // The entry and its folders are recorded once; the folders are made through its parents
    // (a root has none).
    PathEntry& entry = GetOrCreateEntry(0, path);
    status = LinkStatus(entry);
    if (status.IsFailure())
        return status;
    const std::string folder = GetFolderPart(path.c_str());
    status = entry.parent ? CreateFolders(pass, *entry.parent, RootLength(folder), uninstallInfo, true)
                          : CreateFoldersForPath(pass, folder, uninstallInfo);
    if (status.IsFailure())
        return status;
    ExtendToPass(pass, entry);
    if (!optional) {
        // One required file makes all the folders above it required too; a later optional file
        // doesn't undo that.
        for (PathEntry* level = &entry; level; level = level->parent)
            level->optionalOnly = false;
    }
    AssignTempName(entry);
    // Measured with the staging name, which is longer than the final one. 260 is the Windows path
    // limit with its terminating null, so 259 characters pass.
    if (BuildObjectPath(pass, entry).size() >= 260)
        return InstallerStatus::Error(FormatLocalized("{PathTooLong}"));
    bool deleted = false;
    const InstallerStatus changed = Apply(Change::AddFile, pass, entry, &uninstallInfo, &resolution, deleted);
    if (changed.IsFailure())
        return changed;
    return status.Merge(changed);
}

// Turns an optional file's error into a warning with the same text, so the install can go on
// without it. Errors of required files and milder statuses pass through unchanged.
InstallerStatus ConflictManager::AddFileOptional(uint32_t pass, const std::string& path,
                                                 const UninstallInfo& uninstallInfo,
                                                 const ConflictResolution& resolution, bool optional) {
    const InstallerStatus status = AddFile(pass, path, uninstallInfo, resolution, optional);
    if (!optional || status.GetLevel() != InstallerStatus::ERROR)
        return status;
    // A link is refused, optional or not: passed over, the file would be written through it.
    const InstallerStatus links = CheckLinks(ToBackslashes(path));
    return links.IsFailure() ? links : InstallerStatus::Warning(status.Text());
}

InstallerStatus ConflictManager::AddFolder(uint32_t pass, const std::string& rawPath,
                                           const UninstallInfo& uninstallInfo, const ConflictResolution& resolution,
                                           bool optional, bool grantEveryone) {
    InstallerStatus status = CheckPass(pass, "AddFolder");
    if (status.IsFailure())
        return status;
    const std::string path = NormaliseFolder(rawPath);
    status = CheckAbsolute(path);
    if (status.IsFailure())
        return status;
    status = CheckLinks(path);
    if (status.IsFailure())
        return status;
    // Must be asked before the folders are recorded; afterwards the folder exists in the plan
    // either way, and an old one couldn't be told from a new one.
    const uint32_t kindBefore = GetCurrentObjectKind(pass, path);
    PathEntry* entry = nullptr;
    status = CreateFoldersForPath(pass, path, uninstallInfo, &entry);
    if (status.IsFailure())
        return status;
    for (PathEntry* level = entry; level; level = level->parent) {
        if (!optional)
            level->optionalOnly = false;
        level->grantEveryone = grantEveryone;
    }
    if (BuildObjectPath(pass, *entry).size() >= 260)
        return InstallerStatus::Error(FormatLocalized("{PathTooLong}"));
    // Only a folder that was there before this call can hold contents that conflict.
    if (kindBefore == 2)
        status.Merge(ResolveConflictsAgainstFolderContents(pass, path, resolution, true));
    return status;
}

InstallerStatus ConflictManager::AddFolderOptional(uint32_t pass, const std::string& path,
                                                   const UninstallInfo& uninstallInfo,
                                                   const ConflictResolution& resolution, bool optional,
                                                   bool grantEveryone) {
    const InstallerStatus status = AddFolder(pass, path, uninstallInfo, resolution, optional, grantEveryone);
    if (!optional || status.GetLevel() != InstallerStatus::ERROR)
        return status;
    const InstallerStatus links = CheckLinks(NormaliseFolder(path));
    return links.IsFailure() ? links : InstallerStatus::Warning(status.Text());
}

InstallerStatus ConflictManager::DeleteFile(uint32_t pass, const std::string& rawPath) {
    return RecordDeletion(Change::DeleteFile, "DeleteFile", pass, ToBackslashes(rawPath));
}

InstallerStatus ConflictManager::DeleteFolder(uint32_t pass, const std::string& rawPath) {
    return RecordDeletion(Change::DeleteFolder, "DeleteFolder", pass, NormaliseFolder(rawPath));
}

// Shared by both deletions. The entry is brought up to the pass before the change is applied, and
// links and read-only objects are refused first, so a refusal leaves the record's state alone.
InstallerStatus ConflictManager::RecordDeletion(Change change, const char* operation, uint32_t pass,
                                                const std::string& path) {
    InstallerStatus status = CheckPass(pass, operation);
    if (status.IsFailure())
        return status;
    status = CheckAbsolute(path);
    if (status.IsFailure())
        return status;
    PathEntry& entry = GetOrCreateEntry(pass, path);
    status = LinkStatus(entry);
    if (status.IsFailure())
        return status;
    if (entry.readOnly)
        return InstallerStatus::Error(
            FormatLocalized("{File%sIsReadOnly} (ConflictManager::%s)", path.c_str(), operation));
    bool deleted = false;
    return Apply(change, pass, entry, nullptr, nullptr, deleted);
}

namespace {

struct FolderListing {
    std::vector<std::string> folders, files;
    void Clear() {
        folders.clear();
        files.clear();
    }
};

// A link to a folder is listed among the files, so the walk never descends through it into another
// place.
bool ListEntry(const File::DirectoryEntry* entry) {
    auto* listing = static_cast<FolderListing*>(entry->context);
    (entry->isDirectory && !entry->isLink ? listing->folders : listing->files).push_back(entry->name);
    return true;
}

}  // namespace

// Brings what the disk holds below the folder into the tree, so that a walk over the tree sees
// objects the script never named. Each level lowers depth by one: starting from 15, folders up to
// 14 levels down are read and one at the fifteenth is an error.
InstallerStatus ConflictManager::FindObjectsRecursive(uint32_t pass, const std::string& rawFolder, int depth) {
    const std::string folder = NormaliseFolder(rawFolder);
    if (depth <= 0)
        return InstallerStatus::Error(FormatLocalized(
            "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/too deep)",
            folder.c_str()));
    InstallerStatus status = CheckAbsolute(folder);
    if (status.IsFailure())
        return status;
    // A folder that wasn't on disk at the start has nothing to list.
    if (GetOrCreateEntry(0, folder).passes[0].state != FolderKept)
        return InstallerStatus();
    FolderListing listing;
    if (!File::EnumerateDirectory(folder.c_str(), &listing, &ListEntry, false))
        return InstallerStatus::Error(FormatLocalized(
            "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/no folder)",
            folder.c_str()));
    for (const std::string& name : listing.files) {
        const std::string path = folder + "\\" + name;
        const PathEntry& entry = GetOrCreateEntry(pass, path);
        status = LinkStatus(entry);
        if (status.IsFailure())
            return status;
        // The listing shows the object, but its record 0 says otherwise: it may have been recorded
        // before it appeared on disk. The plan can't be relied on then, so this is an error.
        if (entry.passes[0].state != FileKept)
            return InstallerStatus::Error(FormatLocalized(
                "{ErrorDeletingFile%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom file)",
                path.c_str()));
    }
    for (const std::string& name : listing.folders) {
        const std::string path = folder + "\\" + name;
        if (GetOrCreateEntry(pass, path).passes[0].state != FolderKept)
            return InstallerStatus::Error(FormatLocalized(
                "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom folder)",
                path.c_str()));
        status = FindObjectsRecursive(pass, path, depth - 1);
        if (status.IsFailure())
            return status;
    }
    return InstallerStatus();
}

// Applies the script's conflict choice to an existing folder. Replace marks the old contents as
// deleted, already_installed refuses, warn only reports, and overlay_folders returns an empty
// status and so leaves the contents in place.
InstallerStatus ConflictManager::ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& rawFolder,
                                                                       const ConflictResolution& resolution,
                                                                       bool warnOnErase) {
    const std::string folder = NormaliseFolder(rawFolder);
    switch (resolution.resolution) {
    case ConflictResolution::kReplace: {
        InstallerStatus status = FindObjectsRecursive(pass, folder, 15);
        if (status.IsFailure())
            return status;
        const std::string prefix = folder + "\\";
        int marked = 0;
        // Paths sharing the prefix lie next to each other in the tree's order, so the walk starts
        // at the first and stops at the first that doesn't match. The prefix ends in a separator,
        // which keeps the folder itself out.
        for (auto at = m_tree.lower_bound(prefix); at != m_tree.end() && StartsWithFolder(at->first, prefix); ++at) {
            ExtendToPass(pass, at->second);
            const Transition& t = kTransitions[at->second.passes[pass].state][int(Change::FolderContents)];
            // Read-only matters only when the object would really be deleted. Objects marked
            // earlier in this walk stay marked when the error is returned.
            if (at->second.readOnly && t.next >= 0)
                return InstallerStatus::Error(FormatLocalized(
                    "{File%sIsReadOnly} (ConflictManager::ResolveConflictsAgainstFolderContents)", at->first.c_str()));
            bool deleted = false;
            status = Apply(Change::FolderContents, pass, at->second, nullptr, nullptr, deleted);
            if (status.IsFailure())
                return status;
            // Counts only objects newly marked, so the note about erased contents is left out for
            // a folder that was already empty.
            marked += deleted ? 1 : 0;
        }
        if (!warnOnErase)
            return InstallerStatus();
        std::string text = !resolution.message.empty() ? resolution.message
                                                       : FormatLocalized("{Folder%sAlreadyExists}", folder.c_str());
        if (marked > 0)
            text += FormatLocalized(" {FolderContentsWillBeErased}");
        return InstallerStatus::Warning(text);
    }
    case ConflictResolution::kAlreadyInstalled:
        if (GetObjectKind(pass, folder) != 2)
            return InstallerStatus();
        if (!resolution.message.empty())
            return InstallerStatus::Error(resolution.message);
        return InstallerStatus::Error(
            FormatLocalized("{%sAlreadyInstalled}", InstallerProductData.Expand("{DisplayProductName}").c_str()));
    case ConflictResolution::kWarn:
        // Asks for the kind at the start of the pass, so a folder that this pass itself made
        // counts as 0 and raises no warning. The already_installed case tests the same.
        if (GetObjectKind(pass, folder) != 2)
            return InstallerStatus();
        return InstallerStatus::Warning(!resolution.message.empty()
                                            ? resolution.message
                                            : FormatLocalized("{Folder%sAlreadyExists}", folder.c_str()));
    default:
        return InstallerStatus();
    }
}

// Records the path on the way, as the link flags are read when an entry is created.
InstallerStatus ConflictManager::CheckLinks(const std::string& path) {
    if (CheckAbsolute(path).IsFailure())
        return InstallerStatus();  // the recording reports it
    return LinkStatus(GetOrCreateEntry(0, path));
}

// Tells whether the plan leaves anything in the folder once the pass is done. The result is true
// until something is found, also when an error is returned, so the status has to be checked first.
InstallerStatus ConflictManager::IsFolderEmpty(uint32_t pass, const std::string& rawFolder, bool& empty) {
    empty = true;
    const std::string folder = NormaliseFolder(rawFolder);
    InstallerStatus status = CheckAbsolute(folder);
    if (status.IsFailure())
        return status;
    status = FindObjectsRecursive(pass, folder, 15);
    if (status.IsFailure())
        return status;
    const std::string prefix = folder + "\\";
    for (auto at = m_tree.lower_bound(prefix); at != m_tree.end() && StartsWithFolder(at->first, prefix); ++at) {
        const std::vector<PassRecord>& passes = at->second.passes;
        ObjectState state = passes.back().state;
        if (pass < passes.size()) {
            state = passes[pass].state;
        } else {
            // Rolls the state forward without adding records. An entry whose last record is pass 1
            // with FileAdded, asked about for pass 3, takes two steps and ends as FileKept.
            for (size_t p = passes.size(); p <= pass; ++p)
                state = NextPassState(state);
        }
        if (state != Absent && state != FileDeleted && state != FolderDeleted) {
            empty = false;
            break;
        }
    }
    return InstallerStatus();
}

// What is there before the pass changes anything. Like the next method it records an unknown path,
// which reads the disk.
uint32_t ConflictManager::GetObjectKind(uint32_t pass, const std::string& path) {
    return KindAtStart(GetOrCreateEntry(pass, NormaliseFolder(path)).passes[pass].state);
}

// What the pass leaves behind according to the changes recorded so far, so the answer can differ
// after the next one.
uint32_t ConflictManager::GetCurrentObjectKind(uint32_t pass, const std::string& path) {
    return KindAfter(GetOrCreateEntry(pass, NormaliseFolder(path)).passes[pass].state);
}

std::string ConflictManager::GetObjectPath(uint32_t pass, const std::string& path) {
    return BuildObjectPath(pass, GetOrCreateEntry(pass, NormaliseFolder(path)));
}

// For pass 0 the path comes back exactly as given, without its separators being converted.
std::string ConflictManager::GetPathBeforePass(uint32_t pass, const std::string& path) {
    return pass == 0 ? path : GetObjectPath(pass - 1, path);
}

// Records made by carrying a state forward are Absent, FileKept or FolderKept, so any other state
// is a change recorded for that pass. A path without an entry counts as unchanged.
bool ConflictManager::IsChangedAfterPass(uint32_t pass, const std::string& path) {
    const PathEntry* entry = FindEntry(path);
    if (!entry)
        return false;
    for (size_t p = size_t(pass) + 1; p < entry->passes.size(); ++p) {
        const ObjectState state = entry->passes[p].state;
        if (state != Absent && state != FileKept && state != FolderKept)
            return true;
    }
    return false;
}

// Sets the mark only where this pass writes the file; for a kept or deleted file or a folder the
// call does nothing.
void ConflictManager::SetWrittenWhole(uint32_t pass, const std::string& path) {
    PathEntry& entry = GetOrCreateEntry(pass, NormaliseFolder(path));
    PassRecord& record = entry.passes[pass];
    if (record.state == FileAdded || record.state == FileReplaced || record.state == FileOverFolder)
        record.writtenWhole = true;
}

// Searches without creating, so an unknown path or a pass without a record is ignored.
void ConflictManager::NoteWritten(uint32_t pass, const std::string& path) {
    const auto found = m_tree.find(NormaliseFolder(path));
    if (found != m_tree.end() && pass < found->second.passes.size())
        found->second.passes[pass].awaitsWriter = false;
}

// FileKept counts as well when its record is marked as created; carrying a record into a new pass
// clears that mark, so it speaks for this pass alone.
bool ConflictManager::HasCreatedFile(uint32_t pass, const std::string& path) {
    const PassRecord& record = GetOrCreateEntry(pass, NormaliseFolder(path)).passes[pass];
    return record.created && (record.state == FileAdded || record.state == FileReplaced || record.state == FileKept ||
                              record.state == FileOverFolder);
}

// Each entry has record 0, so the highest pass is the longest list less one, and an empty tree
// gives 0.
uint32_t ConflictManager::GetLastPass() const {
    size_t most = 1;
    for (const auto& [path, entry] : m_tree)
        most = std::max(most, entry.passes.size());
    return uint32_t(most - 1);
}

// Sums up all passes into the net effect on each path. The counters go up when a file or folder
// appears and down when one goes: a file of the disk deleted in pass 1 and added again in pass 2
// ends at 0 and counts as replaced, while one added in pass 1 and deleted in pass 2 ends at 0 with
// last cleared and is listed nowhere.
void ConflictManager::CollectObjects(UninstallMap& addedFiles, UninstallMap& replacedFiles, PathSet& deletedFiles,
                                     UninstallMap& addedFolders, UninstallMap& replacedFolders,
                                     PathSet& deletedFolders) const {
    for (const auto& [path, entry] : m_tree) {
        int files = 0, folders = 0;
        UninstallMap* last = nullptr;
        for (const PassRecord& record : entry.passes) {
            switch (record.state) {
            case FileDeleted:
                --files, last = nullptr;
                break;
            case FileAdded:
                ++files, last = &replacedFiles;
                break;
            case FileReplaced:
                last = &replacedFiles;
                break;
            case FolderOverFile:
                // Both counters move, so a folder that took a file's place lands in deletedFiles
                // and in addedFolders.
                ++folders, --files, last = &replacedFolders;
                break;
            case FolderDeleted:
                --folders, last = nullptr;
                break;
            case FolderAdded:
                ++folders, last = &replacedFolders;
                break;
            case FileOverFolder:
                ++files, --folders, last = &replacedFiles;
                break;
            default:
                break;
            }
        }
        char text[1024];
        // One path can gain or lose at most one object in all. An impossible count is only
        // printed, and the path is still sorted by the signs of its counters.
        if (files < -1 || files > 1) {
            (void)String::Format(text, sizeof(text), "Unbalanced file count %d. path=%s\n", files, path.c_str());
            Debug::Print(text);
        }
        if (folders < -1 || folders > 1) {
            (void)String::Format(text, sizeof(text), "Unbalanced folder count %d. path=%s\n", folders, path.c_str());
            Debug::Print(text);
        }
        if (files + folders < -1 || files + folders > 1) {
            (void)String::Format(text, sizeof(text), "Unbalanced object count %d+%d. path=%s\n", files, folders,
                                 path.c_str());
            Debug::Print(text);
        }
        // The tree is walked in the maps' order: each path goes in at the end.
        const UninstallInfo& info = entry.passes.back().uninstallInfo;
        if (files < 0)
            deletedFiles.insert(deletedFiles.end(), path);
        if (files > 0)
            addedFiles.insert_or_assign(addedFiles.end(), path, info);
        if (folders < 0)
            deletedFolders.insert(deletedFolders.end(), path);
        if (folders > 0)
            addedFolders.insert_or_assign(addedFolders.end(), path, info);
        // Nothing was gained or lost, but the last change wrote something: the path goes to the
        // replaced map which that change chose, with the uninstall info of the last record.
        if (files == 0 && folders == 0 && last)
            last->insert_or_assign(last->end(), path, info);
    }
}
