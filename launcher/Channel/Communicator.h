#pragma once
// The launcher's side of the loopback channel: it listens for the two tools that the launcher
// runs hidden (the downloader program, kind 1000, and the updater, kind 1001), lets in only a
// registration that the launcher waits for, that comes on a connection of the process the
// launcher started for that run and carries the run's token, turns the tools' messages into calls on the main window's
// sinks, tracks the patch as a state number on which the update runner waits, and watches the
// tools with a monitor thread that cancels the patch when one does not register in time or its
// connection goes.
//
// The state, the process ids and the connections are read and written by several threads; each
// is an atomic word. Stop never waits without limit: not for the thread that calls it, and for
// the others only a bounded time, so a thread blocked in a sink cannot hold it up for good.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Channel/NotificationSinks.h"
#include "Platform/Net/Winsock.h"
#include "System/Thread/Thread.h"

class Communicator {
public:
    enum State : int32_t {
        kIdle = 0,
        kWaitingForDownloader = 2,  // "ready_downloader"
        kDownloaderRegistered = 3,
        kDownloaderSucceeded = 4,
        kDownloaderFailed = 5,
        kWaitingForUpdater = 6,  // "ready_updater"
        kUpdaterRegistered = 7,
        kUpdaterFinished = 8,
        kStopping = 10,
    };
    static constexpr uint32_t kKindDownloader = 1000;
    static constexpr uint32_t kKindUpdater = 1001;
    static constexpr u_short kDefaultPort = 9112;
    // The fall-back ports, tried from the highest down when the first port is taken.
    static constexpr u_short kHighestFallbackPort = 6999;
    static constexpr u_short kLowestFallbackPort = 6881;
    // Monitor ticks in a waiting state before the patch is cancelled (the eleventh cancels).
    static constexpr int kRegistrationTicks = 10;
    static constexpr uint32_t kMonitorPeriodMs = 1000;
    // A monitor period of this drives no monitor thread: ticks come only from MonitorTick.
    static constexpr uint32_t kManualTicks = 0;
    // Bit of the downloader "Logging" value that lets a tool take any time to register.
    static constexpr uint32_t kLoggingNoRegistrationTimeout = 0x200;
    // A connection that has not registered within this time (ms) is closed.
    static constexpr int64_t kRegistrationLimitMs = 5000;

    using LoggingFlagsReader = uint32_t (*)();

    Communicator();
    // Stop, then the event and the map go.
    ~Communicator();
    Communicator(const Communicator&) = delete;
    Communicator& operator=(const Communicator&) = delete;

    // Set before Start: the first port to try (9112), the monitor's period (kManualTicks for
    // none) and where the "Logging" flags come from (GetDownloaderLoggingFlags by default).
    void SetPort(u_short port);
    void SetMonitorPeriod(uint32_t milliseconds);
    void SetLoggingFlagsReader(LoggingFlagsReader reader);

    // Listens on 127.0.0.1 at the port, else at the highest free one from 6999 down to 6881, else
    // at one the system chooses, and starts the monitor. False when a channel exists already or
    // no port could be opened.
    [[nodiscard]] bool Start(PatchNotificationSink* patchSink, DownloaderNotificationSink* downloaderSink,
                             UpdaterNotificationSink* updaterSink);
    // State 10, the threads end, the registered tools are told to end (0x8002), the channel goes;
    // then state 0.
    void Stop();

    // A fresh token for the next run of the tool of that kind (kKindDownloader or kKindUpdater):
    // its environment carries it (ChannelToken::StartTool), and only a registration with it is let
    // in, once. False when the random source failed.
    [[nodiscard]] bool IssueToken(uint32_t kind, std::string& token);
    // The process started for that run: only a connection it owns may register. A registration
    // that comes first waits a little for it.
    void ExpectProcess(uint32_t kind, DWORD processId);
    // The thread that waits on the event (the patch thread); Stop waits for it a bounded time.
    void RememberThread(Thread::Record* record);

    // 0x8002 to the downloader, which is then forgotten.
    void ReleaseDownloader();
    // Sleeps 50 ms while the state differs, at most 6 times.
    void WaitForState(int32_t state);
    // Waits for the event (a tool finished, or Stop); returns at once once the state is 10.
    void WaitForEvent();
    bool IsDownloaderSocketValid() const;
    bool IsUpdaterSocketValid() const;
    // 0x8005 to the registered tool (state 3: the downloader, 7: the updater): 1 when sent, 0 when
    // the send failed, -1 in any other state.
    int ShowToolWindow();

    // One tick of the monitor.
    void MonitorTick();

    int32_t GetState() const;
    void SetState(int32_t state);
    DWORD GetDownloaderProcessId() const;
    DWORD GetUpdaterProcessId() const;
    SOCKET GetDownloaderConnection() const;
    SOCKET GetUpdaterConnection() const;
    // The port listened on (the first port to try before Start).
    u_short GetPort() const;

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};
