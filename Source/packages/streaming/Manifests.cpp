/*
 * Parses manifest texts in place and collects their files, servers, server paths, timeslots,
 * transports and parameters in a ManifestInfo. The tagged reader opens an item at a tag and offers
 * it the keys that follow; at version 1 it hands the rest of the text to the line readers, which
 * write to the shared state of GetStreamingState. Items name each other by id until
 * LinkManifestItems, run after the reading, resolves those ids. While a ManifestScope marks the
 * thread as reading a remote manifest, server locations and the parts of URLs are held to stricter
 * rules.
 */
#include "packages/streaming/Manifests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Halvorix {
namespace Streaming {
namespace Manifests {
namespace {

bool Is(const char* key, const char* word) {
    return String::CompareNoCase(key, word) == 0;
}

int32_t ToInt(const char* value) {
    return static_cast<int32_t>(std::strtol(value, nullptr, 10));
}

// "%d:%d" as a time of day on 2000-01-01.
Time::Timestamp ToTimeOfDay(const char* value) {
    int hour = 0;
    int minute = 0;
    // One number is enough, so "8" means 8:00; text without a leading number gives 0.
    if (std::sscanf(value, "%d:%d", &hour, &minute) < 1)
        return 0;
    // Seconds scaled to nanoseconds: "8:30" gives 30600 seconds, stored as 30600000000000. The
    // widening to 64 bits comes first because the product does not fit in 32.
    return (int64_t(hour) * 3600 + int64_t(minute) * 60) * 1000000000LL;
}

// A field of a remote manifest that a URL must not take: reported, and the field keeps its value.
bool RefuseRemote(const char* field, const char* value) {
    char message[600];
    String::Format(message, sizeof(message),
                   "ManifestInfo::ReadDirectFileFromBuffer - %s refused in a remote manifest: %s", field, value);
    Error::Report(message, 0, 20);
    // True tells the caller that the key was recognised. With false, ManifestInfo's reader would
    // take the refused field for the tag of a new item and fail the whole manifest.
    return true;
}

// What a remote manifest may put into a URL after the server: a relative reference, read
// against the server's location and nothing else.
bool RemoteMayUse(const char* value) {
    // Manifests that are not remote pass with any value; the check applies only inside a remote
    // ManifestScope.
    return !::Streaming::ReadingRemoteManifest() || ::Streaming::IsRelativeUrlPart(value);
}

}  // namespace

// The result of a ReadField tells whether the key belongs to this kind of item, not whether its
// value was good. On false the reader tries the key as the tag that opens the next item. The
// remote checks stand before the assignments so that a refused value never reaches the item.
bool FileItem::ReadField(const char* key, const char* value) {
    if (Is(key, "name") && !RemoteMayUse(value))
        return RefuseRemote("file name", value);
    if (Is(key, "path") && !RemoteMayUse(value))
        return RefuseRemote("file path", value);
    if (Is(key, "name"))
        name = value;
    else if (Is(key, "path"))
        path = value;
    else if (Is(key, "transportitem"))
        transportItem = value;
    else if (Is(key, "size"))
        size = std::strtoll(value, nullptr, 10);
    else if (Is(key, "flags"))
        flags = ToInt(value);
    else if (Is(key, "fileversion"))
        fileVersion = value;
    else if (Is(key, "validserver"))
        validServers.push_back(value);
    else
        return false;
    return true;
}

bool ServerItem::ReadField(const char* key, const char* value) {
    if (Is(key, "location")) {
        // A server on the local disk, or of any scheme but the web's, is a choice of whoever
        // installed the manifest, never of a remote one.
        if (!::Streaming::ReadingRemoteManifest()) {
            location = value;
        } else if (::Streaming::IsWebLocation(value)) {
            location = value;
            active = true;
        } else {
            (void)RefuseRemote("server location", value);
            // Clearing both also withdraws a web location accepted earlier in the same block, so a
            // refused one leaves the server without a location and inactive.
            location.clear();
            active = false;
        }
    } else if (Is(key, "timeslotid")) {
        // Repeated keys add up, one timeslot id for each line. LinkManifestItems looks the ids up
        // later.
        timeslots.push_back(value);
    } else if (Is(key, "candeactivate")) {
        canDeactivate = ToInt(value);
    } else if (Is(key, "maxretry")) {
        maxRetry = ToInt(value);
    } else {
        return false;
    }
    return true;
}

bool ServerPathItem::ReadField(const char* key, const char* value) {
    if (!Is(key, "path"))
        return false;
    if (!RemoteMayUse(value))
        return RefuseRemote("server path", value);
    path = value;
    return true;
}

bool TimeslotItem::ReadField(const char* key, const char* value) {
    if (Is(key, "starttime"))
        start = ToTimeOfDay(value);
    else if (Is(key, "endtime"))
        end = ToTimeOfDay(value);
    else if (Is(key, "usage"))
        usage = ToInt(value);
    else
        return false;
    return true;
}

bool TransportItem::ReadField(const char* key, const char* value) {
    if (Is(key, "md5size"))
        md5Size = ToInt(value);
    else if (Is(key, "splitsize"))
        splitSize = ToInt(value);
    else
        return false;
    return true;
}

bool ParameterItem::ReadField(const char* key, const char* value) {
    if (!Is(key, "value"))
        return false;
    // The parameter hides the member of the same name, so this-> is needed to reach the member.
    this->value = value;
    return true;
}

}  // namespace Manifests

namespace {

ManifestInfo* g_state = nullptr;
std::mutex g_stateMutex;

}  // namespace

// Creates the state on first use. The mutex guards the pointer only, not the contents, and the
// reference is used after the lock is gone, so nobody may still hold one when
// DestroyStreamingState runs. A call after that starts again with an empty state.
ManifestInfo& GetStreamingState() {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    if (!g_state)
        g_state = new ManifestInfo();
    return *g_state;
}

void DestroyStreamingState() {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    delete g_state;
    g_state = nullptr;
}

}  // namespace Streaming
}  // namespace Halvorix

using namespace Halvorix::Streaming::Manifests;

namespace {

constexpr uint32_t kLevel = 20;

void Fail(const char* message) {
    Error::Report(message, 0, kLevel);
}

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// One line from position: its '=' become zero bytes; the run of line ends after it is consumed.
// Returns the line's length; hadEnd tells whether a line end followed.
uint32_t ReadLine(char* text, uint32_t length, uint32_t& position, char*& key, char*& value, bool& hadEnd) {
    // Key and value point into the text itself, which must therefore be writable and outlive them.
    char* line = text + position;
    uint32_t end = position;
    while (end < length && text[end] != 0 && !IsLineEnd(text[end]))
        ++end;
    const uint32_t lineLength = end - position;
    hadEnd = end < length && IsLineEnd(text[end]);
    // Zeroing the line ends terminates the value. A last line without a line end gets no
    // terminator here, so the buffer needs a zero byte after it. Since the whole run is consumed,
    // blank lines between two lines vanish, and a length of 0 arises only where the text begins
    // with a line end.
    while (end < length && IsLineEnd(text[end]))
        text[end++] = 0;
    position = end;
    char* firstEquals = nullptr;
    char* lastEquals = nullptr;
    for (uint32_t i = 0; i < lineLength; ++i) {
        if (line[i] == '=') {
            if (!firstEquals)
                firstEquals = line + i;
            lastEquals = line + i;
            line[i] = 0;
        }
    }
    key = firstEquals ? line : nullptr;
    // The value starts after the last '=', the key ends at the first: "a=b=c" gives key "a" and
    // value "c", and "b" is dropped. A line without '=' is all value, with a null key.
    value = lastEquals ? lastEquals + 1 : line;
    return lineLength;
}

bool AtLineStart(const char* text, uint32_t length, uint32_t position) {
    // A zero byte ends the text even when length reaches further.
    return position < length && text[position] != 0;
}

bool KeyIs(const char* key, const char* word) {
    // Only the length of word is compared, so a longer key that begins with it matches too:
    // "sourcemanifest" also passes for "source". Callers must test the longer word first.
    return key && String::CompareNoCaseN(key, word, std::strlen(word)) == 0;
}

struct ManifestLine {
    char* key;  // null for a line without '='
    char* value;
    uint32_t length;
    bool hadEnd;    // a line end followed
    uint32_t next;  // where the next line begins
};

// kSucceed and kFail both stop the reading at once; they differ only in the result that
// ForEachLine returns.
enum class Step { kNext, kSucceed, kFail };

// Hands each line of a manifest text to visit until a step other than kNext; true at the end.
template <typename Visit>
bool ForEachLine(char* text, uint32_t length, Visit&& visit) {
    uint32_t position = 0;
    while (AtLineStart(text, length, position)) {
        ManifestLine line{};
        line.length = ReadLine(text, length, position, line.key, line.value, line.hadEnd);
        // Stored before the visit so that a visitor can pass the untouched rest of the text to
        // another reader.
        line.next = position;
        const Step step = visit(line);
        if (step != Step::kNext)
            return step == Step::kSucceed;
    }
    return true;
}

// The lines of a version-1 manifest: an empty line fails with the reader's message, a version
// other than 1 ends the reading with false; visit gets every other line's key and value.
template <typename Visit>
bool ForEachVersion1Line(char* text, uint32_t length, const char* failure, Visit&& visit) {
    return ForEachLine(text, length, [&](const ManifestLine& line) {
        if (line.length == 0) {
            Fail(failure);
            return Step::kFail;
        }
        // The version line is optional and may stand anywhere. Lines before one with another
        // version have already been visited, and what they stored stays.
        if (KeyIs(line.key, "version"))
            return std::strtol(line.value, nullptr, 10) == 1 ? Step::kNext : Step::kFail;
        return visit(line.key, line.value);
    });
}

// Fields separated by runs of ';'. A field counts as taken when a ';' follows it, or, for the
// last one asked when lastMayEnd, when it ends the line.
size_t SplitFields(char* text, char** fields, size_t wanted, bool lastMayEnd) {
    size_t taken = 0;
    char* at = text;
    while (taken < wanted) {
        char* semicolon = std::strchr(at, ';');
        if (!semicolon) {
            // Only the last wanted field may do without its ';'. With four wanted, "a.txt;100;1;0"
            // gives four fields, but "a.txt;100" gives one, because 100 is only the second and
            // nothing closes it.
            if (lastMayEnd && taken + 1 == wanted && *at != 0) {
                fields[taken++] = at;
            }
            break;
        }
        *semicolon = 0;
        fields[taken++] = at;
        at = semicolon + 1;
        // Skipping the run means that an empty field in the middle cannot be expressed: "a;;b;"
        // gives "a" and "b". A leading ';' does yield an empty first field.
        while (*at == ';')
            ++at;
    }
    return taken;
}

std::string LocalPathOf(const char* name) {
    char absolute[File::kAbsolutePathCapacity];
    // An empty result stands for a name that could not be made absolute; callers test for it
    // before they use the path.
    if (!File::MakeAbsolutePath(name, absolute))
        return std::string();
    std::string path(absolute);
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    if (path.size() > 259)
        path.resize(259);
    return path;
}

// A "source" line: a server with the location and the base path of version-1 files.
void ReadSource(const char* value, ManifestInfo& info) {
    std::string server;
    std::string path;
    if (!SplitServerURL(value, server, path))
        return;
    if (::Streaming::ReadingRemoteManifest() && String::CompareNoCaseN(server.c_str(), "file://", 7) == 0) {
        Fail("FileManifest::ReadDirectFileFromBuffer - file:// source refused in a remote manifest");
        return;
    }
    if (!RemoteMayUse(path.c_str())) {
        (void)RefuseRemote("source path", path.c_str());
        return;
    }
    ServerItem item;
    item.id = server;
    item.location = server;
    // The server URL is both id and key, so the same source given twice leaves one entry.
    info.servers[server] = item;
    ServerPathItem base;
    base.id = "old-version1-base";
    base.path = path;
    // All sources share this one id, so the base path of the last source line applies to the files
    // that use it.
    info.serverPaths[base.id] = base;
}

void ReadVersion1FileLine(char* value, ManifestInfo& info) {
    char* fields[4] = {};
    const size_t taken = SplitFields(value, fields, 4, true);
    // A line without any ';' takes no field and is skipped, as is one with an empty name. Neither
    // counts as an error.
    if (taken == 0 || fields[0][0] == 0)
        return;
    const char* name = fields[0];
    if (!::Streaming::IsSafeManifestName(name))
        return;
    if (!RemoteMayUse(name)) {
        (void)RefuseRemote("file name", name);
        return;
    }
    FileItem item;
    item.id = name;
    item.name = name;
    item.localPath = LocalPathOf(name);
    if (taken >= 2)
        item.size = std::strtoll(fields[1], nullptr, 10);
    if (taken >= 3)
        item.fileVersion = fields[2];
    if (taken >= 4)
        item.flags = static_cast<int32_t>(std::strtol(fields[3], nullptr, 10));
    // Path holds the id of a server path here, not a path; LinkManifestItems replaces it.
    item.path = "old-version1-base";
    // Version-1 transports are listed under the file's name, so the name serves as the id to look
    // up.
    item.transportItem = name;
    // A server path listed under the file's own name takes precedence over the common base. It is
    // found only if the source manifest was read before this line.
    if (info.serverPaths.count(name))
        item.path = name;
    // Size 0 marks a folder, which is created at once because there is nothing to download for it.
    if (item.size == 0 && !item.localPath.empty() && !File::IsDirectory(item.localPath.c_str()))
        (void)File::CreateDirectory(item.localPath.c_str(), true, false);  // the link step reports nothing either
    const std::string key = ::Streaming::CanonicalPath(name);
    // The key is the lower-case absolute path, so spellings that differ in case or slashes meet in
    // one entry, and the later line replaces the earlier.
    if (!key.empty())
        info.files[key] = item;
}

bool LoadNamed(const char* name, ::Streaming::ManifestKind kind) {
    return ::Streaming::LoadManifest(name, kind);
}

}  // namespace

bool ManifestInfo::ReadDirectFileFromBuffer(char* text, uint32_t length) {
    // The item whose block is being read. It points into one of the maps of the ManifestInfo, or
    // at refused, and stays null until the first tag.
    ManifestItem* current = nullptr;
    FileItem refused;  // takes the fields of a file block whose name was refused
    return ForEachLine(text, length, [&](const ManifestLine& line) {
        // Each line must be closed by a line end, so a text cut off in the middle of its last line
        // fails. Items stored before that point remain.
        if (!line.hadEnd) {
            Fail("ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
            return Step::kFail;
        }
        char* key = line.key ? TrimWhitespace(line.key) : nullptr;
        char* value = TrimWhitespace(line.value);
        // Version and manifest are handled ahead of the open item, so no item can have fields with
        // these names.
        if (key && String::CompareNoCase(key, "version") == 0) {
            version = static_cast<int32_t>(std::strtol(value, nullptr, 10));
            if (version != 1)
                return Step::kNext;
            // Version 1 has another syntax, so the line reader gets everything after this line and
            // its result decides; this loop does not go on.
            return FileManifest::ReadDirectFileFromBuffer(text + line.next, length - line.next) ? Step::kSucceed
                                                                                                : Step::kFail;
        }
        if (key && String::CompareNoCase(key, "manifest") == 0) {
            (void)LoadNamed(value, ::Streaming::ManifestKind::kInfo);  // a chained manifest may be absent
            return Step::kNext;
        }
        // The open item is asked first: "path" after a file tag is a field of that file. Only a
        // key that it does not know can open a new block.
        if (key && current && current->ReadField(key, value))
            return Step::kNext;
        if (key) {
            if (String::CompareNoCase(key, "file") == 0 &&
                (!::Streaming::IsSafeManifestName(value) ||
                 (!RemoteMayUse(value) && RefuseRemote("file name", value)))) {
                refused = FileItem();
                // The fields that follow must go somewhere harmless. If current stayed on the
                // previous item, they would overwrite that item's values; if it were null, the
                // manifest would fail.
                current = &refused;
                return Step::kNext;
            }
            current = CreateManifestItem(key, value, *this);
        }
        // Catches lines without '=', which include a blank line at the very start, and tags that
        // CreateManifestItem does not know or could not store.
        if (!key || !current) {
            Fail("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
            return Step::kFail;
        }
        return Step::kNext;
    });
}

namespace FileManifest {

bool ReadDirectFileFromBuffer(char* text, uint32_t length) {
    ManifestInfo& info = Halvorix::Streaming::GetStreamingState();
    return ForEachVersion1Line(
        text, length, "FileManifest::ReadDirectFileFromBuffer - GetItemTag failed", [&](const char* key, char* value) {
            // This line ends the reading: the result of the named manifest becomes the result
            // here, and later lines are not looked at.
            if (KeyIs(key, "manifest"))
                return LoadNamed(value, ::Streaming::ManifestKind::kFile) ? Step::kSucceed : Step::kFail;
            // Must be tested before "source", since KeyIs matches on the beginning of the key. An
            // empty value means that there is no such manifest and is accepted.
            if (KeyIs(key, "sourcemanifest")) {
                if (value[0] != 0 && !LoadNamed(value, ::Streaming::ManifestKind::kSource)) {
                    Fail("FileManifest::ReadDirectFileFromBuffer - SourceManifest::Initialize failed");
                    return Step::kFail;
                }
            } else if (KeyIs(key, "transportmanifest")) {
                if (value[0] != 0 && !LoadNamed(value, ::Streaming::ManifestKind::kTransport)) {
                    Fail("FileManifest::ReadDirectFileFromBuffer - Transport::Initialize failed");
                    return Step::kFail;
                }
            } else if (KeyIs(key, "source")) {
                ReadSource(value, info);
            } else if (KeyIs(key, "bgpreloadsleep")) {
                ParameterItem item;
                item.id = "bgpreloadsleep";
                // Kept as text under a fixed id, in the same map that "parameter" blocks fill.
                item.value = value;
                info.parameters[item.id] = item;
            } else {
                // Any other key, or none, makes the line a file entry. The key itself is ignored
                // and only the value is split.
                ReadVersion1FileLine(value, info);
            }
            return Step::kNext;
        });
}

}  // namespace FileManifest

namespace SourceManifest {

bool ReadDirectFileFromBuffer(char* text, uint32_t length) {
    ManifestInfo& info = Halvorix::Streaming::GetStreamingState();
    return ForEachVersion1Line(
        text, length, "SourceManifest::ReadDirectfile - GetItemTag failed", [&](const char* key, char* value) {
            if (KeyIs(key, "source")) {
                ReadSource(value, info);
                return Step::kNext;
            }
            char* fields[2] = {};
            std::string server;
            std::string path;
            if (SplitFields(value, fields, 2, true) < 2 || !SplitServerURL(fields[1], server, path))
                return Step::kNext;
            if (!RemoteMayUse(path.c_str())) {
                (void)RefuseRemote("server path", path.c_str());
                return Step::kNext;
            }
            ServerPathItem item;
            item.id = fields[0];
            item.path = path;
            info.serverPaths[item.id] = item;
            return Step::kNext;
        });
}

}  // namespace SourceManifest

namespace Transport {

bool ReadDirectFileFromBuffer(char* text, uint32_t length) {
    ManifestInfo& info = Halvorix::Streaming::GetStreamingState();
    return ForEachVersion1Line(text, length, "Transport::ReadDirectFile - GetItemTag failed",
                               [&](const char*, char* value) {
                                   char* fields[3] = {};
                                   // Here the last field needs its ';' too: "a.bin;16;4096;" gives
                                   // three fields, while without the final ';' the 4096 is left
                                   // out and splitSize keeps its default.
                                   const size_t taken = SplitFields(value, fields, 3, false);
                                   TransportItem item;
                                   if (taken >= 1)
                                       item.id = fields[0];
                                   if (taken >= 2)
                                       item.md5Size = static_cast<int32_t>(std::strtol(fields[1], nullptr, 10));
                                   if (taken >= 3)
                                       item.splitSize = static_cast<int32_t>(std::strtol(fields[2], nullptr, 10));
                                   info.transports[item.id] = item;
                                   return Step::kNext;
                               });
}

}  // namespace Transport

bool GetItemTag(char* text, uint32_t length, uint32_t& position, char*& key, char*& value) {
    bool hadEnd = false;
    // False means an empty line or the end of the text. Position moves past an empty line all the
    // same.
    return ReadLine(text, length, position, key, value, hadEnd) > 0;
}

// Trims in place: zero bytes overwrite the blanks at the end, and the result points past those at
// the start. It is therefore not always the pointer that was passed in.
char* TrimWhitespace(char* text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (blank(*text))
        ++text;
    size_t length = std::strlen(text);
    while (length > 0 && blank(text[length - 1]))
        text[--length] = 0;
    return text;
}

bool SplitServerURL(const char* url, std::string& server, std::string& path) {
    if (!url || url[0] == 0)
        return false;
    if (String::CompareNoCaseN(url, "http://", 7) != 0 && String::CompareNoCaseN(url, "file://", 7) != 0)
        return false;
    // The search starts behind the seven characters of either scheme, so their own slashes are not
    // taken for the end of the host. A URL without a slash after the host is refused.
    const char* slash = std::strchr(url + 7, '/');
    if (!slash)
        return false;
    server.assign(url, static_cast<size_t>(slash - url));
    server += '/';
    while (*slash == '/')
        ++slash;
    path = slash;
    return true;
}

ManifestItem* CreateManifestItem(const char* kind, const char* name, ManifestInfo& info) {
    auto store = [name](auto& map, const std::string& key) -> ManifestItem* {
        auto& item = map[key];
        // A second block with the same key starts from defaults; nothing of the first is merged
        // in.
        item = typename std::remove_reference_t<decltype(map)>::mapped_type();
        item.id = name;
        // The reader keeps this pointer while further items are inserted, so the maps must leave
        // their elements in place, as std::map does.
        return &item;
    };
    if (String::CompareNoCase(kind, "file") == 0) {
        if (!::Streaming::IsSafeManifestName(name))
            return nullptr;
        // Files are keyed by canonical path while the other kinds use the name as written, so a
        // file must be looked up through CanonicalPath.
        const std::string key = ::Streaming::CanonicalPath(name);
        if (key.empty())
            return nullptr;
        auto* item = static_cast<FileItem*>(store(info.files, key));
        item->localPath = LocalPathOf(name);
        item->name = name;
        item->flags = 0;
        return item;
    }
    if (String::CompareNoCase(kind, "server") == 0) {
        auto* server = static_cast<ServerItem*>(store(info.servers, name));
        server->active = !::Streaming::ReadingRemoteManifest();  // a remote one serves once its location is a web one
        return server;
    }
    if (String::CompareNoCase(kind, "serverpath") == 0)
        return store(info.serverPaths, name);
    if (String::CompareNoCase(kind, "timeslot") == 0)
        return store(info.timeslots, name);
    if (String::CompareNoCase(kind, "transport") == 0)
        return store(info.transports, name);
    if (String::CompareNoCase(kind, "parameter") == 0)
        return store(info.parameters, name);
    return nullptr;
}

bool LinkManifestItems(ManifestInfo& info) {
    // A missing reference is remembered but does not stop the loop, so everything that can be
    // linked is linked even when the result is false.
    bool ok = true;
    for (auto& entry : info.files) {
        FileItem& file = entry.second;
        // Folders need neither a server path nor a transport, so their ids are not checked.
        if (file.size == 0) {
            if (!file.localPath.empty())
                (void)File::CreateDirectory(file.localPath.c_str(), false, false);  // it may exist already
            continue;
        }
        if (!file.path.empty()) {
            // Turns the id into the path itself. From then on the field no longer holds an id, and
            // a further run over the same item would look the path up as one.
            auto found = info.serverPaths.find(file.path);
            if (found == info.serverPaths.end())
                ok = false;
            else
                file.path = found->second.path;
        }
        // Reset first, so that a failed lookup does not leave the pointer of an earlier run. A
        // pointer set below leads into info.transports and is good only as long as that entry
        // exists.
        file.transport = nullptr;
        if (!file.transportItem.empty()) {
            auto found = info.transports.find(file.transportItem);
            if (found != info.transports.end())
                file.transport = &found->second;
            else if (info.version > 1)
                ok = false;
        }
    }
    for (auto& entry : info.servers) {
        ServerItem& server = entry.second;
        for (const std::string& name : server.timeslots) {
            auto found = info.timeslots.find(name);
            if (found == info.timeslots.end())
                ok = false;
            else
                ::Streaming::MergeTimeslot(server, found->second);
        }
    }
    return ok;
}

namespace Streaming {
namespace {

// Kept for each thread, so a remote manifest read on one thread does not restrict a local one read
// on another. ManifestScope sets and restores both values.
thread_local bool t_remote = false;
thread_local int t_depth = 0;

std::mutex g_canonicalMutex;
std::map<std::string, std::string>* g_canonical = nullptr;

// Passed to File::SetInodeTable as the function that frees the table. Resetting the pointer under
// the same lock lets the next CanonicalPath call build a new table instead of using the freed one.
void DestroyCanonical(void* table) {
    std::lock_guard<std::mutex> lock(g_canonicalMutex);
    delete static_cast<std::map<std::string, std::string>*>(table);
    g_canonical = nullptr;
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

bool HasParentComponent(const char* name) {
    const char* start = name;
    for (const char* at = name;; ++at) {
        if (*at == 0 || IsSeparator(*at)) {
            // Only a component that is exactly two dots counts: "a/../b" and "a/.." match, "a..b"
            // and "..." do not. The test runs before the check for the end so that the last
            // component is covered.
            if (at - start == 2 && start[0] == '.' && start[1] == '.')
                return true;
            if (*at == 0)
                return false;
            start = at + 1;
        }
    }
}

}  // namespace

std::string CanonicalPath(const char* path) {
    if (!path || path[0] == 0)
        return std::string();
    // Only absolute paths are cached: a relative one means another file after a change of folder.
    const bool cacheable = File::IsAbsolutePath(path);
    if (cacheable) {
        std::lock_guard<std::mutex> lock(g_canonicalMutex);
        if (g_canonical) {
            auto found = g_canonical->find(path);
            if (found != g_canonical->end())
                return found->second;
        }
    }
    // Worked out without the lock. Two threads may do it for the same path at once, and the second
    // just stores its own result over the first.
    std::string key = LocalPathOf(path);
    String::ToLower(key.data());
    // A failure is not cached, so the next call tries again.
    if (cacheable && !key.empty()) {
        std::lock_guard<std::mutex> lock(g_canonicalMutex);
        if (!g_canonical) {
            g_canonical = new std::map<std::string, std::string>();
            // Registered once for each table, at the moment it is created.
            File::SetInodeTable(g_canonical, &DestroyCanonical);
        }
        (*g_canonical)[path] = key;
    }
    return key;
}

bool IsSafeManifestName(const char* name) {
    char message[600];
    // Catches "c:a.txt" as well as "c:\a.txt". The first character is tested before the second is
    // read, so an empty name is not read past its end.
    const bool drive = name[0] != 0 && name[1] == ':';
    bool safe = name[0] != 0 && !IsSeparator(name[0]) && !drive && !HasParentComponent(name);
    if (safe) {
        char folder[File::kAbsolutePathCapacity];
        std::string root = File::GetWorkingDirectory(folder, sizeof(folder)) ? CanonicalPath(folder) : std::string();
        // The closing separator makes the comparison end at a folder boundary. With the root
        // "c:\game\", "c:\game\data\a.txt" matches but "c:\game2\a.txt" does not.
        if (!root.empty() && root.back() != '\\')
            root += '\\';
        const std::string key = CanonicalPath(name);
        // An unknown working directory refuses every name. The key must be longer than the root,
        // so a name that means the root folder itself, such as ".", is refused too.
        safe = !root.empty() && key.size() > root.size() && key.compare(0, root.size(), root) == 0;
    }
    if (!safe) {
        String::Format(message, sizeof(message), "Streaming - manifest file name outside the streaming root: %s", name);
        Error::Report(message, 0, kLevel);
    }
    return safe;
}

bool IsWebLocation(const char* value) {
    return String::CompareNoCaseN(value, "http://", 7) == 0 || String::CompareNoCaseN(value, "https://", 8) == 0;
}

bool IsRelativeUrlPart(const char* value) {
    // A ':' in the first segment would be read as a scheme (RFC 3986, 4.2).
    const size_t first = std::strcspn(value, "/\\?#");
    // "a:b/c" is refused, but "a/b:c" passes, because its ':' comes after the first segment.
    if (std::memchr(value, ':', first) != nullptr)
        return false;
    if (HasParentComponent(value))
        return false;
    for (const char* at = value; *at; ++at) {
        // The cast matters: where char is signed, bytes from 0x80 up would be negative and would
        // be refused as control characters.
        if (static_cast<unsigned char>(*at) < 0x20 || *at == 0x7F)
            return false;
    }
    return true;
}

ManifestScope::ManifestScope(bool remote) : m_savedRemote(t_remote) {
    // Remote is inherited: a manifest loaded from within a remote one stays remote, whatever its
    // own argument says.
    t_remote = t_remote || remote;
    // The count includes this scope, so kMaxManifestDepth nested scopes are accepted and the next
    // one is marked too deep. This bounds manifests that name each other in a circle.
    m_tooDeep = ++t_depth > kMaxManifestDepth;
}

ManifestScope::~ManifestScope() {
    // Undone even for a scope marked too deep, since the constructor counted it as well. Scopes
    // must end on their own thread and in reverse order for the saved flag to be right.
    --t_depth;
    t_remote = m_savedRemote;
}

bool ReadingRemoteManifest() {
    return t_remote;
}

}  // namespace Streaming
