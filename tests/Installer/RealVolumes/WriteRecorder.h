#pragma once
// A disk that remembers: one file, served by FUSE over an image, whose writes and flushes are
// logged in the order they arrive. A loop device on that file carries a real file system; the
// log then says what a power loss at any moment could have left on the disk.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RealVolumes {

// One request to the disk. A zeroing (a discard or a write of zeroes) carries no bytes.
struct DiskWrite {
    enum Kind { kWrite, kZero, kFlush } kind = kWrite;
    uint64_t offset = 0, length = 0;
    std::vector<uint8_t> bytes;
};

class WriteRecorder {
public:
    // Serves the image as the file "disk" in the empty folder mountPoint; throws when FUSE
    // cannot be mounted. The image is written to as the disk is.
    WriteRecorder(const std::string& image, const std::string& mountPoint);
    ~WriteRecorder();
    WriteRecorder(const WriteRecorder&) = delete;
    WriteRecorder& operator=(const WriteRecorder&) = delete;

    std::string Disk() const;
    // The log so far (a failed flush is not in it).
    std::vector<DiskWrite> Log() const;
    // The flush-th flush from now on (counting from 1) fails with EIO, and it alone; 0: none.
    void FailFlush(size_t flush);
    // How many flushes failed so far.
    size_t FailedFlushes() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// The image as a power loss leaves it: the start image with every logged write up to the flush
// (1: the first), and of the writes after it, before the next flush, all, none, or every second
// one. Flush 0 is the start, the writes before the first flush being the later ones.
enum class Tail { kAll, kNone, kHalf };
void WriteCut(const std::string& start, const std::vector<DiskWrite>& log, size_t flush, Tail tail,
              const std::string& cut);

}  // namespace RealVolumes
