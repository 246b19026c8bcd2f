/*
 * Counts inotify watches by walking the process's own /proc entries, and separately drains queued
 * events from a descriptor the caller supplies.
 */
#include "Support/FolderWatches.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

namespace TestSupport {

int FolderWatchesHeld() {
    int watches = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds)
        return -1;
    while (dirent* entry = readdir(fds)) {
        const std::string fd = entry->d_name;
        char target[PATH_MAX] = {};
        // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
        if (readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof(target) - 1) <= 0 ||
            std::string(target) != "anon_inode:inotify")
            continue;
        std::ifstream info("/proc/self/fdinfo/" + fd);
        // The kernel prints one such line per watch.
        for (std::string line; std::getline(info, line);)
            watches += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
    }
    closedir(fds);
    return watches;
}

std::vector<FolderEvent> TakeFolderEvents(int notify) {
    std::vector<FolderEvent> events;
    alignas(inotify_event) char buffer[16 * 1024];
    // Ends when read returns -1 on an empty queue; a blocking descriptor would hang here.
    for (ssize_t got; (got = read(notify, buffer, sizeof(buffer))) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Records vary in size: len counts the name with its null padding, which the string
            // built from the char pointer drops.
            at += ssize_t(sizeof(inotify_event) + event->len);
            events.push_back({event->mask, event->len ? std::string(event->name) : std::string()});
        }
    }
    return events;
}

}  // namespace TestSupport
