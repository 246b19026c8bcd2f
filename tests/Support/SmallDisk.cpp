/*
 * Forks a child that mounts a size-limited tmpfs in its private mount namespace, runs the body
 * there and hands the result back as an exit status.
 */
#include "Support/SmallDisk.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

int OnASmallDisk(const std::string& folder, uint64_t bytes, const std::function<int()>& body) {
    const std::string options = "size=" + std::to_string(bytes);
    const pid_t child = fork();
    if (child == 0) {
        // Made private before the tmpfs is mounted, or the mount could spread to the parent's
        // namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
            _exit(kNoSmallDisk);
        // An exit status keeps 8 bits: a body returning 256 arrives as 0.
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace TestSupport
