// How the allocator takes part in the module registry, and that it really shuts down at exit
// after the modules that depend on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "System/Memory/StackedAllocator.h"
#include "System/Module/Using.h"

namespace {

bool DependsOn(const Using::ModuleEntry* module, const char* dependency) {
    const int16_t id = Using::GetEntry(dependency)->id;
    for (const Using::DependencyNode* node = module->dependencies; node; node = node->next) {
        if (node->module == id) {
            return true;
        }
    }
    return false;
}

TEST(MemoryModule, IsRegisteredWithItsShutdownAndDependency) {
    const Using::ModuleEntry* memory = Using::GetEntry("Halvorix::Memory");
    EXPECT_EQ(memory->shutdown, &Memory::Shutdown);
    EXPECT_TRUE(DependsOn(memory, "Halvorix::Debug"));
    EXPECT_EQ(memory->dependencyCount, 1u);
    // The static initialiser's use, the first request's use and one per dependant.
    EXPECT_GE(memory->useCount, 3);

    const Using::ModuleEntry* stacks = Using::GetEntry("Halvorix::AllocatorStacks");
    EXPECT_NE(stacks->shutdown, nullptr);
    EXPECT_GE(stacks->useCount, 1);
    EXPECT_TRUE(DependsOn(stacks, "Halvorix::Memory"));
}

bool g_dependantDown;

void DependantDown() {
    g_dependantDown = true;
    std::fputs("dependant down\n", stderr);
}

bool ReportShutdown(Memory::AllocatorLayer* layer, Memory::AllocatorRequest* request) {
    std::fputs(g_dependantDown ? "allocator down after its dependant\n" : "allocator down first\n", stderr);
    return Memory::ForwardRequest(layer, request);
}

// Only Shutdown is its own; every other slot passes to the layer below.
extern const Memory::AllocatorLayer kReportingLayer;
const Memory::AllocatorLayer kReportingLayer = {
    &kReportingLayer, nullptr, {nullptr, nullptr, nullptr, nullptr, ReportShutdown}};

TEST(MemoryModuleDeathTest, ShutsDownAtExitAfterItsDependants) {
    EXPECT_EXIT(
        {
            Memory::PushLayer(&kReportingLayer, &Memory::TopLayer());
            // Released by its exit handler, long before the allocator's own uses.
            static Using::ModuleUse dependant("Test::NeedsMemory", DependantDown, {"Halvorix::Memory"});
            std::exit(0);
        },
        testing::ExitedWithCode(0), "dependant down.*allocator down after its dependant");
}

}  // namespace
