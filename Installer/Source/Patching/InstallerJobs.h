#pragma once
// The stages of a repack item's pipeline, as jobs of the job framework, and the data they hand
// on. The installer's job controller routes them by tag: 'read' and 'cppt' to the read pool of
// one worker, 'dcmp', 'cmpr', 'ptch', 'ogwa' and 'blke' to the compute pool, 'writ' and 'psst' to
// the write pool of one worker; 'psup' runs at once on the thread that hands it out. A failing
// job pushes its status into the install state's status queue and returns false; the framework
// then completes the rest of the item's pipeline without running it, so only the failing stage
// reports, and an item is never completed from a failed stage.
//
// The compress stage of an archive item compresses into memory on the compute pool, through a
// compressor of the target retargeted at a memory unit, so nothing but the write stage's one
// worker appends to the archive: compute workers never wait for each other's writes.
#include <cstdint>
#include <string>
#include <vector>

#include "Services/InstallerStatus.h"
#include "System/Jobs/Job.h"
#include "System/Jobs/JobController.h"
#include "System/Memory/Buffer.h"
#include "packages/tarnok/KFile.h"

class RepackTarget;

using Halvorix::Jobs::JobData;
using Halvorix::Jobs::RefPtr;
using ByteBuffer = Halvorix::Util::Buffer<0, unsigned char>;

// ---- Job data --------------------------------------------------------------------------------

// One opened input; closed with the data.
class HKFileJobData : public JobData {
public:
    HKFileJobData() = default;
    ~HKFileJobData() override;
    KFileHandle* handle = nullptr;
};

// Bytes handed from one stage to the next, with the handle whose block information they carry
// when they are an entry's stored form.
class ManagedBuffer : public JobData {
public:
    enum Kind {
        kBytes,        // bytes: the item's data
        kStoredForm,   // bytes: the item's stored form, as long as source's stored size; source: the
                       // compressor that made it
        kStoredEntry,  // source: a stored archive entry to copy as it is stored
    };
    ManagedBuffer() = default;
    ~ManagedBuffer() override;  // closes the source

    Kind kind = kBytes;
    ByteBuffer bytes;
    KFileHandle* source = nullptr;
};

// The game file the patch makes, which its errors name: the patch's own member name tells the
// player nothing.
class PatchJobParams : public JobData {
public:
    explicit PatchJobParams(std::string name) : fileName(std::move(name)) {}
    std::string fileName;
};

// The item a write or compress stage makes: where, under which name, from which input.
class RepackTargetData : public JobData {
public:
    RepackTarget* target = nullptr;  // not owned: the target outlives every job of its block
    std::string itemName;
    std::string place;  // the target's PlaceOf the item, asked when its jobs were made
    std::string inputName;
    std::string options;
    uint32_t flags = 0;
    float weight = 0.0f;
};

// What a patch pipeline needs to grow once its patch is read.
class PatchSetupData : public JobData {
public:
    static constexpr int kInputs = 8;
    int32_t channel[kInputs] = {};
    std::string path[kInputs];
    FileLookupKey md5[kInputs] = {};
    int patchIndex = 1;
    RepackTarget* target = nullptr;
    std::string itemName;
    std::string options;
    float weight = 0.0f;
};

// ---- Jobs ------------------------------------------------------------------------------------

class InstallerJob : public Halvorix::Jobs::Job {
public:
    // A job made inside `nonfatal` reports its ERROR as a MESSAGE, as the operations there do.
    InstallerJob(uint32_t inputCount, uint32_t scriptLine);
    bool Run() final { return Execute(); }
    virtual bool Execute() = 0;
    uint32_t GetScriptLine() const { return m_scriptLine; }
    bool IsNonfatal() const { return m_nonfatal; }
    void SetNonfatal(bool nonfatal) { m_nonfatal = nonfatal; }
    // The bytes counted for the item this job is a stage of; every stage holds them, so they
    // count until the item is done with (null: not counted).
    void HoldBytes(Halvorix::Jobs::HeldBytes* bytes) { m_heldBytes = bytes; }
    Halvorix::Jobs::HeldBytes* GetHeldBytes() const { return m_heldBytes.Get(); }

protected:
    // Pushes a WARNING or worse into the install state's status queue.
    void ReportInstallerJobError(const InstallerStatus& status) const;
    template <class T>
    T* InputAs(uint32_t slot) const {
        return static_cast<T*>(GetInput(slot));
    }

private:
    uint32_t m_scriptLine;
    bool m_nonfatal;
    RefPtr<Halvorix::Jobs::HeldBytes> m_heldBytes;
};

// The stored bytes of an uncompressed entry, which are the file's bytes.
class ReadJob final : public InstallerJob {
public:
    ReadJob(HKFileJobData* source, uint32_t line) : InstallerJob(1, line) { SetInput(0, source); }
    bool Execute() override;
    uint32_t GetJobType() const override { return Halvorix::Jobs::JobType("read"); }
};

// A compressed entry read through its own handle, which decodes the sectors.
class DecompressJob final : public InstallerJob {
public:
    DecompressJob(HKFileJobData* source, uint32_t line) : InstallerJob(1, line) { SetInput(0, source); }
    bool Execute() override;
    uint32_t GetJobType() const override { return Halvorix::Jobs::JobType("dcmp"); }
};

// Input 1's bytes compressed in memory by input 0's compressor into the item's stored form, or
// kept as they are (marked stored) when compressing would not make them smaller.
class CompressJob final : public InstallerJob {
public:
    CompressJob(HKFileJobData* compressor, uint32_t line) : InstallerJob(2, line) { SetInput(0, compressor); }
    bool Execute() override;
    uint32_t GetJobType() const override { return Halvorix::Jobs::JobType("cmpr"); }
};

// Input 1 (the patch) applied to input 0 (the old file).
class PatchJob final : public InstallerJob {
public:
    PatchJob(PatchJobParams* params, uint32_t line) : InstallerJob(3, line) { SetInput(2, params); }
    bool Execute() override;
    uint32_t GetJobType() const override { return Halvorix::Jobs::JobType("ptch"); }
};

class OggVorbisToWavJob final : public InstallerJob {
public:
    explicit OggVorbisToWavJob(uint32_t line) : InstallerJob(1, line) {}
    bool Execute() override;
    uint32_t GetJobType() const override { return Halvorix::Jobs::JobType("ogwa"); }
};

// A stored entry handed on for the write stage to copy as it is stored.
class BlockEntryJob final : public InstallerJob {
public:
    BlockEntryJob(HKFileJobData* source, uint32_t line) : InstallerJob(1, line) { SetInput(0, source); }
    bool Execute() override;
    uint32_t GetJobType() const override { return Halvorix::Jobs::JobType("blke"); }
};

// Makes the item of input 0 from input 1: writes the bytes or a stored form, or copies a stored
// entry.
class WriteJob final : public InstallerJob {
public:
    WriteJob(RepackTargetData* item, uint32_t line) : InstallerJob(2, line) { SetInput(0, item); }
    bool Execute() override;
    uint32_t GetJobType() const override { return Halvorix::Jobs::JobType("writ"); }

private:
    bool WriteBytes(RepackTargetData& item, ManagedBuffer& data);
};

// Handles of their own on one input: a streamed item's readers, one handle each.
class StreamReaders : public JobData {
public:
    std::vector<RefPtr<HKFileJobData>> handles;
};

// Streams an item too large for the buffer pipeline. Its pieces of kStreamedPiece bytes are
// read (and so decoded) ahead by reader jobs on the compute pool, one per handle of the
// readers, while this job writes the pieces in their order; after a failed read it reads the
// rest itself through the source, with the retries and media prompts of the streaming jobs.
class PassThroughJob final : public InstallerJob {
public:
    static constexpr uint32_t kStreamedPiece = 1 << 20;

    PassThroughJob(HKFileJobData* source, StreamReaders* readers, RepackTargetData* item, uint32_t line)
        : InstallerJob(1, line), m_readers(readers), m_item(item) {
        SetInput(0, source);
    }
    bool Execute() override;
    uint32_t GetJobType() const override { return Halvorix::Jobs::JobType("psst"); }

private:
    RefPtr<StreamReaders> m_readers;
    RefPtr<RepackTargetData> m_item;
};

// Called on the worker that reads a piece of a streamed item, before it reads, with the
// piece's offset (tests watch the work spread with it); null: none.
void SetStreamPieceObserver(void (*observer)(uint64_t offset));

// Streams the payload of a "COPY" patch too large for memory, checking it against the digest
// the patch carries before the item is completed.
class CopyPatchJob final : public InstallerJob {
public:
    CopyPatchJob(HKFileJobData* patch, RepackTargetData* item, uint32_t line) : InstallerJob(1, line), m_item(item) {
        SetInput(0, patch);
    }
    bool Execute() override;
    uint32_t GetJobType() const override { return Halvorix::Jobs::JobType("cppt"); }

private:
    RefPtr<RepackTargetData> m_item;
};

// Builds and submits the rest of a patch pipeline once the patch (input 0) is read.
class PatchSetupJob final : public InstallerJob {
public:
    PatchSetupJob(PatchSetupData* setup, uint32_t line) : InstallerJob(2, line) {
        SetInput(1, setup);
        SetRunInline(true);
    }
    bool Execute() override;
    uint32_t GetJobType() const override { return Halvorix::Jobs::JobType("psup"); }
};

// "InstallerErrors.log" in "Halvorix\InstallerErrors" under the common application-data folder.
const char* GetInstallerErrorsLogPath();

// Whether a failed read is tried again, asked after each failure with the count of failures so
// far: the first silentRetries failures retry at once; the next writes "Error encountered.
// Retrying: %s" to the install log and retries; later ones retry only when the install medium can
// be asked for again and the user supplies it (prompted is then set: the source's archive must
// be reopened). A cancel request ends the retries.
bool AllowReadRetry(uint32_t failures, uint32_t silentRetries, const std::string& failureText, bool fromMedia,
                    bool& prompted);

// True when the open patch file is a "COPY" patch whose payload holds the whole new file: its
// offset and size, and the digest the patch carries for it (when it carries one). Only the
// patch's header is read.
bool IsLargeCopyPatch(KFileHandle* handle, uint32_t* payloadOffset, uint32_t* newSize, uint8_t digest[16],
                      bool* hasDigest);
