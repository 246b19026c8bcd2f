// The front ends and the stack of layers.
#include "System/File/File.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "System/File/File_Win32.h"
#include "System/Module/Using.h"
#include "System/String/String.h"

namespace File {
namespace {

// Turns each file call into one zeroed parameter block and hands it to the top of a process-wide
// linked stack of layers, whose function slots do the work. The top starts as a static bootstrap
// layer; the first call through it builds the real stack under the lock and then repeats the
// operation there. Ordinary calls only load the atomic top, while pushes, the building and the
// shutdown share the mutex. Results come back in the same block, and the front ends copy them out
// on success. Recursive removal is built on these front ends and reports failures through a shared
// context.
bool Bootstrap(Layer* layer, OpParams* params);

// Every slot of the first top runs the bootstrap.
Layer g_bootstrap = {
    &g_bootstrap,
    nullptr,
    {Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap,
     Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap,
     Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap, Bootstrap},
};

// Has three states: the static bootstrap before first use, a heap layer while the stack lives, and
// null after Shutdown. Null is final, because MakeStackLocked builds only when it finds the
// bootstrap.
std::atomic<Layer*> g_top{&g_bootstrap};
std::mutex g_stackLock;  // pushes, the bootstrap and the shutdown
std::atomic<const Layer*> g_streamingTemplate{nullptr};

// Owned here once SetInodeTable has been called: ShutdownInode passes the table to the stored
// function.
void* g_inodeTable = nullptr;
void (*g_destroyInodeTable)(void*) = nullptr;

// Failure is recognised by this object's address, not by its contents, so a real record with the
// same field values would still count as found.
const Info kEmptyInfo = {nullptr, 0, ~0ull, 0, 0, 0, 0, 0, 0, 0};

// A heap copy (the C run-time's heap, not the core allocator) over below, slots completed.
Layer* CopyLayer(const Layer& layerTemplate, Layer* below) {
    // The copy keeps the template's identity pointer, which is how FindStreamingLayer recognises a
    // layer later.
    Layer* layer = static_cast<Layer*>(std::malloc(sizeof(Layer)));
    if (!layer)
        std::abort();
    *layer = layerTemplate;
    layer->below = below;
    // One step down is enough, since the layer below was completed when it was added. A borrowed
    // function is still called with the layer whose slot holds it, not with the one it came from.
    for (uint32_t op = 0; op < kOpCount; ++op) {
        if (!layer->ops[op] && below)
            layer->ops[op] = below->ops[op];
    }
    return layer;
}

// Replaces the bootstrap by the standard stack; the caller holds the stack lock.
Layer* MakeStackLocked() {
    // Read again under the lock: of two threads that both entered through the bootstrap, the
    // second finds the finished stack here and builds nothing. After Shutdown this returns null.
    Layer* top = g_top.load();
    if (top == &g_bootstrap) {
        // The null layer is copied first, with nothing below it, so that the Windows layer has a
        // valid layer to forward to. The top is stored only when both copies are complete.
        top = CopyLayer(File_Win32::Template(), CopyLayer(NullLayerTemplate(), nullptr));
        g_top.store(top);
    }
    return top;
}

bool Bootstrap(Layer*, OpParams* params) {
    Layer* top;
    {
        // The lock covers only the building. The operation itself runs after its release, so slow
        // file work does not hold up a push, and an operation that pushes a layer does not block
        // on the non-recursive mutex.
        std::lock_guard<std::mutex> hold(g_stackLock);
        top = MakeStackLocked();
    }
    // Another thread may have shut the stack down meanwhile.
    if (!top || params->op >= kOpCount || !top->ops[params->op])
        return false;
    // Passes the real top instead of the layer received, which is the static bootstrap and has no
    // layer below it.
    return top->ops[params->op](top, params);
}

// Shared by the calls that start at the top and those that start at a given layer. A null layer,
// an operation number of 29 or more and an empty slot all give false without touching the block.
bool Call(Layer* layer, OpParams& params) {
    if (!layer || params.op >= kOpCount || !layer->ops[params.op])
        return false;
    return layer->ops[params.op](layer, &params);
}

bool Dispatch(OpParams& params) {
    return Call(g_top.load(), params);
}

// Zeroing matters: a field that a front end does not set reaches the layers as null or 0, never as
// leftover stack bytes.
OpParams Block(uint32_t op) {
    OpParams params;
    std::memset(&params, 0, sizeof(params));
    params.op = op;
    return params;
}

OpParams PathBlock(uint32_t op, const char* path) {
    OpParams params = Block(op);
    params.path = path;
    params.info = &params.inlineInfo;
    return params;
}

bool PathOnly(uint32_t op, const char* path) {
    OpParams params = Block(op);
    params.path = path;
    return Dispatch(params);
}

// Leaves path and info null. Flush and GetFileInfo are issued both with a path and with a handle,
// and the block shows which by the field that is set.
OpParams HandleBlock(uint32_t op, Handle handle) {
    OpParams params = Block(op);
    params.handle = handle;
    return params;
}

// The streaming layer fills the table; this module only destroys it.
void ShutdownInode() {
    if (g_destroyInodeTable && g_inodeTable)
        g_destroyInodeTable(g_inodeTable);
    // Clearing both makes a second shutdown do nothing and lets GetInodeTable return null
    // afterwards.
    g_inodeTable = nullptr;
    g_destroyInodeTable = nullptr;
}

Using::ModuleUse g_inodeModule("Halvorix::Inode", &ShutdownInode, {"Halvorix::Memory"});
Using::ModuleUse g_fileModule("Halvorix::File", &Shutdown,
                              {"Halvorix::Memory", "Halvorix::ThreadLocalStorage", "Halvorix::Inode"});

}  // namespace

// ---- Front ends --------------------------------------------------------------------------------

bool SetWorkingDirectory(const char* path) {
    return PathOnly(kOpSetWorkingDirectory, path);
}

bool Close(Handle handle) {
    OpParams params = HandleBlock(kOpClose, handle);
    return Dispatch(params);
}

bool GetWorkingDirectory(char* buffer, uint32_t capacity) {
    if (buffer && capacity > 0)
        buffer[0] = 0;
    OpParams params = Block(kOpGetWorkingDirectory);
    params.textBuffer = buffer;
    params.textCapacity = capacity;
    return Dispatch(params);
}

bool EnumerateDirectory(const char* path, void* context, EnumerateCallback callback, bool flag) {
    OpParams params = Block(kOpEnumerateDirectory);
    params.path = path;
    params.enumerationContext = context;
    params.enumerationCallback = callback;
    params.openFlags = flag ? 1 : 0;
    return Dispatch(params);
}

uint32_t GetKind(const char* path) {
    if (!path)
        return kKindNone;
    OpParams params = PathBlock(kOpGetKind, path);
    return Dispatch(params) && params.info ? params.info->kind : kKindNone;
}

bool IsPlainFile(const char* path) {
    return GetKind(path) == kKindFile;
}

bool IsDirectory(const char* path) {
    return GetKind(path) == kKindDirectory;
}

bool Flush(Handle handle) {
    OpParams params = HandleBlock(kOpFlush, handle);
    return Dispatch(params);
}

bool FlushDirectory(const char* path) {
    // A null path would send a flush block with neither path nor handle.
    if (!path)
        return false;
    OpParams params = PathBlock(kOpFlush, path);
    return Dispatch(params);
}

bool GetFileInfo(const char* path, Info& info) {
    OpParams params = PathBlock(kOpGetFileInfo, path);
    if (!Dispatch(params) || !params.info)
        return false;
    // Copied out because the result may lie in this call's own block, which ends with the return.
    info = *params.info;
    return true;
}

bool GetFileInfoByHandle(Handle handle, Info& info) {
    const Info* found = GetFileInfoPtr(handle);
    if (found == &kEmptyInfo)
        return false;
    info = *found;
    return true;
}

// The block goes out with a null info, so the layer must point it at a record of its own. That is
// why the pointer can be returned after the block is gone.
const Info* GetFileInfoPtr(Handle handle) {
    OpParams params = HandleBlock(kOpGetFileInfo, handle);
    if (!Dispatch(params) || !params.info)
        return &kEmptyInfo;
    return params.info;
}

bool GetFileInfoInLayer(Layer* layer, const char* path, Info& info) {
    OpParams params = PathBlock(kOpGetFileInfo, path);
    if (!Call(layer, params) || !params.info)
        return false;
    info = *params.info;
    return true;
}

// A result of 0 can mean a full volume as well as a failure.
int64_t GetFreeSpace(const char* path) {
    OpParams params = Block(kOpGetFreeSpace);
    params.path = path;
    return Dispatch(params) ? params.value : 0;
}

bool GetPosition(Handle handle, int64_t& position) {
    OpParams params = HandleBlock(kOpGetPosition, handle);
    // Asks in the form of a move by 0 from the current position; the layer overwrites value with
    // the answer.
    params.value = 0;
    params.moveMethod = 1;
    if (!Dispatch(params))
        return false;
    position = params.value;
    return true;
}

int GetRootChars(const char* path) {
    OpParams params = Block(kOpGetRootChars);
    params.path = path;
    return Dispatch(params) ? static_cast<int>(params.value) : 0;
}

bool IsAbsolutePath(const char* path) {
    return PathOnly(kOpIsAbsolutePath, path);
}

bool IsReadOnly(const char* path) {
    return PathOnly(kOpIsReadOnly, path);
}

bool MakeAbsolutePath(const char* path, char* buffer) {
    OpParams params = Block(kOpMakeAbsolutePath);
    params.path = path;
    params.textBuffer = buffer;
    params.textCapacity = kAbsolutePathCapacity;
    return Dispatch(params);
}

bool CreateDirectory(const char* path, bool recursive, bool secure) {
    OpParams params = Block(kOpCreateDirectory);
    params.path = path;
    params.recursive = recursive;
    params.secure = secure;
    return Dispatch(params);
}

bool CreateNewDirectory(const char* path, bool secure) {
    OpParams params = Block(kOpCreateDirectory);
    params.path = path;
    params.secure = secure;
    // This flag is the difference from CreateDirectory, which passes no open flags. recursive
    // stays 0, so parents are not asked for.
    params.openFlags = kOpenCreateNew;
    return Dispatch(params);
}

bool CreateDirectoryPath(const char* path, bool recursive) {
    return CreateDirectory(path, recursive, false);
}

bool Move(const char* source, const char* destination) {
    OpParams params = Block(kOpMove);
    params.path = source;
    params.secondPath = destination;
    return Dispatch(params);
}

bool Open(const char* path, uint32_t openFlags, Handle& handle) {
    OpParams params = Block(kOpOpen);
    params.path = path;
    params.openFlags = openFlags;
    if (!Dispatch(params))
        return false;
    handle = params.handle;
    return true;
}

bool Read(Handle handle, void* buffer, uint32_t& count) {
    OpParams params = HandleBlock(kOpRead, handle);
    params.buffer = buffer;
    params.count = count;
    // count is both input and output, so the wanted size must be in the block before this clears
    // it; a failed read then reports 0 bytes.
    count = 0;
    if (!Dispatch(params))
        return false;
    count = params.count;
    return true;
}

// A short read counts as failure: asking for 16 bytes when 10 are left gives false, though the
// buffer may already hold those 10.
bool ReadExact(Handle handle, void* buffer, uint32_t count) {
    uint32_t read = count;
    return Read(handle, buffer, read) && read == count;
}

namespace {

// Starting at a given layer skips the ones above it, which lets a layer read through the stack
// beneath itself without re-entering its own code.
bool ReadAt(Layer* layer, Handle handle, void* buffer, int64_t offset, uint32_t& count, uint32_t positionFlags) {
    OpParams params = HandleBlock(kOpReadFromOffset, handle);
    params.buffer = buffer;
    params.value = offset;
    params.count = count;
    params.positionFlags = positionFlags;
    count = 0;
    if (!Call(layer, params))
        return false;
    count = params.count;
    return true;
}

bool WriteAt(Layer* layer, Handle handle, const void* buffer, int64_t offset, uint32_t& count, uint32_t positionFlags) {
    OpParams params = HandleBlock(kOpWriteToOffset, handle);
    // Reads and writes share one untyped buffer field, hence the cast. A layer must not modify the
    // buffer during a write.
    params.buffer = const_cast<void*>(buffer);
    params.value = offset;
    params.count = count;
    params.positionFlags = positionFlags;
    if (!Call(layer, params))
        return false;
    count = params.count;
    return true;
}

}  // namespace

bool ReadFromOffset(Handle handle, void* buffer, int64_t offset, uint32_t& count, uint32_t positionFlags) {
    return ReadAt(g_top.load(), handle, buffer, offset, count, positionFlags);
}

bool ReadFromOffsetInLayer(Layer* layer, Handle handle, void* buffer, int64_t offset, uint32_t& count) {
    return ReadAt(layer, handle, buffer, offset, count, 0);
}

bool RemoveDirectory(const char* path) {
    return PathOnly(kOpRemoveDirectory, path);
}

bool SetSize(Handle handle, int64_t size, uint32_t moveMethod) {
    OpParams params = HandleBlock(kOpSetSize, handle);
    // With 100 bytes in the file, -10 from the end (method 2) makes it 90 long, and 0 from the
    // start empties it.
    params.value = size;
    params.moveMethod = moveMethod;
    return Dispatch(params);
}

bool SetFileAttributesNormal(const char* path) {
    OpParams params = PathBlock(kOpSetFileInfo, path);
    // Only attributes are in the mask, so the zero timestamps in the block are not offered as new
    // values.
    params.setMask = kSetAttributes;
    params.inlineInfo.attributes = kAttributeNormal;
    return Dispatch(params);
}

bool SetPosition(Handle handle, int64_t offset, uint32_t moveMethod) {
    OpParams params = HandleBlock(kOpSetPosition, handle);
    params.value = offset;
    params.moveMethod = moveMethod;
    return Dispatch(params);
}

bool Delete(const char* path) {
    return PathOnly(kOpDelete, path);
}

bool Write(Handle handle, const void* buffer, uint32_t& count) {
    OpParams params = HandleBlock(kOpWrite, handle);
    params.buffer = const_cast<void*>(buffer);
    params.count = count;
    params.value = -1;
    if (!Dispatch(params))
        return false;
    count = params.count;
    return true;
}

bool WriteToOffset(Handle handle, const void* buffer, int64_t offset, uint32_t& count, uint32_t positionFlags) {
    return WriteAt(g_top.load(), handle, buffer, offset, count, positionFlags);
}

bool WriteToOffsetInLayer(Layer* layer, Handle handle, const void* buffer, int64_t offset, uint32_t& count) {
    return WriteAt(layer, handle, buffer, offset, count, 0);
}

// The open has its full effect: flags that create or truncate leave a new or emptied file behind.
bool TestOpen(const char* path, uint32_t openFlags) {
    Handle handle = nullptr;
    if (!Open(path, openFlags, handle))
        return false;
    (void)Close(handle);  // nothing was done through it: only the open was asked about
    return true;
}

// ---- Recursive removal -------------------------------------------------------------------------

namespace {

constexpr size_t kPathCapacity = 1024;

// One context serves all levels of the walk, so a failure deep in the tree reaches
// RemoveDirectoryRecursive. ok only ever goes from true to false.
struct RemoveContext {
    bool ok;
    bool clearAttributes;
};

// Returns true in every case and records failures in the context, so one stubborn entry does not
// end the removal of its siblings. The directory text must end in a separator, since the name is
// joined on directly.
bool RemoveEntry(const DirectoryEntry* entry) {
    RemoveContext* context = static_cast<RemoveContext*>(entry->context);
    char path[kPathCapacity];
    const bool walksInto = entry->isDirectory && !entry->isLink;
    // A path that does not fit is not cut: the entry stays and the removal fails.
    if (String::Length(entry->directory) + String::Length(entry->name) + (walksInto ? 1 : 0) >= sizeof(path)) {
        context->ok = false;
        return true;
    }
    String::Format(path, sizeof(path), walksInto ? "%s%s/" : "%s%s", entry->directory, entry->name);
    if (walksInto) {
        // Contents go before the folder, as only an empty folder can be removed. The path ends in
        // '/', ready to be the directory text of the next level. Each level holds its own
        // 1024-byte path on the stack.
        if (!EnumerateDirectory(path, context, RemoveEntry, true) || !RemoveDirectory(path))
            context->ok = false;
    } else if (entry->isDirectory) {
        // A link to a folder goes by itself; what it leads to stays.
        if (!RemoveDirectory(path))
            context->ok = false;
    } else {
        // A file whose attributes stay fails the Delete below, which is what counts.
        if (context->clearAttributes)
            (void)SetFileAttributesNormal(path);
        if (!Delete(path))
            context->ok = false;
    }
    return true;
}

}  // namespace

bool RemoveDirectoryRecursive(const char* path, bool clearAttributes) {
    if (GetKind(path) != kKindDirectory)
        return false;
    Info info;
    // Checked before any walk: a link is removed by itself, so the contents of its target are not
    // deleted.
    if (GetFileInfo(path, info) && (info.attributes & kAttributeLink))
        return RemoveDirectory(path);
    const size_t length = String::Length(path);
    // Leaves room for an added separator and the terminator. The longest path accepted is 1021
    // characters, which then takes 1023 bytes.
    if (length + 2 > kPathCapacity - 1)
        return false;
    char folder[kPathCapacity];
    String::Copy(folder, path, sizeof(folder));
    const char* first = String::FindFirstSeparator(folder, String::kUnbounded);
    // Follows the path's own style: "a/b" becomes "a/b/", while "a", with no separator to copy,
    // becomes "a\".
    const char separator = first ? *first : '\\';
    if (length > 0 && (folder[length - 1] == '/' || folder[length - 1] == '\\')) {
        folder[length - 1] = separator;
    } else {
        folder[length] = separator;
        folder[length + 1] = 0;
    }
    RemoveContext context = {true, clearAttributes};
    // If any entry failed, the top folder is left in place without an attempt to remove it.
    if (!EnumerateDirectory(folder, &context, RemoveEntry, true) || !context.ok)
        return false;
    return RemoveDirectory(path);
}

// ---- The stack ---------------------------------------------------------------------------------

void PushLayer(const Layer& layerTemplate) {
    std::lock_guard<std::mutex> hold(g_stackLock);
    // Builds the standard stack first if needed, so a pushed layer never sits on the bootstrap.
    // After Shutdown the push is silently dropped.
    Layer* below = MakeStackLocked();
    if (!below)
        return;
    Layer* layer = static_cast<Layer*>(std::malloc(sizeof(Layer)));
    if (!layer)
        std::abort();
    *layer = layerTemplate;
    layer->below = below;
    g_top.store(layer);
    ResolveLayerOps();
}

void ResolveLayerOps() {
    Layer* top = g_top.load();
    if (!top || !top->below)
        return;
    for (uint32_t op = 0; op < kOpCount; ++op) {
        if (!top->ops[op])
            top->ops[op] = top->below->ops[op];
    }
}

void SetStreamingLayerTemplate(const Layer* streamingTemplate) {
    g_streamingTemplate.store(streamingTemplate);
}

// Does not build the stack: before the first file call the walk sees only the bootstrap and finds
// nothing. With no template named, the loop ends at once.
Layer* FindStreamingLayer() {
    const Layer* identity = g_streamingTemplate.load();
    for (Layer* layer = g_top.load(); identity && layer; layer = layer->below) {
        if (layer->identity == identity)
            return layer;
    }
    return nullptr;
}

// Before first use this is the bootstrap layer. An operation issued on it still works, as its
// slots look up the real top on each call.
Layer* GetTopLayer() {
    return g_top.load();
}

void Shutdown() {
    std::lock_guard<std::mutex> hold(g_stackLock);
    // Taken away before the layers close, so front ends called from now on, even by a layer's own
    // shutdown operation, return false. The bootstrap is static and must not be freed, hence the
    // early return below.
    Layer* top = g_top.exchange(nullptr);
    if (!top || top == &g_bootstrap)
        return;
    OpParams params = Block(kOpShutdown);
    // Only the top is told; each layer has to forward the operation for those below to hear of it.
    // The lock is held here, so a shutdown operation must not push a layer.
    if (top->ops[kOpShutdown])
        top->ops[kOpShutdown](top, &params);
    while (top) {
        // Read before the free, since the link lies in the memory being released.
        Layer* below = top->below;
        std::free(top);
        top = below;
    }
}

// The destroy function must suit the table it comes with. If it is null, ShutdownInode only drops
// the pointer.
void SetInodeTable(void* table, void (*destroy)(void* table)) {
    g_inodeTable = table;
    g_destroyInodeTable = destroy;
}

void* GetInodeTable() {
    return g_inodeTable;
}

}  // namespace File
