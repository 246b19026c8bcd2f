#pragma once
// A power loss on the File:: stack, for the crash tests of code that writes user data.
//
// While armed, a layer on top of the stack counts the writes to the files under one folder and
// keeps, for each such file, what was written since its last flush. The n-th write is the crash:
// it fails, and so does every later change under the folder. When the run ends (Disarm) the power
// goes: each write since its file's last flush is kept, dropped, torn (only a prefix lands) or
// garbled, as a generator seeded by the caller decides; a resize since the last flush is kept or
// dropped. Flushed writes and writes through write-through handles stay. Creating, truncating and
// deleting files count as done at once, as a journalling file system does them; so do moves,
// unless the run models renames.
//
// Modelling renames, the moves under the folder count among the crash points with the writes. In
// order, a move is durable only once a file or folder under the folder has been flushed after it:
// a journalling file system logs its changes of names in order, and a flush writes the log up to
// that point (NTFS, ext4 and XFS do so). Per folder, a move is durable only once the folders it
// leaves and enters have been flushed after it: the flush of a file writes that file alone
// (btrfs). At the loss the renames not yet durable survive as a prefix drawn by the generator (the
// file system's own commit may have written them up to some point); the others are undone,
// newest first.
//
// The writes go to the disk as they are made (the code under test reads back what it wrote);
// the layer keeps what each one overwrote, and at the loss puts the file back as it was flushed
// and replays the writes that survive.
#include <cstdint>
#include <functional>
#include <string>

namespace TestSupport {

enum RenameModel { kRenamesAtOnce, kRenamesInOrder, kRenamesPerFolder };

struct PowerLossOutcome {
    uint64_t writes = 0;  // counted while armed (the crashing one included)
    bool crashed = false;
    uint32_t kept = 0, dropped = 0, torn = 0, garbled = 0;
    uint32_t renamesKept = 0, renamesLost = 0;  // unflushed renames, when they are modelled
    // False when the layer could not read or put back a file: the run shows nothing then.
    bool modelled = true;
    std::string trouble;  // what it could not do, with the path
};

class PowerLoss {
public:
    // The one layer of the process, pushed on the first call.
    static PowerLoss& Get();

    // Watches the files whose paths begin with folder. The crash comes at write crashAt
    // (counting from 1; moves count too when renames are modelled); with 0, or beyond the last
    // write, the power goes after the run.
    void Arm(const std::string& folder, uint64_t crashAt, uint32_t seed, RenameModel renames = kRenamesAtOnce);
    // The power goes; the layer forwards everything again.
    PowerLossOutcome Disarm();

private:
    PowerLoss() = default;
};

// The loop of a power-loss test: runs the operation once to count its writes, then for every n
// up to one past the last write (the power going after the run) and for `seeds` seeds each,
// with the crash at write n. prepare() lays out the starting files before each run; check gets
// whether the operation reported success, under a trace that names n and the seed.
void ForEachPowerLoss(const std::string& folder, uint32_t seeds, const std::function<void()>& prepare,
                      const std::function<bool()>& operation, const std::function<void(bool reported)>& check,
                      RenameModel renames = kRenamesAtOnce);

}  // namespace TestSupport
