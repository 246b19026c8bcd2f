#pragma once
// What the install script's operations share while they run: the job controller with its status
// queue, the archives the script has opened, the current repack target and the working paths.
// It has no lock: the UI thread writes it while the script is parsed and in the first three
// passes, the install thread afterwards; worker jobs and the signature checks that run beside
// the install touch only the status queue.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Services/InstallerJobController.h"
#include "Services/InstallerStatus.h"
#include "packages/tarnok/KFile.h"

class CommClient;

// The current repack target as the install state holds it. The targets are patching's, above
// this layer; the state only ends a target's life when a pass ends.
class InstallTarget {
public:
    virtual ~InstallTarget() = default;
    // Ends the target's life: the target is destroyed whatever the status says.
    virtual InstallerStatus ReleaseTarget() = 0;
};

// A check that runs beside the install, on a thread of its own, and must pass before the commit.
// Its destruction stops it and waits for that thread.
class PendingCheck {
public:
    virtual ~PendingCheck() = default;
    // Blocks until the check has ended: SUCCESS when it passed, else what to report. A check
    // that failed may also have pushed an ERROR to the status queue to stop the executing pass.
    virtual InstallerStatus Wait() = 0;
};

struct ArchiveListEntry {
    ArchiveHandle handle;
    uint32_t sequence;
};

struct MediaRequest {
    std::string title;
    std::string checkFile;
    std::string name;
};

class InstallerState {
public:
    static constexpr int kArchiveKinds = 8;
    static constexpr uint32_t kFirstSequence = 6000;
    static constexpr uint32_t kStackSequence = 0xFFFFFFFF;
    static constexpr int32_t kDefaultJobSizeLimit = 0x1400000;

    InstallerState();
    ~InstallerState();
    InstallerState(const InstallerState&) = delete;
    InstallerState& operator=(const InstallerState&) = delete;

    InstallerJobController& GetJobController() { return m_jobController; }
    StatusQueue& GetStatusQueue() { return m_jobController.GetStatusQueue(); }
    InstallerJobData* GetJobData() const { return m_jobController.GetJobData(); }

    // Archives: eight lists by kind, stamped with the sequence counter, and the script's stack.
    void AddArchive(int kind, ArchiveHandle handle);
    void PushArchive(ArchiveHandle handle);
    // The kind whose last entry has the highest sequence (the lowest kind on a tie; an empty
    // list or a sequence of 0 never wins); -1 when there is none.
    int GetTopArchiveKind() const;
    const ArchiveListEntry* GetTopArchiveEntry() const;
    // Closes and removes the top kind's last entry (an error, never a crash, when there is none).
    InstallerStatus PopArchive();
    // Closes the archive stack from the top; stops at the first close failure.
    InstallerStatus PopAllArchives();
    // The kind's list (oldest first), then the stack (bottom first); valid until the next change.
    const std::vector<const ArchiveListEntry*>& GetArchiveSearchList(int kind);
    const std::vector<ArchiveListEntry>& GetArchiveList(int kind) const { return m_archives[kind]; }
    const std::vector<ArchiveListEntry>& GetArchiveStack() const { return m_archiveStack; }
    uint32_t NextArchiveSequence() { return ++m_archiveSequence; }
    uint32_t GetArchiveSequence() const { return m_archiveSequence; }

    // Checks stay pending across passes until the commit awaits them.
    void AddPendingCheck(std::unique_ptr<PendingCheck> check) { m_pendingChecks.push_back(std::move(check)); }
    // Waits for every pending check and drops them; appends each status of WARNING or worse and
    // returns false when one is an ERROR or worse. No job may be running: what the checks pushed
    // to the status queue is dropped with them.
    [[nodiscard]] bool AwaitPendingChecks(StatusList& statuses);

    // The end of every engine pass: pops the eight lists, releases the repack target, empties the
    // media request and the source, base and target paths, and restarts the sequence and the pass
    // counter. The archive stack stays.
    void EndPass();
    // Between cycles: EndPass, the pending checks stopped and dropped, then a clean state; the
    // run-again value stays.
    void Reset();

    void SetCurrentRepackTarget(InstallTarget* target) { m_repackTarget = target; }
    InstallTarget* GetCurrentRepackTarget() const { return m_repackTarget; }
    InstallerStatus ReleaseCurrentRepackTarget();

    void EnterNonfatal() { ++m_nonfatalDepth; }
    void LeaveNonfatal() { --m_nonfatalDepth; }
    bool IsNonfatal() const { return m_nonfatalDepth > 0; }
    int32_t GetNonfatalDepth() const { return m_nonfatalDepth; }

    void SetRequestedMedia(const MediaRequest& request) { m_mediaRequest = request; }
    void ClearRequestedMedia() { m_mediaRequest = MediaRequest(); }
    const MediaRequest& GetRequestedMedia() const { return m_mediaRequest; }

    // Null or empty clears it; otherwise stored with backslashes.
    void SetLaunchOnShutdown(const char* path);
    const std::string& GetLaunchOnShutdown() const { return m_launchOnShutdown; }

    void SetSourcePath(const std::string& path) { sourcePath = path; }
    void SetTargetVersion(const std::string& version) { targetVersion = version; }

    // Plain fields, for the operations named with them.
    std::string uninstallFolder;  // the second product path
    std::string sourcePath;
    std::string basePath;
    std::string targetPath;
    std::string writeCacheBackupPath;
    bool desktopShortcuts = true;  // optional shortcuts are made while this holds
    uint32_t passNumber = 0;
    uint64_t bytesWritten = 0;
    uint64_t diskSpaceUsed = 0;
    std::vector<std::string> uninstallLines;
    uint32_t runAgain = 0;
    std::string targetVersion;
    std::string gamesExplorerGuid;
    std::string fileAssociation[4];
    uint32_t executedOperations = 0;
    uint32_t operationTotal = 0;
    int32_t jobSizeLimit = kDefaultJobSizeLimit;
    bool hiddenProcessing = false;
    CommClient* commClient = nullptr;

private:
    void MarkStale(int kind);
    void DropQueuedStatuses();
    InstallerStatus CloseArchive(ArchiveHandle handle);

    InstallerJobController m_jobController;
    std::vector<ArchiveListEntry> m_archives[kArchiveKinds];
    std::vector<ArchiveListEntry> m_archiveStack;
    std::vector<const ArchiveListEntry*> m_searchList;
    int m_searchKind = 0;
    bool m_searchStale = true;
    InstallTarget* m_repackTarget = nullptr;
    std::vector<std::unique_ptr<PendingCheck>> m_pendingChecks;
    MediaRequest m_mediaRequest;
    std::string m_launchOnShutdown;
    uint32_t m_archiveSequence = kFirstSequence;
    int32_t m_nonfatalDepth = 0;
};

extern class InstallerState InstallerState;
