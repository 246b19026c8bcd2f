#pragma once
// Global memory blocks (GlobalAlloc and its kin), as OLE's memory streams and data objects hand
// them around. A fixed block's handle is its address; a movable block's handle is a token that
// GlobalLock turns into the address. Lock counts are kept but never stop a block from moving:
// only GlobalReAlloc moves one, and nothing here calls it on a locked block.
#include "Platform/Core/Types.h"

typedef HANDLE HGLOBAL;

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

// Null with ERROR_NOT_ENOUGH_MEMORY when the block cannot be had.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// Null for a handle that names no block; the old block stays as it was when growing fails.
HGLOBAL GlobalReAlloc(HGLOBAL block, SIZE_T bytes, UINT flags);
LPVOID GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
SIZE_T GlobalSize(HGLOBAL block);
// Null on success, the handle back for one that names no block.
HGLOBAL GlobalFree(HGLOBAL block);
