#pragma once
// The install engine's cancel request, set from any thread (the main window, the progress
// dialog's button, the launcher's message) and polled by the install thread and the job wait.
// From the start of the commit a request is ignored.
#include <atomic>

class CancelFlag {
public:
    // False, nothing set, once the commit has begun.
    bool Request() {
        if (m_commitPhase.load()) {
            return false;
        }
        m_requested.store(true);
        return true;
    }
    bool IsRequested() const { return m_requested.load(); }
    void BeginCommit() { m_commitPhase.store(true); }
    void EndCommit() { m_commitPhase.store(false); }
    bool IsCommitting() const { return m_commitPhase.load(); }
    void Clear() { m_requested.store(false); }

private:
    std::atomic<bool> m_requested{false};
    std::atomic<bool> m_commitPhase{false};
};
