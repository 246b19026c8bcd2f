/*
 * Builds file system images with command-line tools, copies them and mounts them through loop
 * devices. Callers first enter a mount namespace of their own and ask what the machine lacks; both
 * of those report problems as text, while the steps after them throw. An image is made at a path,
 * copied if a run needs its own, then held by a MountedImage, which owns the loop device under the
 * mount. Destroying it undoes the two in reverse order, so the image file can then be read or
 * mounted again.
 */
#include "Installer/RealVolumes/Volumes.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

namespace RealVolumes {

namespace {

// A quote cannot be escaped inside single quotes, so each one closes the string, adds an escaped
// quote and reopens it: a'b becomes 'a'\''b'.
std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs the command; what it printed when it failed.
void RunTool(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot start " + command);
    std::string output;
    char buffer[4096];
    // Reads to the end before pclose: a tool still printing into a closed pipe could be killed by
    // SIGPIPE and count as failed.
    for (size_t read; (read = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, read);
    if (pclose(pipe) != 0)
        throw std::runtime_error(command + " failed:\n" + output);
}

struct Maker {
    const char* program;
    const char* options;
    const char* size;  // room for a failed run's cleanup to see more than the 40 MiB an install needs
};

// The map is static, so the reference stays valid after the return. An unknown type throws, the
// empty one included.
const Maker& MakerOf(const std::string& type) {
    static const std::map<std::string, Maker> makers = {
        {"btrfs", {"mkfs.btrfs", "-f -q", "256M"}},
        {"xfs", {"mkfs.xfs", "-f -q", "300M"}},  // the least it takes
        // Its tables made now: no thread of the kernel writes them while a run is recorded.
        {"ext4", {"mkfs.ext4", "-F -q -E lazy_itable_init=0,lazy_journal_init=0", "128M"}},
    };
    const auto found = makers.find(type);
    if (found == makers.end())
        throw std::invalid_argument("no maker for the file system " + type);
    return found->second;
}

bool OnPath(const std::string& program) {
    return system(("command -v " + Quoted(program) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

bool EnterPrivateMounts(std::string& why) {
    if (unshare(CLONE_NEWNS) != 0) {
        why = std::string("cannot make a mount namespace of our own: ") + strerror(errno);
        return false;
    }
    // The new namespace starts with copies of the old mounts, which may still share events with
    // it; without this step a volume mounted here could show up outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("cannot keep our mounts to ourselves: ") + strerror(errno);
        return false;
    }
    return true;
}

// Each missing item is added with a space before it, as in " mkfs.xfs /dev/fuse"; empty means
// nothing is missing. An empty type skips the maker check, which would throw for it.
std::string MissingFor(const std::string& type) {
    std::string missing;
    if (!type.empty() && !OnPath(MakerOf(type).program))
        missing += std::string(" ") + MakerOf(type).program;
    if (access("/dev/loop-control", R_OK | W_OK) != 0)
        missing += " /dev/loop-control";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        missing += " /dev/fuse";
    if (!OnPath("fallocate"))
        missing += " fallocate";
    return missing;
}

void MakeImage(const std::string& type, const std::string& path) {
    const Maker& maker = MakerOf(type);
    RunTool("truncate -s " + std::string(maker.size) + " " + Quoted(path));
    RunTool(std::string(maker.program) + " " + maker.options + " " + Quoted(path));
    // The makers write zeroes over their logs; holes read the same and cost nothing to copy.
    RunTool("fallocate --dig-holes " + Quoted(path));
}

void CopySparse(const std::string& from, const std::string& to) {
    const int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int target = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const auto fail = [&](const std::string& what) {
        // Taken before the closes below, which may change errno.
        const std::string reason = strerror(errno);
        if (source >= 0)
            close(source);
        if (target >= 0)
            close(target);
        throw std::runtime_error(what + ": " + reason);
    };
    if (source < 0 || target < 0)
        fail("cannot open " + from + " or " + to);
    const off_t size = lseek(source, 0, SEEK_END);
    // The target was just truncated, so growing it to the full size makes it one hole; only the
    // data ranges need copying.
    if (size < 0 || ftruncate(target, size) != 0)
        fail("cannot size " + to);
    // Walks from one data range to the next. Past the last one SEEK_DATA fails with -1, which ends
    // the loop; the end of the file counts as a hole, so the last range ends there too.
    for (off_t data = lseek(source, 0, SEEK_DATA); data >= 0 && data < size; data = lseek(source, data, SEEK_DATA)) {
        const off_t hole = lseek(source, data, SEEK_HOLE);
        for (off_t in = data, out = data; in < hole;) {
            // May copy less than asked; it advances both offsets by what it copied, so the loop
            // goes on from there.
            const ssize_t copied = copy_file_range(source, &in, target, &out, size_t(hole - in), 0);
            if (copied <= 0)
                fail("cannot copy " + from);
        }
        data = hole;
    }
    close(source);
    close(target);
}

LoopDevice::LoopDevice(const std::string& file) {
    const int backing = open(file.c_str(), O_RDWR | O_CLOEXEC);
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    // The destructor does not run when a constructor throws, so whatever is open is closed here.
    const auto fail = [&](const std::string& what) {
        const std::string reason = strerror(errno);
        if (m_device >= 0)
            close(m_device);
        if (backing >= 0)
            close(backing);
        if (control >= 0)
            close(control);
        throw std::runtime_error(what + ": " + reason);
    };
    if (backing < 0 || control < 0)
        fail("cannot open " + file + " or /dev/loop-control");
    // Another program may take the free device first: ask again.
    for (int tries = 0; tries < 50; ++tries) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0)
            fail("no free loop device");
        m_path = "/dev/loop" + std::to_string(number);
        m_device = open(m_path.c_str(), O_RDWR | O_CLOEXEC);
        if (m_device < 0)
            fail("cannot open " + m_path);
        struct loop_config config = {};
        config.fd = uint32_t(backing);
        // The kernel detaches the file itself once the device's last user is gone, so closing
        // m_device is all the destructor has to do.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(m_device, LOOP_CONFIGURE, &config) == 0) {
            // The attached device keeps its own reference to the file, so neither descriptor is
            // needed any more.
            close(backing);
            close(control);
            return;
        }
        if (errno != EBUSY)
            fail("cannot attach " + file + " to " + m_path);
        close(m_device);
        // Marks the device as closed, so that a later fail does not close the same number twice.
        m_device = -1;
    }
    errno = EBUSY;
    fail("every loop device was taken");
}

LoopDevice::~LoopDevice() {
    close(m_device);
}

// The loop device is attached before the mount; if mounting throws, m_loop is already built and
// its destructor releases it.
MountedImage::MountedImage(const std::string& type, const std::string& file, const std::string& folder)
    : m_loop(file), m_folder(folder) {
    if (mount(m_loop.Path().c_str(), folder.c_str(), type.c_str(), 0, nullptr) != 0)
        throw std::runtime_error("cannot mount the " + type + " image " + file + ": " + strerror(errno));
}

MountedImage::~MountedImage() {
    // A program that still has a file open lets go soon; past that, the mount is cut loose.
    for (int tries = 0; umount2(m_folder.c_str(), 0) != 0; ++tries) {
        // Busy mounts get 100 waits of 20 ms, about two seconds; other errors detach at once.
        // m_loop closes its device only after this body ends.
        if (errno != EBUSY || tries == 100) {
            (void)umount2(m_folder.c_str(), MNT_DETACH);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace RealVolumes
