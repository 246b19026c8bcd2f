#pragma once
// The strong signature check of an archive the script opened, run on a thread of its own
// while the files are staged from that archive; the commit waits for it (InstallerState).
//
// The hash and the staging read the archive file at different times, so the check vouches for
// the staged bytes only when the file did not change in between: its stamp, taken before the
// archive's tables were read, must still be the same when the commit waits. A file that changed
// fails like a bad signature.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Services/InstallerState.h"
#include "packages/tarnok/KFileAuthenticate.h"

class ArchiveSignatureCheck : public PendingCheck {
public:
    enum class Stage { kBeforeHashing, kVerdict };
    // Called on the check's thread before it reads the archive and after its verdict (passed
    // tells it); tests watch the check through it. A check takes the observer set when it starts.
    using Observer = std::function<void(Stage stage, bool passed)>;
    static void SetObserver(Observer observer);

    // opened: the archive file's stamp before its tables were read; null when it has none (a
    // streamed archive), and then only the signature counts. failure: what a failed check
    // reports, an ERROR or, when the install goes on anyway, a WARNING; shown names the archive
    // in the log.
    ArchiveSignatureCheck(std::unique_ptr<Halvorix::Tarnok::StrongCheck> check, const KFileStamp* opened,
                          std::string shown, InstallerStatus failure);
    // A check nobody waits for any more stops reading.
    ~ArchiveSignatureCheck() override;

    InstallerStatus Wait() override;

private:
    void Run();
    bool FileUnchanged() const;

    std::unique_ptr<Halvorix::Tarnok::StrongCheck> m_check;
    bool m_stamped = false;
    KFileStamp m_opened;
    std::string m_shown;
    InstallerStatus m_failure;
    Observer m_observer;
    StatusQueue* m_queue;
    std::atomic<bool> m_stop{false};
    bool m_passed = false;  // written by the thread, read after it has been joined
    std::thread m_thread;
};
