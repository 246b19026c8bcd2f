#include "Support/Unchangeable.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace TestSupport {

namespace {

bool Mark(const std::string& path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return done;
}

}  // namespace

Unchangeable::Unchangeable(const std::string& path) : m_path(path), m_set(Mark(path, true)) {}

Unchangeable::~Unchangeable() {
    if (m_set)
        (void)Mark(m_path, false);  // else the temporary folder could not be removed
}

}  // namespace TestSupport
