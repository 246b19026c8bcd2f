// The machine as the stand-in sees it: CPUID straight from the processor.
#include "Platform/Machine.h"

void __cpuidex(int cpuInfo[4], int leaf, int subLeaf) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    __asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subLeaf));
    cpuInfo[0] = int(a);
    cpuInfo[1] = int(b);
    cpuInfo[2] = int(c);
    cpuInfo[3] = int(d);
#else
    (void)leaf;
    (void)subLeaf;
    cpuInfo[0] = cpuInfo[1] = cpuInfo[2] = cpuInfo[3] = 0;
#endif
}

void __cpuid(int cpuInfo[4], int leaf) {
    __cpuidex(cpuInfo, leaf, 0);
}
