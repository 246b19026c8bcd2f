#pragma once
// The machine: processor identification, memory, processor topology and the computer's name,
// read from the host (CPUID, sysinfo, /sys). Also the power types of powrprof.dll, a module the
// stand-in does not have: its callers' fallbacks run, and tests register a module of their own.
#include "Platform/Core/Types.h"

// The processor's CPUID leaf (and sub-leaf) into EAX, EBX, ECX, EDX; zeros where there is no
// such instruction.
void __cpuid(int cpuInfo[4], int leaf);
void __cpuidex(int cpuInfo[4], int leaf, int subLeaf);

// ---- Computer name ------------------------------------------------------------------------

#define MAX_COMPUTERNAME_LENGTH 15

// The host name as Windows has it: its first label, upper case, at most 15 characters. *size is
// the buffer's capacity in characters; on success it becomes the length without the terminator,
// and when the buffer is too small it becomes the capacity needed (ERROR_BUFFER_OVERFLOW).
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);

// ---- Memory -------------------------------------------------------------------------------

typedef struct _MEMORYSTATUS {
    DWORD dwLength;
    DWORD dwMemoryLoad;  // percent in use
    SIZE_T dwTotalPhys;
    SIZE_T dwAvailPhys;
    SIZE_T dwTotalPageFile;
    SIZE_T dwAvailPageFile;
    SIZE_T dwTotalVirtual;
    SIZE_T dwAvailVirtual;
} MEMORYSTATUS, *LPMEMORYSTATUS;

typedef struct _MEMORYSTATUSEX {
    DWORD dwLength;  // must be sizeof(MEMORYSTATUSEX)
    DWORD dwMemoryLoad;
    ULONGLONG ullTotalPhys;
    ULONGLONG ullAvailPhys;
    ULONGLONG ullTotalPageFile;
    ULONGLONG ullAvailPageFile;
    ULONGLONG ullTotalVirtual;
    ULONGLONG ullAvailVirtual;
    ULONGLONG ullAvailExtendedVirtual;
} MEMORYSTATUSEX, *LPMEMORYSTATUSEX;

// Sizes are native, as for a 64-bit process: nothing is capped at 32 bits.
void GlobalMemoryStatus(LPMEMORYSTATUS status);
// Also exported by "kernel32.dll" for lookups by name.
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status);

// ---- Processors ---------------------------------------------------------------------------

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

typedef struct _SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;  // logical processors online
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

void GetSystemInfo(LPSYSTEM_INFO info);
// "kernel32.dll" exports it by name.
void GetNativeSystemInfo(LPSYSTEM_INFO info);

typedef enum _LOGICAL_PROCESSOR_RELATIONSHIP {
    RelationProcessorCore = 0,
    RelationNumaNode = 1,
    RelationCache = 2,
    RelationProcessorPackage = 3,
} LOGICAL_PROCESSOR_RELATIONSHIP;

typedef enum _PROCESSOR_CACHE_TYPE { CacheUnified, CacheInstruction, CacheData, CacheTrace } PROCESSOR_CACHE_TYPE;

typedef struct _CACHE_DESCRIPTOR {
    BYTE Level;
    BYTE Associativity;
    WORD LineSize;
    DWORD Size;
    PROCESSOR_CACHE_TYPE Type;
} CACHE_DESCRIPTOR;

typedef struct _SYSTEM_LOGICAL_PROCESSOR_INFORMATION {
    ULONG_PTR ProcessorMask;
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
    union {
        struct {
            BYTE Flags;  // 1: the core's logical processors share its functional units
        } ProcessorCore;
        struct {
            DWORD NodeNumber;
        } NumaNode;
        CACHE_DESCRIPTOR Cache;
        ULONGLONG Reserved[2];
    };
} SYSTEM_LOGICAL_PROCESSOR_INFORMATION, *PSYSTEM_LOGICAL_PROCESSOR_INFORMATION;

// One entry per processor core and per package, and one NUMA node, over the first 64 logical
// processors. *length is the buffer's size in bytes; when it is too small the call fails with
// ERROR_INSUFFICIENT_BUFFER and *length becomes the size needed. Also exported by
// "kernel32.dll" for lookups by name.
BOOL GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, LPDWORD length);

// ---- powrprof.dll (not provided) ----------------------------------------------------------

typedef BYTE BOOLEAN;
typedef LONG NTSTATUS;

#define STATUS_SUCCESS 0
#define STATUS_BUFFER_TOO_SMALL (static_cast<NTSTATUS>(0xC0000023u))

typedef enum { ProcessorInformation = 11 } POWER_INFORMATION_LEVEL;

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
    PowerSystemMaximum,
} SYSTEM_POWER_STATE;

typedef struct {
    DWORD Granularity;
    DWORD Capacity;
} BATTERY_REPORTING_SCALE;

typedef struct {
    BOOLEAN PowerButtonPresent;
    BOOLEAN SleepButtonPresent;
    BOOLEAN LidPresent;
    BOOLEAN SystemS1;
    BOOLEAN SystemS2;
    BOOLEAN SystemS3;
    BOOLEAN SystemS4;
    BOOLEAN SystemS5;
    BOOLEAN HiberFilePresent;
    BOOLEAN FullWake;
    BOOLEAN VideoDimPresent;
    BOOLEAN ApmPresent;
    BOOLEAN UpsPresent;
    BOOLEAN ThermalControl;
    BOOLEAN ProcessorThrottle;
    BYTE ProcessorMinThrottle;
    BYTE ProcessorMaxThrottle;
    BOOLEAN FastSystemS4;
    BYTE spare2[3];
    BOOLEAN DiskSpinDown;
    BYTE spare3[8];
    BOOLEAN SystemBatteriesPresent;
    BOOLEAN BatteriesAreShortTerm;
    BATTERY_REPORTING_SCALE BatteryScale[3];
    SYSTEM_POWER_STATE AcOnLineWake;
    SYSTEM_POWER_STATE SoftLidWake;
    SYSTEM_POWER_STATE RtcWake;
    SYSTEM_POWER_STATE MinDeviceWakeState;
    SYSTEM_POWER_STATE DefaultLowLatencyWake;
} SYSTEM_POWER_CAPABILITIES, *PSYSTEM_POWER_CAPABILITIES;

// One per processor in CallNtPowerInformation(ProcessorInformation, ...).
typedef struct _PROCESSOR_POWER_INFORMATION {
    ULONG Number;
    ULONG MaxMhz;
    ULONG CurrentMhz;
    ULONG MhzLimit;
    ULONG MaxIdleState;
    ULONG CurrentIdleState;
} PROCESSOR_POWER_INFORMATION;

typedef BOOLEAN (*GetPwrCapabilitiesFunction)(PSYSTEM_POWER_CAPABILITIES capabilities);
typedef NTSTATUS (*CallNtPowerInformationFunction)(POWER_INFORMATION_LEVEL level, LPVOID input, ULONG inputLength,
                                                   LPVOID output, ULONG outputLength);

namespace Platform {

// Replaces the computer's name for the rest of the process; null makes GetComputerName fail
// (ERROR_FILE_NOT_FOUND) as when the name cannot be read.
void SetComputerName(const char* name);
// Writes what Windows records of the hardware at start-up into the machine's registry: the
// processor's brand text as "ProcessorNameString" of
// "HARDWARE\DESCRIPTION\System\CentralProcessor\0" (HKEY_LOCAL_MACHINE) unless it is there.
void DescribeHardware();

}  // namespace Platform
