#include "Support/FolderWatches.h"

#include <dirent.h>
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
        if (readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof(target) - 1) <= 0 ||
            std::string(target) != "anon_inode:inotify")
            continue;
        std::ifstream info("/proc/self/fdinfo/" + fd);
        for (std::string line; std::getline(info, line);)
            watches += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
    }
    closedir(fds);
    return watches;
}

}  // namespace TestSupport
