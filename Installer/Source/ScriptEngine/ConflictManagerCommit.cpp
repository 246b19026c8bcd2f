// Staging, commit and undo: the recorded changes made on disk.
#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <unordered_set>

#include "Services/InstallServices.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Platform/File/FolderNames.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"
#include "Platform/Registry/Registry.h"
#include "Platform/File/VolumeFlush.h"
#include "System/Debug/Check.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/Localization.h"
#include "ScriptEngine/WindowsIntegrationOperations.h"
#include "System/File/File.h"
#include "System/Hash/Hash.h"

namespace {

bool MakesFile(ObjectState state) {
    return state == FileAdded || state == FileReplaced || state == FileOverFolder;
}
bool MakesFolder(ObjectState state) {
    return state == FolderOverFile || state == FolderAdded;
}
bool RemovesFile(ObjectState state) {
    return state == FileDeleted || state == FileReplaced || state == FolderOverFile;
}
bool RemovesFolder(ObjectState state) {
    return state == FolderDeleted || state == FileOverFolder;
}

std::string LastName(const std::string& path) {
    return String::FindFilename(path.c_str());
}

// A new file that nothing had the name of: an existing file or link is never opened.
bool CreateNewFile(const std::string& path) {
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenWrite | File::kOpenCreateNew, handle))
        return false;
    return File::Close(handle);
}

constexpr int kNameDraws = 16;  // names taken by others before staging gives up

// A write at the path that failed with the error: a full disk is said as such, with the bytes the
// write needed there (what names the thing written); any other error as the key says.
std::string WriteFailureText(DWORD error, const char* key, const char* what, const std::string& path,
                             uint64_t bytesNeeded) {
    return IsDiskFull(error) ? DiskFullText(what, path, bytesNeeded, error) : FormatLocalized(key, path.c_str());
}

}  // namespace

InstallerStatus ConflictManager::CreateStaged(uint32_t pass, PathEntry& entry) {
    PassRecord& record = entry.passes[pass];
    const bool file = MakesFile(record.state);
    for (int draw = 0;; ++draw) {
        const std::string path = BuildObjectPath(pass, entry);
        const bool made = file ? CreateNewFile(path) : File::CreateNewDirectory(path.c_str(), entry.grantEveryone);
        if (made) {
            record.created = true;
            return InstallerStatus();
        }
        if (File::GetKind(path.c_str()) == File::kKindNone || draw == kNameDraws) {
            return InstallerStatus::Error(
                file ? FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)",
                                       path.c_str())
                     : FormatLocalized("{CouldntCreateFolder%s} (ConflictManager::CreateObjects)", path.c_str()));
        }
        // Someone else has the name: this record and the later ones that carry it take another.
        const std::string taken = record.name;
        AssignTempName(entry, pass);
        for (size_t later = size_t(pass) + 1;
             later < entry.passes.size() && String::EqualsNoCase(entry.passes[later].name.c_str(), taken.c_str());
             ++later)
            entry.passes[later].name = record.name;
        if (!NoteRedrawnName(path))
            return InstallerStatus::Error(FormatLocalized("{ErrorWriting%s} (ConflictManager::CreateObjects)",
                                                          StagingNotePath(m_journalPath).c_str()));
    }
}

bool ConflictManager::CreateObjects(uint32_t pass, StatusList& statuses) {
    if (pass == 0)
        return true;
    bool ok = true;
    for (auto at = m_tree.begin(); ok && at != m_tree.end(); ++at) {
        PathEntry& entry = at->second;
        if (entry.passes.size() <= pass || entry.passes[pass].created)
            continue;
        PassRecord& record = entry.passes[pass];
        if (!MakesFile(record.state) && !MakesFolder(record.state))
            continue;
        // Thousands of empty files made here, on one thread, before the copies start, cost as
        // much as the copies: the writer's own create makes each once.
        if (MakesFile(record.state) && record.writtenWhole && InStagedFolder(entry, pass)) {
            record.created = record.awaitsWriter = true;
            continue;
        }
        InstallerStatus status = CreateStaged(pass, entry);
        if (status.GetLevel() == InstallerStatus::ERROR && entry.optionalOnly)
            status = InstallerStatus::Warning(status.Text());
        if (status.GetLevel() >= InstallerStatus::WARNING)
            statuses.push_back(status);
        if (status.IsFailure())
            ok = false;
    }
    return ok;
}

bool ConflictManager::CreateAll(StatusList& statuses) {
    if (!WriteStagingNote(statuses))
        return false;
    const uint32_t last = GetLastPass();
    for (uint32_t pass = 0; pass <= last; ++pass) {
        if (!CreateObjects(pass, statuses))
            return false;
    }
    return true;
}

void ConflictManager::UncreateObjects(uint32_t pass, StatusList& statuses) {
    if (pass == 0)
        return;
    for (auto at = m_tree.rbegin(); at != m_tree.rend(); ++at) {
        PathEntry& entry = at->second;
        if (entry.passes.size() <= pass || !entry.passes[pass].created)
            continue;
        PassRecord& record = entry.passes[pass];
        const std::string path = BuildObjectPath(pass, entry);
        if (MakesFile(record.state) && !File::Delete(path.c_str()) &&
            !(record.awaitsWriter && File::GetKind(path.c_str()) == File::kKindNone)) {
            statuses.push_back(InstallerStatus::Warning(
                FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::UncreateObjects)", path.c_str())));
            m_stagedLeft = true;
        }
        if (MakesFolder(record.state) && !File::RemoveDirectory(path.c_str())) {
            statuses.push_back(InstallerStatus::Warning(
                FormatLocalized("{ErrorDeletingFolder%s} (ConflictManager::UncreateObjects)", path.c_str())));
            m_stagedLeft = true;
        }
        record.created = record.awaitsWriter = false;
    }
}

void ConflictManager::UncreateAll(StatusList& statuses) {
    // The staged objects are installed objects now, and what they replaced is gone.
    if (m_committed)
        return;
    const std::string& backup = InstallerState.writeCacheBackupPath;
    if (!backup.empty() && File::GetKind(backup.c_str()) != File::kKindNone && !File::Delete(backup.c_str()))
        statuses.push_back(InstallerStatus::Warning(
            FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::UncreateAll)", backup.c_str())));
    // Without a mark of the rollback on the disk, the staged objects are what tells the next
    // start that the run never committed: they stay for its recovery to remove.
    for (uint32_t pass = GetLastPass() + 1; !m_keepStaged && pass-- > 0;)
        UncreateObjects(pass, statuses);
    // What is left, or what a kept journal may still move back to a staged name, the next
    // start's recovery removes from the note.
    if (!m_stagedLeft && !m_keepStaged && (m_journalPath.empty() || File::GetKind(m_journalPath.c_str()) == File::kKindNone))
        RemoveStagingNote();
}

bool ConflictManager::DeletesFromFinalPlace(const PathEntry& entry) const {
    for (uint32_t pass = 1; pass < entry.passes.size(); ++pass) {
        const ObjectState state = entry.passes[pass].state;
        if ((RemovesFile(state) || RemovesFolder(state)) && !entry.passes[pass].removed &&
            String::EqualsNoCase(BuildPathBeforePass(pass, entry).c_str(), entry.path.c_str()))
            return true;
    }
    return false;
}

bool ConflictManager::IsSkipped(const PathEntry& entry) const {
    for (const PathEntry* level = &entry; level; level = level->parent) {
        if (m_skipped.count(level->path))
            return true;
    }
    return false;
}

void ConflictManager::RemoveObjects(uint32_t pass, StatusList& statuses) {
    if (pass == 0)
        return;
    for (auto at = m_tree.rbegin(); at != m_tree.rend(); ++at) {
        PathEntry& entry = at->second;
        if (entry.passes.size() <= pass || entry.passes[pass].removed || IsSkipped(entry))
            continue;
        PassRecord& record = entry.passes[pass];
        const bool file = RemovesFile(record.state);
        if (!file && !RemovesFolder(record.state))
            continue;
        const std::string path = BuildPathBeforePass(pass, entry);
        if (DeleteWithRetry(path)) {
            record.removed = true;
        } else {
            statuses.push_back(InstallerStatus::Error(
                file ? FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)", path.c_str())
                     : FormatLocalized("{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)", path.c_str())));
        }
    }
}

namespace {

struct Rename {
    std::string from, to;
};

struct Fix {
    PathEntry* entry;
    std::string staging, final, trash;
};

void RenameStagedRecords(const Fix& fix) {
    for (PassRecord& record : fix.entry->passes) {
        if (!fix.trash.empty() && String::EqualsNoCase(record.name.c_str(), fix.final.c_str()))
            record.name = fix.trash;
        else if (String::EqualsNoCase(record.name.c_str(), fix.staging.c_str()))
            record.name = fix.final;
    }
}

// The tags of the commit's renames in its errors, as support reads them in the log.
constexpr const char* kPlaceOnFreePath = "1";      // a staged object onto a path nothing holds
constexpr const char* kPlaceOverOriginal = "2";    // a staged object onto the path its original left
constexpr const char* kMoveOriginalToTrash = "3";  // an original out of the way

InstallerStatus RenameError(const std::string& from, const std::string& to, const char* step) {
    return InstallerStatus::Error(
        FormatLocalized("{CouldntRename%sTo%s} {ContactTechSupport} ", from.c_str(), to.c_str()) +
        FormatString("(ConflictManager::ResolveConflicts/%s)", step));
}

InstallerStatus RollbackWarning(const std::string& from, const std::string& to) {
    return InstallerStatus::Warning(FormatLocalized(
        "{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)", from.c_str(), to.c_str()));
}


// A text file of tab-separated lines that only grows; what Flush returns true for is on the disk.
class LineFile {
public:
    ~LineFile() { Close(); }
    bool Create(const std::string& path) { return Open(path, File::kOpenWrite | File::kOpenCreateOrTruncate); }
    bool Extend(const std::string& path) {
        return Open(path, File::kOpenWrite | File::kOpenExisting | File::kOpenAppend);
    }
    // Extends the file, or makes it when there is none.
    bool ExtendOrCreate(const std::string& path) { return Open(path, File::kOpenWrite | File::kOpenAppend); }
    bool Append(const std::string& text) {
        uint32_t count = uint32_t(text.size());
        return m_handle && File::Write(m_handle, text.data(), count) && count == text.size();
    }
    bool Flush() { return m_handle && File::Flush(m_handle); }
    void Close() {
        if (m_handle)
            (void)File::Close(m_handle);  // what mattered was flushed before
        m_handle = nullptr;
    }

private:
    bool Open(const std::string& path, uint32_t flags) {
        Close();
        return File::Open(path.c_str(), flags, m_handle);
    }
    File::Handle m_handle = nullptr;
};

// The whole file; found is false when there is no file.
std::string ReadText(const std::string& path, bool& found) {
    std::string text;
    File::Handle handle = nullptr;
    found = File::GetKind(path.c_str()) == File::kKindFile && File::Open(path.c_str(), File::kOpenReadExisting, handle);
    if (!found)
        return text;
    char buffer[65536];
    for (;;) {
        uint32_t count = sizeof(buffer);
        if (!File::Read(handle, buffer, count) || count == 0)
            break;
        text.append(buffer, count);
    }
    (void)File::Close(handle);  // only read
    return text;
}

std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t field = 0;
    for (size_t tab; (tab = line.find('\t', field)) != std::string::npos; field = tab + 1)
        fields.push_back(line.substr(field, tab - field));
    fields.push_back(line.substr(field));
    return fields;
}

// The complete lines of a text: a line the machine lost the end of has no newline.
std::vector<std::string> CompleteLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The complete lines of a text, each split at its tabs.
std::vector<std::vector<std::string>> SplitLines(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    for (const std::string& line : CompleteLines(text))
        lines.push_back(SplitFields(line));
    return lines;
}

// A field of a journal line holds no tab or line end: '%' escapes them.
std::string EscapeField(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r')
            escaped += FormatString("%%%02X", unsigned(uint8_t(c)));
        else
            escaped += c;
    }
    return escaped;
}

std::string UnescapeField(const std::string& text) {
    std::string plain;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() && std::isxdigit(uint8_t(text[at + 1])) &&
            std::isxdigit(uint8_t(text[at + 2]))) {
            plain += char(std::stoul(text.substr(at + 1, 2), nullptr, 16));
            at += 2;
        } else {
            plain += text[at];
        }
    }
    return plain;
}

// Each journal record is a line: its text, a tab and its check, the CRC-32 of the text continued
// from the check of the record before it (the header's from the journal's salt, a number drawn for
// each journal). A record counts only when it and every record before it are whole, so a torn or
// damaged line ends what the recovery reads; the salt keeps the lines of an earlier journal out.
std::string Record(const std::string& text, uint32_t& check) {
    check = Hash::CRC32(text.data(), text.size(), check);
    return text + FormatString("\t%08x\n", unsigned(check));
}

// The text of a line whose check follows from previous; false for a line that is not one.
bool CheckedText(const std::string& line, uint32_t previous, std::string& text, uint32_t& check) {
    const size_t tab = line.rfind('\t');
    if (tab == std::string::npos || line.size() - tab != 9)
        return false;
    const std::string digits = line.substr(tab + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(uint8_t(c)) != 0; }))
        return false;
    text = line.substr(0, tab);
    check = Hash::CRC32(text.data(), text.size(), previous);
    return check == uint32_t(std::stoul(digits, nullptr, 16));
}

constexpr char kCommitted = 'C', kRollingBack = 'B', kUndone = 'U';

// What the recovery can trust of a journal: its plan, when one copy of it is whole, and the last
// mark that follows from it.
struct JournalContents {
    bool planned = false;
    std::vector<std::vector<std::string>> plan;  // the T, M and R records, split at their tabs
    char mark = 0;
    uint32_t planCheck = 0;          // the check of the plan's end record: the same in each copy
    uint32_t check = 0;              // what a mark appended now follows from
    bool endsWithLine = true;        // false: a torn line is last, which an appended mark must end
};

// One copy of the plan from its header at lines[at]: false unless it is whole. at ends after it.
bool ReadPlan(const std::vector<std::string>& lines, size_t& at, JournalContents& contents) {
    std::string text;
    uint32_t check = 0;
    if (lines[at].compare(0, 2, "H\t") != 0 || lines[at].size() < 11)
        return false;
    const std::string salt = lines[at].substr(2, 8);
    if (!std::all_of(salt.begin(), salt.end(), [](char c) { return std::isxdigit(uint8_t(c)) != 0; }) ||
        !CheckedText(lines[at], uint32_t(std::stoul(salt, nullptr, 16)), text, check) || text != "H\t" + salt)
        return false;
    std::vector<std::vector<std::string>> plan;
    for (++at; at < lines.size(); ++at) {
        if (!CheckedText(lines[at], check, text, check))
            return false;
        if (text == "P\t" + std::to_string(plan.size())) {
            ++at;
            contents.planned = true;
            contents.plan = std::move(plan);
            contents.planCheck = contents.check = check;
            return true;
        }
        plan.push_back(SplitFields(text));
    }
    return false;
}

// The plan is written twice, so that a damaged line in one copy leaves the other; the marks
// follow both, each from the check of the one before it (the first from the plan's last).
JournalContents ReadJournal(const std::string& text) {
    JournalContents contents;
    contents.endsWithLine = text.empty() || text.back() == '\n';
    const std::vector<std::string> lines = CompleteLines(text);
    size_t at = 0;
    for (size_t header = 0; header < lines.size() && !contents.planned; ++header) {
        at = header;
        (void)ReadPlan(lines, at, contents);
    }
    if (!contents.planned)
        return contents;
    for (std::string mark; at < lines.size(); ++at) {
        uint32_t check = 0;
        if (CheckedText(lines[at], contents.check, mark, check) && mark.size() == 1 &&
            (mark[0] == kCommitted || mark[0] == kRollingBack || mark[0] == kUndone)) {
            contents.mark = mark[0];
            contents.check = check;
        }
    }
    return contents;
}

// The commit's journal: every rename the commit may make ("T" setting an object aside, "M"
// placing a staged one) and every registration ("R"), the end of that plan ("P"), then marks:
// "C" once everything is placed, "B" before a rollback undoes anything, "U" once the renames are
// undone. The staging note gets a copy of the plan, and of the "C" once the journal's is on the
// disk. The renames are on disk before the first is made, and the placed objects before the
// mark, so a commit that stops half way (the machine going down, however much of its last changes
// the disk lost) is finished or undone from it by RecoverFromJournal, by the last mark on the disk.
//
// The commit's order, checked in builds with assertions where it renames, marks and removes:
//  1. A rename that sets an original aside or places a staged object is journalled, and the
//     journal flushed, before it is made; none is made after the mark.
//  2. The mark follows every step of the placing: no staged object is renamed after it.
//  3. No original is removed before the mark.
class CommitJournal {
public:
    ~CommitJournal() { End(); }
    bool Begin(const std::string& path, const std::vector<std::pair<std::string, std::string>>& asides,
               const std::vector<std::pair<std::string, std::string>>& placings,
               const std::vector<Registration>& registrations) {
        if (!m_file.Create(path))
            return false;
        m_path = path;
        m_notePath = StagingNotePath(path);
        const uint32_t salt = NextPseudoRandom();
        m_check = salt;
        std::string plan = Record(FormatString("H\t%08x", unsigned(salt)), m_check);
        for (const auto& [from, to] : asides)
            plan += Record("T\t" + from + "\t" + to, m_check);
        for (const auto& [from, to] : placings)
            plan += Record("M\t" + from + "\t" + to, m_check);
        for (const Registration& registration : registrations) {
            std::string text = "R";
            for (const std::string& field : registration)
                text += "\t" + EscapeField(field);
            plan += Record(text, m_check);
        }
        plan += Record("P\t" + std::to_string(asides.size() + placings.size() + registrations.size()), m_check);
#if defined(HX_CHECKS) && HX_CHECKS  // what the checks compare with; builds without checks have none
        for (const auto& [from, to] : asides)
            m_renames.insert(from + '\t' + to);
        for (const auto& [from, to] : placings)
            m_renames.insert(from + '\t' + to);
#endif
        // A line of its own between the copies: a change to one line end then spoils one copy.
        // A copy in the staging note keeps the plan where the journal is cut short inside its first.
        m_planCheck = m_check;
        m_bytesNeeded = 3 * plan.size() + 1;
        LineFile note;
        m_flushed = note.ExtendOrCreate(m_notePath) && note.Append(plan) && note.Flush() &&
                    m_file.Append(plan + "\n" + plan) && m_file.Flush();
        return m_flushed;
    }
    // Rule 1: the rename is in the journal on disk, and the mark not yet written.
    bool Allows(const std::string& from, const std::string& to) const {
        return m_flushed && !m_marked && m_renames.count(from + '\t' + to) != 0;
    }
    bool IsMarked() const { return m_marked; }
    // The bytes of the writes that failed last.
    uint64_t BytesNeeded() const { return m_bytesNeeded; }
    // The placed objects were made durable before (their folders' flushes).
    bool Commit() {
        m_marked = Mark(kCommitted);
        return m_marked;
    }
    // The commit mark again, after the note's copy of the plan, once the journal's is on the disk:
    // a journal whose marks are lost to damage still tells a committed run by it. Before anything
    // the recovery could not undo (the registrations) is made.
    bool CommitInNote() {
        if (m_path.empty())
            return true;
        uint32_t check = m_planCheck;
        const std::string text = Record(std::string(1, kCommitted), check);
        m_bytesNeeded = text.size();
        LineFile note;
        return note.Extend(m_notePath) && note.Append(text) && note.Flush();
    }
    // Written before anything is undone: from here the recovery undoes the run, whatever marks
    // came before.
    bool RollingBack() { return Mark(kRollingBack); }
    // The undo of a failed commit is durable once this mark is: its renames were flushed before.
    bool Undone() { return Mark(kUndone); }
    void End() {
        if (m_path.empty())
            return;
        m_file.Close();
        (void)File::Delete(m_path.c_str());  // what it held is done
        m_path.clear();
    }
    // Leaves the journal for the next start's recovery to finish what could not be done now.
    void Keep() {
        (void)m_file.Flush();  // best effort: the recovery reads whatever of it reached the disk
        m_file.Close();
        m_path.clear();
    }

private:
    bool Mark(char mark) {
        if (m_path.empty())
            return true;
        uint32_t check = m_check;
        // After a write that failed, part of its line may be there: the mark starts a line of its own.
        const std::string text = (m_torn ? "\n" : "") + Record(std::string(1, mark), check);
        m_bytesNeeded = text.size();
        if (!m_file.Append(text)) {
            m_torn = true;
            return false;
        }
        m_torn = false;
        m_check = check;
        return m_file.Flush();
    }

    std::string m_path, m_notePath;
    LineFile m_file;
    std::unordered_set<std::string> m_renames;  // "from\tto" of every rename journalled
    uint32_t m_check = 0, m_planCheck = 0;
    uint64_t m_bytesNeeded = 0;
    bool m_torn = false;
    bool m_flushed = false;
    bool m_marked = false;
};

using NameIndex = std::map<std::string, size_t, String::LessNoCaseStd>;

// Where the folder is once the renames after the one at index are made: a later rename of a
// folder above it took it along.
std::string CurrentFolder(std::string folder, size_t index, const std::vector<Rename>& renames,
                          const NameIndex& moved) {
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t end = folder.size(); end != std::string::npos && end > 0; end = folder.rfind('\\', end - 1)) {
            const auto found = moved.find(folder.substr(0, end));
            if (found == moved.end() || found->second <= index)
                continue;
            index = found->second;
            folder = renames[index].to + folder.substr(end);
            changed = true;
            break;
        }
    }
    return folder;
}

// Makes the renames durable: on some file systems (btrfs) the flush of a file leaves the names
// around it as they were on the disk, so every folder whose entries changed is flushed where it
// is now.
bool FlushFoldersOf(const std::vector<Rename>& renames) {
    NameIndex moved, used;  // each name moved away and each folder changed, at its last rename
    for (size_t at = 0; at < renames.size(); ++at) {
        moved[renames[at].from] = at;
        for (const std::string& path : {renames[at].from, renames[at].to}) {
            std::string folder = GetFolderPart(path.c_str());
            while (folder.size() > 1 && folder.back() == '\\')
                folder.pop_back();
            used[folder] = at;
        }
    }
    PathSet folders;
    for (const auto& [folder, at] : used)
        folders.insert(CurrentFolder(folder, at, renames, moved));
    // A folder that is gone has nothing left to flush.
    return std::all_of(folders.begin(), folders.end(), [](const std::string& folder) {
        return File::FlushDirectory(folder.c_str()) || File::GetKind(folder.c_str()) == File::kKindNone;
    });
}

InstallerStatus WriteError(DWORD error, const char* what, const std::string& path, uint64_t bytesNeeded) {
    return InstallerStatus::Error(WriteFailureText(error, "{ErrorWriting%s}", what, path, bytesNeeded) +
                                  " (ConflictManager::ResolveConflicts)");
}

// What a folder's flush may have to write: its entries.
uint64_t FolderBytes(const std::string& folder) {
    File::Info info{};
    return File::GetFileInfo(folder.c_str(), info) ? info.size : 0;
}

// The rollback's mark goes first: a recovery after a stop half way through the undo finishes
// the undo, whatever mark the commit made before. What could not be moved back lies under a
// staging name, which a clean-up would delete: the journal stays, so that the next start's
// recovery moves it back first.
// True when the disk holds a mark of the rollback.
bool RollBack(const std::vector<Rename>& log, CommitJournal& journal, StatusList& statuses) {
    const bool marked = journal.RollingBack();
    bool undone = true;
    std::vector<Rename> moved;
    for (auto rename = log.rbegin(); rename != log.rend(); ++rename) {
        if (::MoveWithRetry(rename->to, rename->from)) {
            moved.push_back({rename->to, rename->from});
        } else {
            statuses.push_back(RollbackWarning(rename->to, rename->from));
            undone = false;
        }
    }
    if (marked && undone && FlushFoldersOf(moved) && journal.Undone())
        journal.End();
    else
        journal.Keep();
    return marked;
}

bool IsAtOrBelow(const std::string& path, const std::string& folder) {
    return path.size() >= folder.size() && String::EqualsNoCase(path.substr(0, folder.size()).c_str(), folder.c_str()) &&
           (path.size() == folder.size() || path[folder.size()] == '\\');
}

// Deletes an object this run made, with all it holds; links are removed, never followed.
bool RemoveOwnObject(const std::string& path) {
    switch (File::GetKind(path.c_str())) {
    case File::kKindNone:
        return true;
    case File::kKindDirectory:
        return File::RemoveDirectoryRecursive(path.c_str(), false);
    default:
        return File::Delete(path.c_str());
    }
}

InstallerStatus RecoveryWarning(const std::string& path) {
    return InstallerStatus::Warning(FormatLocalized("{ErrorDeletingFile%s} (RecoverFromJournal)", path.c_str()));
}

std::string RegistryWriteText(DWORD error, const char* where) {
    if (IsDiskFull(error))
        return DiskFullText("the registry", "", Platform::GetRegistryBytesNeeded(), error) + FormatString(" (%s)", where);
    return FormatString("The registry could not be written to the disk (Windows error %u). (%s)", unsigned(error),
                        where);
}

InstallerStatus RegistryWriteWarning(DWORD error, const char* where) {
    return InstallerStatus::Warning(RegistryWriteText(error, where));
}

// The install stands, but is not finished until its registrations are on the disk: the next
// start makes them from the journal.
InstallerStatus RegistryWriteError(DWORD error, const char* where) {
    return InstallerStatus::Error(RegistryWriteText(error, where) +
                                  " The installer finishes the installation the next time it starts.");
}

// The registry keeps a change durable only lazily: what the registrations changed goes to the disk
// before the journal that would make them again does. False, with a warning, when it could not.
bool FlushRegistry(const char* where, StatusList& statuses) {
    for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        if (const LONG error = RegFlushKey(root); error != ERROR_SUCCESS) {
            statuses.push_back(RegistryWriteWarning(DWORD(error), where));
            return false;
        }
    }
    return true;
}

// A staged archive killed in its write-back leaves its write-cache backup beside it.
constexpr const char* kBackupSuffix = ".writeCacheBackup";

}  // namespace

std::string StagingNotePath(const std::string& journal) {
    return journal.empty() ? std::string() : journal + ".staging";
}

namespace {

// What a journal's plan names.
struct Plan {
    std::vector<std::pair<std::string, std::string>> renames;  // in the order they were made
    std::vector<std::pair<std::string, std::string>> asides, placings;
    std::vector<Registration> registrations;
};

Plan PlanOf(const JournalContents& journal) {
    Plan plan;
    for (const auto& fields : journal.plan) {
        if ((fields[0] == "T" || fields[0] == "M") && fields.size() == 3)
            plan.renames.push_back({fields[1], fields[2]});
        if (fields[0] == "T" && fields.size() == 3)
            plan.asides.push_back({fields[1], fields[2]});
        if (fields[0] == "M" && fields.size() == 3)
            plan.placings.push_back({fields[1], fields[2]});
        if (fields[0] == "R" && fields.size() > 1) {
            plan.registrations.emplace_back();
            for (size_t field = 1; field < fields.size(); ++field)
                plan.registrations.back().push_back(UnescapeField(fields[field]));
        }
    }
    return plan;
}

bool Exists(const std::string& path) {
    return File::GetKind(path.c_str()) != File::kKindNone;
}

// The staged name placed at each final name.
std::map<std::string, std::string> StagedFor(const Plan& plan) {
    std::map<std::string, std::string> staged;
    for (const auto& [from, to] : plan.placings)
        staged[to] = from;
    return staged;
}

// The renames of objects that no other of them carries along: what lies below a folder that
// is set aside too is found through that folder.
std::vector<std::pair<std::string, std::string>> Outermost(const std::vector<std::pair<std::string, std::string>>& renames) {
    PathSet moved;
    for (const auto& rename : renames)
        moved.insert(rename.first);
    std::vector<std::pair<std::string, std::string>> outermost;
    for (const auto& rename : renames) {
        bool carried = false;
        for (size_t end = rename.first.rfind('\\'); !carried && end != std::string::npos && end > 0;
             end = rename.first.rfind('\\', end - 1))
            carried = moved.count(rename.first.substr(0, end)) != 0;
        if (!carried)
            outermost.push_back(rename);
    }
    return outermost;
}

// Without a mark on the disk, what is there tells: an original gone, which the commit removes
// only after its mark.
bool ReachedTheMark(const Plan& plan) {
    const auto staged = StagedFor(plan);
    for (const auto& [final, trash] : Outermost(plan.asides)) {
        const auto placed = staged.find(final);
        const bool replaced = placed == staged.end() ? !Exists(final) : !Exists(placed->second) && Exists(final);
        if (!Exists(trash) && replaced)
            return true;
    }
    return false;
}

bool IsCommitted(const JournalContents& journal, const Plan& plan) {
    if (journal.mark != 0)
        return journal.mark == kCommitted;
    return ReachedTheMark(plan);
}

// Each rename is undone only while its result is there and its origin free: a second recovery
// after an interrupted first finds nothing more to move. A placing over an original that was set
// aside is undone only while the original is still aside: once it is back, the final name holds
// it, and the staged name may be free because the undone run removed what it staged.
bool UndoRenames(const Plan& plan, StatusList& statuses) {
    std::map<std::string, std::string> setAside;  // a final name, the name it was set aside as
    for (const auto& [from, to] : plan.asides)
        setAside[from] = to;
    std::vector<Rename> undone;
    bool moved = true;
    for (auto rename = plan.renames.rbegin(); rename != plan.renames.rend(); ++rename) {
        const auto aside = setAside.find(rename->second);
        const bool originalBack =
            aside != setAside.end() && rename->first != aside->first && !Exists(aside->second);
        if (originalBack || !Exists(rename->second) || Exists(rename->first))
            continue;
        if (File::Move(rename->second.c_str(), rename->first.c_str())) {
            undone.push_back({rename->second, rename->first});
        } else {
            statuses.push_back(RollbackWarning(rename->second, rename->first));
            moved = false;
        }
    }
    return moved && FlushFoldersOf(undone);
}

// A committed run whose renames the disk lost in part: what was staged is put in place, over
// an original set aside first, before anything is removed; a staged name is never deleted while
// it holds the only copy of a file.
bool RedoPlacings(const Plan& plan, StatusList& statuses) {
    const auto staged = StagedFor(plan);
    std::vector<Rename> redone;
    auto redo = [&](const std::string& from, const std::string& to) {
        if (File::Move(from.c_str(), to.c_str())) {
            redone.push_back({from, to});
            return true;
        }
        statuses.push_back(RollbackWarning(from, to));
        return false;
    };
    // An original is set aside again only to make room for the staged object that replaces it.
    for (const auto& [final, trash] : plan.asides) {
        const auto placed = staged.find(final);
        if (placed != staged.end() && Exists(placed->second) && Exists(final) && !Exists(trash) &&
            !redo(final, trash))
            return false;
    }
    for (const auto& [from, to] : plan.placings) {
        if (!Exists(from))
            continue;
        if (Exists(to)) {
            statuses.push_back(RollbackWarning(from, to));
            return false;
        }
        if (!redo(from, to))
            return false;
    }
    return FlushFoldersOf(redone);
}

// What the recovery follows, and the file its own marks go to: the journal's plan and marks; the
// staging note's copy of the plan, with the marks after it, where the journal kept no whole copy
// of its own; the note's commit mark where the journal's marks were lost (it is made only once the
// journal's is on the disk). Without a journal the run was ended or never planned: its note names
// only what staging made.
struct Transaction {
    JournalContents contents;
    std::string path;
    JournalContents noted;  // what the note holds of it
};

Transaction TrustedTransaction(const std::string& journalPath, const std::string& journalText, bool haveJournal,
                               const std::string& notePath, const std::string& noteText) {
    Transaction trusted{ReadJournal(journalText), journalPath, ReadJournal(noteText)};
    const JournalContents& noted = trusted.noted;
    if (!haveJournal || !noted.planned)
        return trusted;
    if (!trusted.contents.planned)
        return {noted, notePath, noted};
    if (trusted.contents.mark == 0 && noted.mark == kCommitted && noted.planCheck == trusted.contents.planCheck)
        trusted.contents.mark = kCommitted;
    return trusted;
}

// The recovery's own mark, after whatever the disk holds of the journal.
bool AppendMark(const std::string& path, const JournalContents& journal, char mark) {
    uint32_t check = journal.check;
    LineFile file;
    return file.Extend(path) && file.Append((journal.endsWithLine ? "" : "\n") + Record(std::string(1, mark), check)) &&
           file.Flush();
}

}  // namespace

void RecoverFromJournal(const std::string& path, StatusList& statuses) {
    bool haveJournal = false, haveNote = false;
    const std::string journalText = ReadText(path, haveJournal);
    const std::string notePath = StagingNotePath(path);
    const std::string noteText = ReadText(notePath, haveNote);
    if (!haveJournal && !haveNote)
        return;
    const Transaction transaction = TrustedTransaction(path, journalText, haveJournal, notePath, noteText);
    const JournalContents& journal = transaction.contents;
    // A plan that is not whole on the disk was never acted on: the renames come after its flush.
    const Plan plan = PlanOf(journal);
    const bool committed = journal.planned && IsCommitted(journal, plan);
    if (journal.planned && !committed && journal.mark != kUndone) {
        // Until the mark is on the disk, the staged names may hold originals: nothing is deleted.
        if (!UndoRenames(plan, statuses))
            return;
        if (!AppendMark(transaction.path, journal, kUndone)) {
            statuses.push_back(InstallerStatus::Warning(
                FormatLocalized("{ErrorWriting%s} (RecoverFromJournal)", transaction.path.c_str())));
            return;
        }
    }
    // A committed run's registrations are made again: each sets what the run set, so making one
    // twice is making it once. One that fails is reported; the files stand.
    if (committed) {
        if (!RedoPlacings(plan, statuses))
            return;  // the journal stays: nothing is removed while a staged name may hold a file
        // As in the commit, the note holds the mark before the registry is written.
        const JournalContents& noted = transaction.noted;
        if (!plan.registrations.empty() && noted.planned && noted.planCheck == journal.planCheck &&
            noted.mark != kCommitted && !AppendMark(notePath, noted, kCommitted))
            statuses.push_back(InstallerStatus::Warning(
                FormatLocalized("{ErrorWriting%s} (RecoverFromJournal)", notePath.c_str())));
        for (const Registration& registration : plan.registrations) {
            const InstallerStatus made = ApplyRegistration(registration, true);
            if (made.GetLevel() >= InstallerStatus::WARNING)
                statuses.push_back(made);
        }
        if (!plan.registrations.empty() && !FlushRegistry("RecoverFromJournal", statuses))
            return;  // the journal stays: the next start makes them again
    }
    // What this run made, and nothing else: the objects it set aside once it had committed, and
    // the names staging drew, less those someone else had taken.
    std::vector<std::string> own;
    if (committed) {
        for (const auto& aside : plan.asides)
            own.push_back(aside.second);
    }
    std::vector<std::string> staged;
    for (const auto& fields : SplitLines(noteText)) {
        if (fields.size() != 2)
            continue;
        if (fields[0] == "S")
            staged.push_back(fields[1]);
        if (fields[0] == "N")
            staged.erase(std::remove_if(staged.begin(), staged.end(),
                                        [&](const std::string& name) { return IsAtOrBelow(name, fields[1]); }),
                         staged.end());
    }
    for (auto name = staged.rbegin(); name != staged.rend(); ++name) {
        own.push_back(*name);
        own.push_back(*name + kBackupSuffix);
    }
    bool removed = true;
    for (const std::string& name : own) {
        if (!RemoveOwnObject(name)) {
            statuses.push_back(RecoveryWarning(name));
            removed = false;
        }
    }
    if (!removed)
        return;  // the journal and the note stay for the next start
    if (haveJournal && !File::Delete(path.c_str())) {
        statuses.push_back(RecoveryWarning(path));
        return;
    }
    if (haveNote && !File::Delete(notePath.c_str()))
        statuses.push_back(RecoveryWarning(notePath));
}

// What one commit has done so far: the renames made, in order, the records they rename, and the
// optional entries that could not be placed.
struct ConflictManager::CommitRun {
    CommitJournal journal;
    std::vector<Rename> log;
    std::vector<Fix> fixes;
    std::vector<std::pair<PathEntry*, std::string>> leftovers;  // each entry with its staged path
};

bool ConflictManager::PrepareCommit(StatusList& statuses) {
    const InstallerStatus status = InstallerState.PopAllArchives();
    if (status.IsFailure()) {
        statuses.push_back(status);
        return false;
    }
    // The archives' signatures were checked while their files were staged: nothing is placed
    // before every check has passed.
    return InstallerState.AwaitPendingChecks(statuses) && MakeUnwrittenFiles(statuses);
}

bool ConflictManager::BeginJournal(const std::vector<PlacingStep>& steps, CommitRun& run, StatusList& statuses) {
    if (m_journalPath.empty())
        return true;
    std::vector<std::pair<std::string, std::string>> asides, placings;
    for (const PlacingStep& step : steps) {
        if (!step.trash.empty())
            asides.push_back({step.final, step.trash});
        if (!step.staged.empty())
            placings.push_back({step.staged, step.final});
    }
    if (run.journal.Begin(m_journalPath, asides, placings, m_registrations))
        return true;
    const DWORD error = GetLastError();
    statuses.push_back(InstallerStatus::Error(
        WriteFailureText(error, "{CouldntCreateFile%s}", "the install journal", m_journalPath,
                         run.journal.BytesNeeded()) +
        " (ConflictManager::ResolveConflicts)"));
    return false;
}

InstallerStatus ConflictManager::PlaceStep(const PlacingStep& step, CommitRun& run, StatusList& statuses) {
    PathEntry& entry = *step.entry;
    const std::string &staged = step.staged, &final = step.final, &trash = step.trash;
    HX_CHECK(m_journalPath.empty() || trash.empty() || run.journal.Allows(final, trash),
             "rule 1: an original is set aside only once the journal on disk names it");
    HX_CHECK(m_journalPath.empty() || staged.empty() || run.journal.Allows(staged, final),
             "rule 1: a staged object is placed only once the journal on disk names it");
    if (staged.empty()) {
        if (!MoveWithRetry(final, trash))
            return RenameError(final, trash, kMoveOriginalToTrash);
        run.log.push_back({final, trash});
        run.fixes.push_back({&entry, "", LastName(final), LastName(trash)});
        return InstallerStatus();
    }
    InstallerStatus status;
    bool placed = false;
    if (trash.empty()) {
        if (MoveWithRetry(staged, final)) {
            run.log.push_back({staged, final});
            run.fixes.push_back({&entry, LastName(staged), LastName(final), ""});
            placed = true;
        } else if (!entry.optionalOnly) {
            status = RenameError(staged, final, kPlaceOnFreePath);
        }
    } else if (!MoveWithRetry(final, trash)) {
        if (!entry.optionalOnly)
            status = RenameError(final, trash, kMoveOriginalToTrash);
    } else if (MoveWithRetry(staged, final)) {
        run.log.push_back({final, trash});
        run.log.push_back({staged, final});
        run.fixes.push_back({&entry, LastName(staged), LastName(final), LastName(trash)});
        placed = true;
    } else {
        // The original goes back before anything is reported: the final path is never left empty.
        if (!MoveWithRetry(trash, final)) {
            run.log.push_back({final, trash});
            statuses.push_back(RollbackWarning(trash, final));
        }
        if (!entry.optionalOnly)
            status = RenameError(staged, final, kPlaceOverOriginal);
    }
    if (!placed && !status.IsFailure()) {
        m_skipped.insert(entry.path);
        run.leftovers.push_back({&entry, staged});
    }
    return status;
}

InstallerStatus ConflictManager::PlaceAll(const std::vector<PlacingStep>& steps, CommitRun& run,
                                          StatusList& statuses) {
    m_skipped.clear();
    InstallerStatus status;
    auto step = steps.begin();
    for (; step != steps.end() && !status.IsFailure(); ++step)
        status.Merge(PlaceStep(*step, run, statuses));
    HX_CHECK(status.IsFailure() || step == steps.end(), "rule 2: the mark follows every step of the placing");
    return status;
}

InstallerStatus ConflictManager::MarkCommitted(CommitRun& run) const {
    // The mark in the journal is the point of commit: without it, everything is undone. The
    // renames it stands for are on the disk before it.
    if (!m_journalPath.empty() && !FlushFoldersOf(run.log)) {
        const DWORD error = GetLastError();
        const std::string folder = GetFolderPart(run.log.front().to.c_str());
        return WriteError(error, "the folder", folder, FolderBytes(folder));
    }
    if (!run.journal.Commit())
        return WriteError(GetLastError(), "the install journal", m_journalPath, run.journal.BytesNeeded());
    return InstallerStatus();
}

void ConflictManager::MarkCommittedInNote(CommitRun& run, StatusList& statuses) const {
    // Without it the run stands on the journal's mark alone: only damage to that could undo it.
    if (!run.journal.CommitInNote())
        statuses.push_back(InstallerStatus::Warning(
            WriteFailureText(GetLastError(), "{ErrorWriting%s}", "the staging note", StagingNotePath(m_journalPath),
                             run.journal.BytesNeeded()) +
            " (ConflictManager::ResolveConflicts)"));
}

void ConflictManager::RemoveUnplaced(const CommitRun& run, StatusList& statuses) const {
    // An optional object that could not be placed leaves nothing behind, and what it would have
    // replaced stays.
    for (const auto& [entry, staged] : run.leftovers) {
        const bool removed = File::GetKind(staged.c_str()) == File::kKindDirectory
                                 ? File::RemoveDirectoryRecursive(staged.c_str(), false)
                                 : File::Delete(staged.c_str());
        if (!removed)
            statuses.push_back(InstallerStatus::Warning(
                FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::ResolveConflicts)", staged.c_str())));
    }
}

void ConflictManager::ApplyRegistrations(StatusList& statuses) const {
    if (m_registrations.empty())
        return;
    // The registrations reach the registry file together, in one write.
    Platform::BeginRegistryBatch();
    for (const Registration& registration : m_registrations) {
        const InstallerStatus made = ApplyRegistration(registration);
        if (made.GetLevel() >= InstallerStatus::WARNING)
            statuses.push_back(made);
    }
}

bool ConflictManager::WriteRegistrations(StatusList& statuses) const {
    if (m_registrations.empty())
        return true;
    if (!Platform::EndRegistryBatch()) {
        statuses.push_back(RegistryWriteError(GetLastError(), "ConflictManager::ResolveConflicts"));
        return false;
    }
    (void)FlushRegistry("ConflictManager::ResolveConflicts", statuses);
    return true;
}

bool ConflictManager::ResolveConflicts(StatusList& statuses) {
    if (!PrepareCommit(statuses))
        return false;
    const std::vector<PlacingStep> steps = PlanPlacing();
    if (!FlushStagedFiles(statuses))
        return false;
    CommitRun run;
    if (!BeginJournal(steps, run, statuses))
        return false;
    InstallerStatus status = PlaceAll(steps, run, statuses);
    if (!status.IsFailure())
        status = MarkCommitted(run);
    if (status.IsFailure()) {
        statuses.push_back(status);
        m_keepStaged = !RollBack(run.log, run.journal, statuses);
        m_skipped.clear();
        return false;
    }
    for (const Fix& fix : run.fixes)
        RenameStagedRecords(fix);
    m_committed = true;
    MarkCommittedInNote(run, statuses);
    // The placing asked the run's last names of its folders: their indexes go now, so that the
    // kernel tears their watches down beside the work left, not at the exit, which would wait.
    Platform::ReleaseFolderIndexes();
    RemoveUnplaced(run, statuses);
    ApplyRegistrations(statuses);
    const size_t reported = statuses.size();
    // A registry that could not be written keeps the journal, so that the next start makes the
    // registrations again; until then the run is not installed, and says so.
    const bool registered = WriteRegistrations(statuses);
    HX_CHECK(run.journal.IsMarked(), "rule 3: no original is removed before the mark");
    for (uint32_t pass = 0; pass <= GetLastPass(); ++pass)
        RemoveObjects(pass, statuses);
    // What could not be removed now the next start's recovery removes, by the names journalled.
    if (statuses.size() != reported) {
        run.journal.Keep();
        return registered;
    }
    run.journal.End();
    RemoveStagingNote();
    return true;
}

namespace {

// The root of the volume the existing path lies on; empty when it cannot be told.
std::string VolumeOf(const std::string& path) {
    WCHAR root[1024];
    if (!GetVolumePathNameW(Platform::ToWide(path).c_str(), root, DWORD(std::size(root))))
        return std::string();
    return Platform::ToUtf8(root);
}

InstallerStatus FlushError(DWORD error, const char* what, const std::string& path, uint64_t bytesNeeded) {
    return InstallerStatus::Error(WriteFailureText(error, "{ErrorWriting%s}", what, path, bytesNeeded) +
                                  " (ConflictManager::ResolveConflicts)");
}

// What a flush of the files may have to write: all of them.
uint64_t FileBytes(const std::vector<std::string>& files) {
    uint64_t bytes = 0;
    for (const std::string& file : files) {
        File::Info info{};
        if (File::GetFileInfo(file.c_str(), info))
            bytes += info.size;
    }
    return bytes;
}

// For a volume that cannot be flushed as a whole.
bool FlushFile(const std::string& path) {
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenWrite | File::kOpenExisting, handle))
        return false;
    const bool flushed = File::Flush(handle);
    return File::Close(handle) && flushed;
}

}  // namespace

std::vector<std::string> ConflictManager::StagedFiles() const {
    std::vector<std::string> files;
    for (const auto& [path, entry] : m_tree) {
        for (uint32_t pass = 1; pass < entry.passes.size(); ++pass) {
            if (entry.passes[pass].created && MakesFile(entry.passes[pass].state))
                files.push_back(BuildObjectPath(pass, entry));
        }
    }
    return files;
}

bool ConflictManager::MakeUnwrittenFiles(StatusList& statuses) {
    for (auto& [path, entry] : m_tree) {
        for (uint32_t pass = 1; pass < entry.passes.size(); ++pass) {
            PassRecord& record = entry.passes[pass];
            if (!record.awaitsWriter)
                continue;
            const std::string staged = BuildObjectPath(pass, entry);
            if (CreateNewFile(staged) || File::GetKind(staged.c_str()) == File::kKindFile) {
                record.awaitsWriter = false;
                continue;
            }
            // As when staging cannot make a file: an optional one is left out with a warning.
            const std::string text =
                FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)", staged.c_str());
            if (entry.optionalOnly) {
                statuses.push_back(InstallerStatus::Warning(text));
                continue;
            }
            statuses.push_back(InstallerStatus::Error(text));
            return false;
        }
    }
    return true;
}

bool ConflictManager::FlushStagedFiles(StatusList& statuses) const {
    const std::vector<std::string> files = StagedFiles();
    PathSet folders, volumes;
    for (const std::string& file : files)
        folders.insert(GetFolderPart(file.c_str()));
    for (const std::string& folder : folders) {
        const std::string volume = VolumeOf(folder);
        if (volume.empty()) {
            statuses.push_back(FlushError(GetLastError(), "the folder", folder, 0));
            return false;
        }
        volumes.insert(volume);
    }
    bool eachFile = false;
    for (const std::string& volume : volumes) {
        if (FlushVolumeBuffersW(Platform::ToWide(volume).c_str()))
            continue;
        if (const DWORD error = GetLastError(); error != ERROR_NOT_SUPPORTED) {
            // The volume is no name a player knows: a full one is the installation's.
            statuses.push_back(IsDiskFull(error) ? FlushError(error, "the installation", "", FileBytes(files))
                                                 : FlushError(error, "", volume, 0));
            return false;
        }
        eachFile = true;
    }
    for (size_t at = 0; eachFile && at < files.size(); ++at) {
        if (!FlushFile(files[at])) {
            const DWORD error = GetLastError();
            statuses.push_back(FlushError(error, "the file", files[at], FileBytes({files[at]})));
            return false;
        }
    }
    return true;
}

std::vector<ConflictManager::PlacingStep> ConflictManager::PlanPlacing() {
    std::vector<PlacingStep> steps;
    for (auto at = m_tree.rbegin(); at != m_tree.rend(); ++at) {
        PathEntry& entry = at->second;
        int k = -1;
        for (size_t p = 0; p < entry.passes.size(); ++p) {
            if (entry.passes[p].removed)
                k = -1;
            if (entry.passes[p].created)
                k = int(p);
        }
        if (k < 0) {
            // What the script deletes is set aside first, so that the commit can still be undone
            // and a removal that fails later leaves only a staging name behind.
            // (Gone already: the removal reports it.)
            if (DeletesFromFinalPlace(entry) && File::GetKind(entry.path.c_str()) != File::kKindNone)
                steps.push_back({&entry, "", entry.path, MakeTrashName(entry.path, kTrashSuffix)});
            continue;
        }
        const std::string staged = BuildObjectPath(uint32_t(k), entry);
        const std::string final = GetFolderPart(staged.c_str()) + LastName(entry.path);
        if (String::EqualsNoCase(staged.c_str(), final.c_str()))
            continue;
        const bool taken = File::GetKind(final.c_str()) != File::kKindNone;
        steps.push_back({&entry, staged, final, taken ? MakeTrashName(final, kTrashSuffix) : ""});
    }
    return steps;
}

void ConflictManager::LogChanges() {
    UninstallMap addedFiles, replacedFiles, addedFolders, replacedFolders;
    PathSet deletedFiles, deletedFolders;
    CollectObjects(addedFiles, replacedFiles, deletedFiles, addedFolders, replacedFolders, deletedFolders);
    auto logAll = [](const auto& paths, const char* key) {
        for (const auto& item : paths) {
            if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>)
                AddInstallLogEntry(FormatLocalized(key, item.c_str()));
            else
                AddInstallLogEntry(FormatLocalized(key, item.first.c_str()));
        }
    };
    logAll(addedFolders, "{InstalledFolder%s}");
    logAll(replacedFolders, "{InstalledFolder%s}");
    logAll(addedFiles, "{InstalledFile%s}");
    logAll(replacedFiles, "{InstalledFile%s}");
    logAll(deletedFiles, "{DeletedFile%s}");
    logAll(deletedFolders, "{DeletedFolder%s}");
}

std::vector<std::string> ConflictManager::PlannedStagedPaths() const {
    std::vector<std::string> paths;
    for (uint32_t pass = 1; pass <= GetLastPass(); ++pass) {
        for (const auto& [path, entry] : m_tree) {
            if (entry.passes.size() > pass && (MakesFile(entry.passes[pass].state) || MakesFolder(entry.passes[pass].state)))
                paths.push_back(BuildObjectPath(pass, entry));
        }
    }
    return paths;
}

bool ConflictManager::AppendToStagingNote(const std::string& text, bool create) const {
    const std::string note = StagingNotePath(m_journalPath);
    if (note.empty())
        return true;
    LineFile file;
    return (create ? file.Create(note) : file.Extend(note)) && file.Append(text) && file.Flush();
}

bool ConflictManager::WriteStagingNote(StatusList& statuses) const {
    std::string text;
    for (const std::string& path : PlannedStagedPaths())
        text += "S\t" + path + "\n";
    if (AppendToStagingNote(text, true))
        return true;
    statuses.push_back(InstallerStatus::Error(WriteFailureText(GetLastError(), "{CouldntCreateFile%s}",
                                                               "the staging note", StagingNotePath(m_journalPath),
                                                               text.size()) +
                                              " (ConflictManager::CreateAll)"));
    return false;
}

bool ConflictManager::NoteRedrawnName(const std::string& taken) const {
    // Everything below a folder moves with its new name: the whole list again.
    std::string text = "N\t" + taken + "\n";
    for (const std::string& path : PlannedStagedPaths())
        text += "S\t" + path + "\n";
    return AppendToStagingNote(text, false);
}

void ConflictManager::RemoveStagingNote() const {
    const std::string note = StagingNotePath(m_journalPath);
    if (!note.empty())
        (void)File::Delete(note.c_str());  // a note left behind names nothing that exists
}
