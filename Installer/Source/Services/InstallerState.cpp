/*
 * Keeps the archives the install script has opened in lists by kind plus a separate stack, and
 * builds from them the ordered list that a search walks. List entries carry the sequence counter's
 * value, and PopArchive follows the highest stamp across the kinds; stack entries leave only
 * through PopAllArchives. The search list caches pointers into those vectors, so a change to one
 * it draws from has to mark it stale. EndPass clears what belongs to one pass, and Reset builds on
 * it to clear what outlives a pass.
 */
#include "Services/InstallerState.h"
#include "Services/InstallLocation.h"

#include "Services/ArchiveNames.h"
#include "Services/TextUtils.h"
#include "Services/Localization.h"

class InstallerState InstallerState;

InstallerState::InstallerState() = default;

InstallerState::~InstallerState() {
    // Runs while the members are still alive: Reset needs the job controller's status queue and
    // the archive vectors.
    Reset();
}

// Only the kind the cached list was built for matters. A request for another kind rebuilds the
// list anyway.
void InstallerState::MarkStale(int kind) {
    if (kind == m_searchKind) {
        m_searchStale = true;
    }
}

void InstallerState::AddArchive(int kind, ArchiveHandle handle) {
    if (kind < 0 || kind >= kArchiveKinds) {
        return;
    }
    // The counter is read, not advanced: without a NextArchiveSequence call in between, entries
    // share a stamp, and across kinds the lowest kind is then popped first.
    m_archives[kind].push_back({handle, m_archiveSequence});
    MarkStale(kind);
}

void InstallerState::PushArchive(ArchiveHandle handle) {
    m_archiveStack.push_back({handle, kStackSequence});
    m_searchStale = true;
}

int InstallerState::GetTopArchiveKind() const {
    int top = -1;
    uint32_t best = 0;
    for (int kind = 0; kind < kArchiveKinds; ++kind) {
        if (!m_archives[kind].empty() && m_archives[kind].back().sequence > best) {
            best = m_archives[kind].back().sequence;
            top = kind;
        }
    }
    return top;
}

const ArchiveListEntry* InstallerState::GetTopArchiveEntry() const {
    int kind = GetTopArchiveKind();
    return kind < 0 ? nullptr : &m_archives[kind].back();
}

InstallerStatus InstallerState::CloseArchive(ArchiveHandle handle) {
    if (handle == 0) {
        return InstallerStatus();
    }
    // Taken before the close, while the handle is still valid, because the error text needs it
    // afterwards.
    const std::string name = GetArchiveDisplayName(handle);
    if (!KFileCloseArchive(handle)) {
        return InstallerStatus::Error(
            FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (InstallerState::PopArchive)",
                            int(KFileGetLastError()), name.c_str()));
    }
    return InstallerStatus();
}

InstallerStatus InstallerState::PopArchive() {
    const int kind = GetTopArchiveKind();
    if (kind < 0) {
        return InstallerStatus::Error("Archive stack is unbalanced. (InstallerState::PopArchive)");
    }
    const ArchiveHandle handle = m_archives[kind].back().handle;
    // The entry goes before the close is tried, so a failed close can't leave a dead handle in the
    // list or stall a caller that pops repeatedly.
    m_archives[kind].pop_back();
    MarkStale(kind);
    return CloseArchive(handle);
}

InstallerStatus InstallerState::PopAllArchives() {
    while (!m_archiveStack.empty()) {
        const ArchiveHandle handle = m_archiveStack.back().handle;
        m_archiveStack.pop_back();
        m_searchStale = true;
        InstallerStatus status = CloseArchive(handle);
        if (status.IsFailure()) {
            return status;
        }
    }
    return InstallerStatus();
}

const std::vector<const ArchiveListEntry*>& InstallerState::GetArchiveSearchList(int kind) {
    if (kind < 0 || kind >= kArchiveKinds) {
        kind = 0;
    }
    // Growing or shrinking a vector can leave the cached pointers dangling, hence the rebuild
    // after a change as well as for a new kind.
    if (m_searchStale || kind != m_searchKind) {
        m_searchKind = kind;
        m_searchList.clear();
        for (const ArchiveListEntry& entry : m_archives[kind]) {
            m_searchList.push_back(&entry);
        }
        for (const ArchiveListEntry& entry : m_archiveStack) {
            m_searchList.push_back(&entry);
        }
        m_searchStale = false;
    }
    return m_searchList;
}

InstallerStatus InstallerState::ReleaseCurrentRepackTarget() {
    InstallerStatus status;
    if (m_repackTarget) {
        status = m_repackTarget->ReleaseTarget();
    }
    // Cleared even on a failure status, since ReleaseTarget destroys the target either way.
    m_repackTarget = nullptr;
    return status;
}

void InstallerState::EndPass() {
    size_t entries = 0;
    for (const auto& list : m_archives) {
        entries += list.size();
    }
    // Counted beforehand, one pop per entry: lists of 2 and 1 entries take three calls, and a
    // failed close doesn't end the loop early.
    for (size_t i = 0; i < entries; ++i) {
        (void)PopArchive();  // a close failure changes nothing here: the entry is gone either way
    }
    if (m_repackTarget) {
        (void)ReleaseCurrentRepackTarget();  // the pass has ended; its own status was reported
    }
    ClearRequestedMedia();
    sourcePath.clear();
    basePath.clear();
    targetPath.clear();
    m_archiveSequence = kFirstSequence;
    passNumber = 0;
}

bool InstallerState::AwaitPendingChecks(StatusList& statuses) {
    bool passed = true;
    for (const auto& check : m_pendingChecks) {
        // Every check is waited for, even after one has failed, so that all their statuses are
        // collected.
        const InstallerStatus status = check->Wait();
        if (status.GetLevel() >= InstallerStatus::WARNING)
            statuses.push_back(status);
        passed = passed && !status.IsFailure();
    }
    m_pendingChecks.clear();
    if (!passed)
        DropQueuedStatuses();
    return passed;
}

void InstallerState::DropQueuedStatuses() {
    InstallerStatus queued;
    while (GetStatusQueue().TryPop(&queued)) {
    }
}

void InstallerState::Reset() {
    EndPass();
    if (!m_pendingChecks.empty()) {
        // A run that ends without its commit has no use for their verdicts: they stop reading.
        m_pendingChecks.clear();
        // Drained only after the checks are destroyed: their destruction waits for their threads,
        // so none can push a status behind the drain.
        DropQueuedStatuses();
    }
    ClearInstallFolder();
    uninstallFolder.clear();
    desktopShortcuts = true;
    uninstallLines.clear();
    m_nonfatalDepth = 0;
    diskSpaceUsed = 0;
    (void)PopAllArchives();  // nothing is left to report a close failure to
}

void InstallerState::SetLaunchOnShutdown(const char* path) {
    m_launchOnShutdown = path ? ToBackslashes(path) : std::string();
}
