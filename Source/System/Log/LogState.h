#pragma once
// The log system's process-wide state, shared by the files of this folder.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "Platform/Process/Sync.h"
#include "System/File/File.h"
#include "System/Log/Log.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace Log {
namespace Internal {

constexpr int kOpenFileCount = 16;
constexpr size_t kNamePoolMinimum = 4096;
constexpr size_t kPathCapacity = 1024;
constexpr int kMinimumChannels = 5;

struct Channel {
    const char* openMode;
    HeaderFunction startupHeader;
    HeaderFunction dateHeader;
    uint8_t off;
    uint8_t noTimestamp;
    uint32_t maxOpenMilliseconds;
    uint32_t maxIdleMilliseconds;
    char* baseFolder;  // heap copy with '/' separators
};

struct OpenFile {
    const char* name;  // as the caller gave it; null for an empty entry
    const char* path;
    File::Handle stream;  // null while closed
    int channel;
    uint32_t openedAt;  // Time::GetMilliseconds, low 32 bits
    uint32_t lastWrite;
    bool startupHeaderWritten;
};

// Texts of the open-file entries. A text that does not fit makes the pool start over with only the
// texts that the entries still point to, its capacity doubled until they fit.
struct NamePool {
    char* storage;
    size_t capacity;
    size_t used;
};

// Names (as FNV-1a hashes) of the files that have had their start-up header in this run, so that a
// file taken out of the open-file entries does not get it again when it comes back.
struct HeaderNames {
    uint32_t* hashes;
    size_t count;
    size_t capacity;
};

struct State {
    std::atomic<int> phase;  // 0 not started, 1 running, -1 shut down
    Time::Timestamp startTime;
    OpenFile files[kOpenFileCount];
    NamePool pool;
    HeaderNames headerNames;
    int channelCount;
    Channel* channels;
    CRITICAL_SECTION lock;
    Thread::Record* writer;
    int64_t startMilliseconds;  // the writer thread's first idle check counts from here
};

// The state, or null before the first call.
State* GetState();

// The channel's options with channel 0's in place of the unset ones. The caller holds the lock.
Channel EffectiveOptions(const State& state, int channel);

// Turns every from into to, in place.
void ReplaceSeparators(char* text, char from, char to);

// The executable's folder with '/' separators and a trailing '/'; false when it does not fit.
[[nodiscard]] bool GetExecutableFolder(char* destination, size_t capacity);

// Stores a text in the pool; the result stays valid until the pool starts over.
const char* StoreName(State& state, const char* text);
void FreeNamePool(NamePool& pool);
void FreeHeaderNames(HeaderNames& names);

// Writes one formatted line through the channel (the caller holds the lock).
void WriteLine(State& state, int channel, const char* fileName, const char* format, va_list arguments);
void CloseFile(OpenFile& file);

}  // namespace Internal
}  // namespace Log
