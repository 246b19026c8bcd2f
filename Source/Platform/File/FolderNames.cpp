#include "Platform/File/FolderNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace Platform {

namespace {

// Watches are a per-user resource shared with every other program: keep few.
constexpr size_t kMaxIndexes = 32;
constexpr uint32_t kMissesToIndexAgain = 8;
constexpr size_t kMaxCountedFolders = 1024;
constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

std::string Folded(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return folded;
}

bool IsDotName(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

using Names = std::map<std::string, std::set<std::string>>;  // folded -> as on disk

void AddName(Names& names, const char* name) {
    names[Folded(name)].insert(name);
}

void RemoveName(Names& names, const char* name) {
    const auto it = names.find(Folded(name));
    if (it == names.end())
        return;
    it->second.erase(name);
    if (it->second.empty())
        names.erase(it);
}

std::string Find(const Names& names, std::string_view name) {
    const auto it = names.find(Folded(name));
    return it == names.end() ? std::string() : *it->second.begin();
}

struct FolderIndex {
    std::pair<dev_t, ino_t> identity;
    Names names;
    uint64_t lastUse = 0;
};

class Indexes {
public:
    Indexes() { (void)pthread_atfork(nullptr, nullptr, [] { s_forked.store(true); }); }

    std::string Lookup(const std::string& folder, const struct stat& status, std::string_view name) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (s_forked.exchange(false))
            Restart();
        Drain();
        const std::pair<dev_t, ino_t> identity{status.st_dev, status.st_ino};
        const auto known = m_byIdentity.find(identity);
        if (known != m_byIdentity.end()) {
            FolderIndex& index = m_byWatch.at(known->second);
            index.lastUse = ++m_clock;
            return Find(index.names, name);
        }
        if (m_released && !EarnsIndexAgain(identity))
            return ReadFolder(folder, name, false);
        return ReadFolder(folder, name, true);
    }

    void Release() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (s_forked.exchange(false))
            Restart();
        // The notifications stay open: closing them now would wait for the teardown here.
        ForgetAll();
        m_misses.clear();
        m_released = true;
    }

private:
    // The inherited notifications belong to the parent: reading them would take its events.
    void Restart() {
        if (m_notify >= 0)
            close(m_notify);
        m_notify = -1;
        m_byWatch.clear();
        m_byIdentity.clear();
        m_misses.clear();
        m_released = false;
    }

    // After a release the process is near its end: a folder earns an index again only by being
    // asked about often, as a run of the installer again does.
    bool EarnsIndexAgain(const std::pair<dev_t, ino_t>& identity) {
        if (m_misses.size() >= kMaxCountedFolders)
            m_misses.clear();  // forgetting costs a folder a few more readings
        if (++m_misses[identity] < kMissesToIndexAgain)
            return false;
        m_misses.erase(identity);
        return true;
    }

    void Forget(int watch) {
        const auto it = m_byWatch.find(watch);
        if (it == m_byWatch.end())
            return;
        m_byIdentity.erase(it->second.identity);
        m_byWatch.erase(it);
    }

    void ForgetAll() {
        for (const auto& [watch, index] : m_byWatch)
            (void)inotify_rm_watch(m_notify, watch);
        m_byWatch.clear();
        m_byIdentity.clear();
    }

    // Applies every change reported so far; a change that has completed has been reported. A
    // read that left room for the largest event took all there was: no second read is needed
    // to learn that the queue is empty.
    void Drain() {
        if (m_notify < 0)
            return;
        alignas(inotify_event) char buffer[16 * 1024];
        constexpr size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;
        for (;;) {
            const ssize_t got = read(m_notify, buffer, sizeof(buffer));
            if (got <= 0)
                return;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                Apply(*event);
            }
            if (size_t(got) + kLargestEvent <= sizeof(buffer))
                return;
        }
    }

    void Apply(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            ForgetAll();  // changes were lost: nothing known can be trusted
            return;
        }
        if (event.mask & kGoneEvents) {
            if ((event.mask & IN_IGNORED) == 0)
                (void)inotify_rm_watch(m_notify, event.wd);
            Forget(event.wd);
            return;
        }
        const auto it = m_byWatch.find(event.wd);
        if (it == m_byWatch.end() || event.len == 0)
            return;
        if (event.mask & (IN_CREATE | IN_MOVED_TO))
            AddName(it->second.names, event.name);
        else if (event.mask & (IN_DELETE | IN_MOVED_FROM))
            RemoveName(it->second.names, event.name);
    }

    // Reads the folder; to be kept, its names are watched from before the reading so that no
    // change made meanwhile is missed. Without a watch the names read are all there is.
    std::string ReadFolder(const std::string& folder, std::string_view name, bool keep) {
        const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0)
            return std::string();
        struct stat status;
        const int watch = keep && fstat(descriptor, &status) == 0 ? Watch(descriptor) : -1;
        DIR* dir = fdopendir(descriptor);
        if (!dir) {
            close(descriptor);
            Unwatch(watch);
            return std::string();
        }
        Names names;
        while (dirent* entry = readdir(dir)) {
            if (!IsDotName(entry->d_name))
                AddName(names, entry->d_name);
        }
        closedir(dir);
        if (watch < 0)
            return Find(names, name);
        Evict(kMaxIndexes - 1);
        FolderIndex& index = m_byWatch[watch];
        index.identity = {status.st_dev, status.st_ino};
        index.names = std::move(names);
        index.lastUse = ++m_clock;
        m_byIdentity[index.identity] = watch;
        Drain();                                  // what changed while the folder was read
        const auto kept = m_byWatch.find(watch);  // gone when its folder went meanwhile
        return kept == m_byWatch.end() ? std::string() : Find(kept->second.names, name);
    }

    // A watch on the open folder itself (not on its path, which may name another by now); -1
    // when there can be none.
    int Watch(int descriptor) {
        if (m_notify < 0)
            m_notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_notify < 0)
            return -1;
        const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
        const int watch = inotify_add_watch(m_notify, self.c_str(), kEntryEvents | kGoneEvents | IN_ONLYDIR);
        if (watch >= 0 && m_byWatch.count(watch) != 0) {
            // Already indexed under another identity: start over for it.
            Forget(watch);
        }
        return watch;
    }

    void Unwatch(int watch) {
        if (watch >= 0)
            (void)inotify_rm_watch(m_notify, watch);
    }

    void Evict(size_t keep) {
        while (m_byWatch.size() > keep) {
            auto oldest = m_byWatch.begin();
            for (auto it = m_byWatch.begin(); it != m_byWatch.end(); ++it) {
                if (it->second.lastUse < oldest->second.lastUse)
                    oldest = it;
            }
            const int watch = oldest->first;
            Forget(watch);
            Unwatch(watch);
        }
    }

    // A forked child must not read the parent's notifications (they would be taken from it).
    static inline std::atomic<bool> s_forked{false};

    std::mutex m_lock;
    int m_notify = -1;
    std::unordered_map<int, FolderIndex> m_byWatch;
    std::map<std::pair<dev_t, ino_t>, int> m_byIdentity;
    bool m_released = false;
    std::map<std::pair<dev_t, ino_t>, uint32_t> m_misses;  // since the release, of unindexed folders
    uint64_t m_clock = 0;
};

Indexes& TheIndexes() {
    static Indexes* indexes = new Indexes;  // lookups may run during exit
    return *indexes;
}

}  // namespace

std::string FindNameNoCase(const std::string& folder, const std::string& name) {
    struct stat status;
    if (stat(folder.c_str(), &status) != 0)
        return std::string();
    return TheIndexes().Lookup(folder, status, name);
}

std::string FindNameNoCase(const std::string& folder, const struct stat& status, std::string_view name) {
    return TheIndexes().Lookup(folder, status, name);
}

void ReleaseFolderIndexes() {
    TheIndexes().Release();
}

}  // namespace Platform
