#pragma once
// The module registry. Core services register by name, declare what they depend on and count
// their users; at exit a module shuts down only once nobody uses it, and its shutdown releases
// its use of every module it depends on. So a module always shuts down after its dependants,
// without a central list and whatever order the static initialisers ran in.
//
// The tables are fixed and need no heap: the allocator registers itself from its very first
// request, before any static initialiser of this file has run.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace Using {

using ShutdownFunction = void (*)();

struct DependencyNode {
    int16_t module;  // identifier of the module depended on
    DependencyNode* next;
};

struct ModuleEntry {
    const char* name;  // in the registry's name pool
    int16_t id;        // the entry's index, in order of first mention
    int16_t useCount;
    ShutdownFunction shutdown;  // null once it has run
    uint16_t dependencyCount;
    DependencyNode* dependencies;
};

// 32-bit FNV-1a over the name's bytes, seeded with the prime itself; never 0 (0 marks a free
// index slot). Names with equal hashes are the same module.
uint32_t HashName(const char* name);

// One set of tables. The process has one (behind the free functions below); tests make their own.
class Registry {
public:
    static constexpr int kMaxModules = 32;
    static constexpr size_t kNamePoolSize = 1024;
    static constexpr int kIndexSlots = 64;
    static constexpr int kMaxDependencies = 128;

    // The module's entry, created on first mention (use count 0, the empty shutdown function).
    ModuleEntry* GetEntry(const char* name);
    ModuleEntry* Acquire(const char* name);
    // Drops one use, then runs every shutdown that became due.
    void Release(const char* name);
    void SetShutdownFunction(const char* name, ShutdownFunction function);
    // Records that dependant depends on dependency once: the dependency keeps one use per
    // dependant until the dependant's shutdown has run. Repeated declarations are ignored.
    void AddDependency(const char* dependant, const char* dependency);
    // Passes over the name index in slot order, shutting down every module whose use count is
    // 0 or less, until a pass shuts down nothing.
    void RunShutdowns();

    int ModuleCount() const { return m_entryCount; }
    // Looks without creating: null for a module never mentioned, or an identifier out of range.
    const ModuleEntry* Find(const char* name) const;
    const ModuleEntry* EntryAt(int16_t id) const;

private:
    struct IndexSlot {
        uint32_t hash;  // 0: free
        uint16_t entry;
    };

    ModuleEntry* CreateEntry(const char* name, uint32_t hash);
    const char* StoreName(const char* name);
    bool RunShutdownPass();

    ModuleEntry m_entries[kMaxModules] = {};
    int m_entryCount = 0;
    char m_names[kNamePoolSize] = {};
    size_t m_nameCursor = 0;
    IndexSlot m_index[kIndexSlots] = {};
    int m_usedSlots = 0;
    DependencyNode m_nodes[kMaxDependencies] = {};
    int m_nodeCount = 0;
};

// The process-wide registry.
ModuleEntry* GetEntry(const char* name);
ModuleEntry* Acquire(const char* name);
void Release(const char* name);
void SetShutdownFunction(const char* name, ShutdownFunction function);
void AddDependency(const char* dependant, const char* dependency);
void RunShutdowns();
const ModuleEntry* Find(const char* name);
const ModuleEntry* EntryAt(int16_t id);

// One use of a module of the process-wide registry, held for the object's lifetime.
//
// A module's static initialiser declares one of these with its shutdown function and its
// dependencies: construction stores the name, acquires the use, sets the shutdown function and
// declares the dependencies; the C run-time library then registers the destructor as an exit
// handler, which releases the use at exit.
class ModuleUse {
public:
    explicit ModuleUse(const char* name);
    // Keeps the empty shutdown function.
    ModuleUse(const char* name, std::initializer_list<const char*> dependencies);
    ModuleUse(const char* name, ShutdownFunction shutdown, std::initializer_list<const char*> dependencies);
    ~ModuleUse();
    ModuleUse(const ModuleUse&) = delete;
    ModuleUse& operator=(const ModuleUse&) = delete;

    const char* Name() const { return m_name; }

private:
    const char* m_name;
};

}  // namespace Using
