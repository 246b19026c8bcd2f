#include "Platform/MachineNames.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "Platform/Root.h"

namespace {

// The lock file of the name, opened (created when missing); -1 when the folder cannot be used.
int OpenNameFile(const char* kind, const std::u16string& name) {
    uint64_t digest = 1469598103934665603ull;  // FNV-1a over the UTF-16 units
    for (char16_t unit : name) {
        digest = (digest ^ uint64_t(unit & 0xFF)) * 1099511628211ull;
        digest = (digest ^ uint64_t(unit >> 8)) * 1099511628211ull;
    }
    const std::string folder = std::string(Platform::GetRootFolder()) + "/objects";
    (void)mkdir(folder.c_str(), 0700);  // there already, or the open below fails
    char file[80];
    snprintf(file, sizeof(file), "/%s-%016llx.lock", kind, static_cast<unsigned long long>(digest));
    return open((folder + file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

int Platform::HoldMachineName(const char* kind, const std::u16string& name, bool& busy) {
    busy = false;
    const int fd = OpenNameFile(kind, name);
    if (fd < 0) {
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        busy = errno == EWOULDBLOCK;
        close(fd);
        return -1;
    }
    return fd;
}

bool Platform::IsMachineNameHeld(const char* kind, const std::u16string& name) {
    const int fd = OpenNameFile(kind, name);
    if (fd < 0) {
        return false;
    }
    // A shared lock is refused only while a holder has its exclusive one.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

bool Platform::ObjectNameKey(std::u16string& name) {
    const std::u16string local = u"Local\\";
    const std::u16string global = u"Global\\";
    size_t start = 0;
    if (name.compare(0, local.size(), local) == 0) {
        name.erase(0, local.size());
    } else if (name.compare(0, global.size(), global) == 0) {
        start = global.size();
    }
    return name.find(u'\\', start) == std::u16string::npos;
}
