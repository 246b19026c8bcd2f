/*
 * Turns one repack item into a graph of jobs and submits it to the installer's job controller.
 * Each builder opens its input, picks a streaming job, a stored copy or a buffer pipeline, and for
 * a pipeline chains read or decompress, the conversion or patch stages, an optional compress stage
 * and the write. Nothing runs before the whole graph is submitted, so a failure while building
 * returns a status and leaves no half-made item. A patch item is built in two phases, because only
 * the patch's bytes tell whether the old file is needed: the first graph ends in PatchSetupJob,
 * which builds and submits the second. The jobs of a counted pipeline share one HeldBytes object,
 * by which the controller knows how much the item holds.
 */
#include "Patching/JobGraphBuilders.h"

#include <algorithm>
#include <functional>

#include "Services/InstallerState.h"
#include "ScriptEngine/InstallerFile.h"
#include "Patching/InstallerJobs.h"
#include "Patching/PatchApplication.h"
#include "Patching/RepackTarget.h"
#include "Services/Localization.h"
#include "System/Log/Log.h"
#include "packages/tarnok/KFileCreate.h"

using Halvorix::Jobs::Job;
using Halvorix::Jobs::JobGraph;

namespace {

// Opening with this flag yields the bytes as they lie in the archive, which ReadJob can use only
// for an uncompressed entry and which a stored copy needs. kNormalReading yields the decoded file.
constexpr uint32_t kStoredBytes = KFILE_FILE_READ_STORED;
constexpr uint32_t kNormalReading = 0;
constexpr uint32_t kCompressFlag = 0x200;
// What a streamed copy patch counts as held, in place of its full size: 10 MiB.
constexpr uint64_t kStreamBuffer = 10485760;

// The technical reason goes only to the errors log; the returned status carries the general
// localized text.
InstallerStatus InstallFailed(const char* logLine) {
    Log::Printf(0, GetInstallerErrorsLogPath(), "%s\n", logLine);
    return InstallerStatus::Error(FormatLocalized("{InstallFailed} {ContactTechSupport}"));
}

// A MESSAGE does not stop building; any level above it does.
bool Worse(const InstallerStatus& status) {
    return status.GetLevel() > InstallerStatus::MESSAGE;
}

// The returned data is never null, but its handle is usable only when status is not worse than a
// MESSAGE. status is overwritten, not merged, so callers must have dealt with an earlier failure
// before calling.
RefPtr<HKFileJobData> OpenInput(const std::string& path, const FileLookupKey& md5, ArchiveHandle archive,
                                uint32_t flags, InstallerStatus& status) {
    RefPtr<HKFileJobData> source = new HKFileJobData;
    status = TNKFile::OpenFromArchive(path.c_str(), md5, archive, flags, source->handle);
    return source;
}

// What an item of a buffer pipeline counts: see RepackHeldBytesMark.
uint64_t ItemBytes(int64_t inputSize, const RepackSizing& sizing) {
    // The larger of the input's size and the expected size, with 0 as floor so that a negative
    // size from a failed query cannot become a huge unsigned count. An input of 3,000,000 with a
    // sizing of 30,000,000 counts 30,000,000; -1 with 0 counts 0.
    return uint64_t(std::max<int64_t>({inputSize, sizing.size, 0}));
}

// One item's jobs, chained in a graph: each job added is fed by the one before, and holds the
// item's bytes.
class JobChain {
public:
    JobChain(uint32_t line, bool nonfatal, Halvorix::Jobs::HeldBytes* bytes)
        : m_line(line), m_nonfatal(nonfatal), m_bytes(bytes) {}

    // Adds the job and feeds the previous job's output into its slot (none for the first).
    InstallerStatus Add(const RefPtr<InstallerJob>& job, int32_t slot) {
        // Both are set before the job enters the graph, so each stage added here reports at the
        // item's level and keeps the item's bytes counted.
        job->SetNonfatal(m_nonfatal);
        job->HoldBytes(m_bytes.Get());
        const int32_t index = m_graph.AddJob(job.Get());
        // The slot is used only when there is a previous job, so callers pass -1 for a first job.
        // A job's fixed inputs are set beforehand in other slots, which the dependency must not
        // name.
        if (m_previous >= 0 && !m_graph.AddDependency(m_previous, index, slot)) {
            return InstallFailed("Failed to connect jobs");
        }
        m_previous = index;
        return InstallerStatus();
    }
    // The input's bytes: its stored bytes when it is stored plainly, else the decoded file
    // through a handle of its own, which does not keep the archive open.
    InstallerStatus AddInputRead(HKFileJobData* stored, const std::string& path, const FileLookupKey& md5,
                                 ArchiveHandle archive) {
        // A plainly stored entry can be read through the handle already open. A compressed one
        // needs a second handle opened for normal reading, as the stored handle would deliver
        // undecoded sectors.
        if (!KFileIsFileCompressed(stored->handle)) {
            return Add(new ReadJob(stored, m_line), -1);
        }
        RefPtr<HKFileJobData> decoded = new HKFileJobData;
        InstallerStatus opened = TNKFile::OpenDetached(path.c_str(), md5, archive, kNormalReading, decoded->handle);
        if (Worse(opened)) {
            return opened;
        }
        return Add(new DecompressJob(decoded.Get(), m_line), -1);
    }
    // [compress] -> write of the item; the compressor is opened with the size given (the
    // compress stage sets the real one).
    InstallerStatus AddOutput(const RepackOutput& output, const std::string& inputName, uint32_t flags, float weight,
                              uint32_t compressorSize) {
        RefPtr<RepackTargetData> item = new RepackTargetData;
        item->target = output.target;
        item->itemName = output.item;
        // Asked now, on the building thread, so the jobs carry the answer with them.
        item->place = output.target->PlaceOf(output.item);
        item->inputName = inputName;
        item->options = output.options;
        item->flags = flags;
        item->weight = weight;
        // Both paths feed slot 1, since slot 0 is taken by the compressor in CompressJob and by
        // the item in WriteJob. With compression the data goes from the previous job to
        // CompressJob and from there to WriteJob; without it, straight to WriteJob.
        if (output.target->CompressesItems()) {
            RefPtr<HKFileJobData> compressor = new HKFileJobData;
            InstallerStatus added = output.target->OpenCompressor(compressorSize, flags, compressor->handle);
            if (Worse(added)) {
                return added;
            }
            added.Merge(Add(new CompressJob(compressor.Get(), m_line), 1));
            if (Worse(added)) {
                return added;
            }
        }
        return Add(new WriteJob(item.Get(), m_line), 1);
    }
    InstallerStatus Submit(InstallerJobController& controller) {
        if (!controller.Submit(m_graph)) {
            return InstallFailed("Failed to assign work order");
        }
        return InstallerStatus();
    }
    JobGraph& Graph() { return m_graph; }
    int32_t Previous() const { return m_previous; }
    // Moves the point the next job is chained to. With -1 the next job starts a new branch, which
    // the caller must join to the rest itself.
    void SetPrevious(int32_t index) { m_previous = index; }
    uint32_t Line() const { return m_line; }

private:
    JobGraph m_graph;
    int32_t m_previous = -1;
    uint32_t m_line;
    bool m_nonfatal;
    RefPtr<Halvorix::Jobs::HeldBytes> m_bytes;
};

// The count lasts as long as a reference to the object does, so it must be given to a job or chain
// before the returned reference goes.
RefPtr<Halvorix::Jobs::HeldBytes> Counted(InstallerJobController& controller, uint64_t bytes) {
    return new Halvorix::Jobs::HeldBytes(controller, bytes);
}

// Runs the steps in order, merging their statuses; the first above MESSAGE ends the chain.
template <class... Steps>
InstallerStatus RunSteps(InstallerStatus status, Steps... steps) {
    // Each lambda has a type of its own, so they are wrapped as std::function to fit one list.
    // They run before RunSteps returns, which is why callers may capture their locals by
    // reference.
    for (auto step : {std::function<InstallerStatus()>(steps)...}) {
        if (Worse(status)) {
            return status;
        }
        status.Merge(step());
    }
    return status;
}

// For an item made by one job without a graph. The bytes are attached before submitting, because
// the job may run as soon as it is handed over. A status already worse than a MESSAGE is returned
// without submitting.
InstallerStatus SubmitAlone(InstallerJobController& controller, const RefPtr<InstallerJob>& job, uint64_t bytes,
                            InstallerStatus status) {
    job->HoldBytes(Counted(controller, bytes).Get());
    if (!Worse(status) && !controller.SubmitJob(job.Get())) {
        status.Merge(InstallFailed("Failed to assign work order"));
    }
    return status;
}

// A streamed item's pieces are read ahead by up to one compute worker each, no more than it has
// pieces; a few suffice to keep up with the write worker.
uint32_t StreamReaderCount(InstallerJobController& controller, uint32_t size) {
    constexpr uint32_t kMostReaders = 8;
    // Rounds up to whole pieces in 64 bits, so sizes near the 32-bit limit do not wrap. An item of
    // 2,621,440 bytes has 3 pieces: 6 compute workers give 3 readers, 2 workers give 2. An item of
    // 20 pieces gets at most 8.
    const uint64_t pieces = (uint64_t(size) + PassThroughJob::kStreamedPiece - 1) / PassThroughJob::kStreamedPiece;
    return std::clamp(controller.GetThreadCount(controller.GetComputePool()), 1u,
                      uint32_t(std::clamp<uint64_t>(pieces, 1, kMostReaders)));
}

// Leaves inputName, options and flags at their defaults; a caller whose write stage needs them
// fills them in.
RefPtr<RepackTargetData> StreamedItem(const RepackOutput& output, float weight) {
    RefPtr<RepackTargetData> item = new RepackTargetData;
    item->target = output.target;
    item->itemName = output.item;
    item->place = output.target->PlaceOf(output.item);
    item->weight = weight;
    return item;
}

}  // namespace

InstallerStatus BuildPassthroughJobs(ArchiveHandle archive, uint32_t flags, InstallerJobController& controller,
                                     const RepackInputs& inputs, const RepackOutput& output,
                                     const RepackSizing& sizing) {
    InstallerStatus status;
    RefPtr<HKFileJobData> source = OpenInput(inputs.path[0], inputs.md5[0], archive, kStoredBytes, status);
    uint32_t size = 0;
    if (!Worse(status)) {
        status.Merge(TNKFile::GetFileSize(source->handle, size));
    }
    // A file of exactly the limit still takes the buffer pipeline. If opening or sizing failed,
    // size is 0 or the status is already bad, and the streaming or pipeline path returns that
    // status without submitting.
    if (size > uint32_t(::InstallerState.jobSizeLimit)) {
        (void)KFileCloseFile(source->handle);  // a read handle: nothing to complete
        // The data closes its handle when destroyed, so the closed handle is cleared first;
        // otherwise a failed reopen could lead to a second close.
        source->handle = nullptr;
        status =
            TNKFile::OpenFromArchive(inputs.path[0].c_str(), inputs.md5[0], archive, kNormalReading, source->handle);
        RefPtr<StreamReaders> readers = new StreamReaders;
        // Reader jobs work at the same time, so each gets a handle and thus a read position of its
        // own. The first failed open ends the loop, and SubmitAlone then returns the failure.
        for (uint32_t i = 0; i < StreamReaderCount(controller, size) && !Worse(status); ++i) {
            readers->handles.push_back(new HKFileJobData);
            status.Merge(TNKFile::OpenDetached(inputs.path[0].c_str(), inputs.md5[0], archive, kNormalReading,
                                               readers->handles.back()->handle));
        }
        RefPtr<InstallerJob> job = new PassThroughJob(source.Get(), readers.Get(),
                                                      StreamedItem(output, sizing.weight).Get(), sizing.scriptLine);
        // Its pieces in flight are what it holds.
        const uint64_t held = uint64_t(readers->handles.size()) * std::min(size, PassThroughJob::kStreamedPiece);
        return SubmitAlone(controller, job, held, status);
    }
    if (Worse(status)) {
        return status;
    }
    JobChain chain(sizing.scriptLine, ::InstallerState.IsNonfatal(), Counted(controller, size).Get());
    return RunSteps(
        status, [&] { return chain.AddInputRead(source.Get(), inputs.path[0], inputs.md5[0], archive); },
        [&] { return chain.AddOutput(output, inputs.path[0], flags, sizing.weight, size); },
        [&] { return chain.Submit(controller); });
}

InstallerStatus BuildTarnokCopyJobs(ArchiveHandle archive, uint32_t flags, InstallerJobController& controller,
                                    const RepackInputs& inputs, const RepackOutput& output,
                                    const RepackSizing& sizing) {
    InstallerStatus status;
    RefPtr<HKFileJobData> source = OpenInput(inputs.path[0], inputs.md5[0], archive, kStoredBytes, status);
    ArchiveHandle container = 0;
    if (!Worse(status)) {
        status.Merge(output.target->GetTNKArchive(container));
    }
    // The stored form can be copied only when the target is an archive that accepts it under these
    // flags. In every other case, a failed open included, the normal pipeline starts over and its
    // own status is the one returned.
    if (Worse(status) || !CanCopyFileFast(source->handle, container, flags, 0, 0)) {
        source.Release();  // the fallback opens the input again
        return BuildPassthroughJobs(archive, flags, controller, inputs, output, sizing);
    }
    // A null count is allowed: the entry is handed on as a handle, not as a buffer of its bytes.
    JobChain chain(sizing.scriptLine, ::InstallerState.IsNonfatal(), nullptr);  // no bytes of its own
    return RunSteps(
        status, [&] { return chain.Add(new BlockEntryJob(source.Get(), sizing.scriptLine), -1); },
        [&] {
            RefPtr<RepackTargetData> item = StreamedItem(output, sizing.weight);
            // StreamedItem does not set these three, and WriteJob makes the entry from them.
            item->inputName = inputs.path[0];
            item->options = output.options;
            item->flags = flags;
            return chain.Add(new WriteJob(item.Get(), sizing.scriptLine), 1);
        },
        [&] { return chain.Submit(controller); });
}

// The WAV's size is unknown until the data is decoded, so the compressor is opened with 1 and the
// count relies on the larger of the input and the expected size.
InstallerStatus BuildOggJobs(ArchiveHandle archive, uint32_t flags, InstallerJobController& controller,
                             const RepackInputs& inputs, const RepackOutput& output, const RepackSizing& sizing) {
    InstallerStatus status;
    RefPtr<HKFileJobData> source = OpenInput(inputs.path[0], inputs.md5[0], archive, kStoredBytes, status);
    const int64_t size = Worse(status) ? 0 : KFileGetFileSize(source->handle);
    JobChain chain(sizing.scriptLine, ::InstallerState.IsNonfatal(),
                   Counted(controller, ItemBytes(size, sizing)).Get());
    return RunSteps(
        status, [&] { return chain.AddInputRead(source.Get(), inputs.path[0], inputs.md5[0], archive); },
        [&] { return chain.Add(new OggVorbisToWavJob(sizing.scriptLine), 0); },
        // WAV data is compressed whatever the item's extension says.
        [&] { return chain.AddOutput(output, inputs.path[0], flags | kCompressFlag, sizing.weight, 1); },
        [&] { return chain.Submit(controller); });
}

InstallerStatus BuildCopyPatchJobs(ArchiveHandle archive, uint32_t flags, InstallerJobController& controller,
                                   const RepackInputs& inputs, const RepackOutput& output, const RepackSizing& sizing) {
    InstallerStatus status;
    RefPtr<HKFileJobData> source = OpenInput(inputs.path[0], inputs.md5[0], archive, kStoredBytes, status);
    uint32_t size = 0;
    if (!Worse(status)) {
        status.Merge(TNKFile::GetFileSize(source->handle, size));
    }
    // The patch and its result are in memory together, so their sizes are added: a patch of
    // 2,000,000 with an expected result of 5,000,000 counts 7,000,000.
    JobChain chain(sizing.scriptLine, ::InstallerState.IsNonfatal(),
                   Counted(controller, size + ItemBytes(0, sizing)).Get());
    return RunSteps(
        status, [&] { return chain.AddInputRead(source.Get(), inputs.path[0], inputs.md5[0], archive); },
        [&] {
            // No old file: the patch is applied to an empty one.
            RefPtr<PatchJob> patch = new PatchJob(new PatchJobParams(output.item), sizing.scriptLine);
            // PatchJob takes the old file in slot 0, the patch in slot 1 and its parameters in
            // slot 2. Slot 0 is filled here, so the chain feeds only slot 1.
            patch->SetInput(0, new ManagedBuffer);
            return chain.Add(patch.Get(), 1);
        },
        [&] { return chain.AddOutput(output, inputs.path[0], flags, sizing.weight, size); },
        [&] { return chain.Submit(controller); });
}

// The archive and flags arguments go unused: each input is looked up through its channel's search
// list, and the setup job asks the target for the item's flags.
InstallerStatus BuildPatchJobs(ArchiveHandle, uint32_t, InstallerJobController& controller, const RepackInputs& inputs,
                               const RepackOutput& output, const RepackSizing& sizing) {
    // Index 0 is the old file, so the search for the first patch starts at 1. With no patch at all
    // there is nothing to make, and the result is a success without a job.
    int k = 1;
    while (k < RepackInputs::kInputs && inputs.path[k].empty()) {
        ++k;
    }
    if (k == RepackInputs::kInputs) {
        return InstallerStatus();
    }
    ArchiveHandle archive = 0;
    std::string path;
    InstallerStatus status = LocateInput(inputs.path[k], inputs.md5[k],
                                         ::InstallerState.GetArchiveSearchList(inputs.channel[k]), archive, path);
    if (Worse(status)) {
        return status;
    }
    RefPtr<HKFileJobData> source = OpenInput(path, inputs.md5[k], archive, kStoredBytes, status);
    // A failed open gives -1, which stays below the threshold, so the failure reaches the status
    // check further down.
    const int64_t size = Worse(status) ? -1 : KFileGetFileSize(source->handle);
    if (size > kCopyPatchThreshold) {
        // Only a copy patch streams: its payload is the new file. Any other patch is applied in
        // memory like a smaller one.
        RefPtr<HKFileJobData> normal = OpenInput(path, inputs.md5[k], archive, kNormalReading, status);
        uint32_t offset = 0, newSize = 0;
        uint8_t digest[16];
        bool hasDigest = false;
        // The header must be read decoded, hence the second handle. Only the yes or no counts
        // here; the offset, size and digest are not passed on.
        if (!Worse(status) && IsLargeCopyPatch(normal->handle, &offset, &newSize, digest, &hasDigest)) {
            RefPtr<InstallerJob> job =
                new CopyPatchJob(normal.Get(), StreamedItem(output, sizing.weight).Get(), sizing.scriptLine);
            return SubmitAlone(controller, job, kStreamBuffer, status);
        }
    }
    if (Worse(status)) {
        return status;
    }
    // The setup job runs after this function has returned, so everything it needs is copied.
    // RepackInputs::kInputs must not exceed PatchSetupData::kInputs, or the loop would write past
    // the arrays.
    RefPtr<PatchSetupData> setup = new PatchSetupData;
    for (int i = 0; i < RepackInputs::kInputs; ++i) {
        setup->channel[i] = inputs.channel[i];
        setup->path[i] = inputs.path[i];
        setup->md5[i] = inputs.md5[i];
    }
    setup->patchIndex = k;
    setup->target = output.target;
    setup->itemName = output.item;
    setup->options = output.options;
    setup->weight = sizing.weight;
    // Counts the patch and the expected result. The old file is added later by the setup job, once
    // it is known to be needed.
    JobChain chain(sizing.scriptLine, ::InstallerState.IsNonfatal(),
                   Counted(controller, uint64_t(std::max<int64_t>(size, 0)) + ItemBytes(0, sizing)).Get());
    return RunSteps(
        status, [&] { return chain.AddInputRead(source.Get(), path, inputs.md5[k], archive); },
        [&] { return chain.Add(new PatchSetupJob(setup.Get(), sizing.scriptLine), 0); },
        [&] { return chain.Submit(controller); });
}

// ---- The patch setup job -----------------------------------------------------------------------

bool PatchSetupJob::Execute() {
    ManagedBuffer& patch = *InputAs<ManagedBuffer>(0);
    PatchSetupData& setup = *InputAs<PatchSetupData>(1);
    // The new graph takes over this job's HeldBytes object, so the item stays counted without a
    // gap between the two phases.
    JobChain chain(GetScriptLine(), IsNonfatal(), GetHeldBytes());
    InstallerStatus status;
    // Stays -1 when the patch needs no old file; the first patch then starts the chain on an empty
    // buffer.
    int32_t oldFile = -1;
    // The old file's read, when the patch needs one.
    if (PatchNeedsOldFile(patch.bytes.Data(), uint32_t(patch.bytes.Size()))) {
        ArchiveHandle archive = 0;
        std::string path;
        status.Merge(LocateInput(setup.path[0], setup.md5[0], ::InstallerState.GetArchiveSearchList(setup.channel[0]),
                                 archive, path));
        RefPtr<HKFileJobData> old;
        if (!Worse(status)) {
            old = OpenInput(path, setup.md5[0], archive, kStoredBytes, status);
        }
        if (!Worse(status) && GetHeldBytes() != nullptr) {
            // With 7,000,000 counted for patch and result, an old file of 5,500,000 raises the
            // item's count to 12,500,000.
            GetHeldBytes()->Add(uint64_t(std::max<int64_t>(KFileGetFileSize(old->handle), 0)));
        }
        if (!Worse(status)) {
            status.Merge(chain.AddInputRead(old.Get(), path, setup.md5[0], archive));
            oldFile = chain.Previous();
        }
    }
    // The first patch, fed by the old file (or an empty one) and the bytes this job received.
    if (!Worse(status)) {
        RefPtr<PatchJob> first = new PatchJob(new PatchJobParams(setup.itemName), GetScriptLine());
        // The patch is already in memory, so it is set as an input directly instead of through a
        // dependency. Only the old file, when there is one, comes from a job of this graph.
        first->SetInput(1, &patch);
        if (oldFile < 0) {
            first->SetInput(0, new ManagedBuffer);
        }
        status.Merge(chain.Add(first.Get(), oldFile >= 0 ? 0 : -1));
    }
    // Further patches, each applied to the result of the one before.
    for (int i = setup.patchIndex + 1; i < PatchSetupData::kInputs && !Worse(status); ++i) {
        if (setup.path[i].empty()) {
            continue;
        }
        // Must be saved before the chain is reset below, as it is the only record of which job
        // makes the file so far.
        const int32_t previousPatch = chain.Previous();
        ArchiveHandle archive = 0;
        std::string path;
        status.Merge(LocateInput(setup.path[i], setup.md5[i], ::InstallerState.GetArchiveSearchList(setup.channel[i]),
                                 archive, path));
        RefPtr<HKFileJobData> data;
        if (!Worse(status)) {
            data = OpenInput(path, setup.md5[i], archive, kStoredBytes, status);
        }
        if (Worse(status)) {
            break;
        }
        // Without the reset, AddInputRead would chain this patch's read to the previous patch's
        // result.
        chain.SetPrevious(-1);
        status.Merge(chain.AddInputRead(data.Get(), path, setup.md5[i], archive));
        const int32_t patchData = chain.Previous();
        if (Worse(status)) {
            break;
        }
        RefPtr<PatchJob> further = new PatchJob(new PatchJobParams(setup.itemName), GetScriptLine());
        further->SetNonfatal(IsNonfatal());
        // Added to the graph directly, because this job has two predecessors and JobChain::Add
        // connects only one.
        const int32_t next = chain.Graph().AddJob(further.Get());
        if (!chain.Graph().AddDependency(previousPatch, next, 0) || !chain.Graph().AddDependency(patchData, next, 1)) {
            status.Merge(InstallFailed("Failed to connect jobs"));
            break;
        }
        // The next patch, or the output stages, must continue from this result and not from the
        // patch data read last.
        chain.SetPrevious(next);
    }
    if (!Worse(status)) {
        RepackOutput output;
        output.target = setup.target;
        output.item = setup.itemName;
        output.options = setup.options;
        // The patched size is not known yet, so the compressor is opened with 1.
        status.Merge(
            chain.AddOutput(output, setup.path[0], setup.target->FileFlagsFor(setup.itemName, 1), setup.weight, 1));
    }
    if (!Worse(status)) {
        // The only submit of the second phase, after every branch is connected; a failure above
        // drops the graph with none of its jobs started.
        status.Merge(chain.Submit(::InstallerState.GetJobController()));
    }
    // No caller receives this status, so the job pushes it into the status queue itself; returning
    // false then ends the item's pipeline.
    if (status.IsFailure()) {
        ReportInstallerJobError(status);
        return false;
    }
    return true;
}

// One full-size item for each worker of the three pools, capped by the fixed budget. With 1 read,
// 6 compute and 1 write worker and a limit of 1,000,000 this is 8,000,000, or the budget if that
// is smaller. The product is taken in 64 bits so it cannot wrap.
uint64_t RepackHeldBytesMark(InstallerJobController& controller) {
    const uint32_t workers = controller.GetThreadCount(controller.GetReadPool()) +
                             controller.GetThreadCount(controller.GetComputePool()) +
                             controller.GetThreadCount(controller.GetWritePool());
    return std::min(uint64_t(workers) * uint32_t(::InstallerState.jobSizeLimit), kHeldBytesBudget);
}
