#pragma once
// The layered file system. Every file and folder access of the system goes through the File::
// front ends below. A front end never touches the operating system: it fills one parameter block
// (OpParams), names the operation in it and hands it to the top layer of a process-wide stack;
// each layer performs the operation or forwards the same block to the layer below.
//
// The stack is made on the first call: File_Win32 (the Windows file API) over the null layer,
// which fails everything. Other layers are pushed on top and never popped; all are freed together
// by File::Shutdown, after which every front end returns false (or 0).
//
// Failures are a false (or 0) result; the layer that fails leaves a code in the calling thread's
// error state (Error::GetLastError): kError... below.
#include <cstdint>

#include "System/Time/Time.h"

namespace File {

// ---- Records ---------------------------------------------------------------------------------

// The open file of the layer that opened it; only that layer looks inside.
typedef void* Handle;

// Attribute bits of Info.
constexpr uint32_t kAttributeReadOnly = 0x01;
constexpr uint32_t kAttributeHidden = 0x02;
constexpr uint32_t kAttributeSystem = 0x04;
constexpr uint32_t kAttributeArchive = 0x08;
constexpr uint32_t kAttributeTemporary = 0x10;
constexpr uint32_t kAttributeNormal = 0x20;  // everything but a folder (and a folder marked normal)
constexpr uint32_t kAttributeDirectory = 0x40;
constexpr uint32_t kAttributeLink = 0x400;  // the entry is a link to another one; never set back

// Kinds of Info.
constexpr uint32_t kKindNone = 0;
constexpr uint32_t kKindFile = 1;
constexpr uint32_t kKindDirectory = 2;

struct Info {
    const char* name;  // the file's path for a handle query (the handle's own text); null for a path
    uint32_t reserved0;
    uint64_t size;
    uint32_t attributes;
    uint32_t reserved1;
    Time::Timestamp created;
    Time::Timestamp modified;
    Time::Timestamp accessed;
    uint32_t kind;
    uint8_t regular;  // attributes hold kAttributeNormal
};

// Handed to an enumeration callback.
struct DirectoryEntry {
    const char* directory;  // the path given to the enumeration, unchanged
    const char* name;       // without a path
    void* context;
    uint8_t isDirectory;
    uint8_t isLink;  // a link (to a folder or a file): not to be walked into
};

typedef bool (*EnumerateCallback)(const DirectoryEntry* entry);

// Open flags, combined by OR. With none of kOpenCreateOrTruncate, kOpenTruncate, kOpenCreateNew and
// kOpenExisting the file is opened or created.
constexpr uint32_t kOpenRead = 0x1;
constexpr uint32_t kOpenWrite = 0x2;
constexpr uint32_t kOpenShareRead = 0x4;
constexpr uint32_t kOpenShareWrite = 0x8;
constexpr uint32_t kOpenWriteThrough = 0x40;  // unbuffered write-through
constexpr uint32_t kOpenTemporary = 0x80;
constexpr uint32_t kOpenCreateOrTruncate = 0x100;
constexpr uint32_t kOpenAppend = 0x200;     // the position is the end after opening
constexpr uint32_t kOpenTruncate = 0x400;   // also create or truncate
constexpr uint32_t kOpenCreateNew = 0x800;  // create, failing when it exists
constexpr uint32_t kOpenExisting = 0x1000;
// The combinations the system uses.
constexpr uint32_t kOpenReadExisting = 4101;     // read, share reading, existing only
constexpr uint32_t kOpenReadWriteNew = 1027;     // read and write, create or truncate
constexpr uint32_t kOpenWriteNew = 1026;         // write, create or truncate
constexpr uint32_t kOpenWriteCreateOnly = 3074;  // write, create only when absent

// Thread error codes that layers set.
constexpr uint32_t kErrorCopySource = 2;  // the source of a copy cannot be opened
constexpr uint32_t kErrorOpen = 4;
constexpr uint32_t kErrorRead = 5;
constexpr uint32_t kErrorWrite = 6;
constexpr uint32_t kErrorBadArgument = 8;  // or the system call failed
constexpr uint32_t kErrorNotSupported = 9;

// Operation numbers: the slot of a layer, and the first field of a block.
enum Operation : uint32_t {
    kOpSetWorkingDirectory = 0,
    kOpClose = 1,
    kOpReserved = 2,
    kOpGetWorkingDirectory = 3,
    kOpEnumerateDirectory = 4,
    kOpGetKind = 5,
    kOpFlush = 6,
    kOpGetFileInfo = 7,
    kOpGetFreeSpace = 8,
    kOpGetPosition = 9,
    kOpGetRootChars = 10,
    kOpIsAbsolutePath = 11,
    kOpIsReadOnly = 12,
    kOpMakeAbsolutePath = 13,
    kOpCreateDirectory = 14,
    kOpMove = 15,
    kOpCopy = 16,
    kOpOpen = 17,
    kOpRead = 18,
    kOpReadFromOffset = 19,
    kOpRemoveDirectory = 20,
    kOpReopen = 21,
    kOpSetSize = 22,
    kOpSetFileInfo = 23,
    kOpSetPosition = 24,
    kOpDelete = 25,
    kOpWrite = 26,
    kOpWriteToOffset = 27,
    kOpShutdown = 28,
    kOpCount = 29
};

// SetFileInfo's set mask.
constexpr uint32_t kSetAttributes = 0x04;
constexpr uint32_t kSetModified = 0x10;

// The parameter block: one per call, on the caller's stack.
struct OpParams {
    uint32_t op;
    const char* path;        // '/' and '\' both separate
    const char* secondPath;  // the destination of Move and Copy
    Handle handle;           // Open returns the new handle here (null, or a record to reuse)
    Info* info;              // GetFileInfo/GetKind: where the result lies; SetFileInfo: new values
    Info inlineInfo;         // the front ends' storage for info results
    uint32_t setMask;
    uint32_t openFlags;  // Open and Reopen; EnumerateDirectory: the enumeration flag;
                         // CreateDirectory: kOpenCreateNew takes no existing folder
    void* buffer;
    uint32_t count;         // bytes requested; on return the bytes transferred
    int64_t value;          // offset, position or size; out of GetPosition, GetFreeSpace, GetRootChars
    uint32_t moveMethod;    // 0 from the start, 1 from the current position, 2 from the end
    char* textBuffer;       // GetWorkingDirectory and MakeAbsolutePath
    uint32_t textCapacity;  // bytes
    uint8_t recursive;
    void* enumerationContext;
    EnumerateCallback enumerationCallback;
    uint8_t overwrite;       // Copy
    uint8_t secure;          // CreateDirectory
    uint32_t positionFlags;  // ReadFromOffset and WriteToOffset: passed through unchanged
};

struct Layer;
typedef bool (*LayerOp)(Layer* layer, OpParams* params);

// One layer: a heap copy of a static template. Every template fills all kOpCount slots; a layer
// with nothing to add for an operation forwards the block to below (false when there is none).
struct Layer {
    const Layer* identity;  // the template the layer was copied from
    Layer* below;
    LayerOp ops[kOpCount];
};

// ---- Front ends (UTF-8 paths; false or 0 when there is no layer; no error code of their own) --

[[nodiscard]] bool SetWorkingDirectory(const char* path);
[[nodiscard]] bool Close(Handle handle);
// Sets buffer[0] to 0 first.
[[nodiscard]] bool GetWorkingDirectory(char* buffer, uint32_t capacity);
// The callback sees every entry; recursion is the caller's business (the flag goes to the layers).
[[nodiscard]] bool EnumerateDirectory(const char* path, void* context, EnumerateCallback callback, bool flag);
uint32_t GetKind(const char* path);  // kKindNone for a null path or on failure
[[nodiscard]] bool IsPlainFile(const char* path);
// GetKind is kKindFile.
[[nodiscard]] inline bool IsFile(const char* path) {
    return GetKind(path) == kKindFile;
}
[[nodiscard]] bool IsDirectory(const char* path);
[[nodiscard]] bool Flush(Handle handle);
// Makes what was named, moved or removed in the folder durable (a flush block with the path and
// no handle).
[[nodiscard]] bool FlushDirectory(const char* path);
[[nodiscard]] bool GetFileInfo(const char* path, Info& info);
[[nodiscard]] bool GetFileInfoByHandle(Handle handle, Info& info);
// The layer's own record of the open file (valid while it is open), or a record of size all ones
// and every other field 0 on failure; never null.
const Info* GetFileInfoPtr(Handle handle);
[[nodiscard]] bool GetFileInfoInLayer(Layer* layer, const char* path, Info& info);
int64_t GetFreeSpace(const char* path);  // bytes free to the caller; 0 on failure
[[nodiscard]] bool GetPosition(Handle handle, int64_t& position);
int GetRootChars(const char* path);  // 0 on failure
[[nodiscard]] bool IsAbsolutePath(const char* path);
[[nodiscard]] bool IsReadOnly(const char* path);
// True when the path exists and carries the read-only attribute (the installer's name for it).
[[nodiscard]] inline bool GetAttributes(const char* path) {
    return IsReadOnly(path);
}
constexpr uint32_t kAbsolutePathCapacity = 260;
// buffer holds kAbsolutePathCapacity bytes.
[[nodiscard]] bool MakeAbsolutePath(const char* path, char* buffer);
[[nodiscard]] bool CreateDirectory(const char* path, bool recursive, bool secure);
[[nodiscard]] bool CreateDirectoryPath(const char* path, bool recursive);
// One folder that did not exist: fails when anything, a folder or a link included, has the name.
[[nodiscard]] bool CreateNewDirectory(const char* path, bool secure);
[[nodiscard]] bool Move(const char* source, const char* destination);
// handle is written only on success.
[[nodiscard]] bool Open(const char* path, uint32_t openFlags, Handle& handle);
// count: bytes wanted in, bytes read out (0 on failure).
[[nodiscard]] bool Read(Handle handle, void* buffer, uint32_t& count);
[[nodiscard]] bool ReadExact(Handle handle, void* buffer, uint32_t count);
[[nodiscard]] bool ReadFromOffset(Handle handle, void* buffer, int64_t offset, uint32_t& count, uint32_t positionFlags);
[[nodiscard]] bool ReadFromOffsetInLayer(Layer* layer, Handle handle, void* buffer, int64_t offset, uint32_t& count);
[[nodiscard]] bool RemoveDirectory(const char* path);
// Removes the folder and everything in it, read-only files too when clearAttributes is set. Links
// inside are removed themselves, never followed; a link given as the path is removed alone.
[[nodiscard]] bool RemoveDirectoryRecursive(const char* path, bool clearAttributes);
// The size is a position relative to the move method's origin.
[[nodiscard]] bool SetSize(Handle handle, int64_t size, uint32_t moveMethod);
// Clears read-only, hidden and system.
[[nodiscard]] bool SetFileAttributesNormal(const char* path);
[[nodiscard]] bool SetPosition(Handle handle, int64_t offset, uint32_t moveMethod);
[[nodiscard]] bool Delete(const char* path);
// count: bytes to write in, bytes written out (left as it was on failure).
[[nodiscard]] bool Write(Handle handle, const void* buffer, uint32_t& count);
[[nodiscard]] bool WriteToOffset(Handle handle, const void* buffer, int64_t offset, uint32_t& count,
                                 uint32_t positionFlags);
[[nodiscard]] bool WriteToOffsetInLayer(Layer* layer, Handle handle, const void* buffer, int64_t offset,
                                        uint32_t& count);
// Opens and closes at once: true when the open succeeded.
[[nodiscard]] bool TestOpen(const char* path, uint32_t openFlags);

// ---- The stack -------------------------------------------------------------------------------

// Pushes a heap copy of the template onto the stack (made first if no File:: call made it yet)
// and completes its empty slots from the layer below.
void PushLayer(const Layer& layerTemplate);
// Fills every empty slot of the top layer from the same slot of the layer directly below.
void ResolveLayerOps();
// The layer nearest the top whose identity is the streaming layer's template, or null.
Layer* FindStreamingLayer();
// The streaming layer names its template here before it looks for itself.
void SetStreamingLayerTemplate(const Layer* streamingTemplate);
// The top layer (null after Shutdown); for layers that issue ops on the stack themselves.
Layer* GetTopLayer();

// Op 28 on the top, then frees every layer. The shutdown of the module "Halvorix::File".
void Shutdown();

// The templates of the layer set.
const Layer& NullLayerTemplate();      // ops 0-27 fail without a code; op 28 succeeds
const Layer& ThrottleLayerTemplate();  // forwards all; reads average at most 56,888 bytes/s
// The throttle's clock and sleep; null for either restores Time::Now or Thread::Sleep. Setting
// them also clears the throttle's debt (tests drive it with a clock of their own).
void SetThrottleClock(Time::Timestamp (*now)(), void (*sleep)(uint32_t milliseconds));

// The process-wide table that maps a path to its normalised form, filled by the streaming layer.
// The shutdown of "Halvorix::Inode" destroys it with the function given here.
void SetInodeTable(void* table, void (*destroy)(void* table));
void* GetInodeTable();

}  // namespace File
