#pragma once
// Checks of a module's own rules and invariants while it runs. Builds with checks (HX_CHECKS=1:
// the test, sanitizer and fuzz builds, whatever NDEBUG says) stop the process with the rule's
// text at the first one broken; builds without them compile them away (the condition is never
// evaluated there).
#include <cstddef>
#include <type_traits>

#include "System/Debug/Debug.h"

namespace Debug {

// A program's own report of a broken check (file, line, the condition as written, the rule's
// text), made before the process stops.
typedef void (*AssertionHook)(const char* file, int line, const char* expression, const char* message);
// Installs the hook (null: the text goes to the standard error stream); returns the one before.
AssertionHook SetAssertionHook(AssertionHook hook);

[[noreturn]] void CheckFailed(const char* what, const char* file, int line, const char* expression);

// A walk over every element of a structure on each change would make a large run quadratic; an
// invariant walks its whole structure while it is at most this large (fuzz inputs stay below it)
// and checks the rest of its rules at every size.
constexpr size_t kInvariantWalkLimit = 1024;

// Runs an object's invariant check when a mutator starts and again when it returns.
template <class T>
class InvariantScope {
public:
    using Check = void (*)(const T&);
    InvariantScope(const T& object, Check check) : m_object(object), m_check(check) { m_check(m_object); }
    ~InvariantScope() { m_check(m_object); }
    InvariantScope(const InvariantScope&) = delete;
    InvariantScope& operator=(const InvariantScope&) = delete;

private:
    const T& m_object;
    Check m_check;
};

template <class T>
void CheckInvariantOf(const T& object) {
    object.CheckInvariant();
}

}  // namespace Debug

#if defined(HX_CHECKS) && HX_CHECKS
#define HX_CHECK(condition, what) \
    ((condition) ? (void)0 : Debug::CheckFailed(what, __FILE__, __LINE__, #condition))
// The first statement of a mutator: its object's invariant holds when it starts and when it
// returns (a class's CheckInvariant() const, or a free check of the object).
#define HX_INVARIANT_CHECK() HX_INVARIANT_CHECK_WITH(*this, Debug::CheckInvariantOf)
#define HX_INVARIANT_CHECK_WITH(object, check) \
    const Debug::InvariantScope<std::remove_cv_t<std::remove_reference_t<decltype(object)>>> hxInvariant_(object, check)
#else
#define HX_CHECK(condition, what) ((void)sizeof((condition) ? 1 : 0))
#define HX_INVARIANT_CHECK() ((void)0)
#define HX_INVARIANT_CHECK_WITH(object, check) ((void)sizeof(&(object)))
#endif
