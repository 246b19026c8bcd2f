#pragma once
// Checks of the archive code's own rules and invariants while it runs. Builds with assertions
// (debug and sanitizer builds) stop the process with the rule's text at the first one broken;
// release builds compile them away (the condition is never evaluated there).
#include "System/Debug/Debug.h"

namespace Halvorix::Tarnok {

[[noreturn]] void CheckFailed(const char* what, const char* file, int line);

}  // namespace Halvorix::Tarnok

#ifdef NDEBUG
#define TNK_CHECK(condition, what) ((void)sizeof((condition) ? 1 : 0))
#else
#define TNK_CHECK(condition, what) ((condition) ? (void)0 : Halvorix::Tarnok::CheckFailed(what, __FILE__, __LINE__))
#endif
