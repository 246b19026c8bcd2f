#pragma once
// The streaming manifests: four key=value texts that say which files exist, how large they are,
// from which servers and server paths they come, when a server may be used and how its data is
// cut into transport pieces. All items live in one process-wide ManifestInfo record, filled by
// the readers below and resolved by LinkManifestItems.
//
// Names from a manifest are checked before they become local paths: an absolute name, a drive
// letter, a ".." component or a name that resolves outside the streaming root (the working
// folder while the manifest is read) is refused with an error record and its item is skipped.
// A manifest fetched over HTTP reaches no URL but a web one: its servers need an "http://" or
// "https://" location (a server without one is never used), its server paths and file names
// are relative parts of a URL, it names no local manifests, and chains of manifests naming
// manifests end after kMaxManifestDepth.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "System/Time/Time.h"

namespace Halvorix {
namespace Streaming {
namespace Manifests {

class ManifestItem {
public:
    virtual ~ManifestItem() = default;
    // True when the key (any case) belongs to the item; the value is then stored.
    virtual bool ReadField(const char* key, const char* value) = 0;

    std::string id;
};

class TransportItem;

class FileItem : public ManifestItem {
public:
    bool ReadField(const char* key, const char* value) override;

    std::string name;
    std::string path;  // a server path's name, replaced by its path when linked
    std::string localPath;
    std::string transportItem;
    int64_t size = 0;
    const TransportItem* transport = nullptr;  // set by the link step
    int32_t flags = 0;
    std::string fileVersion;
    std::vector<std::string> validServers;
};

struct ScheduleStep {
    Time::Timestamp time;  // a time of day on 2000-01-01
    int32_t usage;
};

class ServerItem : public ManifestItem {
public:
    bool ReadField(const char* key, const char* value) override;

    std::string location;
    std::vector<std::string> timeslots;
    std::vector<ScheduleStep> schedule{{0, 100}};
    int32_t useCount = 0;
    int32_t canDeactivate = 0;
    int32_t maxRetry = 5;
    bool active = true;
    uint64_t badUntilMs = 0;  // tick count until which the server sent wrong bytes
};

class ServerPathItem : public ManifestItem {
public:
    bool ReadField(const char* key, const char* value) override;

    std::string path;
};

class TimeslotItem : public ManifestItem {
public:
    bool ReadField(const char* key, const char* value) override;

    Time::Timestamp start = 0;
    Time::Timestamp end = 0;
    int32_t usage = 0;
};

class TransportItem : public ManifestItem {
public:
    bool ReadField(const char* key, const char* value) override;

    int32_t md5Size = 0;
    int32_t splitSize = 0;
};

class ParameterItem : public ManifestItem {
public:
    bool ReadField(const char* key, const char* value) override;

    std::string value;
};

}  // namespace Manifests

struct ManifestInfo {
    int32_t version = 0;
    std::map<std::string, Manifests::ServerItem> servers;
    std::map<std::string, Manifests::TimeslotItem> timeslots;
    std::map<std::string, Manifests::ServerPathItem> serverPaths;
    std::map<std::string, Manifests::ParameterItem> parameters;
    std::map<std::string, Manifests::TransportItem> transports;
    std::map<std::string, Manifests::FileItem> files;  // by canonical path

    // The text is changed in place; length excludes any terminator.
    [[nodiscard]] bool ReadDirectFileFromBuffer(char* text, uint32_t length);
};

// The process-wide record, made on first use.
ManifestInfo& GetStreamingState();
// Empties it (streaming shutdown, tests).
void DestroyStreamingState();

}  // namespace Streaming
}  // namespace Halvorix

namespace FileManifest {
[[nodiscard]] bool ReadDirectFileFromBuffer(char* text, uint32_t length);
}
namespace SourceManifest {
[[nodiscard]] bool ReadDirectFileFromBuffer(char* text, uint32_t length);
}
namespace Transport {
[[nodiscard]] bool ReadDirectFileFromBuffer(char* text, uint32_t length);
}

using Halvorix::Streaming::ManifestInfo;

// Resolves the names by which items refer to each other; false when any cannot be resolved (the
// walk goes on).
[[nodiscard]] bool LinkManifestItems(ManifestInfo& info);
// A default item of the kind (any case) stored under its name; null for another kind word or a
// file name refused as outside the streaming root.
Halvorix::Streaming::Manifests::ManifestItem* CreateManifestItem(const char* kind, const char* name,
                                                                 ManifestInfo& info);
// "http://host/" or "file://host/" and the rest; false for another scheme or no '/' after it.
[[nodiscard]] bool SplitServerURL(const char* url, std::string& server, std::string& path);
// One line at *position: key (null without '='), value and the bytes consumed. False only when
// the text at the position is empty.
[[nodiscard]] bool GetItemTag(char* text, uint32_t length, uint32_t& position, char*& key, char*& value);
char* TrimWhitespace(char* text);

namespace Streaming {

constexpr int kMaxManifestDepth = 8;

// The key of a local path: absolute, '\' separators, at most 259 characters, ASCII lower case;
// empty when the path cannot be made absolute.
std::string CanonicalPath(const char* path);
// False (with an error record) for a manifest name that must not become a local path.
[[nodiscard]] bool IsSafeManifestName(const char* name);

// The origin of the manifest being read; readers of a remote text refuse what only a local
// one may name. The scope nests with the manifest chain and counts its depth.
class ManifestScope {
public:
    explicit ManifestScope(bool remote);
    ~ManifestScope();
    ManifestScope(const ManifestScope&) = delete;
    ManifestScope& operator=(const ManifestScope&) = delete;
    bool TooDeep() const { return m_tooDeep; }

private:
    bool m_savedRemote;
    bool m_tooDeep;
};
bool ReadingRemoteManifest();
// What a remote manifest may name: a server only by an "http://" or "https://" location, and
// everything that follows it in a URL (server paths, file names) only as a relative part: no
// scheme, no ".." component, no control character.
bool IsWebLocation(const char* value);
bool IsRelativeUrlPart(const char* value);

// Loads the manifest by name into the streaming state with the reader of its kind: "http://"
// over the URL engine, anything else from disk. Defined by the transport.
enum class ManifestKind { kInfo, kFile, kSource, kTransport };
[[nodiscard]] bool LoadManifest(const char* name, ManifestKind kind);

// Adds a time slot to a server's schedule (the transport's).
void MergeTimeslot(Halvorix::Streaming::Manifests::ServerItem& server,
                   const Halvorix::Streaming::Manifests::TimeslotItem& slot);

}  // namespace Streaming
