#pragma once
// The installer's link to the launcher when the launcher runs it hidden: connects to 127.0.0.1
// on the launcher's port, registers with the token the launcher made for this run, reports
// progress, status texts and completion, and obeys the launcher's cancel and show-or-hide
// messages on the channel's receive thread.
#include <cstdint>
#include <string>

#include "Shared/CommChannel/InstallerEngine.h"
#include "Shared/CommChannel/HXcc.h"

// Program kinds of the registration.
constexpr uint32_t kProgramKindDownloader = 1000;
constexpr uint32_t kProgramKindInstaller = 1001;

// The launcher's per-run token: 32 lower-case hexadecimal digits.
constexpr size_t kChannelTokenLength = 32;
bool IsChannelToken(const std::string& token);

class CommClient {
public:
    // Stores the port and starts the socket library.
    explicit CommClient(u_short port);
    // Release, when it has not been called.
    ~CommClient();
    CommClient(const CommClient&) = delete;
    CommClient& operator=(const CommClient&) = delete;

    // Connects and registers as kind with this process's id and the token (its digits and a zero
    // byte); the engine receives the launcher's cancel requests. A malformed token connects
    // nothing. True only when the launcher accepted the registration.
    [[nodiscard]] bool Connect(uint32_t kind, InstallerEngine* engine, const std::string& token);
    // 0x8003 with done and whole, no reply waited for. When the launcher has gone (see
    // CheckLauncher) or the send fails because the connection has gone, the install is cancelled.
    bool SendProgress(uint32_t done, uint32_t whole);
    // True while the launcher is there. When it has closed or reset the connection, even where a
    // send would still seem to succeed, the install is cancelled and the result is false.
    bool CheckLauncher();
    // 0x8004 with value, flag and 1, and the UTF-8 text (null: empty) with its zero byte.
    bool SendStatusText(const char* text, uint32_t value, bool flag);
    // 0x8002 with 1; true only when the launcher's reply accepted it.
    [[nodiscard]] bool SendComplete();
    // The channel's message handler; the context is the engine.
    static int OnMessage(CommMessageHeader& message, void* engine, CommChannel::Route& route);
    // Ends the receive thread, deletes the channel and stops the socket library.
    void Release();

    CommChannel::CClientChannel* GetChannel() const { return m_channel; }

private:
    // Sends and waits for the reply; true when it accepted.
    bool SendAndConfirm(CommMessageHeader& message);

    Thread::Record* m_receiveThread = nullptr;
    CommChannel::CClientChannel* m_channel = nullptr;
    u_short m_port;
    InstallerEngine* m_engine = nullptr;
    bool m_released = false;
};
