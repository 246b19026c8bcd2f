#pragma once
// Volumes as a whole: where the one holding a path begins, and writing everything cached for it
// through to its disk at once, so that many files written without a flush of their own become
// durable together.
#include "Platform/Core/Types.h"

// The root of the volume that holds the existing file or folder at path, with a trailing
// separator: "X:\" for a drive's own volume, a folder's path where another volume is mounted on
// it. A root above every drive (the host's own) is Z:'s path for it. Sizes are in characters;
// ERROR_FILENAME_EXCED_RANGE when the root does not fit.
BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePathName, DWORD bufferLength);

// Writes the changes cached for the volume that holds path (its root or anything on it) to the
// disk and waits until they are there. ERROR_NOT_SUPPORTED when this system cannot flush a whole
// volume: each file must then be flushed by itself.
BOOL FlushVolumeBuffersW(LPCWSTR path);
