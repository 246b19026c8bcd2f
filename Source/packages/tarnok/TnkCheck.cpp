/*
 * Prints a broken rule with its source position; text beyond 511 characters is cut off.
 */
#include "packages/tarnok/TnkCheck.h"

#include <cstdio>

namespace Halvorix::Tarnok {

void CheckFailed(const char* what, const char* file, int line) {
    char text[512];
    std::snprintf(text, sizeof(text), "%s(%d): archive check failed: %s\n", file, line, what);
    Debug::FatalPrint(text);
}

}  // namespace Halvorix::Tarnok
