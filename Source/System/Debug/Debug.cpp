#include "System/Debug/Debug.h"
#include "System/Debug/Check.h"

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

void Debug::CheckFailed(const char* what, const char* file, int line) {
    char text[512];
    std::snprintf(text, sizeof(text), "%s(%d): check failed: %s\n", file, line, what);
    FatalPrint(text);
}
