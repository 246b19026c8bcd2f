#pragma once
// The tagged forms of the object allocation operators. The global operator new and delete (all
// their standard forms, defined in New.cpp) route to Memory::Allocate and Memory::Free with the
// flag Memory::kFlagObject and the names "new", "new[]", "delete" and "delete[]"; these forms
// add that flag to the caller's flags and pass the caller's tag:
//
//   Widget* widget = new (Memory::kFlagZero, __FILE__, __LINE__, "Widget") Widget;
//
// The tagged delete also serves as the placement delete when a constructor throws.
#include <cstddef>
#include <cstdint>

#include "System/Memory/Memory.h"

void* operator new(std::size_t size, uint32_t flags, const char* sourceFile, int line, const char* name);
void* operator new[](std::size_t size, uint32_t flags, const char* sourceFile, int line, const char* name);
// Nothing for null.
void operator delete(void* block, uint32_t flags, const char* sourceFile, int line, const char* name) noexcept;
void operator delete[](void* block, uint32_t flags, const char* sourceFile, int line, const char* name) noexcept;
