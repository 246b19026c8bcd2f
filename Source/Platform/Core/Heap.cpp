#include "Platform/Core/Heap.h"

#include <malloc.h>

void Platform::KeepLargeBlocksApart() {
    // A threshold set by hand stays where it is put (the adaptive one is then off).
    (void)mallopt(M_MMAP_THRESHOLD, int(kLargeBlockBytes));
}
