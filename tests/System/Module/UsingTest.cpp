#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "System/Debug/DbgHelp.h"
#include "System/File/File.h"
#include "System/Log/Log.h"
#include "System/Module/Using.h"
#include "packages/tarnok/IOStack.h"
#include "packages/tarnok/KFile.h"

namespace {

// Every module of a scenario gets Observe as its shutdown function. The registry clears a
// module's function just before calling it, so the module whose function is now null and that
// is not logged yet is the one shutting down.
Using::Registry* g_registry;
std::vector<std::string> g_candidates;
std::vector<std::string> g_order;

void Observe() {
    for (const std::string& name : g_candidates) {
        if (!g_registry->GetEntry(name.c_str())->shutdown &&
            std::find(g_order.begin(), g_order.end(), name) == g_order.end()) {
            g_order.push_back(name);
        }
    }
}

class RegistryTest : public testing::Test {
protected:
    RegistryTest() {
        g_registry = m_registry.get();
        g_candidates.clear();
        g_order.clear();
    }

    // Acquires one use and sets Observe, as a static initialiser does.
    void Register(const std::string& name, const std::vector<const char*>& dependencies = {}) {
        g_candidates.push_back(name);
        registry().Acquire(name.c_str());
        registry().SetShutdownFunction(name.c_str(), Observe);
        for (const char* dependency : dependencies) {
            registry().AddDependency(name.c_str(), dependency);
        }
    }
    // A module that only others name: logged when it shuts down, without a use of its own.
    void Watch(const std::string& name) {
        g_candidates.push_back(name);
        registry().SetShutdownFunction(name.c_str(), Observe);
    }

    Using::Registry& registry() { return *m_registry; }
    Using::ModuleEntry* entry(const char* name) { return registry().GetEntry(name); }

private:
    std::unique_ptr<Using::Registry> m_registry = std::make_unique<Using::Registry>();
};

using Order = std::vector<std::string>;

TEST(UsingHashName, IsFnv1aSeededWithThePrimeAndNeverZero) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"", 0x01000193u},
        {"a", 0x85030FF6u},
        {"Halvorix::Memory", 0x5DF75009u},
        {"sgdbvo", 1u},  // hashes to 0, which marks a free slot
    };
    for (const auto& [name, hash] : cases) {
        EXPECT_EQ(Using::HashName(name), hash) << name;
    }
}

TEST_F(RegistryTest, FirstMentionCreatesAnEntryAndLaterMentionsFindIt) {
    char name[] = "Core::First";
    Using::ModuleEntry* first = entry(name);
    EXPECT_EQ(first->id, 0);
    EXPECT_EQ(first->useCount, 0);
    EXPECT_EQ(first->dependencyCount, 0);
    EXPECT_EQ(first->dependencies, nullptr);
    EXPECT_NE(first->shutdown, nullptr);
    EXPECT_STREQ(first->name, "Core::First");
    EXPECT_NE(first->name, name);  // a copy in the pool
    std::strcpy(name, "Core::Other");
    EXPECT_STREQ(first->name, "Core::First");

    Using::ModuleEntry* second = entry("Core::Second");
    EXPECT_EQ(second->id, 1);
    EXPECT_EQ(entry("Core::First"), first);
    EXPECT_EQ(registry().Acquire("Core::First"), first);
    EXPECT_EQ(first->useCount, 1);
    EXPECT_EQ(registry().ModuleCount(), 2);
}

TEST_F(RegistryTest, NamesWithTheSameHashAreTheSameModule) {
    ASSERT_EQ(Using::HashName("sgdbvo"), Using::HashName("FfRtp7"));
    EXPECT_EQ(entry("sgdbvo"), entry("FfRtp7"));
    EXPECT_EQ(registry().ModuleCount(), 1);
}

TEST_F(RegistryTest, ReleasingTheOnlyUseShutsDownTheModuleAndThenItsUnusedDependency) {
    Register("A", {"B"});
    Watch("B");
    registry().Release("A");
    EXPECT_EQ(g_order, (Order{"A", "B"}));
}

TEST_F(RegistryTest, DeclaringADependencyTwiceCountsItOnce) {
    Register("A", {"B", "B"});
    registry().AddDependency("A", "B");
    EXPECT_EQ(entry("A")->dependencyCount, 1u);
    EXPECT_EQ(entry("B")->useCount, 1);
    Watch("B");
    registry().Release("A");
    EXPECT_EQ(g_order, (Order{"A", "B"}));
    EXPECT_EQ(entry("B")->useCount, 0);
}

TEST_F(RegistryTest, AModuleOthersDependOnWaitsForItsLastDependant) {
    Register("Base");
    Register("User1", {"Base"});
    Register("User2", {"Base"});
    registry().Release("Base");
    EXPECT_TRUE(g_order.empty());
    registry().Release("User1");
    EXPECT_EQ(g_order, (Order{"User1"}));
    registry().Release("User2");
    EXPECT_EQ(g_order, (Order{"User1", "User2", "Base"}));
}

TEST_F(RegistryTest, AModuleOnlyNamedAsADependencyHasOneUseAndTheEmptyShutdown) {
    Register("A", {"OnlyNamed"});
    Using::ModuleEntry* named = entry("OnlyNamed");
    EXPECT_EQ(named->useCount, 1);
    ASSERT_NE(named->shutdown, nullptr);
    EXPECT_NE(named->shutdown, &Observe);
    named->shutdown();  // does nothing
    registry().Release("A");
    EXPECT_EQ(named->useCount, 0);
    EXPECT_EQ(named->shutdown, nullptr);  // its empty shutdown has run
}

TEST_F(RegistryTest, AShutdownNeverRunsTwice) {
    Register("A", {"B"});
    Watch("B");
    registry().Release("A");
    registry().Release("A");
    registry().Release("B");
    registry().RunShutdowns();
    EXPECT_EQ(g_order, (Order{"A", "B"}));
    EXPECT_EQ(entry("A")->useCount, -1);
    EXPECT_EQ(entry("A")->dependencies, nullptr);
    EXPECT_EQ(entry("A")->dependencyCount, 0u);
}

TEST_F(RegistryTest, NothingShutsDownWhileUsed) {
    Register("A", {"B"});
    Register("B");
    registry().Acquire("A");
    registry().Release("A");
    registry().RunShutdowns();
    EXPECT_TRUE(g_order.empty());
    registry().Release("B");
    EXPECT_TRUE(g_order.empty());  // A still holds B
    registry().Release("A");
    EXPECT_EQ(g_order, (Order{"A", "B"}));
}

// Modules that become due together shut down in the order of their name-index slots: within one
// pass a slot after the dependant's is reached at once, a slot before it only in the next pass.
TEST_F(RegistryTest, ModulesDueTogetherFollowTheirIndexSlots) {
    ASSERT_EQ(Using::HashName("Test::Q") & 63, 2u);
    ASSERT_EQ(Using::HashName("Test::P") & 63, 21u);
    ASSERT_EQ(Using::HashName("Test::R") & 63, 47u);
    Register("Test::Q");
    Register("Test::R");
    Register("Test::P", {"Test::Q", "Test::R"});
    registry().Release("Test::Q");
    registry().Release("Test::R");
    EXPECT_TRUE(g_order.empty());
    registry().Release("Test::P");
    EXPECT_EQ(g_order, (Order{"Test::P", "Test::R", "Test::Q"}));
}

// Three names hashing to slot 63: the later ones wrap around to the free slots 0 and 1, and a
// pass visits them there, before slot 63.
TEST_F(RegistryTest, CollidingNamesProbeOnwardAndWrap) {
    std::vector<std::string> sameSlot;
    for (int i = 0; sameSlot.size() < 3; ++i) {
        const std::string name = "Probe" + std::to_string(i);
        if ((Using::HashName(name.c_str()) & 63) == 63) {
            sameSlot.push_back(name);
        }
    }
    for (const std::string& name : sameSlot) {
        Register(name);
    }
    for (size_t i = 0; i < sameSlot.size(); ++i) {
        EXPECT_EQ(entry(sameSlot[i].c_str())->id, static_cast<int16_t>(i));
        entry(sameSlot[i].c_str())->useCount = 0;  // all due at once
    }
    EXPECT_EQ(registry().ModuleCount(), 3);
    registry().RunShutdowns();
    EXPECT_EQ(g_order, (Order{sameSlot[1], sameSlot[2], sameSlot[0]}));
}

struct SystemModule {
    const char* name;
    std::vector<const char*> dependencies;
    int staticUses;
};

// The core's modules, their dependencies and the uses their static initialisers hold.
const std::vector<SystemModule> kSystemModules = {
    // Its static initialiser, its first request and the IO-stack manager, which acquires a use.
    {"Halvorix::Memory", {"Halvorix::Debug"}, 3},
    {"Halvorix::Debug", {}, 1},
    {"Halvorix::Time", {}, 1},
    {"Halvorix::Log", {"Halvorix::Time"}, 1},
    {"Halvorix::Thread", {"Halvorix::Memory"}, 1},
    {"Halvorix::ThreadLocalStorage", {"Halvorix::Memory", "Halvorix::Thread"}, 1},
    {"Halvorix::AllocatorStacks", {"Halvorix::Memory"}, 1},
    {"Halvorix::File", {"Halvorix::Memory", "Halvorix::ThreadLocalStorage", "Halvorix::Inode"}, 3},
    {"Halvorix::Inode", {"Halvorix::Memory"}, 1},
    {"Halvorix::Tarnok",
     {"Halvorix::Memory", "Halvorix::File", "Halvorix::ThreadLocalStorage", "System_Tarnok::IOStackManager"},
     1},
    {"System_Tarnok::IOStackManager", {}, 1},
    {"Halvorix::Using::GlobalUse", {"Halvorix::File", "Halvorix::Memory"}, 1},
};

// The names of the modules a module of the process-wide registry depends on.
std::vector<std::string> RegisteredDependencies(const Using::ModuleEntry* module) {
    std::vector<std::string> names;
    for (const Using::DependencyNode* node = module->dependencies; node; node = node->next) {
        names.push_back(Using::EntryAt(node->module)->name);
    }
    return names;
}

// Every module's use count is its static uses plus one per module that depends on it.
int Dependants(const Using::ModuleEntry* module) {
    int count = 0;
    for (int16_t id = 0; Using::EntryAt(id); ++id) {
        for (const Using::DependencyNode* node = Using::EntryAt(id)->dependencies; node; node = node->next) {
            count += node->module == module->id;
        }
    }
    return count;
}

// The modules as the code registered them in this process: their static initialisers have run,
// the IO-stack manager registers at its first use.
void MakeEveryModuleRegister() {
    // Links the debug services, whose registration nothing else here would pull in.
    bool (*volatile debugServices)() = &Debug::LoadDbgHelp;
    (void)debugServices;
    (void)System_Tarnok::BuildIOStack(0);
    (void)File::GetKind("");
    Log::Flush(0);
    (void)KFileGetLastError();
}

TEST(SystemModules, EveryModuleIsRegisteredWithItsDependenciesAndStaticUses) {
    MakeEveryModuleRegister();
    for (const SystemModule& expected : kSystemModules) {
        SCOPED_TRACE(expected.name);
        const Using::ModuleEntry* module = Using::Find(expected.name);
        ASSERT_NE(module, nullptr);
        const std::vector<std::string> registered = RegisteredDependencies(module);
        for (const char* dependency : expected.dependencies) {
            EXPECT_NE(std::find(registered.begin(), registered.end(), dependency), registered.end()) << dependency;
        }
        EXPECT_EQ(module->useCount - Dependants(module), expected.staticUses);
        EXPECT_NE(module->shutdown, nullptr);
    }
}

TEST_F(RegistryTest, SystemModulesShutDownAfterEveryDependantWhateverTheRegistrationOrder) {
    MakeEveryModuleRegister();
    std::vector<std::vector<std::string>> dependencies;
    for (const SystemModule& module : kSystemModules) {
        const Using::ModuleEntry* registered = Using::Find(module.name);
        ASSERT_NE(registered, nullptr) << module.name;
        dependencies.push_back(RegisteredDependencies(registered));
    }
    std::vector<size_t> forward(kSystemModules.size());
    std::iota(forward.begin(), forward.end(), size_t(0));
    const std::vector<size_t> backward(forward.rbegin(), forward.rend());
    std::vector<size_t> rotated = forward;
    std::rotate(rotated.begin(), rotated.begin() + 5, rotated.end());
    for (const std::vector<size_t>& order : {forward, backward, rotated}) {
        SCOPED_TRACE(std::to_string(order.front()));
        Using::Registry fresh;
        g_registry = &fresh;
        g_candidates.clear();
        g_order.clear();
        // Each static initialiser registers its module as the code does, and its exit handler
        // releases it.
        std::vector<const char*> exitHandlers;
        for (size_t index : order) {
            const SystemModule& module = kSystemModules[index];
            g_candidates.push_back(module.name);
            for (int use = 0; use < module.staticUses; ++use) {
                fresh.Acquire(module.name);
                exitHandlers.push_back(module.name);
            }
            fresh.SetShutdownFunction(module.name, Observe);
            for (const std::string& dependency : dependencies[index]) {
                fresh.AddDependency(module.name, dependency.c_str());
            }
        }
        for (auto handler = exitHandlers.rbegin(); handler != exitHandlers.rend(); ++handler) {
            fresh.Release(*handler);
        }

        auto position = [](const std::string& name) { return std::find(g_order.begin(), g_order.end(), name); };
        for (size_t index = 0; index < kSystemModules.size(); ++index) {
            EXPECT_NE(position(kSystemModules[index].name), g_order.end()) << kSystemModules[index].name;
            for (const std::string& dependency : dependencies[index]) {
                if (position(dependency) == g_order.end())
                    continue;  // a module of another subsystem
                EXPECT_LT(position(kSystemModules[index].name), position(dependency))
                    << kSystemModules[index].name << " before " << dependency;
            }
        }
    }
}

TEST_F(RegistryTest, NamesBeyondThePoolAreCutShortAndStillTerminated) {
    const std::string padding(50, 'x');
    size_t stored = 0;
    bool cut = false;
    for (int i = 0; i < 25; ++i) {
        const std::string name = std::to_string(i) + padding;
        const Using::ModuleEntry* module = entry(name.c_str());
        const size_t length = std::strlen(module->name);
        EXPECT_EQ(name.compare(0, length, module->name), 0) << i;
        cut = cut || length < name.size();
        stored += length ? length + 1 : 0;
        EXPECT_EQ(entry(name.c_str()), module);  // still found by the full name
    }
    EXPECT_TRUE(cut);
    EXPECT_LE(stored, Using::Registry::kNamePoolSize);
}

TEST(RegistryDeathTest, RunningOutOfATableEndsTheProgramInsteadOfOverwritingIt) {
    EXPECT_DEATH(
        {
            Using::Registry registry;
            for (int i = 0; i <= Using::Registry::kMaxModules; ++i) {
                registry.GetEntry(("M" + std::to_string(i)).c_str());
            }
        },
        "no room left in the module table");
    EXPECT_DEATH(
        {
            Using::Registry registry;
            for (int from = 0; from < 12; ++from) {
                for (int to = 0; to < 12; ++to) {
                    registry.AddDependency(("M" + std::to_string(from)).c_str(), ("N" + std::to_string(to)).c_str());
                }
            }
        },
        "no room left in the dependency pool");
}

// --- The process-wide registry ---------------------------------------------------------

bool g_scopedDown;
void ScopedDown() {
    g_scopedDown = true;
}

TEST(ModuleUse, HoldsItsModuleForItsLifetime) {
    g_scopedDown = false;
    {
        Using::ModuleUse use("Test::Scoped");
        Using::SetShutdownFunction("Test::Scoped", ScopedDown);
        EXPECT_EQ(Using::GetEntry("Test::Scoped")->useCount, 1);
        EXPECT_STREQ(use.Name(), "Test::Scoped");
    }
    EXPECT_TRUE(g_scopedDown);
    EXPECT_EQ(Using::GetEntry("Test::Scoped")->useCount, 0);
}

void FirstDown() {
    std::fputs("first down\n", stderr);
}
void SecondDown() {
    std::fputs("second down\n", stderr);
}

TEST(ModuleUseDeathTest, StaticUsesAreReleasedByExitHandlersAndCascade) {
    EXPECT_EXIT(
        {
            static Using::ModuleUse first("Test::First", FirstDown, {"Test::Second"});
            Using::SetShutdownFunction("Test::Second", SecondDown);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "first down\nsecond down\n");
}

}  // namespace
