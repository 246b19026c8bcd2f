#pragma once
// The layer templates the stack builder pushes. Each lists only the operations it handles.
#include "packages/tarnok/IOStack.h"

namespace System_Tarnok {

extern const IOLayer kIOTerminalLayer;
extern const IOLayer kIOFileLayer;
extern const IOLayer kIOEntryLayer;
extern const IOLayer kIOMemoryLayer;
extern const IOLayer kIOChecksumLayer;
extern const IOLayer kIOLockLayer;
extern const IOLayer kIOUnbufferedLayer;
extern const IOLayer kIOPatchOnDemandLayer;
extern const IOLayer kIOAlignUnit;
extern const IOLayer kIODeferredPatchLayer;
extern const IOLayer kIOPatchLayer;

// Asks the layers below for the file's size.
bool SizeBelow(IOLayer* layer, IOUnit* unit, uint64_t* size);

// Shortens a disk file to the given size (the unbuffered layer's close).
bool TrimDiskFile(const char* path, uint64_t size);
// Bytes per sector of the volume that holds the path; 0 when unknown.
uint32_t VolumeSectorSize(const char* path);

// The digest the member header of a patched member carries (false for any other unit).
bool GetPatchedDigest(IOUnit* unit, uint8_t digest[16]);

// Builds the patch layers of a patch member not read yet, while its archive is still held;
// true for any other unit.
bool ResolveDeferredPatch(IOUnit* unit);

// Frees what the checksum and lock layers still hold: a unit whose open failed after they
// set up, or whose stack was swapped for the refusing one, is never closed through them.
void FreeLayerState(IOUnit* unit);

}  // namespace System_Tarnok
