// This program names nothing of the allocator's object operators, so it shows that every
// program linked with the core takes its global operator new and delete, whatever shared
// library (a sanitizer runtime, the C++ library) defines them as well.
#include <gtest/gtest.h>

#include <cstring>

#include "System/Memory/StackedAllocator.h"

namespace {

int g_objectAllocations;
int g_objectFrees;

bool CountObjects(Memory::AllocatorLayer* layer, Memory::AllocatorRequest* request) {
    if (request->flags & Memory::kFlagObject) {
        g_objectAllocations += request->operation == Memory::kAllocate && std::strcmp(request->name, "new") == 0;
        g_objectFrees += request->operation == Memory::kFree && std::strcmp(request->name, "delete") == 0;
    }
    return Memory::ForwardRequest(layer, request);
}

extern const Memory::AllocatorLayer kCountingLayer;
const Memory::AllocatorLayer kCountingLayer = {
    &kCountingLayer, nullptr, {CountObjects, nullptr, CountObjects, nullptr, nullptr}};

TEST(GlobalNew, EveryProgramAllocatesItsObjectsThroughTheCoreAllocator) {
    Memory::FreeUntagged(Memory::AllocateUntagged(1));  // the stack exists
    Memory::PushLayer(&kCountingLayer, &Memory::TopLayer());
    int* value = new int(5);
    asm volatile("" : : "g"(value) : "memory");
    ASSERT_EQ(g_objectAllocations, 1);
    EXPECT_EQ(Memory::GetSize(value), sizeof(int));
    delete value;
    EXPECT_EQ(g_objectFrees, 1);
}

}  // namespace
