#pragma once
// The machine: processor identification, memory, the computer's name.
#include "Platform/Types.h"

// The processor's CPUID leaf (and sub-leaf) into EAX, EBX, ECX, EDX; zeros where there is no
// such instruction.
void __cpuid(int cpuInfo[4], int leaf);
void __cpuidex(int cpuInfo[4], int leaf, int subLeaf);
