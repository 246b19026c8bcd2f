#pragma once
// The job graphs of the repack converters. A builder opens the input it needs, chooses the shape
// of the work from the input and the target, chains the jobs of InstallerJobs.h in a graph and
// hands it, or one streaming job, to the installer's job controller; it returns at once, and the
// jobs report their own failures through the status queue. An item's jobs are submitted all
// together or not at all. Builders run on the install thread, one item at a time.
//
//   raw        [read | decompress] -> [compress] -> write, or one pass-through job above the
//              job size limit (which reads its pieces ahead on the compute pool)
//   tnkcopy    block entry -> write (the stored entry copied as it is), or as raw when the entry
//              cannot be copied so, the target is no archive or the input did not open
//   ogg        [read | decompress] -> Ogg to WAV -> [compress] -> write
//   copypatch  [read | decompress] -> patch (on an empty old file) -> [compress] -> write
//   patch      [read | decompress] -> patch setup, which adds the old file's read, the patch
//              jobs of the first patch and of every further one, [compress] and write; or one
//              copy-patch job for a "COPY" patch above 100 MiB
//
// A compressed entry is read by the decompress job alone, an uncompressed one by the read job;
// [compress] is there for a target that compresses its items.
#include <cstdint>
#include <string>

#include "Services/InstallerJobController.h"
#include "Services/InstallerStatus.h"
#include "packages/tarnok/KFile.h"

class RepackTarget;

struct RepackInputs {
    static constexpr int kInputs = 8;
    std::string path[kInputs];  // empty: not given; input 0 as located
    int32_t channel[kInputs] = {};
    FileLookupKey md5[kInputs] = {};
};

struct RepackOutput {
    RepackTarget* target = nullptr;
    std::string item;
    std::string options;
};

struct RepackSizing {
    int32_t size = -1;
    bool sizeIsEstimate = false;
    uint32_t scriptLine = 0;
    float weight = 0.0f;
};

// archive: where input 0 was located (0: the disk first, then every open archive); flags: the
// item's archive flags.
using JobGraphBuilder = InstallerStatus (*)(ArchiveHandle archive, uint32_t flags, InstallerJobController& controller,
                                            const RepackInputs& inputs, const RepackOutput& output,
                                            const RepackSizing& sizing);

InstallerStatus BuildPassthroughJobs(ArchiveHandle archive, uint32_t flags, InstallerJobController& controller,
                                     const RepackInputs& inputs, const RepackOutput& output,
                                     const RepackSizing& sizing);
InstallerStatus BuildTarnokCopyJobs(ArchiveHandle archive, uint32_t flags, InstallerJobController& controller,
                                    const RepackInputs& inputs, const RepackOutput& output, const RepackSizing& sizing);
InstallerStatus BuildOggJobs(ArchiveHandle archive, uint32_t flags, InstallerJobController& controller,
                             const RepackInputs& inputs, const RepackOutput& output, const RepackSizing& sizing);
InstallerStatus BuildCopyPatchJobs(ArchiveHandle archive, uint32_t flags, InstallerJobController& controller,
                                   const RepackInputs& inputs, const RepackOutput& output, const RepackSizing& sizing);
InstallerStatus BuildPatchJobs(ArchiveHandle archive, uint32_t flags, InstallerJobController& controller,
                               const RepackInputs& inputs, const RepackOutput& output, const RepackSizing& sizing);

constexpr int64_t kCopyPatchThreshold = 104857600;

// What the items in flight of an install may hold at most before a converter waits, whatever the
// install's size or the machine's core count: a pipeline of a few reads, computations and writes
// needs no more to keep its workers busy.
constexpr uint64_t kHeldBytesBudget = uint64_t(32) << 20;

// The bytes that the items in flight may hold before a converter waits for the pipeline: one
// item of the job size limit for each worker of the three pools, at most kHeldBytesBudget (a
// converter waits after it submitted its item, so they reach the mark plus one item). A buffer
// pipeline's item counts its input's size (and the size declared for its output, where that can
// be larger: a WAV, a patched file; the old file of a patch once it is read); a streamed item
// its pieces in flight (a copy patch its 10 MiB buffer); a stored entry copied as it is nothing.
// 0 before the pools are made.
uint64_t RepackHeldBytesMark(InstallerJobController& controller);
