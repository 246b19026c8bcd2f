// Serves an image file as one disk file through FUSE and logs the writes, zeroings and flushes it
// answers, from which WriteCut builds the images a power loss could leave. The constructor mounts
// the file system and starts one thread for the FUSE loop; the handlers run there, find their
// State through the FUSE context, change the image first and then append to the log. Callers read
// the log and arm a failing flush from their own threads, under the State's lock.
#define FUSE_USE_VERSION 31
#include "Installer/RealVolumes/WriteRecorder.h"

#include <fcntl.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Installer/RealVolumes/Volumes.h"

namespace RealVolumes {

struct WriteRecorder::State {
    int image = -1;
    uint64_t size = 0;
    std::string mountPoint;
    struct fuse* fuse = nullptr;
    std::thread loop;
    // Guards the log and the counters below, which the loop thread and the callers share. The
    // image, the size and the session are set before that thread starts, so the handlers read them
    // without it.
    mutable std::mutex lock;
    std::vector<DiskWrite> log;
    size_t requests = 0, failAt = 0, failed = 0;  // flush requests

    static State& Of() { return *static_cast<State*>(fuse_get_context()->private_data); }

    void Append(DiskWrite write) {
        std::lock_guard<std::mutex> hold(lock);
        log.push_back(std::move(write));
    }
};

namespace {

using State = WriteRecorder::State;

const char* const kDisk = "/disk";

void* Init(struct fuse_conn_info*, struct fuse_config* config) {
    // Every request reaches the log: no page cache of our own between the loop device and us.
    config->direct_io = 1;
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    // What init returns becomes the private_data of the later requests, so anything but the State
    // here would break State::Of.
    return fuse_get_context()->private_data;
}

int GetAttributes(const char* path, struct stat* attributes, struct fuse_file_info*) {
    memset(attributes, 0, sizeof *attributes);
    if (strcmp(path, "/") == 0) {
        attributes->st_mode = S_IFDIR | 0700;
        attributes->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, kDisk) != 0)
        return -ENOENT;
    attributes->st_mode = S_IFREG | 0600;
    attributes->st_nlink = 1;
    attributes->st_size = off_t(State::Of().size);
    return 0;
}

int Open(const char* path, struct fuse_file_info* file) {
    if (strcmp(path, kDisk) != 0)
        return -ENOENT;
    file->direct_io = 1;
    return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info*) {
    const ssize_t read = pread(State::Of().image, buffer, size, offset);
    return read < 0 ? -errno : int(read);
}

int Write(const char*, const char* buffer, size_t size, off_t offset, struct fuse_file_info*) {
    State& state = State::Of();
    const ssize_t written = pwrite(state.image, buffer, size, offset);
    if (written < 0)
        return -errno;
    DiskWrite write;
    write.offset = uint64_t(offset);
    // Logs what pwrite took, not what was asked: if 1024 of 4096 bytes reach the image, the entry
    // and the answer both say 1024.
    write.length = uint64_t(written);
    write.bytes.assign(buffer, buffer + written);
    state.Append(std::move(write));
    return int(written);
}

// The loop device's discards and writes of zeroes.
int Allocate(const char*, int mode, off_t offset, off_t length, struct fuse_file_info*) {
    if (!(mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)))
        return -EOPNOTSUPP;
    State& state = State::Of();
    // A hole reads back as zeroes, so punching one serves both modes, and KEEP_SIZE leaves the
    // image's length alone.
    if (fallocate(state.image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0)
        return -errno;
    DiskWrite zero;
    zero.kind = DiskWrite::kZero;
    zero.offset = uint64_t(offset);
    zero.length = uint64_t(length);
    state.Append(std::move(zero));
    return 0;
}

// The loop device's flush of its cache: what was written before it is on the disk.
int Sync(const char*, int, struct fuse_file_info*) {
    State& state = State::Of();
    // Counting, failing and logging share one hold of the lock, so FailFlush cannot slip in
    // between. Append would lock the same non-recursive mutex again, so the entry is pushed
    // directly.
    std::lock_guard<std::mutex> hold(state.lock);
    if (++state.requests == state.failAt) {
        ++state.failed;
        return -EIO;
    }
    DiskWrite flush;
    flush.kind = DiskWrite::kFlush;
    state.log.push_back(flush);
    return 0;
}

// A close: nothing to make durable.
int Flush(const char*, struct fuse_file_info*) {
    return 0;
}

}  // namespace

WriteRecorder::WriteRecorder(const std::string& image, const std::string& mountPoint) : m_state(new State) {
    State& state = *m_state;
    state.mountPoint = mountPoint;
    state.image = open(image.c_str(), O_RDWR | O_CLOEXEC);
    struct stat status;
    if (state.image < 0 || fstat(state.image, &status) != 0)
        throw std::runtime_error("cannot open the image " + image + ": " + strerror(errno));
    state.size = uint64_t(status.st_size);
    static const struct fuse_operations operations = [] {
        struct fuse_operations o = {};
        o.init = Init;
        o.getattr = GetAttributes;
        o.open = Open;
        o.read = Read;
        o.write = Write;
        o.fallocate = Allocate;
        o.fsync = Sync;
        o.flush = Flush;
        return o;
    }();
    char name[] = "write-recorder";
    char* argv[] = {name, nullptr};
    struct fuse_args arguments = FUSE_ARGS_INIT(1, argv);
    state.fuse = fuse_new(&arguments, &operations, sizeof operations, &state);
    fuse_opt_free_args(&arguments);  // the session keeps what it needs of them
    // A constructor that throws gets no destructor call, so the image is closed here, and further
    // down the session is destroyed as well.
    if (!state.fuse) {
        close(state.image);
        throw std::runtime_error("FUSE is not available (fuse_new failed)");
    }
    if (fuse_mount(state.fuse, mountPoint.c_str()) != 0) {
        fuse_destroy(state.fuse);
        close(state.image);
        throw std::runtime_error("cannot mount FUSE on " + mountPoint + " (is /dev/fuse there, and are we root?)");
    }
    // One thread serves the requests in turn: the log's order is the order they were answered.
    state.loop = std::thread([&state] { (void)fuse_loop(state.fuse); });
}

// The loop thread holds a reference to the State, which m_state keeps alive until this body has
// ended, after the join.
WriteRecorder::~WriteRecorder() {
    State& state = *m_state;
    // Once every user of the disk has closed it, the unmount ends the connection and so the loop;
    // only then may the session close its device.
    (void)umount2(state.mountPoint.c_str(), MNT_DETACH);
    state.loop.join();
    fuse_unmount(state.fuse);
    fuse_destroy(state.fuse);
    close(state.image);
}

std::string WriteRecorder::Disk() const {
    return m_state->mountPoint + kDisk;
}

std::vector<DiskWrite> WriteRecorder::Log() const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    return m_state->log;
}

void WriteRecorder::FailFlush(size_t flush) {
    std::lock_guard<std::mutex> hold(m_state->lock);
    // Turns the relative number into a position in the total count: with 3 requests seen,
    // FailFlush(2) sets 5, so the 4th succeeds, the 5th fails and the 6th succeeds again. Position
    // 0 matches none, as Sync counts before it compares.
    m_state->failAt = flush ? m_state->requests + flush : 0;
}

size_t WriteRecorder::FailedFlushes() const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    return m_state->failed;
}

// For a log of W1 F W2 W3 W4 F W5 with flush 1 and kHalf, W1 is written, W2 and W4 are kept, W3 is
// dropped, and the second flush ends the walk before W5. With flush 0 the first flush already ends
// it, and W1 alone is the tail.
void WriteCut(const std::string& start, const std::vector<DiskWrite>& log, size_t flush, Tail tail,
              const std::string& cut) {
    CopySparse(start, cut);
    const int image = open(cut.c_str(), O_WRONLY | O_CLOEXEC);
    if (image < 0)
        throw std::runtime_error("cannot open " + cut + ": " + strerror(errno));
    size_t flushes = 0, later = 0;
    for (const DiskWrite& write : log) {
        if (write.kind == DiskWrite::kFlush) {
            if (++flushes > flush)
                break;
            continue;
        }
        // The counter moves only for kHalf and only in the tail, zeroings included; it keeps
        // positions 0, 2, 4, so a tail of one write stays whole.
        if (flushes == flush && (tail == Tail::kNone || (tail == Tail::kHalf && later++ % 2 == 1)))
            continue;
        const bool done = write.kind == DiskWrite::kZero
                              ? fallocate(image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(write.offset),
                                          off_t(write.length)) == 0
                              : pwrite(image, write.bytes.data(), write.bytes.size(), off_t(write.offset)) ==
                                    ssize_t(write.bytes.size());
        if (!done) {
            close(image);
            throw std::runtime_error("cannot write the cut " + cut + ": " + strerror(errno));
        }
    }
    close(image);
}

}  // namespace RealVolumes
