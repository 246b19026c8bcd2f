#pragma once
// Libraries opened at run time, as Windows loads a DLL at its first use: a program that never
// uses one maps none of it.
#include <dlfcn.h>

namespace Platform {

// Points *out at the library's export of that name; false when it has none.
template <class F>
bool BindSymbol(void* library, const char* name, F* out) {
    *out = reinterpret_cast<F>(dlsym(library, name));
    return *out != nullptr;
}

}  // namespace Platform
