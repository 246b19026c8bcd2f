#pragma once
// Named boolean flags: a condition is set when its name is present. Persistent flags last for the
// process (the machine's facts, the product's locale); per-run flags for one installation cycle.
// One lock guards both sets, so the UI thread and the install thread may use them at once.
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "Services/SharedString.h"
#include "System/Module/Using.h"

class Conditions {
public:
    using Set_ = std::unordered_set<SharedString, SharedString::Hash>;

    Conditions();
    Conditions(const Conditions&) = delete;
    Conditions& operator=(const Conditions&) = delete;

    bool IsSet(const char* name) const;
    void Set(const char* name, bool flag);
    void SetRunCondition(const char* name, bool flag);
    void ClearRunConditions();

private:
    void Change(Set_& set, const char* name, bool flag);

    Using::ModuleUse m_use;
    mutable std::mutex m_lock;
    Set_ m_persistent;
    Set_ m_perRun;
};

extern class Conditions Conditions;

// What DetectSystemConditions reads of the machine.
struct MachineFacts {
    bool isAdmin;
    bool isVistaOrLater;
    uint64_t physicalMemoryBytes;
    uint64_t processorClockHz;
};
// The clock only when asked: where the system does not tell it, it is measured for 100 ms.
MachineFacts ReadMachineFacts(bool withClock = true);

// Sets "Win32", and "IsAdmin", "EnoughRAM" and "EnoughCPU" from the facts and the thresholds of
// InstallerProductData.
void DetectSystemConditions(class Conditions& conditions, const MachineFacts& facts);
void DetectSystemConditions();
