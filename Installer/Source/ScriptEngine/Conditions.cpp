/*
 * Keeps the named flags that script conditions test and sets those that describe the machine.
 * Lookups search the persistent and the per-run set together, while changes go to one of them, all
 * under the same lock. Machine facts are read into a plain struct first, so the rules that compare
 * them with the product's thresholds work on any values given.
 */
#include "ScriptEngine/Conditions.h"

#include <cstdlib>

#include "Services/WindowsIntegration.h"
#include "Platform/System/Version.h"
#include "Services/SymbolTable.h"
#include "System/Hardware/Hardware.h"

class Conditions Conditions;

Conditions::Conditions() : m_use("Conditions", {"Halvorix::Memory"}) {}

bool Conditions::IsSet(const char* name) const {
    const SharedString key = SharedString::Borrow(name);
    std::lock_guard<std::mutex> hold(m_lock);
    return m_persistent.count(key) != 0 || m_perRun.count(key) != 0;
}

void Conditions::Set(const char* name, bool flag) {
    Change(m_persistent, name, flag);
}

void Conditions::SetRunCondition(const char* name, bool flag) {
    Change(m_perRun, name, flag);
}

void Conditions::ClearRunConditions() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_perRun.clear();
}

void Conditions::Change(Set_& set, const char* name, bool flag) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!flag) {
        set.erase(SharedString::Borrow(name));
    } else if (set.count(SharedString::Borrow(name)) == 0) {
        set.insert(SharedString::Own(name));
    }
}

namespace {

// Text that doesn't start with a number gives 0, which the callers treat as no threshold.
uint64_t Threshold(const char* token) {
    return uint64_t(strtoul(InstallerProductData.Expand(token).c_str(), nullptr, 10)) & 0xFFFFFFFFu;
}

}  // namespace

MachineFacts ReadMachineFacts(bool withClock) {
    MachineFacts facts{};
    OSVERSIONINFOW version{};
    // GetVersionExW fails unless the structure's size is filled in first.
    version.dwOSVersionInfoSize = sizeof(version);
    facts.isVistaOrLater = GetVersionExW(&version) && version.dwMajorVersion >= 6;
    facts.isAdmin = IsUserAdmin();
    facts.physicalMemoryBytes = Memory::GetPhysicalMemorySize();
    facts.processorClockHz = withClock ? Hardware::GetProcessorFrequency() : 0;
    return facts;
}

// Flags are only set here, never cleared, so one set by an earlier call stays.
void DetectSystemConditions(class Conditions& conditions, const MachineFacts& facts) {
    conditions.Set("Win32", true);
    if (facts.isAdmin) {
        conditions.Set("IsAdmin", true);
    }
    // The most specific suggestion that isn't 0 wins.
    uint64_t ram = 0;
    if (facts.isVistaOrLater) {
        ram = Threshold("{WinVista_SuggestedRAM}");
    }
    if (ram == 0) {
        ram = Threshold("{Win32_SuggestedRAM}");
    }
    if (ram == 0) {
        ram = Threshold("{SuggestedRAM}");
    }
    // 4 MiB below the suggestion still counts; no suggestion means any memory is enough.
    const uint64_t memoryMiB = facts.physicalMemoryBytes >> 20;
    // With 1024 suggested, 1020 MiB is enough and 1019 is not.
    if (memoryMiB + 4 >= ram) {
        conditions.Set("EnoughRAM", true);
    }
    // Adds 20 MHz of tolerance before rounding down: 2,980,000,000 Hz counts as 3000.
    const uint64_t mhz = (facts.processorClockHz + 20000000u) / 1000000u;
    if (mhz >= Threshold("{Intel_SuggestedMHz}")) {
        conditions.Set("EnoughCPU", true);
    }
}

void DetectSystemConditions() {
    // Without a suggested speed "EnoughCPU" holds whatever the clock: it is not measured.
    DetectSystemConditions(Conditions, ReadMachineFacts(Threshold("{Intel_SuggestedMHz}") != 0));
}
