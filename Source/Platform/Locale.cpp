/*
 * Holds one process-wide language id in an atomic, so threads can read and replace it without
 * locking.
 */
#include "Platform/Locale.h"

#include <atomic>

namespace {

std::atomic<LANGID> g_userLanguage{0x0409};

}  // namespace

LANGID GetUserDefaultLangID() {
    return g_userLanguage.load();
}

namespace Platform {

void SetUserDefaultLangID(LANGID language) {
    g_userLanguage.store(language);
}

}  // namespace Platform
