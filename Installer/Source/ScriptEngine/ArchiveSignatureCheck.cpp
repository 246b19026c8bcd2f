/*
 * Runs the strong signature check of an archive on its own thread and hands the result to whoever
 * waits for it. The constructor starts the thread, Run stores the verdict and queues a refusal
 * early, and Wait joins the thread before it combines that verdict with a second look at the
 * file's stamp. The observer is shared by all checks and is read and written under one lock.
 */
#include "ScriptEngine/ArchiveSignatureCheck.h"

#include <mutex>

#include "Services/InstallServices.h"
#include "Services/TextUtils.h"

namespace {

std::mutex g_observerLock;
ArchiveSignatureCheck::Observer g_observer;

ArchiveSignatureCheck::Observer CurrentObserver() {
    std::lock_guard<std::mutex> hold(g_observerLock);
    return g_observer;
}

}  // namespace

void ArchiveSignatureCheck::SetObserver(Observer observer) {
    std::lock_guard<std::mutex> hold(g_observerLock);
    g_observer = std::move(observer);
}

ArchiveSignatureCheck::ArchiveSignatureCheck(std::unique_ptr<Halvorix::Tarnok::StrongCheck> check,
                                             const KFileStamp* opened, std::string shown, InstallerStatus failure)
    : m_check(std::move(check)),
      m_stamped(opened != nullptr),
      m_opened(opened != nullptr ? *opened : KFileStamp()),
      m_shown(std::move(shown)),
      m_failure(std::move(failure)),
      m_observer(CurrentObserver()),
      m_queue(&::InstallerState.GetStatusQueue()) {
    // Started in the body, after the initialisers, because Run uses the check, the observer and
    // the queue at once.
    m_thread = std::thread([this] { Run(); });
}

// The flag goes up before the join, so the thread can end early; after a Wait there is nothing
// left to join.
ArchiveSignatureCheck::~ArchiveSignatureCheck() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void ArchiveSignatureCheck::Run() {
    if (m_observer)
        m_observer(Stage::kBeforeHashing, false);
    uint32_t result = 0;
    m_passed = m_check->Run(&result, &m_stop);
    if (m_observer)
        m_observer(Stage::kVerdict, m_passed);
    // A refusal stops the staging at the executing pass's next wait for its jobs.
    if (!m_passed && m_failure.IsFailure() && !m_stop)
        m_queue->Push(m_failure);
}

bool ArchiveSignatureCheck::FileUnchanged() const {
    KFileStamp now;
    return !m_stamped || (KFileGetFileStamp(m_check->File(), &now) && now == m_opened);
}

InstallerStatus ArchiveSignatureCheck::Wait() {
    if (m_thread.joinable())
        m_thread.join();
    // The stamp is compared only after the join, so it also covers changes made while the hash was
    // being read.
    const bool unchanged = FileUnchanged();
    if (m_passed && unchanged)
        return InstallerStatus();
    AddInstallLogEntry(FormatString(m_passed ? "%s: changed on disk while it was installed (OpenArchive::Execute)"
                                             : "%s: no valid strong signature (OpenArchive::Execute)",
                                    m_shown.c_str()));
    if (!m_failure.IsFailure()) {
        AddInstallLogEntry(FormatString("%s (used anyway: the option weaksignaturecheck is given) (OpenArchive::Execute)",
                                        m_failure.Text().c_str()));
    }
    return m_failure;
}
