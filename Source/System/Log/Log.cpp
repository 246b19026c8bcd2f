// The log system's lifecycle, its lock and channel table, and the writer thread.
#include <cstdlib>
#include <cstring>

#include "System/Error/Error.h"
#include "System/Log/LogState.h"
#include "System/Memory/Memory.h"
#include "System/Module/Using.h"
#include "System/String/String.h"
#include "System/Thread/Sync.h"

namespace Log {
namespace Internal {
namespace {

// Runs the log system's life from its first call to its shutdown and keeps the channel table in
// between. The first Lock creates one shared state and its writer thread, and a successful Lock
// leaves the caller inside the critical section with the requested channel in the table. Printf,
// SetChannelOption and Flush work between Lock and Unlock, while the writer thread enters the same
// critical section directly to close files that have passed a limit. Shutdown turns the phase
// negative, waits for the writer and for the calls counted in g_inFlight, and only then frees the
// state.
constexpr uint32_t kWriterStackSize = 0x10000;
constexpr uint32_t kWriterWakeMilliseconds = 100;
constexpr int64_t kIdleCheckMilliseconds = 5000;
constexpr uint32_t kDefaultMaxOpen = 30000;
constexpr uint32_t kDefaultMaxIdle = 15000;

std::atomic<State*> g_state{nullptr};
// Stays done after Shutdown, so later calls create no second state until AllowRestart resets it.
Thread::Once g_once = {0, 0};
// Calls between the start of Lock and the end of Unlock; the shutdown frees nothing while any runs.
std::atomic<int> g_inFlight{0};

// Must not run on a thread that is itself between Lock and Unlock: its own count would keep the
// loop going for ever.
void WaitUntilNoCallRuns() {
    while (g_inFlight.load() != 0)
        Thread::Sleep(1);
}

void FreeText(char* text) {
    Memory::Free(text, 0, __FILE__, __LINE__, "Log");
}

// A heap copy with '/' separators and a trailing '/'; null for a null or empty text.
char* CopyFolder(const char* folder) {
    const size_t length = String::Length(folder);
    if (length == 0)
        return nullptr;
    const bool needsSeparator = folder[length - 1] != '/' && folder[length - 1] != '\\';
    // Counts the terminator and, where it is missing, the separator: "logs" needs 4 + 2 = 6 bytes
    // to become "logs/".
    const size_t size = length + (needsSeparator ? 2 : 1);
    char* copy = static_cast<char*>(Memory::Allocate(size, 0, __FILE__, __LINE__, "Log"));
    String::CopyForwardSlashPathN(copy, folder, length + 1);
    if (needsSeparator)
        String::Append(copy, "/", size);
    return copy;
}

Channel DefaultChannel() {
    Channel channel = {};
    channel.openMode = "a";
    channel.startupHeader = &StartupHeader;
    channel.dateHeader = &DateHeader;
    channel.maxOpenMilliseconds = kDefaultMaxOpen;
    channel.maxIdleMilliseconds = kDefaultMaxIdle;
    char folder[kPathCapacity];
    if (GetExecutableFolder(folder, sizeof(folder)))
        channel.baseFolder = CopyFolder(folder);
    return channel;
}

Channel CopyOf(const Channel& channel) {
    Channel copy = channel;
    // The struct copy shares the folder pointer, so the channel gets a text of its own; FreeState
    // frees one per channel.
    copy.baseFolder = CopyFolder(channel.baseFolder);
    return copy;
}

// Channel 0 as given; 1 and 2 close their files at the next idle check; 3 is off.
void BuildDefaults(Channel* channels) {
    channels[0] = DefaultChannel();
    for (int index = 1; index <= 3; ++index)
        channels[index] = CopyOf(channels[0]);
    channels[1].maxOpenMilliseconds = 1;
    channels[2].maxOpenMilliseconds = 1;
    channels[3].off = 1;
}

// Channels added to an existing table are all zero, which EffectiveOptions reads as "use channel
// 0's value". The table can move here, so no Channel reference may be kept past Unlock.
void EnsureChannel(State& state, int channel) {
    if (channel < state.channelCount)
        return;
    const int count = (channel > kMinimumChannels - 1 ? channel : kMinimumChannels - 1) + 1;
    auto* channels = static_cast<Channel*>(std::calloc(size_t(count), sizeof(Channel)));
    if (!channels)
        std::abort();
    // The byte copy hands the folder texts over to the new table, so only the old array is freed
    // below, not its texts.
    if (state.channels)
        std::memcpy(channels, state.channels, sizeof(Channel) * size_t(state.channelCount));
    else
        BuildDefaults(channels);
    std::free(state.channels);
    state.channels = channels;
    state.channelCount = count;
}

void StartWriter(State& state) {
    // A failed start is tolerated because callers write their own lines; files are then closed
    // only by Flush, by reuse of their entry or at shutdown.
    if (!Thread::Create(&WriterThreadProc, &state, &state.writer, "Log Writer", 0, kWriterStackSize))
        state.writer = nullptr;
}

void CreateState() {
    // Zeroed memory means no channels and no open streams, so the writer can run CloseIdle before
    // the first EnsureChannel: it skips the entries and reads no channel.
    auto* state = static_cast<State*>(std::calloc(1, sizeof(State)));
    if (!state)
        std::abort();
    state->startTime = Time::Now();
    state->startMilliseconds = Time::GetMilliseconds();
    CriticalSection::Init(&state->lock);
    // Must be positive before the writer starts, since its loop ends on anything else.
    state->phase.store(1);
    g_state.store(state, std::memory_order_release);
    StartWriter(*state);
}

void CloseIdle(State& state, bool all) {
    const uint32_t now = uint32_t(Time::GetMilliseconds());
    for (OpenFile& file : state.files) {
        if (!file.stream)
            continue;
        const Channel options = EffectiveOptions(state, file.channel);
        // The unsigned differences stay right when the 32-bit clock wraps: opened at 0xFFFFFF00
        // and checked at 0x100 gives an age of 512 ms.
        if (all || now - file.openedAt > options.maxOpenMilliseconds ||
            now - file.lastWrite > options.maxIdleMilliseconds)
            CloseFile(file);
    }
}

void SetOption(int channelNumber, int option, uintptr_t value) {
    // The option is tested first, so a bad number neither takes the lock nor starts the log
    // system.
    if (option < 0 || option >= kOptionCount || !Lock(channelNumber))
        return;
    Channel& channel = g_state.load()->channels[channelNumber];
    switch (option) {
    case kOptionOpenMode:
        channel.openMode = reinterpret_cast<const char*>(value);
        break;
    case kOptionStartupHeader:
        channel.startupHeader = reinterpret_cast<HeaderFunction>(value);
        break;
    case kOptionDateHeader:
        channel.dateHeader = reinterpret_cast<HeaderFunction>(value);
        break;
    case kOptionOff:
        channel.off = value != 0;
        break;
    case kOptionNoTimestamp:
        channel.noTimestamp = value != 0;
        break;
    case kOptionMaxOpen:
        channel.maxOpenMilliseconds = uint32_t(value);
        break;
    case kOptionMaxIdle:
        channel.maxIdleMilliseconds = uint32_t(value);
        break;
    case kOptionBaseFolder: {
        char* previous = channel.baseFolder;
        // Copied before the previous text is freed, so the value may point into that text. An
        // empty folder gives null and so clears the option.
        channel.baseFolder = CopyFolder(reinterpret_cast<const char*>(value));
        FreeText(previous);
        break;
    }
    }
    Unlock();
}

// Takes no lock: files must be closed and no other thread may still use the state. Folder texts go
// back through Memory::Free and the table through free, matching how each was allocated.
void FreeState(State* state) {
    for (int index = 0; index < state->channelCount; ++index)
        FreeText(state->channels[index].baseFolder);
    std::free(state->channels);
    FreeNamePool(state->pool);
    FreeHeaderNames(state->headerNames);
    std::free(state);
}

Using::ModuleUse g_module("Halvorix::Log", &Log::Shutdown,
                          {"Halvorix::Time", "Halvorix::File", "Halvorix::Thread", "Halvorix::Memory"});

}  // namespace

State* GetState() {
    return g_state.load();
}

// With channel 0 at its defaults, a channel with open limit 1 and idle limit 0 gets 1 and 15000
// ms. The flags only add up, so a channel cannot switch itself on while channel 0 is off. The base
// folder stays the channel's own, and the result borrows its pointers, so nothing in it may be
// freed.
Channel EffectiveOptions(const State& state, int channel) {
    const Channel& base = state.channels[0];
    Channel options = state.channels[channel];
    if (!options.openMode)
        options.openMode = base.openMode;
    if (!options.startupHeader)
        options.startupHeader = base.startupHeader;
    if (!options.dateHeader)
        options.dateHeader = base.dateHeader;
    options.off = options.off || base.off;
    options.noTimestamp = options.noTimestamp || base.noTimestamp;
    if (!options.maxOpenMilliseconds)
        options.maxOpenMilliseconds = base.maxOpenMilliseconds;
    if (!options.maxIdleMilliseconds)
        options.maxIdleMilliseconds = base.maxIdleMilliseconds;
    return options;
}

}  // namespace Internal

using Internal::State;

bool Lock(int channel) {
    if (channel < 0)
        return false;
    Thread::RunOnce(Internal::g_once, &Internal::CreateState);
    // Counted before the state is read: Shutdown either sees this call and waits for it, or has
    // already changed the phase and the call leaves below.
    Internal::g_inFlight.fetch_add(1);
    State* state = Internal::GetState();
    if (!state || state->phase.load() < 0) {
        Internal::g_inFlight.fetch_sub(1);
        return false;
    }
    CriticalSection::Enter(&state->lock);
    Internal::EnsureChannel(*state, channel);
    return true;
}

void Unlock() {
    State* state = Internal::GetState();
    if (!state)
        return;
    CriticalSection::Leave(&state->lock);
    // Counted out last, because Shutdown may delete the critical section and free the state as
    // soon as the count is 0.
    Internal::g_inFlight.fetch_sub(1);
}

void Printf(int channel, const char* fileName, const char* format, ...) {
    if (!fileName || !format || !Lock(channel))
        return;
    // Logging a failure must not change the error code the caller is about to report.
    const uint32_t callerError = Error::GetLastError();
    State& state = *Internal::GetState();
    if (!Internal::EffectiveOptions(state, channel).off) {
        va_list arguments;
        va_start(arguments, format);
        Internal::WriteLine(state, channel, fileName, format, arguments);
        va_end(arguments);
    }
    Error::SetLastError(callerError);
    Unlock();
}

void SetChannelOption(int channel, int option, int value) {
    const bool pointerOption = option == kOptionOpenMode || option == kOptionStartupHeader ||
                               option == kOptionDateHeader || option == kOptionBaseFolder;
    if (pointerOption && value != 0)
        return;
    // The step through uint32_t avoids sign extension: -1 becomes 0xFFFFFFFF, as a limit about
    // 49.7 days. For text and function options only 0 gets here, as a null pointer.
    Internal::SetOption(channel, option, uintptr_t(uint32_t(value)));
}

void SetChannelOption(int channel, int option, const char* text) {
    if (option == kOptionOpenMode || option == kOptionBaseFolder)
        Internal::SetOption(channel, option, reinterpret_cast<uintptr_t>(text));
}

void SetChannelOption(int channel, int option, HeaderFunction function) {
    if (option == kOptionStartupHeader || option == kOptionDateHeader)
        Internal::SetOption(channel, option, reinterpret_cast<uintptr_t>(function));
}

// The channel number selects no files; it only has to pass Lock, so a negative one closes nothing.
void Flush(int channel) {
    if (!Lock(channel))
        return;
    CloseIdleFiles(true);
    Unlock();
}

void CloseIdleFiles(bool all) {
    if (State* state = Internal::GetState())
        Internal::CloseIdle(*state, all);
}

uint32_t WriterThreadProc(void* argument) {
    State& state = *static_cast<State*>(argument);
    int64_t lastCheck = state.startMilliseconds;
    while (state.phase.load() > 0) {
        Thread::Sleep(Internal::kWriterWakeMilliseconds);
        const int64_t now = Time::GetMilliseconds();
        // Checked on waking every 100 ms, so a file can outlive its limit by a little over 5
        // seconds.
        if (now - lastCheck > Internal::kIdleCheckMilliseconds) {
            CriticalSection::Enter(&state.lock);
            Internal::CloseIdle(state, false);
            CriticalSection::Leave(&state.lock);
            lastCheck = now;
        }
    }
    return 0;
}

void Shutdown() {
    State* state = Internal::GetState();
    if (!state || state->phase.load() <= 0)
        return;
    state->phase.store(-1);
    if (state->writer) {
        // The writer is not counted in g_inFlight, so its exit is awaited separately; it must be
        // gone before the critical section it enters is deleted.
        Thread::WaitForExit(state->writer);
        Thread::Release(state->writer);
        state->writer = nullptr;
    }
    // Calls that began before the phase changed finish; later ones fail.
    Internal::WaitUntilNoCallRuns();
    Internal::CloseIdle(*state, true);
    CriticalSection::Delete(&state->lock);
    // The shut-down phase outlives the state: a zero state pointer with the initialisation done.
    // A call may have read the pointer just before it became zero; it sees the phase and leaves.
    Internal::g_state.store(nullptr);
    Internal::WaitUntilNoCallRuns();
    Internal::FreeState(state);
}

namespace Detail {

// Does nothing while a state exists, since a new start would overwrite the only global pointer to
// it.
void AllowRestart() {
    if (Internal::GetState())
        return;
    __atomic_store_n(&Internal::g_once.done, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&Internal::g_once.counter, 0, __ATOMIC_RELEASE);
}

}  // namespace Detail

}  // namespace Log
