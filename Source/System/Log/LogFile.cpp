// Log files: the open-file entries and their name pool, opening with the headers, and lines.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "System/Hardware/Hardware.h"
#include "System/Hash/Hash.h"
#include "System/Log/LogState.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"

namespace Log {
namespace Internal {
namespace {

// Turns a formatted message into bytes in a log file, opening the file first when needed.
// WriteLine asks OpenLogFile for an entry, which reuses an open stream or picks an entry, builds
// the path, opens the file and writes a header; the line then goes out through WriteBytes. The
// entries' names and paths live in one shared pool that can move, while hashes of names that have
// had their start-up header outlast the entries. All of this changes the shared state, so
// WriteLine runs under the log lock that Printf takes.
constexpr size_t kLineCapacity = 4096;
constexpr size_t kHeaderCapacity = 1024;
// Opens existing files only, so the test cannot create the file it asks about.
constexpr uint32_t kExistenceTestFlags =
    File::kOpenRead | File::kOpenShareRead | File::kOpenShareWrite | File::kOpenExisting;

// Cut to 32 bits and wrapping about every 49.7 days, so these times may only be compared by
// unsigned difference.
uint32_t NowMilliseconds() {
    return uint32_t(Time::GetMilliseconds());
}

// ---- Name pool --------------------------------------------------------------------------------

size_t LiveTextBytes(const State& state) {
    size_t bytes = 0;
    for (const OpenFile& file : state.files) {
        bytes += file.name ? String::Length(file.name) + 1 : 0;
        bytes += file.path ? String::Length(file.path) + 1 : 0;
    }
    return bytes;
}

// Does not check for room; the caller must have made sure of it. With 10 bytes used, "a.log" goes
// to offset 10 and leaves 16 used.
char* Keep(NamePool& pool, const char* text) {
    const size_t size = String::Length(text) + 1;
    char* copy = pool.storage + pool.used;
    std::memcpy(copy, text, size);
    pool.used += size;
    return copy;
}

// Starts over with the texts the entries point to and room for extra more bytes.
void RebuildPool(State& state, size_t extra) {
    const size_t needed = LiveTextBytes(state) + extra;
    size_t capacity = state.pool.capacity ? state.pool.capacity : kNamePoolMinimum;
    // Doubles only as far as needed: 8192 with 20000 bytes needed becomes 32768. When dropping
    // texts no entry points to frees enough room, the capacity stays the same.
    while (capacity < needed)
        capacity *= 2;
    NamePool pool = {static_cast<char*>(std::malloc(capacity)), capacity, 0};
    if (!pool.storage)
        std::abort();
    // Reads the texts from the old storage, which can therefore be freed only after this loop.
    // Pointers into the pool held anywhere but in the entries are invalid afterwards.
    for (OpenFile& file : state.files) {
        if (file.name)
            file.name = Keep(pool, file.name);
        if (file.path)
            file.path = Keep(pool, file.path);
    }
    FreeNamePool(state.pool);
    state.pool = pool;
}

// ---- Start-up headers ------------------------------------------------------------------------

bool HadStartupHeader(const State& state, const char* fileName) {
    const uint32_t hash = Hash::FNV1a(fileName);
    const HeaderNames& names = state.headerNames;
    return std::find(names.hashes, names.hashes + names.count, hash) != names.hashes + names.count;
}

// Entries get reused for other files, so this list is what stops a returning name from getting a
// second start-up header in the same run. It grows 32, 64, 128 and so on, and holds no hash twice.
void NoteStartupHeader(State& state, const char* fileName) {
    HeaderNames& names = state.headerNames;
    if (HadStartupHeader(state, fileName))
        return;
    if (names.count == names.capacity) {
        const size_t capacity = names.capacity ? names.capacity * 2 : 32;
        auto* hashes = static_cast<uint32_t*>(std::realloc(names.hashes, capacity * sizeof(uint32_t)));
        if (!hashes)
            std::abort();
        names.hashes = hashes;
        names.capacity = capacity;
    }
    names.hashes[names.count++] = Hash::FNV1a(fileName);
}

// ---- Writing ----------------------------------------------------------------------------------

bool IsAppendMode(const char* mode) {
    return mode && mode[0] == 'a';
}

// The File:: flags of a C stream mode; other readers and writers may share the file.
bool OpenFlagsForMode(const char* mode, uint32_t& flags) {
    if (!mode)
        return false;
    // The '+' may stand anywhere in the mode: both "a+" and "ab+" give write, append and read.
    const bool update = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'a':
        flags = File::kOpenWrite | File::kOpenAppend | (update ? File::kOpenRead : 0);
        break;
    case 'w':
        flags = File::kOpenWrite | File::kOpenCreateOrTruncate | (update ? File::kOpenRead : 0);
        break;
    case 'r':
        flags = File::kOpenRead | File::kOpenExisting | (update ? File::kOpenWrite : 0);
        break;
    // An unknown mode makes OpenLogFile fail, so the line is reported as lost.
    default:
        return false;
    }
    flags |= File::kOpenShareRead | File::kOpenShareWrite;
    return true;
}

// Appending files are written at their end, wherever other handles have left it.
bool WriteBytes(const State& state, const OpenFile& file, const char* bytes, size_t length) {
    // Away from the end the line would overwrite what another handle wrote.
    if (IsAppendMode(EffectiveOptions(state, file.channel).openMode) && !File::SetPosition(file.stream, 0, 2))
        return false;
    // Writes pieces of at most 1 GiB, since the count is 32 bits wide, and advances by the count
    // as it stands after the write. A count of 0 is a failure, because the loop would otherwise
    // never end.
    while (length > 0) {
        uint32_t count = uint32_t(length > 0x40000000 ? 0x40000000 : length);
        if (!File::Write(file.stream, bytes, count) || count == 0)
            return false;
        bytes += count;
        length -= count;
    }
    return true;
}

// A line that cannot reach its file is not lost without a word.
void ReportLostLine(const char* fileName) {
    std::fprintf(stderr, "Log: a line for \"%s\" could not be written\n", fileName);
}

// Owns the text the header function returns and frees it even when the write fails. The entry
// needs its stream and name set beforehand, for the write and the report.
void WriteHeader(const State& state, const OpenFile& file, HeaderFunction header) {
    if (!header)
        return;
    char* text = header();
    if (!text)
        return;
    if (!WriteBytes(state, file, text, String::Length(text)))
        ReportLostLine(file.name);
    Memory::Free(text, 0, __FILE__, __LINE__, "Log header");
}

// Compares the name as the caller gave it, not the finished path, so "x/a.log" and "x\a.log" are
// two entries. The channel takes no part: a file that is already open keeps the channel that
// opened it.
OpenFile* FindFile(State& state, const char* fileName) {
    for (OpenFile& file : state.files) {
        if (file.name && std::strcmp(file.name, fileName) == 0)
            return &file;
    }
    return nullptr;
}

// The first empty entry, else the closed one written longest ago, else the open one written
// longest ago (closed here).
OpenFile& ChooseSlot(State& state, uint32_t now) {
    OpenFile* oldestClosed = nullptr;
    OpenFile* oldestOpen = nullptr;
    for (OpenFile& file : state.files) {
        if (!file.name)
            return file;
        // A reference to whichever pointer fits this entry, so one comparison serves both
        // searches.
        OpenFile*& oldest = file.stream ? oldestOpen : oldestClosed;
        if (!oldest || now - file.lastWrite > now - oldest->lastWrite)
            oldest = &file;
    }
    OpenFile& chosen = oldestClosed ? *oldestClosed : *oldestOpen;
    // Closed here because the caller overwrites the entry, and its handle would be lost.
    if (chosen.stream)
        CloseFile(chosen);
    return chosen;
}

OpenFile* OpenLogFile(State& state, int channel, const char* fileName) {
    const uint32_t now = NowMilliseconds();
    OpenFile* file = FindFile(state, fileName);
    if (file && file->stream)
        return file;
    if (!file) {
        file = &ChooseSlot(state, now);
        // The entry may have belonged to another file, so the flag is looked up for the new name.
        // A known file that is merely closed keeps its own flag.
        file->startupHeaderWritten = HadStartupHeader(state, fileName);
    }
    // Cleared first, so a failing path leaves the entry empty and a pool rebuild does not carry
    // the old texts along.
    file->name = nullptr;
    file->path = nullptr;
    char path[kPathCapacity];
    if (!MakeFilePath(channel, fileName, path, sizeof(path), true))
        return nullptr;
    file->name = StoreName(state, fileName);
    // Storing the path may rebuild the pool; the name survives because it is already in the entry,
    // where the rebuild updates it.
    file->path = StoreName(state, path);
    file->channel = channel;
    file->openedAt = now;
    file->lastWrite = now;

    const Channel options = EffectiveOptions(state, channel);
    uint32_t flags = 0;
    // From here on a failure keeps the name with no stream, so the next line finds the entry and
    // tries again.
    if (!OpenFlagsForMode(options.openMode, flags))
        return nullptr;
    // Must come before the open, which may create the file. In mode "w" it is false, so each
    // reopening after the first writes the date header.
    const bool existed = IsAppendMode(options.openMode) && File::TestOpen(file->path, kExistenceTestFlags);
    File::Handle stream = nullptr;
    if (!File::Open(file->path, flags, stream))
        return nullptr;
    file->stream = stream;
    // The first opening in a run writes the start-up header alone, even when the file is new; the
    // date header is left to later openings.
    if (!file->startupHeaderWritten) {
        WriteHeader(state, *file, options.startupHeader);
        file->startupHeaderWritten = true;
        NoteStartupHeader(state, file->name);
    } else if (!existed) {
        WriteHeader(state, *file, options.dateHeader);
    }
    return file;
}

// The fraction has four digits, in tenths of a millisecond: 123456789 ns gives 1234. The result is
// the offset at which WriteLine puts the message.
size_t FormatPrefix(char* buffer, size_t capacity) {
    const Time::Calendar now = Time::TimestampToCalendar(Time::Now());
    return String::Format(buffer, capacity, "%02d:%02d:%02d.%04d ", now.hour, now.minute, now.second,
                          now.nanoseconds / 100000);
}

// The format must match withTime: seven numbers and the computer name with it, three numbers and
// the name without. WriteHeader frees the returned copy.
char* DuplicateHeader(const char* format, const Time::Calendar& time, bool withTime) {
    char computer[256];
    Hardware::GetComputerName(computer);
    char text[kHeaderCapacity];
    if (withTime)
        String::Format(text, sizeof(text), format, time.year, time.month, time.day, time.hour, time.minute, time.second,
                       time.nanoseconds / 100000, computer);
    else
        String::Format(text, sizeof(text), format, time.year, time.month, time.day, computer);
    return String::Duplicate(text);
}

}  // namespace

// The text must not lie in the pool itself, since a rebuild frees the old storage before the text
// is copied.
const char* StoreName(State& state, const char* text) {
    const size_t size = String::Length(text) + 1;
    if (!state.pool.storage || state.pool.used + size > state.pool.capacity)
        RebuildPool(state, size);
    return Keep(state.pool, text);
}

void FreeNamePool(NamePool& pool) {
    std::free(pool.storage);
    pool = {nullptr, 0, 0};
}

void FreeHeaderNames(HeaderNames& names) {
    std::free(names.hashes);
    names = {nullptr, 0, 0};
}

// Needs an open stream. Name, path and header flag stay, so the file can be reopened without a
// second start-up header.
void CloseFile(OpenFile& file) {
    (void)File::Close(file.stream);  // every line was written through already; a log has no one to tell
    file.stream = nullptr;
}

void WriteLine(State& state, int channel, const char* fileName, const char* format, va_list arguments) {
    OpenFile* file = OpenLogFile(state, channel, fileName);
    if (!file) {
        ReportLostLine(fileName);
        return;
    }
    char inlineBuffer[kLineCapacity];
    std::unique_ptr<char[]> heapBuffer;
    char* buffer = inlineBuffer;
    size_t prefix = 0;
    if (!EffectiveOptions(state, channel).noTimestamp)
        prefix = FormatPrefix(buffer, sizeof(inlineBuffer));
    va_list copy;
    // The first vsnprintf uses up its argument list, so it gets the copy and the original is kept
    // for a second pass.
    va_copy(copy, arguments);
    const int needed = std::vsnprintf(buffer + prefix, sizeof(inlineBuffer) - prefix, format, copy);
    va_end(copy);
    // A format the run time refuses is written as it stands rather than lost.
    const size_t textLength = needed < 0 ? String::Length(format) : size_t(needed);
    // The terminator needs a byte too: a total of 4095 still fits, 4096 goes to the heap. A
    // 14-byte prefix with 5000 bytes of text takes 5015.
    if (needed < 0 || prefix + textLength >= sizeof(inlineBuffer)) {
        heapBuffer.reset(new char[prefix + textLength + 1]);
        // Copied rather than formatted again, so the line keeps its first timestamp.
        std::memcpy(heapBuffer.get(), inlineBuffer, prefix);
        buffer = heapBuffer.get();
        if (needed < 0)
            std::memcpy(buffer + prefix, format, textLength);
        else
            std::vsnprintf(buffer + prefix, textLength + 1, format, arguments);
    }
    if (!WriteBytes(state, *file, buffer, prefix + textLength))
        ReportLostLine(fileName);
    // Set even after a failed write, so the idle limit runs from the last attempt.
    file->lastWrite = NowMilliseconds();
}

}  // namespace Internal

// Shows when the log system started, not when the file was opened, so the files of one run carry
// the same time. Without a state the current time stands in.
char* StartupHeader() {
    const Internal::State* state = Internal::GetState();
    const Time::Calendar start = Time::TimestampToCalendar(state ? state->startTime : Time::Now());
    return Internal::DuplicateHeader(
        "\n#-----------------------------------------------------------\n"
        "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n"
        "# system: %s\n"
        "#-----------------------------------------------------------\n",
        start, true);
}

char* DateHeader() {
    return Internal::DuplicateHeader(
        "\n#-----------------------------------------------------------\n"
        "# %04d-%02d-%02d\n"
        "# system: %s\n"
        "#-----------------------------------------------------------\n",
        Time::TimestampToCalendar(Time::Now()), false);
}

}  // namespace Log
