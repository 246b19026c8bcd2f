#include "System/Debug/Debug.h"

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
