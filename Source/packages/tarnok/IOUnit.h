#pragma once
// An open file of the archive library (a member, a disk file, the archive file or a memory
// buffer): its entry, file pointer, IO handler, error handler and the top of its layer stack.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "System/File/File.h"
#include "packages/tarnok/IOStack.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/TnkFormat.h"

namespace Halvorix::Tarnok {
class TnkErrorHandler;
}

namespace System_Tarnok {

class IOHandler;

typedef bool (*UnitReadRoutine)(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* count);
typedef bool (*UnitWriteRoutine)(IOHandler* handler, const void* buffer, uint64_t offset, uint32_t* count);

struct IOUnit {
    Halvorix::Tarnok::BlockEntry entry;
    Halvorix::Tarnok::BlockIndex blockIndex;
    uint64_t filePointer;
    File::Handle file;
    char* name;
    void* checksumState;
    std::recursive_mutex* lock;
    IOHandler* handler;
    Halvorix::Tarnok::TnkErrorHandler* errorHandler;
    UnitReadRoutine read;
    UnitWriteRoutine write;
    IOLayer* top;
    Halvorix::Tarnok::KArchive* owner;
    std::atomic<int32_t> refCount;
    void* memoryState;
    void* unbufferedState;
    void* alignState;
    void* patchOnDemandState;
    void* patchState;

    // Where the pieces behind the record lie (member units only).
    uint32_t layoutSectorSize;
    uint32_t layoutTableEntries;
    uint32_t nameOffset;
    uint32_t tableOffset;
    uint32_t handlerOffset;
    uint32_t errorHandlerOffset;
    // The view a member was located through (0: its owner itself).
    ArchiveHandle viewHandle;
    // Code a failed operation leaves for KFileReadFile (0: a plain short or failed read).
    uint32_t failureCode;

    uint32_t* SectorTableSpace();
    void* HandlerSpace();
    void* ErrorHandlerSpace();
};

// A unit of the record alone (disk, memory and archive-file units).
IOUnit* CreatePlainUnit(uint32_t mask);
// A member unit with room for its name, sector table, IO handler and error handler.
IOUnit* CreateMemberUnit(uint32_t mask, const char* name, const Halvorix::Tarnok::BlockEntry& entry,
                         uint32_t sectorSize, uint32_t openFlags);
// Frees a unit whose open failed (no close is sent).
void FreeUnit(IOUnit* unit);
void AddUnitReference(IOUnit* unit);
// closed (when given) becomes false when the last release closes the unit and that fails.
int32_t ReleaseUnit(IOUnit* unit, bool* closed = nullptr);
// Sends an open with the given block (selector and unit filled in); on success the unit gets its
// first reference in a new box.
KFileHandle* OpenUnit(IOUnit* unit, IOOpParams* params);

// Sends one operation to the unit's stack; false for a null unit or a unit without stack.
bool SendOp(IOUnit* unit, IOOpParams* params);

// Number of sector table entries a member's unit reserves.
uint32_t ReservedTableEntries(const Halvorix::Tarnok::BlockEntry& entry, uint32_t sectorSize);

bool RetargetHandler(KFileHandle* box, KFileHandle* source, uint64_t basePosition);

}  // namespace System_Tarnok
