#include "System/Module/Using.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Using {

namespace {

constexpr uint32_t kHashPrime = 0x01000193u;

void EmptyShutdown() {}

// The registrations of the system are fixed and stay far inside the tables; running out means a
// programming error, which must not turn into a write past a table.
[[noreturn]] void RegistryFull(const char* table) {
    std::fprintf(stderr, "module registry: no room left in the %s\n", table);
    std::abort();
}

// Constant-initialised, so it is usable from the first allocation on, before any static
// initialiser has run.
Registry g_registry;

// The core seeds the C library's generator once at start-up. Nothing that must be unguessable
// is taken from it.
[[maybe_unused]] const bool g_randomSeeded = (std::srand(static_cast<unsigned>(std::time(nullptr))), true);

}  // namespace

uint32_t HashName(const char* name) {
    uint32_t hash = kHashPrime;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        hash = (hash ^ *p) * kHashPrime;
    }
    return hash ? hash : 1;
}

ModuleEntry* Registry::GetEntry(const char* name) {
    const uint32_t hash = HashName(name);
    for (int slot = hash & (kIndexSlots - 1);; slot = (slot + 1) & (kIndexSlots - 1)) {
        if (m_index[slot].hash == 0) {
            return CreateEntry(name, hash);
        }
        if (m_index[slot].hash == hash) {
            return &m_entries[m_index[slot].entry];
        }
    }
}

const ModuleEntry* Registry::Find(const char* name) const {
    const uint32_t hash = HashName(name);
    for (int slot = hash & (kIndexSlots - 1), probed = 0; probed < kIndexSlots && m_index[slot].hash != 0;
         slot = (slot + 1) & (kIndexSlots - 1), ++probed) {
        if (m_index[slot].hash == hash) {
            return &m_entries[m_index[slot].entry];
        }
    }
    return nullptr;
}

const ModuleEntry* Registry::EntryAt(int16_t id) const {
    return id >= 0 && id < m_entryCount ? &m_entries[id] : nullptr;
}

ModuleEntry* Registry::CreateEntry(const char* name, uint32_t hash) {
    if (m_entryCount == kMaxModules || m_usedSlots == kIndexSlots) {
        RegistryFull("module table");
    }
    const int index = m_entryCount++;
    ModuleEntry& entry = m_entries[index];
    entry.name = StoreName(name);
    entry.id = static_cast<int16_t>(index);
    entry.useCount = 0;
    entry.shutdown = EmptyShutdown;
    entry.dependencyCount = 0;
    entry.dependencies = nullptr;

    int slot = hash & (kIndexSlots - 1);
    while (m_index[slot].hash != 0) {
        slot = (slot + 1) & (kIndexSlots - 1);
    }
    m_index[slot] = {hash, static_cast<uint16_t>(index)};
    ++m_usedSlots;
    return &entry;
}

// Copies the name into the pool, cut short when the pool runs out, always terminated.
const char* Registry::StoreName(const char* name) {
    const size_t room = kNamePoolSize - m_nameCursor;
    if (room == 0) {
        return "";
    }
    char* stored = m_names + m_nameCursor;
    const size_t length = std::min(std::strlen(name), room - 1);
    std::memcpy(stored, name, length);
    stored[length] = '\0';
    m_nameCursor += length + 1;
    return stored;
}

ModuleEntry* Registry::Acquire(const char* name) {
    ModuleEntry* entry = GetEntry(name);
    ++entry->useCount;
    return entry;
}

void Registry::Release(const char* name) {
    --GetEntry(name)->useCount;
    RunShutdowns();
}

void Registry::SetShutdownFunction(const char* name, ShutdownFunction function) {
    GetEntry(name)->shutdown = function;
}

void Registry::AddDependency(const char* dependant, const char* dependency) {
    ModuleEntry* from = GetEntry(dependant);
    ModuleEntry* to = GetEntry(dependency);
    DependencyNode** tail = &from->dependencies;
    for (; *tail; tail = &(*tail)->next) {
        if ((*tail)->module == to->id) {
            return;
        }
    }
    if (m_nodeCount == kMaxDependencies) {
        RegistryFull("dependency pool");
    }
    ++from->dependencyCount;
    ++to->useCount;
    DependencyNode* node = &m_nodes[m_nodeCount++];
    node->module = to->id;
    node->next = nullptr;
    *tail = node;
}

void Registry::RunShutdowns() {
    while (RunShutdownPass()) {
    }
}

bool Registry::RunShutdownPass() {
    bool ran = false;
    for (const IndexSlot& slot : m_index) {
        if (slot.hash == 0) {
            continue;
        }
        ModuleEntry& entry = m_entries[slot.entry];
        if (!entry.shutdown || entry.useCount > 0) {
            continue;
        }
        // Cleared first: a shutdown that releases modules itself must not see its own run again.
        const ShutdownFunction shutdown = entry.shutdown;
        entry.shutdown = nullptr;
        shutdown();
        for (DependencyNode* node = entry.dependencies; node; node = node->next) {
            --m_entries[node->module].useCount;
        }
        entry.dependencies = nullptr;
        entry.dependencyCount = 0;
        ran = true;
    }
    return ran;
}

ModuleEntry* GetEntry(const char* name) {
    return g_registry.GetEntry(name);
}
ModuleEntry* Acquire(const char* name) {
    return g_registry.Acquire(name);
}
void Release(const char* name) {
    g_registry.Release(name);
}
void SetShutdownFunction(const char* name, ShutdownFunction function) {
    g_registry.SetShutdownFunction(name, function);
}
void AddDependency(const char* dependant, const char* dependency) {
    g_registry.AddDependency(dependant, dependency);
}
void RunShutdowns() {
    g_registry.RunShutdowns();
}
const ModuleEntry* Find(const char* name) {
    return g_registry.Find(name);
}
const ModuleEntry* EntryAt(int16_t id) {
    return g_registry.EntryAt(id);
}

ModuleUse::ModuleUse(const char* name) : m_name(name) {
    Acquire(m_name);
}

ModuleUse::ModuleUse(const char* name, ShutdownFunction shutdown, std::initializer_list<const char*> dependencies)
    : m_name(name) {
    Acquire(m_name);
    SetShutdownFunction(m_name, shutdown);
    for (const char* dependency : dependencies) {
        AddDependency(m_name, dependency);
    }
}

ModuleUse::ModuleUse(const char* name, std::initializer_list<const char*> dependencies) : m_name(name) {
    Acquire(m_name);
    for (const char* dependency : dependencies) {
        AddDependency(m_name, dependency);
    }
}

ModuleUse::~ModuleUse() {
    Release(m_name);
}

namespace {

// The use that keeps the file system and the allocator up until the very end; the install
// transaction manager and the downloader acquire and release it too.
ModuleUse g_globalUse("Halvorix::Using::GlobalUse", {"Halvorix::File", "Halvorix::Memory"});

}  // namespace

}  // namespace Using
