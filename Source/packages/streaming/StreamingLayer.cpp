/*
 * Puts a layer into the file stack that serves files listed in the manifest while their blocks are
 * still being downloaded. An open of such a file is answered with the handle of its ".part" file,
 * and the handle is entered in a table that later calls by handle look up to tell streamed files
 * from ordinary ones. Reads and stored writes are split into pieces and go to the storage record,
 * while calls about other files pass to the layer below. InitializeStreaming loads the manifests,
 * then starts the storage and the background download, and lets the layer act last of all;
 * Shutdown stops the background work before it frees what that work uses.
 */
#include "packages/streaming/StreamingLayer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "Platform/Core/Types.h"
#include "System/Error/Error.h"
#include "System/File/File_Win32.h"
#include "System/Hash/Hash.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "System/Thread/Sync.h"
#include "packages/streaming/Background.h"
#include "packages/streaming/LowerFile.h"
#include "packages/streaming/Manifests.h"
#include "packages/streaming/Transport.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/KFile.h"

namespace Streaming {
namespace {

using Halvorix::Streaming::GetStreamingState;
using Halvorix::Streaming::Manifests::FileItem;

constexpr uint32_t kLevel = 20;
// Position flag of a write whose offset counts within the streamed file. A write without it passes
// straight down, its offset untouched.
constexpr uint32_t kStoredWrite = 0x80;
// Position flags of a read. Flags 0, 1 and 3 block until the data is there; 2 fails at the first
// piece that is not stored; 4 would fill such a piece with zeros.
constexpr uint32_t kBlockingRead = 0x1;
constexpr uint32_t kFailAtMissing = 0x2;
constexpr uint32_t kShareFlags = File::kOpenShareRead | File::kOpenShareWrite;
// Flags that would empty or move the storage file behind a streamed file.
constexpr uint32_t kDestructiveFlags =
    File::kOpenCreateOrTruncate | File::kOpenTruncate | File::kOpenCreateNew | File::kOpenAppend;

// An open streaming handle. Its information is the streamed file's own, made once at the open
// and answered for every query by handle: the storage file behind it grows and changes its
// times as blocks arrive, and a query of it races with the block writes of other threads.
struct OpenStream {
    HandleData data;
    File::Info info;
};

// Set last by InitializeStreaming. While it is false, path lookups find no manifest file, so the
// pushed layer passes opens down.
std::atomic<bool> g_initialized{false};
// Outlives Shutdown: the layer stays on the stack, and a second InitializeStreaming must not push
// it again.
bool g_layerPushed = false;
// Guards the handle table alone, and is held just for a lookup or change, not across file calls.
std::mutex g_handleLock;
// Never destroyed: the file system's shutdown at exit clears it, and static destructors may have
// run by then.
std::map<File::Handle, OpenStream>& TheHandles() {
    static auto* handles = new std::map<File::Handle, OpenStream>;
    return *handles;
}

// Also stands in the operation table for each operation this layer does not treat itself. Without
// a layer below, or without an entry for the operation there, the call fails.
bool PassDown(File::Layer* layer, File::OpParams* params) {
    File::Layer* below = layer->below;
    if (!below || !below->ops[params->op])
        return false;
    return below->ops[params->op](below, params);
}

// The manifest entry for a path, found by its canonical form, or null. The pointer leads into the
// streaming state and must not be kept past Shutdown.
const FileItem* ManifestFile(const char* path) {
    if (!g_initialized.load() || !path)
        return nullptr;
    const std::string key = CanonicalPath(path);
    if (key.empty())
        return nullptr;
    auto& files = GetStreamingState().files;
    auto found = files.find(key);
    return found == files.end() ? nullptr : &found->second;
}

// Fields not set here, such as the times, stay zero. The name is stored as a pointer, so its text
// must live as long as the information does.
void FillManifestInfo(File::Info& info, const char* name, uint64_t size) {
    std::memset(&info, 0, sizeof(info));
    info.name = name;
    info.size = size;
    info.attributes = File::kAttributeNormal;
    info.kind = File::kKindFile;
    info.regular = 1;
}

void Register(File::Handle handle, const HandleData& data) {
    std::lock_guard<std::mutex> hold(g_handleLock);
    OpenStream& open = TheHandles()[handle];
    open.data = data;
    // The name must point at the table's own copy of the path, since the caller's HandleData is
    // soon gone. Map nodes do not move when other handles come and go, so the pointer holds until
    // this entry is erased.
    FillManifestInfo(open.info, open.data.path.c_str(), data.size);
}

// The handle's information, valid until the handle is closed; null for a handle that is not a
// streaming handle.
File::Info* StreamInfo(File::Handle handle) {
    if (!handle)
        return nullptr;
    std::lock_guard<std::mutex> hold(g_handleLock);
    auto found = TheHandles().find(handle);
    return found == TheHandles().end() ? nullptr : &found->second.info;
}

void Unregister(File::Handle handle) {
    std::lock_guard<std::mutex> hold(g_handleLock);
    TheHandles().erase(handle);
}

// A handle of the layer below that holds no file, for a streamed file without storage.
File::Handle NoStorageHandle(const char* path) {
    const size_t length = String::Length(path);
    // The allocation is zeroed and has room for the path behind the structure, with the terminator
    // included in the copy below.
    auto* record = static_cast<File_Win32::OpenFile*>(
        Memory::Allocate(sizeof(File_Win32::OpenFile) + length, Memory::kFlagZero, __FILE__, __LINE__, "File_Win32"));
    record->osHandle = INVALID_HANDLE_VALUE;
    std::memcpy(record->nameChars, path, length + 1);
    record->name = record->nameChars;
    record->info.name = record->name;
    return record;
}

// Opens of one file share a single handle, counted in the record. Three opens give the same handle
// and a count of 3; two closes bring it to 1, and the third really closes it. On false nothing is
// registered, and OpOpen tries the layer below.
bool StreamingOpen(File::Layer* layer, File::OpParams* params, const FileItem& file, const std::string& key) {
    File::Layer* below = layer->below;
    HandleData data;
    data.key = key;
    data.path = params->path;
    data.size = uint64_t(file.size);
    // Such a handle is registered with a null record. Reads, writes and flushes check for that and
    // pass down, while queries by handle still get the manifest's size.
    if (file.flags & kFlagNoStorage) {
        params->handle = NoStorageHandle(params->path);
        Register(params->handle, data);
        return true;
    }
    StorageRecord* record =
        GetOrCreateStorage(below, key, params->path, uint64_t(file.size), file.fileVersion, uint32_t(file.flags));
    if (!record)
        return false;
    data.record = record;
    // Held through opening and parsing, so a second thread opening the same file waits and then
    // finds the finished handle instead of opening the storage file twice.
    CriticalSection::ScopeLock hold(&record->lock);
    if (record->openCount > 0) {
        ++record->openCount;
        params->handle = record->handle;
        return true;
    }
    // The storage file must be readable and writable even for a caller who asked just to read,
    // because arriving blocks are written through the same handle.
    const uint32_t flags =
        (params->openFlags & ~(kShareFlags | kDestructiveFlags)) | File::kOpenRead | File::kOpenWrite;
    File::Handle handle = nullptr;
    if (!OpenStorageFile(below, params->path, flags, handle)) {
        Error::Report("FileStack_Streaming::StreamingOpen - Unable to open a unique instance of the .part file", 0,
                      kLevel);
        return false;
    }
    if (!ParsePartFile(below, record, handle)) {
        Error::Report("FileStack_Streaming::StreamingOpen - Failed to parse .part file", 0, kLevel);
        // The handle is not registered yet, so it is closed directly in the layer below.
        File::OpParams close = LowerBlock(File::kOpClose);
        close.handle = handle;
        (void)CallLayer(below, close);  // nothing was written that the next open would miss
        return false;
    }
    // Set after parsing has succeeded; a failed open leaves the record as unopened, and the next
    // open starts again.
    record->openCount = 1;
    record->handle = handle;
    Register(handle, data);
    params->handle = handle;
    return true;
}

bool OpOpen(File::Layer* layer, File::OpParams* params) {
    const FileItem* file = ManifestFile(params->path);
    if (file && file->size > 0 && !params->handle) {
        File::Info info;
        // The question must go to the layer below. This layer answers from the manifest, so the
        // sizes would always match and no file would ever be streamed. A plain file counts as
        // complete when its size equals the manifest's: with 5000 bytes listed, 5000 on disk is
        // opened directly and 4999 is streamed.
        const bool complete = File::GetFileInfoInLayer(layer->below, params->path, info) &&
                              info.kind != File::kKindDirectory && int64_t(info.size) == file->size &&
                              !(info.attributes & File::kAttributeDirectory);
        if (!complete && StreamingOpen(layer, params, *file, CanonicalPath(params->path)))
            return true;
    }
    return PassDown(layer, params);
}

// The last close flushes, finishes the record, unregisters the handle and closes it below. A
// failure in one step does not stop the next ones, so the handle is not leaked; the result is true
// when all of them succeeded.
bool OpClose(File::Layer* layer, File::OpParams* params) {
    HandleData data;
    if (!LookupStreamingHandle(params->handle, data))
        return PassDown(layer, params);
    bool flushed = true;
    bool finished = true;
    if (data.record) {
        CriticalSection::ScopeLock hold(&data.record->lock);
        // Other opens share the handle: its downloads go on for them.
        if (data.record->openCount > 1) {
            --data.record->openCount;
            return true;
        }
        // Must come before Unregister: OpFlush finds the record through the table and would
        // otherwise just pass the flush down.
        flushed = File::Flush(params->handle);
        data.record->openCount = 0;
        data.record->handle = nullptr;
        finished = FinishFile(data.record);
    }
    // Before the close below, because a closed handle's value may be given out again at once.
    // Erasing afterwards could remove the entry of another thread's new open.
    Unregister(params->handle);
    const bool closed = PassDown(layer, params);
    return finished && closed && flushed;
}

bool OpFlush(File::Layer* layer, File::OpParams* params) {
    HandleData data;
    if (!LookupStreamingHandle(params->handle, data) || !data.record)
        return PassDown(layer, params);
    // Cancelled first, since a request still running could add block writes behind the flush.
    CancelHandleRequests(params->handle);
    if (!FlushFileWrites(data.record))
        return false;
    return PassDown(layer, params);
}

// A manifest entry with size 0 is reported as a directory. A null path is no error: the kind is
// none and the call succeeds.
bool OpGetKind(File::Layer* layer, File::OpParams* params) {
    if (!params->path) {
        if (params->info)
            params->info->kind = File::kKindNone;
        return true;
    }
    const FileItem* file = ManifestFile(params->path);
    if (!file || !params->info)
        return PassDown(layer, params);
    params->info->kind = file->size > 0 ? File::kKindFile : File::kKindDirectory;
    return true;
}

bool OpGetFileInfo(File::Layer* layer, File::OpParams* params) {
    if (params->path) {
        const FileItem* file = ManifestFile(params->path);
        if (!file || file->size <= 0 || !params->info)
            return PassDown(layer, params);
        // Answers with the full size although little or nothing may be downloaded yet. The name
        // stays null, as no text here would outlive the call.
        FillManifestInfo(*params->info, nullptr, uint64_t(file->size));
        return true;
    }
    // Not the parameter block's own record: the caller may keep the answer while the file is open.
    if (File::Info* own = StreamInfo(params->handle)) {
        // Redirects the caller's pointer to the handle's own record instead of filling the one
        // passed in.
        params->info = own;
        return true;
    }
    return PassDown(layer, params);
}

// Names found so far, with true for a directory. The map merges names found both on disk and in
// the manifest.
struct EnumerationState {
    std::map<std::string, bool> entries;
};

bool Collect(const File::DirectoryEntry* entry) {
    auto* state = static_cast<EnumerationState*>(entry->context);
    state->entries[entry->name] = entry->isDirectory != 0;
    return true;
}

// Adds manifest files that are not on disk yet to what the layer below lists. All names are
// gathered first and the caller's callback runs afterwards, so it hears each name once.
bool OpEnumerate(File::Layer* layer, File::OpParams* params) {
    if (!g_initialized.load() || !params->path || !params->enumerationCallback)
        return PassDown(layer, params);
    EnumerationState state;
    // A copy, so that the caller's own callback and context are still in params for the final
    // loop.
    File::OpParams lower = *params;
    lower.enumerationContext = &state;
    lower.enumerationCallback = &Collect;
    if (!PassDown(layer, &lower))
        return false;
    char absolute[File::kAbsolutePathCapacity];
    if (File::MakeAbsolutePath(params->path, absolute)) {
        std::string folder(absolute);
        for (char& c : folder) {
            if (c == '/')
                c = '\\';
        }
        if (folder.empty() || folder.back() != '\\')
            folder += '\\';
        for (const auto& entry : GetStreamingState().files) {
            const FileItem& file = entry.second;
            // Paths no longer than the folder cannot lie in it, and skipping them keeps the substr
            // below in range.
            if (file.size <= 0 || file.localPath.size() <= folder.size())
                continue;
            // Direct children alone are added. For the folder "C:\game\data\" (13 characters),
            // "C:\game\data\a.pak" leaves "a.pak" and is listed, while "C:\game\data\maps\b.pak"
            // leaves "maps\b.pak", which still has a backslash, and is skipped.
            const std::string name = file.localPath.substr(folder.size());
            if (String::CompareNoCaseN(file.localPath.c_str(), folder.c_str(), folder.size()) == 0 &&
                name.find('\\') == std::string::npos && !state.entries.count(name))
                state.entries[name] = false;
        }
    }
    for (const auto& entry : state.entries) {
        // The text lives for one callback, which must copy the name to keep it. Names are cut to
        // the buffer's size.
        char name[1024];
        String::Copy(name, entry.first.c_str(), sizeof(name));
        File::DirectoryEntry out = {params->path, name, params->enumerationContext, uint8_t(entry.second ? 1 : 0), 0};
        // A callback that returns false ends the listing, and the whole call then returns false.
        if (!params->enumerationCallback(&out))
            return false;
    }
    return true;
}

bool OpRead(File::Layer* layer, File::OpParams* params) {
    HandleData data;
    if (LookupStreamingHandle(params->handle, data) && data.record) {
        params->count = 0;
        return false;  // streamed files are read at explicit offsets only
    }
    return PassDown(layer, params);
}

// Splits the range into pieces, fetches what is missing if the read blocks, then copies the pieces
// one behind another into the buffer. The count comes in as the bytes wanted and goes out as the
// bytes placed. It is cleared early, so a failure before the copying reports 0.
bool StreamingRead(File::Layer* layer, File::OpParams* params, const HandleData& data) {
    const uint32_t flags = params->positionFlags;
    const bool blocking = flags == 0 || (flags & kBlockingRead);
    const bool failAtMissing = !blocking && (flags & kFailAtMissing);
    const uint32_t wanted = params->count;
    params->count = 0;
    const std::vector<Piece> pieces = SplitRange(data.record, params->value, wanted);
    if (pieces.empty())
        return false;
    if (blocking) {
        bool missing = false;
        // An arriving piece needs no new fetch, as another request is already bringing it. If each
        // piece is present or arriving, nothing is asked for.
        for (const Piece& piece : pieces)
            missing = missing || (piece.state != kPiecePresent && piece.state != kPieceArriving);
        if (missing && !FetchForRead(params->handle, pieces.data(), pieces.size()))
            return false;
    }
    auto* out = static_cast<uint8_t*>(params->buffer);
    uint32_t placed = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        // Must not advance the place in the buffer, or the wanted bytes after it would land too
        // far back.
        if (piece.state == kPieceRequired)
            continue;  // fetched with the range, not asked for
        // Pieces lying together in the storage file are taken in one read. With i at 2 and a run
        // of 3, pieces 2, 3 and 4 are copied, i becomes 4 and the loop goes on at 5. A run of 0
        // leaves the piece to ReadChunk.
        const size_t run =
            ReadStoredRun(layer->below, data.record, params->handle, &pieces[i], pieces.size() - i, out + placed);
        if (run > 0) {
            for (size_t j = i; j < i + run; ++j)
                placed += pieces[j].wantedLength;
            i += run - 1;
            continue;
        }
        bool copied = ReadChunk(layer->below, data.record, params->handle, piece, out + placed);
        // The state is the one seen when the range was split, not the current one. The piece is
        // fetched once more at most; a second failure ends the read.
        if (!copied && blocking && piece.state == kPieceArriving) {
            // Another request was downloading it and failed: ask for it once more.
            const std::vector<Piece> again = SplitRange(data.record, piece.wantedOffset, piece.wantedLength);
            copied = !again.empty() && FetchForRead(params->handle, again.data(), again.size()) &&
                     ReadChunk(layer->below, data.record, params->handle, again[0], out + placed);
        }
        if (!copied) {
            if (blocking || failAtMissing) {
                // Bytes up to here are valid from the start of the buffer. With pieces of 16384,
                // 16384 and 7232 bytes and the third one missing, the count is 32768 and the
                // result false.
                params->count = placed;
                return false;
            }
            // A read that neither blocks nor fails at gaps still succeeds, and its count includes
            // these zeros.
            std::memset(out + placed, 0, piece.wantedLength);
        }
        placed += piece.wantedLength;
    }
    params->count = placed;
    return true;
}

bool OpReadFromOffset(File::Layer* layer, File::OpParams* params) {
    HandleData data;
    if (LookupStreamingHandle(params->handle, data) && data.record)
        return StreamingRead(layer, params, data);
    return PassDown(layer, params);
}

// Stores bytes that belong at an offset of the streamed file. Missing and queued pieces are
// stored; present ones are left alone, and arriving ones are left to the request that is bringing
// them.
bool OpWriteToOffset(File::Layer* layer, File::OpParams* params) {
    HandleData data;
    if (!(params->positionFlags & kStoredWrite) || !LookupStreamingHandle(params->handle, data) || !data.record)
        return PassDown(layer, params);
    const std::vector<Piece> pieces = SplitRange(data.record, params->value, params->count);
    const auto* bytes = static_cast<const uint8_t*>(params->buffer);
    bool ok = true;
    for (const Piece& piece : pieces) {
        if (piece.state == kPiecePresent || piece.state == kPieceArriving || piece.state == kPieceRequired)
            continue;
        // The source follows the piece's offset: for a write at 16384, a piece at 32768 is taken
        // from 16384 bytes into the buffer. StoreRange stands before "&& ok" so that later pieces
        // are still stored after one has failed.
        ok = StoreRange(layer->below, data.record, params->handle, bytes + (piece.wantedOffset - params->value),
                        piece.wantedOffset, piece.wantedLength) &&
             ok;
    }
    return ok;
}

bool OpDelete(File::Layer* layer, File::OpParams* params) {
    // The test is for a storage record, not a manifest entry; a listed file without a record is
    // passed down.
    if (IsStored(params->path)) {
        // Its storage and the data read from it stay; the caller must hear that nothing went.
        Error::Report("FileStack_Streaming::Delete - a streamed file cannot be deleted", File::kErrorNotSupported,
                      kLevel);
        // Set after the report, so that this is the code the caller finds.
        Error::SetLastError(File::kErrorNotSupported);
        return false;
    }
    return PassDown(layer, params);
}

bool OpShutdown(File::Layer* layer, File::OpParams* params) {
    // Must run before the layers below shut down, as the background work and the storage still use
    // them.
    Shutdown();
    return PassDown(layer, params);
}

// An entry's position is the operation number that PassDown uses as index, so the order must match
// the operations of the file system: OpClose stands at 1 and OpOpen at 17. The pointer to the
// layer below is null in this template.
const File::Layer kTemplate = {
    &kTemplate,
    nullptr,
    {PassDown, OpClose,  PassDown, PassDown,         OpEnumerate, OpGetKind, OpFlush,  OpGetFileInfo,
     PassDown, PassDown, PassDown, PassDown,         PassDown,    PassDown,  PassDown, PassDown,
     PassDown, OpOpen,   OpRead,   OpReadFromOffset, PassDown,    PassDown,  PassDown, PassDown,
     PassDown, OpDelete, PassDown, OpWriteToOffset,  OpShutdown},
};

bool Fail(const char* message) {
    Error::Report(message, 0, kLevel);
    return false;
}

bool IsDirectoryPath(const char* path) {
    return File::GetKind(path) == File::kKindDirectory;
}

}  // namespace

bool IsInitialized() {
    return g_initialized.load();
}

std::string GetParameter(const char* name) {
    auto& parameters = GetStreamingState().parameters;
    auto found = parameters.find(name);
    return found == parameters.end() ? std::string() : found->second.value;
}

// Milliseconds: 100 when the parameter is absent or empty, and negative values become 0. "250"
// gives 250, "-5" gives 0, and text without a leading number also gives 0.
uint32_t GetBgPreloadSleep() {
    const std::string value = GetParameter("bgpreloadsleep");
    if (value.empty())
        return 100;
    const long milliseconds = std::strtol(value.c_str(), nullptr, 10);
    return milliseconds < 0 ? 0 : uint32_t(milliseconds);
}

void Shutdown() {
    if (!g_initialized.load())
        return;
    // The background work uses the storage, the handles and the manifest state, so it stops before
    // any of them goes.
    StopBackground();
    ShutdownStorage();
    {
        std::lock_guard<std::mutex> hold(g_handleLock);
        // The entries point at storage records. Once they are gone, a late close finds no entry
        // and simply passes down.
        TheHandles().clear();
    }
    Halvorix::Streaming::DestroyStreamingState();
    g_initialized.store(false);
}

// Copies the entry under the lock, so the caller can go on without holding it even if the handle
// is unregistered meanwhile.
bool LookupStreamingHandle(File::Handle handle, HandleData& data) {
    if (!handle)
        return false;
    std::lock_guard<std::mutex> hold(g_handleLock);
    auto found = TheHandles().find(handle);
    if (found == TheHandles().end())
        return false;
    data = found->second.data;
    return true;
}

// Also true for a handle without storage, whose record is null.
bool IsStreamingHandle(File::Handle handle) {
    HandleData data;
    return LookupStreamingHandle(handle, data);
}

File::Layer* LayerBelow() {
    File::Layer* layer = File::FindStreamingLayer();
    return layer ? layer->below : nullptr;
}

bool IsStored(const char* path) {
    return g_initialized.load() && path && FindStorage(CanonicalPath(path)) != nullptr;
}

// The key is the raw 16-byte digest, not text, and may contain zero bytes. Names that differ just
// in case share a key, and null counts as the empty name.
std::string PendingKey(const char* name) {
    uint8_t digest[Hash::kMD5DigestSize];
    Hash::MD5OfLowerText(name ? name : "", digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

}  // namespace Streaming

// Relative paths in the manifests resolve against the working directory, so it is switched while
// they load and put back on every later exit. The folder is the data path if valid, else that of a
// local manifest, else the current one. When streaming already runs, the call succeeds and its
// arguments are ignored.
bool InitializeStreaming(const char* manifestPath, const char* storagePath, const char* instanceTag,
                         const char* dataPath, bool storageRequired) {
    using namespace Streaming;
    if (g_initialized.load())
        return true;
    char saved[File::kAbsolutePathCapacity];
    if (!File::GetWorkingDirectory(saved, sizeof(saved)))
        return Fail("InitializeStreaming - Failed to get working directory");
    char folder[File::kAbsolutePathCapacity];
    String::Copy(folder, saved, sizeof(folder));
    if (manifestPath && String::CompareNoCaseN(manifestPath, "http://", 7) != 0) {
        char absolute[File::kAbsolutePathCapacity];
        if (!File::MakeAbsolutePath(manifestPath, absolute))
            return Fail("InitializeStreaming - Failed to make absolute manifest path");
        const char* name = String::FindFilename(absolute);
        // Keeps the folder with its trailing backslash. In "C:\game\m.xml" the name starts at 8,
        // so the capacity is 9: eight characters and the terminator.
        String::Copy(folder, absolute, std::min<size_t>(sizeof(folder), size_t(name - absolute) + 1));
    }
    if (dataPath) {
        char absolute[File::kAbsolutePathCapacity];
        if (File::MakeAbsolutePath(dataPath, absolute) && IsDirectoryPath(absolute))
            String::Copy(folder, absolute, sizeof(folder));
        else
            (void)Fail("InitializeStreaming - Invalid data path specified");
    }
    if (instanceTag && instanceTag[0] != 0)
        SetInstanceTag(instanceTag);
    if (!File::SetWorkingDirectory(folder))
        return Fail("InitializeStreaming - Failed to change working directory");
    auto restore = [&]() { (void)File::SetWorkingDirectory(saved); };  // the failure is what the caller hears
    if (!LoadManifests(manifestPath)) {
        restore();
        return Fail("InitializeStreaming - Could not load manifest");
    }
    bool storage;
    // A storage path selects the single storage file. If that fails, the start ends when the
    // storage is required; otherwise the ".part" files take over and the unusable single file is
    // deleted.
    if (storagePath && storagePath[0] != 0) {
        storage = Storage::Initialize(storagePath, storageRequired);
        if (!storage && !storageRequired) {
            storage = StartStorage();
            (void)File::Delete(storagePath);  // usually absent
        }
    } else {
        storage = StartStorage();
    }
    if (!storage) {
        ShutdownStorage();  // a later start begins afresh
        restore();
        return Fail("InitializeStreaming - Could not initialize storage");
    }
    if (!StartBackground()) {
        StopBackground();
        ShutdownStorage();
        restore();
        return Fail("InitializeStreaming - Could not start the background download");
    }
    // The layer goes in after everything it relies on has started, so a failed first start leaves
    // the file stack unchanged.
    if (!g_layerPushed) {
        File::SetStreamingLayerTemplate(&kTemplate);
        File::PushLayer(kTemplate);
        File::ResolveLayerOps();
        g_layerPushed = true;
    }
    g_initialized.store(true);
    if (!File::SetWorkingDirectory(saved))
        (void)Fail("InitializeStreaming - Failed to restore working directory");
    return true;
}

// Asks for a file's bytes ahead of use, waiting for them or queuing them. A null file or one
// without a unit gives false; a file that is not streamed gives true, as there is nothing to
// fetch.
bool KFilePrefetchFile(KFileHandle* file, int level, bool wait) {
    System_Tarnok::IOUnit* unit = file ? file->Unit() : nullptr;
    if (!unit)
        return false;
    File::Handle handle = unit->file;
    uint64_t offset = 0;
    int64_t size = 0;
    Halvorix::Tarnok::KArchive* archive = file->GetArchive();
    if (archive && archive->archiveFile && archive->archiveFile->Unit()) {
        // A file inside an archive has no download of its own, so its range within the archive is
        // fetched. At offset 1000000 with a compressed size of 50000, that is bytes 1000000 to
        // 1049999 of the archive's handle.
        handle = archive->archiveFile->Unit()->file;
        offset = KFileGetFileArchiveOffset(file);
        size = KFileGetFileCompressedSize(file);
    } else {
        Streaming::HandleData data;
        size = Streaming::LookupStreamingHandle(handle, data) ? int64_t(data.size) : 0;
    }
    if (!Streaming::IsStreamingHandle(handle) || size <= 0)
        return true;
    const char* name = unit->name ? unit->name : "";
    return wait ? Halvorix::Streaming::FetchRange(handle, int64_t(offset), size, level, name)
                : Halvorix::Streaming::QueueRange(handle, int64_t(offset), size, level, name);
}
