/*
 * Runs the stages that carry one file from a source archive into its target: read or unpack,
 * patch, decode audio, compress and write. A stage takes its inputs by index, puts its result in a
 * ManagedBuffer and hands it on with SetOutput; the buffer's kind tells WriteJob whether it holds
 * plain bytes, a stored form or just a handle to copy from. PassThroughJob and CopyPatchJob
 * instead stream a file in pieces, without a buffer of its full size. Failures go to the status
 * queue through ReportInstallerJobError, and ReadWhole and StreamSource ask AllowReadRetry whether
 * to try again.
 */
#include "Patching/InstallerJobs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Services/ArchiveNames.h"
#include "Services/InstallServices.h"
#include "Services/InstallerState.h"
#include "Services/ProgressModel.h"
#include "Services/TextUtils.h"
#include "Patching/EngineJobs.h"
#include "ScriptEngine/InstallerFile.h"
#include "Patching/PatchApplication.h"
#include "Patching/RepackTarget.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "Shared/OggConverter/OggToWav.h"
#include "System/Error/Error.h"
#include "System/Hardware/Hardware.h"
#include "System/Hash/Hash.h"
#include "System/String/String.h"
#include "packages/streaming/StreamingLayer.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/util/Patch/Patch.h"

namespace {

constexpr uint32_t kStreamPiece = 10485760;

std::string FileNameOf(KFileHandle* handle) {
    char name[261] = {};
    if (!handle || !KFileGetFileName(handle, name, sizeof(name))) {
        return std::string();
    }
    return ToBackslashes(name);
}

// The folder of the archive that holds the file; a handle without an archive gives the file's own
// folder.
std::string ArchiveParentOf(KFileHandle* handle) {
    ArchiveHandle archive = 0;
    if (!handle || !KFileGetFileArchive(handle, &archive)) {
        return GetParentPath(FileNameOf(handle));
    }
    return GetParentPath(ToBackslashes(GetArchiveDisplayName(archive)));
}

// Takes the last error code as it stands, so call it straight after the failing read, before
// another call can change the code.
InstallerStatus MediaError(KFileHandle* handle, const char* tag) {
    return InstallerStatus::Error(FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (%s)",
                                                  int(Error::GetLastError()), FileNameOf(handle).c_str(),
                                                  ArchiveParentOf(handle).c_str(), tag));
}

// Books one finished item: with a total of 0.25 and a weight of 0.05 the total is set to 0.3, and
// the pushed share is filled before it is popped. A weight of 0 or less changes nothing.
void ProgressStep(float weight) {
    if (weight <= 0.0f) {
        return;
    }
    const float total = ProgressModel.GetWeightTotal();
    ProgressModel.Push(total, weight);
    ProgressModel.SetWeightTotal(total + weight);
    ProgressModel.SetFraction(1.0f);
    ProgressModel.Pop();
}

// True only when the user was asked for the disc and the prompt gave a result, which makes another
// read worthwhile. prompted then tells the reading loop to reopen the archive first.
bool TryRecoverMedia(bool fromMedia, bool& prompted) {
    if (!fromMedia || !InstallerProductData.Has("Win32_InstallerData")) {
        return false;
    }
    const std::string fields = InstallerProductData.Expand("{Win32_InstallerData}");
    const std::string title = GetDelimitedField(fields.c_str(), ':', 0);
    const std::string check = GetDelimitedField(fields.c_str(), ':', 1);
    if (!QueryVolumeName(title, check).empty()) {
        return false;
    }
    if (PromptForMedia(title, check, GetDelimitedField(fields.c_str(), ':', 2)).empty()) {
        return false;
    }
    prompted = true;
    return true;
}

void ReopenSourceArchive(KFileHandle* handle) {
    ArchiveHandle archive = 0;
    if (KFileGetFileArchive(handle, &archive)) {
        KFileReopenArchive(archive);
    }
}

ManagedBuffer* NewBytes(uint32_t size) {
    ManagedBuffer* buffer = new ManagedBuffer;
    if (size) {
        buffer->bytes.Resize(size);
    }
    return buffer;
}

// Reads the whole input into a buffer of its size; the retry counter decides about failures.
bool ReadWhole(KFileHandle* handle, uint64_t size, ByteBuffer& buffer, bool retry, const char* tag,
               InstallerStatus& failure) {
    buffer.Resize(size_t(uint32_t(size)));
    bool prompted = false;
    for (uint32_t failures = 0;; ++failures) {
        if (prompted) {
            ReopenSourceArchive(handle);
            prompted = false;
        }
        uint32_t got = 0;
        // Every attempt starts again at offset 0 and must fill the buffer; a short read counts as
        // a failure. An empty input succeeds without a read.
        if (buffer.Size() == 0 ||
            (KFileSetFilePointer(handle, 0, nullptr, 0) == 0 &&
             KFileReadFile(handle, buffer.Data(), uint32_t(buffer.Size()), &got) && got == buffer.Size())) {
            return true;
        }
        failure = MediaError(handle, tag);
        // No silent retries here: the first failure is logged and tried again, the next ones
        // depend on the media prompt, which is left out while streaming is initialized.
        if (!retry || !AllowReadRetry(failures + 1, 0, failure.Text(), !Streaming::IsInitialized(), prompted)) {
            return false;
        }
    }
}

}  // namespace

// ---- Job data --------------------------------------------------------------------------------

HKFileJobData::~HKFileJobData() {
    (void)KFileCloseFile(handle);  // a read handle: nothing to complete
}

ManagedBuffer::~ManagedBuffer() {
    // A read handle, or a compressor that wrote into memory: nothing of the archive to complete.
    (void)KFileCloseFile(source);
}

// ---- Common ------------------------------------------------------------------------------------

InstallerJob::InstallerJob(uint32_t inputCount, uint32_t scriptLine)
    : Job(inputCount), m_scriptLine(scriptLine), m_nonfatal(::InstallerState.IsNonfatal()) {}

// A nonfatal job queues its ERROR as a message with the same text. The flag was taken from the
// installer state when the job was constructed, as that state may differ by the time a worker runs
// it.
void InstallerJob::ReportInstallerJobError(const InstallerStatus& status) const {
    if (m_nonfatal && status.GetLevel() == InstallerStatus::ERROR) {
        ::InstallerState.GetStatusQueue().Push(InstallerStatus::Message(status.Text()));
        return;
    }
    ::InstallerState.GetStatusQueue().Push(status);
}

const char* GetInstallerErrorsLogPath() {
    // Built once, on the first call, and kept for the life of the process, so the returned pointer
    // stays valid.
    static const std::string path = [] {
        char common[521] = {};
        if (!Hardware::GetCommonAppDataPath(common, sizeof(common))) {
            common[0] = 0;
        }
        return String::JoinPathToString(String::JoinPathToString(common, "Halvorix\\InstallerErrors"),
                                        "InstallerErrors.log")
            .substr(0, 260);
    }();
    return path.c_str();
}

bool AllowReadRetry(uint32_t failures, uint32_t silentRetries, const std::string& failureText, bool fromMedia,
                    bool& prompted) {
    // With silentRetries 1, failure 1 is retried unlogged, failure 2 is logged and retried, and
    // from failure 3 on only a media prompt allows another try. Cancelling counts from failure 2.
    if (failures <= silentRetries) {
        return true;
    }
    if (IsEngineCancelRequested()) {
        return false;
    }
    if (failures == silentRetries + 1) {
        AddInstallLogEntry(FormatString("Error encountered. Retrying: %s", failureText.c_str()));
        return true;
    }
    return TryRecoverMedia(fromMedia, prompted);
}

// ---- The stages --------------------------------------------------------------------------------

bool ReadJob::Execute() {
    KFileHandle* source = InputAs<HKFileJobData>(0)->handle;
    // The stored size, where DecompressJob asks for the unpacked one: this stage reads as many
    // bytes as the member takes up in the archive.
    const int64_t stored = KFileGetFileCompressedSize(source);
    RefPtr<ManagedBuffer> out = NewBytes(0);
    // Filled in beforehand, because a negative size skips ReadWhole and would leave no text to
    // report.
    InstallerStatus failure = MediaError(source, "ReadJob::Execute");
    if (stored < 0 || !ReadWhole(source, uint64_t(stored), out->bytes, true, "ReadJob::Execute", failure)) {
        ReportInstallerJobError(failure);
        return false;
    }
    SetOutput(out.Get());
    return true;
}

bool DecompressJob::Execute() {
    KFileHandle* source = InputAs<HKFileJobData>(0)->handle;
    const int64_t size = KFileGetFileSize(source);
    RefPtr<ManagedBuffer> out = NewBytes(0);
    InstallerStatus failure;
    if (size < 0 || !ReadWhole(source, uint64_t(size), out->bytes, false, "DecompressJob::Execute", failure)) {
        ReportInstallerJobError(InstallerStatus::Error(
            FormatLocalized("{MediaError%dReading%sonDisk%s} : DecompressJob::Execute()", int(Error::GetLastError()),
                            FileNameOf(source).c_str(), GetParentPath(FileNameOf(source)).c_str())));
        return false;
    }
    SetOutput(out.Get());
    return true;
}

bool CompressJob::Execute() {
    KFileHandle* compressor = InputAs<HKFileJobData>(0)->handle;
    RefPtr<ManagedBuffer> data = InputAs<ManagedBuffer>(1);
    const uint32_t size = uint32_t(data->bytes.Size());
    if (size == 0) {
        SetOutput(data.Get());  // written as it is: its own close gives the digests of no bytes
        return true;
    }
    RefPtr<ManagedBuffer> out = NewBytes(size);
    out->kind = ManagedBuffer::kStoredForm;
    // WriteJob needs this handle for the stored size and the file info, after the input's own
    // handle may be gone; the buffer's destructor closes it.
    out->source = KFileDuplicateHandle(compressor);
    KFileHandle* memory = nullptr;
    // The compressor is pointed at a memory unit over out, so what is written to it lands
    // compressed in that buffer and not in a file.
    bool ok = KFileSetFileSize(compressor, size) && KFileOpenMemoryIOUnit(&memory, &out->bytes) &&
              System_Tarnok::RetargetHandler(compressor, memory, 0);
    (void)KFileCloseFile(memory);  // the compressor holds its own reference
    // Flushed first, so that the size asked for below counts all the data.
    ok = ok && KFileWriteFile(compressor, data->bytes.Data(), size) && KFileFlushFile(compressor);
    const int64_t stored = KFileGetFileCompressedSize(compressor);
    if (!ok || stored < 0) {
        ReportInstallerJobError(InstallerStatus::Error(
            FormatLocalized("{MediaError%dReading%sonDisk%s} : CompressJob::Execute", int(Error::GetLastError()),
                            FileNameOf(compressor).c_str(), GetParentPath(FileNameOf(compressor)).c_str())));
        return false;
    }
    // 1000 bytes that compress to 1010 are stored plain instead; an equal size keeps the
    // compressor's output.
    if (uint64_t(stored) > size) {
        // Stored as it is: the data itself is the stored form, with the compressor's digests.
        Halvorix::Tarnok::BlockEntry& entry = compressor->Unit()->entry;
        // The entry must describe what is now written: no compression flags, and both sizes equal
        // to the data's.
        entry.flags &= ~uint32_t(Halvorix::Tarnok::kBlockCompressed | Halvorix::Tarnok::kBlockSingleUnit);
        entry.storedSize = entry.fileSize = size;
        data->kind = ManagedBuffer::kStoredForm;
        data->source = KFileDuplicateHandle(compressor);
        SetOutput(data.Get());
        return true;
    }
    // Kept at the data's size: the pages past the stored form were never touched, and cutting
    // would copy it. The data goes here, on this worker, not later on the thread that hands
    // the jobs on.
    data->bytes.Release();
    SetOutput(out.Get());
    return true;
}

bool PatchJob::Execute() {
    ManagedBuffer& old = *InputAs<ManagedBuffer>(0);
    ManagedBuffer& patch = *InputAs<ManagedBuffer>(1);
    RefPtr<ManagedBuffer> out = NewBytes(0);
    const InstallerStatus status =
        ApplyPatchForJob(InputAs<PatchJobParams>(2)->fileName, old.bytes.Data(), uint32_t(old.bytes.Size()),
                         patch.bytes.Data(), uint32_t(patch.bytes.Size()), out->bytes);
    if (status.IsFailure()) {
        ReportInstallerJobError(status);
        return false;
    }
    SetOutput(out.Get());
    return true;
}

bool OggVorbisToWavJob::Execute() {
    ManagedBuffer& ogg = *InputAs<ManagedBuffer>(0);
    RefPtr<ManagedBuffer> out = NewBytes(0);
    if (!DecodeOggToWav(ogg.bytes.Data(), uint32_t(ogg.bytes.Size()), out->bytes)) {
        ReportInstallerJobError(InstallerStatus::Error(
            FormatLocalized("Couldn't decompress Ogg data. {ContactTechSupport} (InstallerDecompressOgg)")));
        return false;
    }
    // The Ogg bytes are done with; freeing them here keeps them from lying in memory beside the
    // decoded WAV.
    ogg.bytes.Release();
    SetOutput(out.Get());
    return true;
}

// Reads nothing: the duplicate handle is the whole result, and WriteJob has the target copy the
// member from it.
bool BlockEntryJob::Execute() {
    RefPtr<ManagedBuffer> out = NewBytes(0);
    out->kind = ManagedBuffer::kStoredEntry;
    out->source = KFileDuplicateHandle(InputAs<HKFileJobData>(0)->handle);
    SetOutput(out.Get());
    return true;
}

bool WriteJob::WriteBytes(RepackTargetData& item, ManagedBuffer& data) {
    const bool storedForm = data.kind == ManagedBuffer::kStoredForm;
    // A stored form can be shorter than its buffer, which CompressJob leaves at the data's size:
    // of 1000 bytes with 600 stored, 600 are written.
    const uint32_t size = storedForm ? uint32_t(KFileGetFileCompressedSize(data.source)) : uint32_t(data.bytes.Size());
    RepackOpenResult opened = item.target->Open(item.itemName, item.inputName, size, item.options,
                                                storedForm ? item.flags | KFILE_FILE_READ_STORED : item.flags, item.place);
    if (opened.status.GetLevel() > InstallerStatus::MESSAGE) {
        ReportInstallerJobError(opened.status);
        return false;
    }
    if (storedForm) {
        KFileCopyFileInfo(opened.item, data.source);
    }
    ProgressStep(item.weight);
    if (size) {
        const InstallerStatus written = item.target->Write(opened.item, data.bytes.Data(), size);
        if (written.GetLevel() > InstallerStatus::MESSAGE) {
            ReportInstallerJobError(written);
            (void)item.target->DiscardItem(opened.item);  // the write's failure is the one reported
            return false;
        }
    }
    // Close ends the item, so there is no discard after a failed close.
    const InstallerStatus closed = item.target->Close(opened.item);
    if (closed.GetLevel() > InstallerStatus::MESSAGE) {
        ReportInstallerJobError(closed);
        return false;
    }
    return true;
}

bool WriteJob::Execute() {
    RepackTargetData* item = InputAs<RepackTargetData>(0);
    // An input of another type gives null here and ends the job without a report.
    ManagedBuffer* data = dynamic_cast<ManagedBuffer*>(GetInput(1));
    if (!item || !data) {
        return false;
    }
    if (data->kind != ManagedBuffer::kStoredEntry) {
        return WriteBytes(*item, *data);
    }
    ProgressStep(item->weight);
    const InstallerStatus status = item->target->DoTNKCopy(data->source, item->itemName);
    if (status.GetLevel() > InstallerStatus::MESSAGE) {
        ReportInstallerJobError(status);
        return false;
    }
    return true;
}

namespace {

// The streaming loop of the pass-through and copy-patch jobs: reads the source from `from` on in
// 10 MiB pieces and hands each to write; a read that keeps failing ends it with the media error.
// failures: the failed reads of the item so far.
template <class Write>
bool StreamSource(KFileHandle* source, uint64_t from, uint64_t length, const char* tag, InstallerStatus& failure,
                  Write write, uint32_t failures = 0) {
    std::unique_ptr<uint8_t[]> piece(new uint8_t[kStreamPiece]);
    uint64_t done = 0;
    bool prompted = false;
    while (done < length) {
        if (prompted) {
            ReopenSourceArchive(source);
            prompted = false;
        }
        // A length of 25 MiB goes as pieces of 10, 10 and 5.
        const uint32_t wanted = uint32_t(std::min<uint64_t>(kStreamPiece, length - done));
        uint32_t got = 0;
        // A read of 0 bytes is a failure, as done would never advance; a short read is fine, and
        // the next one goes on from where it ended.
        if (!KFileReadFileAt(source, piece.get(), from + done, wanted, &got) || got == 0) {
            failure = MediaError(source, tag);
            // The count runs over the whole item and is not reset by a good read.
            if (!AllowReadRetry(++failures, 1, failure.Text(), true, prompted)) {
                return false;
            }
            continue;
        }
        if (!write(piece.get(), got)) {
            return false;
        }
        done += got;
    }
    return true;
}

// Atomic, because it is set from outside while reader jobs load it on their own threads.
std::atomic<void (*)(uint64_t)> g_pieceObserver{nullptr};

// One reader's slot of a streamed item: the writer asks for a piece, the reader reads it into
// the slot's buffer, the writer writes it and asks for the next, until it closes the slot.
class StreamPiece final : public JobData {
public:
    // kWanted gives the slot's buffer to the reader, kRead and kFailed give it back to the writer;
    // kClosed is the writer's end, kDropped that of a reader that never ran.
    enum State { kWanted, kRead, kFailed, kClosed, kDropped };

    StreamPiece(HKFileJobData* reader, uint32_t capacity) : reader(reader) { bytes.Resize(capacity); }
    // The writer's side.
    void Want(uint64_t at, uint32_t count) {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set before the state changes under the same lock, so the reader never sees a new request
        // with an old range.
        offset = at;
        size = count;
        Become(kWanted);
    }
    void Close() {
        std::lock_guard<std::mutex> guard(m_lock);
        Become(kClosed);
    }
    // The piece asked for, read or failed; kWanted when the controller stopped first (the
    // reader may have been dropped or may never start).
    State WaitForPiece(const Halvorix::Jobs::JobController& controller) {
        return WaitWhile(controller, [this] { return m_state == kWanted; });
    }
    // The reader's side: kWanted, or the end (closed, or the controller stopping).
    State WaitForRequest(const Halvorix::Jobs::JobController& controller) {
        return WaitWhile(controller, [this] { return m_state == kRead || m_state == kFailed; });
    }
    void Settle(State state) {
        std::lock_guard<std::mutex> guard(m_lock);
        // Only an open request can be answered: a read that finishes after Close leaves the slot
        // closed.
        if (m_state == kWanted) {
            Become(state);
        }
    }

    RefPtr<HKFileJobData> reader;
    // Touched outside the lock; the state decides whose turn it is.
    ByteBuffer bytes;
    uint64_t offset = 0;
    uint32_t size = 0;

private:
    void Become(State state) {
        m_state = state;
        m_changed.notify_all();
    }
    template <class Predicate>
    State WaitWhile(const Halvorix::Jobs::JobController& controller, Predicate waiting) {
        std::unique_lock<std::mutex> guard(m_lock);
        while (waiting() && !controller.IsStopping()) {
            // Only Become notifies this condition, a stopping controller does not, so the wait
            // wakes every 20 ms to look.
            m_changed.wait_for(guard, std::chrono::milliseconds(20));
        }
        return m_state;
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    State m_state = kClosed;
};

// Reads the pieces its slot is asked for until the slot is closed. It is queued before the
// writer opens its item, so the writer never calls the controller while the item may hold the
// target's locks. A job dropped before it ran says so, so the writer never waits for it.
class StreamReaderJob final : public Halvorix::Jobs::Job {
public:
    explicit StreamReaderJob(StreamPiece* piece) : Job(0), m_piece(piece) {}
    ~StreamReaderJob() override {
        if (!m_ran) {
            m_piece->Settle(StreamPiece::kDropped);
        }
    }
    bool Run() override {
        m_ran = true;
        StreamPiece& piece = *m_piece;
        const Halvorix::Jobs::JobController& controller = ::InstallerState.GetJobController();
        while (piece.WaitForRequest(controller) == StreamPiece::kWanted && !controller.IsStopping()) {
            if (void (*observer)(uint64_t) = g_pieceObserver.load()) {
                observer(piece.offset);
            }
            uint32_t got = 0;
            // A short read is a failure too, because the writer takes piece.size bytes from the
            // buffer.
            const bool read = KFileReadFileAt(piece.reader->handle, piece.bytes.Data(), piece.offset, piece.size,
                                              &got) &&
                              got == piece.size;
            piece.Settle(read ? StreamPiece::kRead : StreamPiece::kFailed);
        }
        // True even after a failed piece: the writer reads that piece again and does the
        // reporting.
        return true;
    }
    // A decoding stage: the compute pool's.
    uint32_t GetJobType() const override { return Halvorix::Jobs::JobType("dcmp"); }

private:
    RefPtr<StreamPiece> m_piece;
    bool m_ran = false;
};

}  // namespace

void SetStreamPieceObserver(void (*observer)(uint64_t offset)) {
    g_pieceObserver = observer;
}

bool PassThroughJob::Execute() {
    KFileHandle* source = InputAs<HKFileJobData>(0)->handle;
    RepackTargetData& item = *m_item;
    const int64_t size = KFileGetFileSize(source);
    // A negative size becomes length 0, so no piece is asked for; streamed then starts false and
    // the item is reported as failed.
    const uint64_t length = size >= 0 ? uint64_t(uint32_t(size)) : 0;
    // The readers start first: see StreamReaderJob.
    InstallerJobController& controller = ::InstallerState.GetJobController();
    std::vector<RefPtr<StreamPiece>> pieces;
    uint64_t asked = 0;  // the end of the pieces asked for so far
    // Gives a slot the next range nobody has yet. For two slots and a file of two and a half
    // pieces, slot 0 gets piece 0, slot 1 piece 1 and slot 0 the half; slot 1 then finds nothing
    // left and is closed, and slot 0 after it.
    auto ask = [&](StreamPiece& piece) {
        if (asked >= length) {
            piece.Close();
            return;
        }
        piece.Want(asked, uint32_t(std::min<uint64_t>(kStreamedPiece, length - asked)));
        asked += piece.size;
    };
    for (const RefPtr<HKFileJobData>& reader : m_readers->handles) {
        pieces.push_back(new StreamPiece(reader.Get(), uint32_t(std::min<uint64_t>(kStreamedPiece, length))));
        // Asked before the submit: a fresh slot counts as closed, and its reader would end at
        // once.
        ask(*pieces.back());
        (void)controller.SubmitJob(new StreamReaderJob(pieces.back().Get()));  // a job refused settles as dropped
    }
    // Closes the slots on each way out of the function; a reader left at kRead would hold its
    // worker until the controller stops. Declared after pieces, so it runs before they are
    // released.
    struct CloseAll {
        std::vector<RefPtr<StreamPiece>>& pieces;
        ~CloseAll() {
            for (const RefPtr<StreamPiece>& piece : pieces) {
                piece->Close();  // the readers end
            }
        }
    } closeAll{pieces};
    RepackOpenResult opened = item.target->Open(item.itemName, "", uint32_t(size), "", 0, item.place);
    if (opened.status.GetLevel() > InstallerStatus::MESSAGE) {
        ReportInstallerJobError(opened.status);
        return false;
    }
    // Prepared now for the ends of the loop that bring no error of their own, such as a dropped
    // reader.
    InstallerStatus failure = MediaError(source, "PassThroughJob::Execute");
    auto write = [&](const uint8_t* bytes, uint32_t count) {
        const InstallerStatus written = item.target->Write(opened.item, bytes, count);
        if (written.IsFailure()) {
            failure = written;
        }
        return !written.IsFailure();
    };
    bool streamed = size >= 0;
    bool stopped = false;  // the install is stopping: the failure is not this item's own
    uint64_t done = 0;
    // Slots are served in the order they were asked, so pieces come out in file order and done
    // equals the offset of the one waited for.
    for (size_t next = 0; streamed && done < length && !pieces.empty(); next = (next + 1) % pieces.size()) {
        StreamPiece& piece = *pieces[next];
        const StreamPiece::State state = piece.WaitForPiece(controller);
        if (state == StreamPiece::kFailed) {
            // The failed piece and the rest are read here, through the source: the first failure
            // retries at once, later ones as in every streaming job.
            streamed = StreamSource(source, done, length - done, "PassThroughJob::Execute", failure, write, 1);
            // StreamSource took everything from done to the end, including pieces other readers
            // may already hold; this ends the loop.
            done = length;
        } else if (state != StreamPiece::kRead) {
            // kWanted or kDropped: no piece will come. Only a stopping controller keeps the
            // failure unreported.
            stopped = controller.IsStopping();
            streamed = false;
        } else {
            streamed = write(piece.bytes.Data(), piece.size);
            done += piece.size;
            ask(piece);
        }
    }
    // Reached with bytes left only when there was no reader slot at all.
    if (streamed && done < length) {
        streamed = StreamSource(source, done, length - done, "PassThroughJob::Execute", failure, write);
    }
    ProgressStep(item.weight);
    if (!streamed) {
        (void)item.target->DiscardItem(opened.item);  // the failure below is the one reported
        if (!stopped) {
            ReportInstallerJobError(failure);
        }
        return false;
    }
    const InstallerStatus closed = item.target->Close(opened.item);
    if (closed.IsFailure()) {
        ReportInstallerJobError(closed);
        return false;
    }
    return true;
}

namespace {

// Reads patch bytes from an open file on demand, for a patch parsed without holding it whole.
class FilePatchSource final : public Halvorix::Patch::IStream {
public:
    explicit FilePatchSource(KFileHandle* handle) : m_handle(handle) {}
    uint32_t GetFlags() override { return 0; }
    bool Read(uint32_t offset, void* destination, uint32_t count) override {
        uint32_t got = 0;
        // A short read fails, so the patch parser never works on bytes that were not read.
        return KFileReadFileAt(m_handle, destination, offset, count, &got) && got == count;
    }

private:
    KFileHandle* m_handle;
};

}  // namespace

bool IsLargeCopyPatch(KFileHandle* handle, uint32_t* payloadOffset, uint32_t* newSize, uint8_t digest[16],
                      bool* hasDigest) {
    const int64_t size = KFileGetFileSize(handle);
    // Patch offsets are 32-bit, so a file of 4 GiB or more is refused along with an empty one.
    if (size <= 0 || size > int64_t(UINT32_MAX)) {
        return false;
    }
    // Declared before patch, which reads through it, and so destroyed after it.
    FilePatchSource source(handle);
    std::string message;
    std::unique_ptr<Halvorix::Patch::Patch> patch(
        Halvorix::Patch::CreatePatch(new Halvorix::Patch::StreamBuffer(&source, uint32_t(size)), &message));
    if (!patch || patch->GetTransformType() != Halvorix::Patch::kTransformCOPY) {
        return false;
    }
    *payloadOffset = patch->GetHeaderSize();
    *newSize = patch->GetSizeAfter();
    *hasDigest = patch->GetDigestAfter(digest);
    // The payload must lie wholly in the file: a header of 200 and a new size of 1000 need at
    // least 1200 bytes. The sum is taken in 64 bits so that it cannot wrap.
    return uint64_t(*payloadOffset) + *newSize <= uint64_t(size);
}

bool CopyPatchJob::Execute() {
    KFileHandle* source = InputAs<HKFileJobData>(0)->handle;
    RepackTargetData& item = *m_item;
    uint32_t payloadOffset = 0, newSize = 0;
    uint8_t expected[16];
    bool hasDigest = false;
    // The job is given only the handle, so offset, size and digest come from the patch header
    // here.
    if (!IsLargeCopyPatch(source, &payloadOffset, &newSize, expected, &hasDigest)) {
        // Only a copy patch can be installed from its payload; anything else would put patch
        // bytes into the game.
        ReportInstallerJobError(InstallerStatus::Error(
            FormatLocalized("{ErrorApplyingPatch%s} ", item.itemName.c_str()) +
            FormatLocalized("(Not a copy patch.) {ContactTechSupport} (CopyPatchJob::Execute)")));
        return false;
    }
    RepackOpenResult opened = item.target->Open(item.itemName, "", newSize, "", 0, item.place);
    if (opened.status.GetLevel() > InstallerStatus::MESSAGE) {
        ReportInstallerJobError(opened.status);
        return false;
    }
    // The digest grows with the pieces, as the file is never whole in memory.
    Hash::MD5Context context;
    Hash::MD5Init(&context);
    InstallerStatus failure = MediaError(source, "CopyPatchJob::Execute");
    // Starts past the header: the payload of a copy patch is the new file itself.
    const bool streamed = StreamSource(
        source, payloadOffset, newSize, "CopyPatchJob::Execute", failure, [&](const uint8_t* bytes, uint32_t count) {
            Hash::MD5Update(&context, bytes, count);
            const InstallerStatus written = item.target->Write(opened.item, bytes, count);
            if (written.IsFailure()) {
                failure = written;
            }
            return !written.IsFailure();
        });
    uint8_t actual[16];
    Hash::MD5Final(&context, actual);
    // Compared before Close, so that a mismatch ends in DiscardItem and not in a finished file. A
    // patch without a digest skips the comparison.
    if (streamed && hasDigest && std::memcmp(actual, expected, 16) != 0) {
        failure = InstallerStatus::Error(
            FormatLocalized("{ErrorApplyingPatch%s} ", item.itemName.c_str()) +
            FormatLocalized("(MD5 mismatch of the patched file.) {ContactTechSupport} (CopyPatchJob::Execute)"));
    } else if (streamed) {
        const InstallerStatus closed = item.target->Close(opened.item);
        if (!closed.IsFailure()) {
            return true;
        }
        ReportInstallerJobError(closed);
        return false;
    }
    (void)item.target->DiscardItem(opened.item);  // the failure below is the one reported
    ReportInstallerJobError(failure);
    return false;
}
