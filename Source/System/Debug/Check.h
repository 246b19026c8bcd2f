#pragma once
// Checks of a module's own rules and invariants while it runs. Builds with assertions (debug and
// sanitizer builds) stop the process with the rule's text at the first one broken; release
// builds compile them away (the condition is never evaluated there).
#include "System/Debug/Debug.h"

namespace Debug {

// A program's own report of a broken check (file, line, the condition as written, the rule's
// text), made before the process stops.
typedef void (*AssertionHook)(const char* file, int line, const char* expression, const char* message);
// Installs the hook (null: the text goes to the standard error stream); returns the one before.
AssertionHook SetAssertionHook(AssertionHook hook);

[[noreturn]] void CheckFailed(const char* what, const char* file, int line, const char* expression);

}  // namespace Debug

#ifdef NDEBUG
#define HX_CHECK(condition, what) ((void)sizeof((condition) ? 1 : 0))
#else
#define HX_CHECK(condition, what) \
    ((condition) ? (void)0 : Debug::CheckFailed(what, __FILE__, __LINE__, #condition))
#endif
