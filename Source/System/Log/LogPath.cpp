// Where a log file of a channel lies.
#include <cstring>

#include "System/Log/LogState.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

namespace Log {
namespace Internal {
namespace {

// Bytes at the end of the destination that BuildPath withholds from the builder: a buffer of 100
// takes at most 79 characters and their terminator.
constexpr size_t kNameReserve = 20;

// Appends to a fixed buffer; once something does not fit the result is marked failed, never cut.
class PathBuilder {
public:
    // The terminator is written at once, so the capacity must be at least 1; BuildPath ensures
    // that by refusing buffers of kNameReserve bytes or fewer.
    PathBuilder(char* destination, size_t capacity) : m_text(destination), m_capacity(capacity) { m_text[0] = 0; }

    void Add(const char* text, size_t length) {
        // Reaching the capacity already fails, since the terminator needs a byte. The failure
        // sticks, so a shorter piece added later cannot close up behind a missing one.
        if (!m_fits || m_length + length >= m_capacity) {
            m_fits = false;
            return;
        }
        std::memcpy(m_text + m_length, text, length);
        m_length += length;
        m_text[m_length] = 0;
    }
    void Add(const char* text) { Add(text, String::Length(text)); }
    void AddFolder(const char* folder) {
        Add(folder);
        // An empty folder at the start gets no '/', which would make a relative path start at the
        // root.
        if (m_length > 0 && m_text[m_length - 1] != '/')
            Add("/", 1);
    }

    bool Fits() const { return m_fits; }
    size_t Length() const { return m_length; }
    const char* Text() const { return m_text; }

private:
    char* m_text;
    size_t m_capacity;
    size_t m_length = 0;
    bool m_fits = true;
};

bool IsAbsolute(const char* path) {
    return path && File::IsAbsolutePath(path);
}

// Channel 0's folder A, the channel's own B: A alone; A followed by B when only A is absolute;
// otherwise B.
void AddBaseFolder(PathBuilder& path, const State& state, int channel) {
    const char* first = state.channels[0].baseFolder;
    const char* own = channel != 0 ? state.channels[channel].baseFolder : nullptr;
    // With "C:/logs" for channel 0, an own folder "net" gives "C:/logs/net/" and "D:/net" gives
    // "D:/net/". If both are relative, only the channel's own is used; if neither is set, nothing
    // is added.
    if (first && !own) {
        path.AddFolder(first);
    } else if (first && IsAbsolute(first) && !IsAbsolute(own)) {
        path.AddFolder(first);
        path.AddFolder(own);
    } else if (own) {
        path.AddFolder(own);
    }
}

// "%T" the start as yymmdd-hhmmss, "%Y" its date as yymmdd, "%%" a '%'; other pairs dropped.
void AddExpandedName(PathBuilder& path, const char* name, const Time::Calendar& start) {
    char field[32];
    for (const char* at = name; *at; ++at) {
        if (*at != '%') {
            path.Add(at, 1);
            continue;
        }
        const char code = *++at;
        if (code == 'T') {
            // Format fills the field while the arguments are evaluated, so it is complete before
            // Add copies it.
            path.Add(field, String::Format(field, sizeof(field), "%02d%02d%02d-%02d%02d%02d", start.year % 100,
                                           start.month, start.day, start.hour, start.minute, start.second));
        } else if (code == 'Y') {
            path.Add(field,
                     String::Format(field, sizeof(field), "%02d%02d%02d", start.year % 100, start.month, start.day));
        } else if (code == '%') {
            path.Add("%", 1);
        } else if (code == 0) {
            // A lone '%' at the end leaves the pointer on the terminator; going on would step past
            // it.
            break;
        }
    }
}

bool BuildPath(const State& state, int channel, const char* fileName, char* destination, size_t capacity,
               bool createFolders) {
    if (String::Length(fileName) >= kPathCapacity || capacity <= kNameReserve)
        return false;
    char name[kPathCapacity];
    String::CopyForwardSlashPathN(name, fileName, sizeof(name));
    char* lastSlash = std::strrchr(name, '/');
    // This has to be asked before the last '/' is overwritten below. A name without any '/' counts
    // as relative.
    const bool absolute = lastSlash && IsAbsolute(name);

    PathBuilder path(destination, capacity - kNameReserve);
    if (!absolute)
        AddBaseFolder(path, state, channel);
    const char* leaf = name;
    // "net/%Y.log" adds "net/" and leaves "%Y.log" as the leaf, so a '%' in the folder part is
    // copied unexpanded.
    if (lastSlash) {
        *lastSlash = 0;
        path.Add(name);
        path.Add("/", 1);
        leaf = lastSlash + 1;
    }
    if (!path.Fits())
        return false;
    // The text holds only folders at this point, so creation has to come before the leaf is added.
    if (createFolders && path.Length() > 0)
        (void)File::CreateDirectory(path.Text(), true, false);  // it may be there already: the open decides
    AddExpandedName(path, leaf, Time::TimestampToCalendar(state.startTime));
    if (!path.Fits())
        return false;
    // The builder wrote straight into the destination, so this also converts the separators of the
    // base folders.
    ReplaceSeparators(destination, '/', '\\');
    return true;
}

}  // namespace

void ReplaceSeparators(char* text, char from, char to) {
    for (char* at = text; *at; ++at) {
        if (*at == from)
            *at = to;
    }
}

bool GetExecutableFolder(char* destination, size_t capacity) {
    if (!Process::GetExecutableFolder(destination, capacity))
        return false;
    ReplaceSeparators(destination, '\\', '/');
    return true;
}

}  // namespace Internal

bool MakeFilePath(int channel, const char* fileName, char* destination, size_t capacity, bool createFolders) {
    if (!destination || capacity == 0)
        return false;
    // Cleared before the other checks, so that a refused call leaves an empty string.
    destination[0] = 0;
    if (!fileName || !Lock(channel))
        return false;
    // The base folders and the start time are read from shared state, so the lock is held until
    // the path is built.
    const bool built =
        Internal::BuildPath(*Internal::GetState(), channel, fileName, destination, capacity, createFolders);
    Unlock();
    if (!built)
        destination[0] = 0;
    return built;
}

}  // namespace Log
