#include "Channel/Communicator.h"

#include <cstring>
#include <map>
#include <mutex>

#include "App/Helpers.h"
#include "App/Paths.h"
#include "Channel/ChannelToken.h"
#include "Platform/Process/Process.h"
#include "Shared/CommChannel/HXcc.h"
#include "System/Net/Net.h"
#include "System/Thread/Sync.h"

using namespace CommChannel;

namespace {

constexpr uint32_t kStatePollMs = 50;
constexpr int kStatePolls = 6;
// How long Stop waits for another thread.
constexpr uint32_t kStopWaitMs = 5000;
constexpr uint32_t kEventSliceMs = 100;
// How long a registration waits for the launcher to learn the process it has just started.
constexpr uint32_t kStartedProcessWaitMs = 2000;

// Polls every 10 ms, at most the limit; whether the condition came true.
template <class Condition>
bool WaitBounded(Condition condition, uint32_t limitMs) {
    for (uint32_t waited = 0; !condition(); waited += 10) {
        if (waited >= limitMs) {
            return false;
        }
        (void)Thread::Sleep(10);  // a sleep reports nothing useful
    }
    return true;
}

}  // namespace

// The channel's handlers reach the core through this. It is freed by the last of its users: the
// communicator until Stop, and each handler while it runs, so a handler that outlives Stop (one
// that called it, or one still in a sink) never finds it gone.
struct Anchor {
    std::weak_ptr<Communicator::Core> core;
    std::atomic<int> users{1};
};

void DropAnchorUser(Anchor* anchor) {
    if (--anchor->users == 0) {
        delete anchor;
    }
}

struct Communicator::Core {
    std::atomic<Communicator*> owner{nullptr};  // null once the communicator is gone
    std::atomic<int32_t> state{kIdle};
    std::atomic<bool> running{false};
    std::atomic<DWORD> downloaderProcessId{0};
    std::atomic<DWORD> updaterProcessId{0};
    std::atomic<SOCKET> downloaderConnection{INVALID_SOCKET};
    std::atomic<SOCKET> updaterConnection{INVALID_SOCKET};
    std::atomic<u_short> port{kDefaultPort};
    uint32_t monitorPeriod = kMonitorPeriodMs;
    LoggingFlagsReader loggingFlags = Launcher::GetDownloaderLoggingFlags;
    std::atomic<int> monitorCount{0};
    HANDLE event = nullptr;        // auto reset: a tool finished, or Stop
    HANDLE monitorWake = nullptr;  // ends the monitor's sleep at Stop
    std::atomic<PatchNotificationSink*> patchSink{nullptr};
    std::atomic<DownloaderNotificationSink*> downloaderSink{nullptr};
    std::atomic<UpdaterNotificationSink*> updaterSink{nullptr};
    std::atomic<Thread::Record*> rememberedThread{nullptr};

    mutable std::mutex lock;
    std::shared_ptr<CServerChannel> channel;  // under lock
    Anchor* anchor = nullptr;                 // under lock
    Thread::Record* monitor = nullptr;        // under lock
    std::map<SOCKET, bool> finished;          // under lock: the downloader's completion came
    std::string tokens[2];                    // under lock: downloader, updater
    std::atomic<DWORD> started[2] = {{0}, {0}};  // the processes of the runs the tokens belong to

    std::shared_ptr<CServerChannel> Channel() const {
        std::lock_guard<std::mutex> guard(lock);
        return channel;
    }
};

namespace {

using Core = Communicator::Core;

void Send(Core& core, SOCKET connection, uint16_t code) {
    std::shared_ptr<CServerChannel> channel = core.Channel();
    if (!channel || connection == INVALID_SOCKET) {
        return;
    }
    CommMessageHeader message;
    InitHeader(message, nullptr);
    message.code = code;
    (void)channel->Send(message, nullptr, nullptr, connection);  // a tool that left needs no command
}

void Reply(Core& core, const CommMessageHeader& message, int32_t status) {
    if (std::shared_ptr<CServerChannel> channel = core.Channel()) {
        (void)channel->SendReply(message, status);  // a tool that left needs no answer
    }
}

// The token of the tool's run, taken: each run's token lets in one registration.
bool TakeToken(Core& core, int slot, const CommMessageHeader& message) {
    std::lock_guard<std::mutex> guard(core.lock);
    std::string& token = core.tokens[slot];
    if (!ChannelToken::Matches(message.payload, message.payloadLength, token)) {
        return false;
    }
    token.clear();
    return true;
}

// Why a registration of the kind is refused; null when it is let in. The connection must be the
// started process's own before its token counts: a stranger that copied the token uses it up not.
const char* CheckRegistration(Core& core, int32_t waitingState, int slot, const CommMessageHeader& message) {
    if (core.state.load() != waitingState) {
        return "the launcher is not waiting for it";
    }
    std::atomic<DWORD>& started = core.started[slot];
    (void)WaitBounded([&started] { return started.load() != 0; }, kStartedProcessWaitMs);
    if (started.load() == 0) {
        return "the launcher started no process for it";
    }
    if (!ChannelToken::ConnectionIsProcess(message.connection, started.load())) {
        Launcher::LauncherLog("IPC: the connection is not held by process %u, which the launcher started.\n",
                              unsigned(started.load()));
        return "its connection is not the one of the process the launcher started";
    }
    if (!TakeToken(core, slot, message)) {
        return "its token is not the one of its run";
    }
    return nullptr;
}

void WaitForState(Core& core, int32_t state) {
    for (int poll = 0; poll < kStatePolls && core.state.load() != state && core.state.load() != Communicator::kStopping;
         ++poll) {
        (void)Thread::Sleep(kStatePollMs);  // a sleep reports nothing useful
    }
}

bool IsConnected(const Core& core, const std::atomic<SOCKET>& connection) {
    std::shared_ptr<CServerChannel> channel = core.Channel();
    return channel && channel->IsConnected(connection.load());
}

void CancelPatch(Core& core, const char* why) {
    Launcher::LauncherLog("IPC Monitor Cancel Patch: %s\n", why);
    if (PatchNotificationSink* sink = core.patchSink.load()) {
        sink->CancelPatch();
    }
}

// One tick of the monitor.
void Tick(Core& core) {
    const int32_t state = core.state.load();
    if (state == Communicator::kWaitingForDownloader || state == Communicator::kWaitingForUpdater) {
        if (core.loggingFlags() & Communicator::kLoggingNoRegistrationTimeout) {
            return;
        }
        if (++core.monitorCount > Communicator::kRegistrationTicks) {
            core.monitorCount.store(0);
            CancelPatch(core, state == Communicator::kWaitingForDownloader ? "Timeout, State = ready_downloader"
                                                                           : "Timeout, State = ready_updater");
        }
    } else if (state == Communicator::kDownloaderRegistered) {
        core.monitorCount.store(0);
        if (!IsConnected(core, core.downloaderConnection)) {
            CancelPatch(core, "Invalid Downloader Socket");
        }
    } else if (state == Communicator::kUpdaterRegistered) {
        core.monitorCount.store(0);
        if (!IsConnected(core, core.updaterConnection)) {
            CancelPatch(core, "Invalid Updater Socket");
        }
    }
}

int OnDownloaderMessage(CommMessageHeader& message, void* context, Route& route);
int OnUpdaterMessage(CommMessageHeader& message, void* context, Route& route);

// Counts the handler while it runs; the core, or null once the communicator is gone.
class HandlerScope {
public:
    explicit HandlerScope(void* context) : m_anchor(static_cast<Anchor*>(context)) {
        ++m_anchor->users;
        m_core = m_anchor->core.lock();
    }
    ~HandlerScope() {
        m_core.reset();
        DropAnchorUser(m_anchor);
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

    Core* Get() const { return m_core.get(); }

private:
    Anchor* m_anchor;
    std::shared_ptr<Core> m_core;
};

// A connection is expected when a process the launcher started for one of its tools owns it: a
// flood of connections from other processes then never pushes a tool out before it registers.
bool IsStartedToolsConnection(SOCKET connection, void* context) {
    HandlerScope scope(context);
    Core* core = scope.Get();
    if (!core) {
        return false;
    }
    const DWORD downloader = core->started[0].load();
    const DWORD updater = core->started[1].load();
    return (downloader != 0 && ChannelToken::ConnectionIsProcess(connection, downloader)) ||
           (updater != 0 && ChannelToken::ConnectionIsProcess(connection, updater));
}

int OnRegister(CommMessageHeader& message, void* context, Route& route) {
    HandlerScope scope(context);
    Core* core = scope.Get();
    if (!core) {
        return -1;
    }
    if (message.code != kCodeRegister) {
        Reply(*core, message, kStatusRefused);
        return -1;
    }
    const uint32_t kind = message.words[0];
    const bool downloader = kind == Communicator::kKindDownloader;
    const char* refusal = "it names no tool the launcher runs";
    int32_t waiting = downloader ? Communicator::kWaitingForDownloader : Communicator::kWaitingForUpdater;
    if (downloader || kind == Communicator::kKindUpdater) {
        WaitForState(*core, waiting);
        refusal = CheckRegistration(*core, waiting, downloader ? 0 : 1, message);
    }
    if (refusal) {
        Launcher::LauncherLog("IPC: registration as %u from process %u refused: %s.\n", unsigned(kind),
                              unsigned(message.words[1]), refusal);
        Reply(*core, message, kStatusRefused);
        if (std::shared_ptr<CServerChannel> channel = core->Channel()) {
            (void)channel->CloseConnection(message.connection);  // gone already: nothing to close
        }
        return -1;
    }
    if (downloader) {
        core->downloaderProcessId.store(core->started[0].load());
        core->downloaderConnection.store(message.connection);
        std::lock_guard<std::mutex> guard(core->lock);
        core->finished[message.connection] = false;
    } else {
        core->updaterProcessId.store(core->started[1].load());
        core->updaterConnection.store(message.connection);
    }
    route.handler = downloader ? OnDownloaderMessage : OnUpdaterMessage;
    if (PatchNotificationSink* sink = core->patchSink.load()) {
        sink->OnClientRegistered(kind);
    }
    Reply(*core, message, kStatusAccepted);
    // A stop that came meanwhile stands.
    (void)core->state.compare_exchange_strong(
        waiting, downloader ? Communicator::kDownloaderRegistered : Communicator::kUpdaterRegistered);
    return kResultRoute;
}

int OnDownloaderMessage(CommMessageHeader& message, void* context, Route&) {
    HandlerScope scope(context);
    Core* core = scope.Get();
    if (!core) {
        return -1;
    }
    DownloaderNotificationSink* sink = core->downloaderSink.load();
    Communicator* owner = core->owner.load();
    if (!owner) {
        sink = nullptr;
    }
    int32_t status = kStatusRefused;
    switch (message.code) {
    case kCodeComplete: {
        {
            std::lock_guard<std::mutex> guard(core->lock);
            core->finished[message.connection] = true;
        }
        core->state.store(message.words[0] == 1 ? Communicator::kDownloaderSucceeded : Communicator::kDownloaderFailed);
        status = sink ? sink->OnDownloaderFinished(message, *owner) : 0;
        (void)Event::Set(core->event);  // an event of ours
        break;
    }
    case kCodeProgress: {
        bool finished = false;
        {
            std::lock_guard<std::mutex> guard(core->lock);
            finished = core->finished[message.connection];
        }
        status = finished || !sink ? 0 : sink->OnDownloaderProgress(message, *owner);
        break;
    }
    case kCodeStatusText:
        status = sink ? sink->OnDownloaderStateChange(message, *owner) : 0;
        break;
    default:
        break;
    }
    Reply(*core, message, status);
    return 0;
}

int OnUpdaterMessage(CommMessageHeader& message, void* context, Route&) {
    HandlerScope scope(context);
    Core* core = scope.Get();
    if (!core) {
        return -1;
    }
    UpdaterNotificationSink* sink = core->updaterSink.load();
    Communicator* owner = core->owner.load();
    if (!owner) {
        sink = nullptr;
    }
    int32_t status = kStatusRefused;
    switch (message.code) {
    case kCodeComplete:
        status = 0;
        if (core->state.load() == Communicator::kUpdaterRegistered) {
            core->state.store(Communicator::kUpdaterFinished);
            (void)Event::Set(core->event);  // an event of ours
            status = sink ? sink->OnUpdaterFinished(message, *owner) : 0;
        }
        break;
    case kCodeProgress:
        status = sink ? sink->OnUpdaterProgress(message, *owner) : 0;
        break;
    case kCodeStatusText:
        status = sink ? sink->OnUpdaterWarning(message, *owner) : 0;
        break;
    default:
        break;
    }
    Reply(*core, message, status);
    return 0;
}

uint32_t MonitorThread(void* argument) {
    std::unique_ptr<std::shared_ptr<Core>> held(static_cast<std::shared_ptr<Core>*>(argument));
    Core& core = **held;
    while (core.running.load()) {
        Tick(core);
        (void)Event::WaitTimeout(core.monitorPeriod, &core.monitorWake);  // a time-out is the tick
    }
    return 0;
}

bool Listen(CServerChannel& channel, u_short first, u_short& listened) {
    if (channel.Listen(first, nullptr) == 0) {
        listened = channel.GetPort();  // the one the system picked for 0
        return true;
    }
    for (u_short port = Communicator::kHighestFallbackPort; port >= Communicator::kLowestFallbackPort; --port) {
        if (channel.Listen(port, nullptr) == 0) {
            listened = port;
            return true;
        }
    }
    // Any local user can hold every one of them; the tools are told the port on their command line
    // whichever it is.
    if (channel.Listen(0, nullptr) == 0) {
        listened = channel.GetPort();
        Launcher::LauncherLog("The launcher's channel: the ports it knows are taken; it listens on port %u.\n",
                              unsigned(listened));
        return true;
    }
    return false;
}

}  // namespace

Communicator::Communicator() : m_core(std::make_shared<Core>()) {
    m_core->owner = this;
    (void)Event::Create(&m_core->event);  // without an event the waits return at once
    (void)Event::Create(&m_core->monitorWake);
    Net::Startup();
}

Communicator::~Communicator() {
    Stop();
    m_core->owner.store(nullptr);
    std::lock_guard<std::mutex> guard(m_core->lock);
    m_core->finished.clear();
    // Threads that outlived Stop's waits hold the core; they find the owner gone through the
    // running flag and the anchor, and the events close with the last of them.
    (void)Event::Close(&m_core->event);
    (void)Event::Close(&m_core->monitorWake);
    (void)Net::Shutdown();  // always true
}

void Communicator::SetPort(u_short port) {
    m_core->port.store(port);
}

void Communicator::SetMonitorPeriod(uint32_t milliseconds) {
    m_core->monitorPeriod = milliseconds;
}

void Communicator::SetLoggingFlagsReader(LoggingFlagsReader reader) {
    m_core->loggingFlags = reader ? reader : Launcher::GetDownloaderLoggingFlags;
}

bool Communicator::Start(PatchNotificationSink* patchSink, DownloaderNotificationSink* downloaderSink,
                         UpdaterNotificationSink* updaterSink) {
    Core& core = *m_core;
    core.patchSink.store(patchSink);
    core.downloaderSink.store(downloaderSink);
    core.updaterSink.store(updaterSink);
    std::lock_guard<std::mutex> guard(core.lock);
    if (core.channel) {
        return false;
    }
    auto* anchor = new Anchor;
    anchor->core = m_core;
    auto channel = std::make_shared<CServerChannel>(kUnlimitedConnections);
    channel->SetMessageHandler(OnRegister, anchor);
    channel->RequireRegistration(kRegistrationLimitMs, IsStartedToolsConnection);
    u_short listened = 0;
    if (!Listen(*channel, core.port.load(), listened)) {
        channel.reset();
        delete anchor;  // no thread ever ran with it
        return false;
    }
    core.port.store(listened);
    core.channel = channel;
    core.anchor = anchor;
    core.running.store(true);
    if (core.monitorPeriod == kManualTicks) {
        return true;
    }
    auto* held = new std::shared_ptr<Core>(m_core);
    if (!Thread::Create(MonitorThread, held, &core.monitor, "IPC Monitor", 0, 0)) {
        delete held;
        core.running.store(false);
        return false;
    }
    return true;
}

void Communicator::Stop() {
    Core& core = *m_core;
    core.state.store(kStopping);
    core.running.store(false);
    (void)Event::Set(core.event);  // events of ours
    (void)Event::Set(core.monitorWake);
    Thread::Record* current = Thread::GetCurrentRecord();
    Thread::Record* remembered = core.rememberedThread.exchange(nullptr);
    if (remembered && remembered != current) {
        (void)WaitBounded([remembered] { return !Thread::IsAlive(remembered); }, kStopWaitMs);
    }
    Thread::Record* monitor = nullptr;
    std::shared_ptr<CServerChannel> channel;
    Anchor* anchor = nullptr;
    {
        std::lock_guard<std::mutex> guard(core.lock);
        std::swap(monitor, core.monitor);
        std::swap(channel, core.channel);
        std::swap(anchor, core.anchor);
    }
    if (monitor) {
        if (monitor != current) {
            (void)WaitBounded([monitor] { return !Thread::IsAlive(monitor); }, kStopWaitMs);
        }
        (void)Thread::Release(monitor);  // the thread keeps its own reference while it runs
    }
    if (channel) {
        CommMessageHeader message;
        for (SOCKET connection : {core.downloaderConnection.load(), core.updaterConnection.load()}) {
            if (connection != INVALID_SOCKET) {
                InitHeader(message, nullptr);
                message.code = kCodeComplete;
                (void)channel->Send(message, nullptr, nullptr, connection);  // a tool that left needs none
            }
        }
        channel->Shutdown();
        channel.reset();
    }
    if (anchor) {
        DropAnchorUser(anchor);
    }
    core.downloaderConnection.store(INVALID_SOCKET);
    core.updaterConnection.store(INVALID_SOCKET);
    core.state.store(kIdle);
}

bool Communicator::IssueToken(uint32_t kind, std::string& token) {
    if (kind != kKindDownloader && kind != kKindUpdater) {
        return false;
    }
    std::string made;
    if (!ChannelToken::Make(made)) {
        return false;
    }
    const int slot = kind == kKindDownloader ? 0 : 1;
    std::lock_guard<std::mutex> guard(m_core->lock);
    m_core->tokens[slot] = made;
    m_core->started[slot].store(0);
    token = made;
    return true;
}

void Communicator::ExpectProcess(uint32_t kind, DWORD processId) {
    if (kind == kKindDownloader || kind == kKindUpdater) {
        m_core->started[kind == kKindDownloader ? 0 : 1].store(processId);
    }
}

void Communicator::RememberThread(Thread::Record* record) {
    m_core->rememberedThread.store(record);
}

void Communicator::ReleaseDownloader() {
    const SOCKET connection = m_core->downloaderConnection.exchange(INVALID_SOCKET);
    Send(*m_core, connection, kCodeComplete);
}

void Communicator::WaitForState(int32_t state) {
    ::WaitForState(*m_core, state);
}

void Communicator::WaitForEvent() {
    while (m_core->state.load() != kStopping && !Event::WaitTimeout(kEventSliceMs, &m_core->event)) {
    }
}

bool Communicator::IsDownloaderSocketValid() const {
    return IsConnected(*m_core, m_core->downloaderConnection);
}

bool Communicator::IsUpdaterSocketValid() const {
    return IsConnected(*m_core, m_core->updaterConnection);
}

int Communicator::ShowToolWindow() {
    const int32_t state = m_core->state.load();
    SOCKET connection = INVALID_SOCKET;
    if (state == kDownloaderRegistered) {
        connection = m_core->downloaderConnection.load();
    } else if (state == kUpdaterRegistered) {
        connection = m_core->updaterConnection.load();
    } else {
        return -1;
    }
    std::shared_ptr<CServerChannel> channel = m_core->Channel();
    if (!channel) {
        return 0;
    }
    CommMessageHeader message;
    InitHeader(message, nullptr);
    message.code = kCodeToggleWindow;
    return channel->Send(message, nullptr, nullptr, connection) == 0 ? 1 : 0;
}

void Communicator::MonitorTick() {
    Tick(*m_core);
}

int32_t Communicator::GetState() const {
    return m_core->state.load();
}

void Communicator::SetState(int32_t state) {
    m_core->state.store(state);
}

DWORD Communicator::GetDownloaderProcessId() const {
    return m_core->downloaderProcessId.load();
}

DWORD Communicator::GetUpdaterProcessId() const {
    return m_core->updaterProcessId.load();
}

SOCKET Communicator::GetDownloaderConnection() const {
    return m_core->downloaderConnection.load();
}

SOCKET Communicator::GetUpdaterConnection() const {
    return m_core->updaterConnection.load();
}

u_short Communicator::GetPort() const {
    return m_core->port.load();
}
