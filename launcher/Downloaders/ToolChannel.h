#pragma once
// The downloader program's link to the launcher that runs it hidden: connects to 127.0.0.1 on
// the launcher's port, registers as the downloader (kind 1000) with its process id and its run's
// token, reports progress (0x8003), status texts (0x8004) and the end of its run (0x8002), and
// hears the launcher's end command (0x8002) and show-or-hide command (0x8005) on the channel's
// receive thread.
#include <atomic>
#include <cstdint>
#include <string>

#include "Shared/CommChannel/HXcc.h"

class ToolChannel {
public:
    // Separates a status text's title from its text; the launcher splits at it.
    static constexpr const char* kTitleSeparator = "0x01";
    // 0x8004's first word.
    enum TextKind : uint32_t { kTextShow = 0, kTextError = 1, kTextIgnore = 3 };
    // 0x8002's first word.
    static constexpr uint32_t kRunSucceeded = 1;
    static constexpr uint32_t kRunFailed = 0x8002;

    ToolChannel();
    ~ToolChannel();
    ToolChannel(const ToolChannel&) = delete;
    ToolChannel& operator=(const ToolChannel&) = delete;

    // Connects and registers; true only when the launcher let it in.
    [[nodiscard]] bool Connect(u_short port, const std::string& token);
    // Progress: bytes done, the whole (not 0) and the rate in bytes per second.
    bool SendProgress(uint32_t done, uint32_t whole, uint32_t rate);
    // A UTF-8 title and text.
    bool SendText(TextKind kind, const std::string& title, const std::string& text);
    // The end of the run, with kRunSucceeded or kRunFailed; true when the launcher answered.
    bool SendEnd(uint32_t result);

    // The launcher asked the run to end (or the connection went).
    bool EndRequested() const;
    // Waits for that, at most the time; whether it came.
    bool WaitForEndRequest(uint32_t milliseconds) const;
    // How often the launcher asked to show or hide the window, and whether it is shown now.
    int ToggleCount() const { return m_toggles.load(); }
    bool WindowShown() const { return m_toggles.load() % 2 == 1; }

private:
    static int OnMessage(CommMessageHeader& message, void* context, CommChannel::Route& route);

    CommChannel::CClientChannel m_channel;
    std::atomic<bool> m_endRequested{false};
    std::atomic<int> m_toggles{0};
    std::atomic<int> m_running{0};  // handlers on the receive thread
};
