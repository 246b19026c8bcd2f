/*
 * Writes a process's last message to the standard error stream and aborts. A broken check goes to
 * the installed hook or, without one, is formatted here; both ways end in FatalPrint. The hook is
 * one atomic pointer shared by all threads.
 */
#include "System/Debug/Debug.h"
#include "System/Debug/Check.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

void Debug::Print(const char* text) {
    if (text) {
        std::fputs(text, stderr);
    }
}

void Debug::BreakHook() {}

void Debug::FatalPrint(const char* text) {
    Print(text);
    BreakHook();
    std::abort();
}

namespace {

std::atomic<Debug::AssertionHook> g_assertionHook{nullptr};

}  // namespace

Debug::AssertionHook Debug::SetAssertionHook(AssertionHook hook) {
    return g_assertionHook.exchange(hook);
}

void Debug::CheckFailed(const char* what, const char* file, int line, const char* expression) {
    if (AssertionHook hook = g_assertionHook.load()) {
        hook(file, line, expression, what);
        // The hook has made the report, so nothing more is printed; a hook that returns cannot
        // keep the process alive.
        FatalPrint(nullptr);
    }
    char text[512];
    std::snprintf(text, sizeof(text), "%s(%d): check failed: %s\n", file, line, what);
    FatalPrint(text);
}
