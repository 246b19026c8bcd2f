/*
 * Answers who the user is from the host's account database and locale variables. GetUserNameA
 * looks up the effective user id and follows the Windows protocol of reporting the size needed.
 * GetUserDefaultLangID prefers the process-wide override, then matches the locale against a table,
 * then falls back to 1033.
 */
#include "Platform/System/UserInfo.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Core/LastError.h"

namespace {

std::atomic<LANGID> g_languageOverride{0};

struct LocaleLanguage {
    // Compared with the start of the locale only, so "de_DE.UTF-8" matches de_DE while "de_AT"
    // matches nothing here.
    const char* prefix;  // language_TERRITORY
    LANGID language;
};

constexpr LocaleLanguage kLanguages[] = {
    {"en_US", 1033}, {"en_GB", 2057}, {"de_DE", 1031}, {"cs_CZ", 1029}, {"es_ES", 3082},
    {"es_MX", 2058}, {"fr_FR", 1036}, {"it_IT", 1040}, {"ja_JP", 1041}, {"ko_KR", 1042},
    {"pl_PL", 1045}, {"pt_BR", 1046}, {"ru_RU", 1049}, {"zh_CN", 2052}, {"zh_TW", 1028},
};

std::string HostLocale() {
    // The first variable that is set and not empty wins, in the order POSIX gives them.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            return value;
        }
    }
    return std::string();
}

}  // namespace

BOOL GetUserNameA(LPSTR buffer, LPDWORD size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The reentrant form: engines of several downloads ask at once.
    passwd entry{};
    passwd* account = nullptr;
    std::vector<char> text(16384);
    // A return of 0 with a null account means that there is no such user. The strings of the entry
    // lie in text, which must outlive their use.
    const bool found = getpwuid_r(geteuid(), &entry, text.data(), text.size(), &account) == 0 && account;
    const std::string name = found && account->pw_name ? account->pw_name : "";
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    // A null buffer is a size query: for the name "anna" *size becomes 5, terminator included.
    if (!buffer || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), needed);
    *size = needed;
    return TRUE;
}

LANGID GetUserDefaultLangID() {
    if (LANGID language = g_languageOverride.load()) {
        return language;
    }
    const std::string locale = HostLocale();
    for (const LocaleLanguage& entry : kLanguages) {
        if (locale.compare(0, std::strlen(entry.prefix), entry.prefix) == 0) {
            return entry.language;
        }
    }
    return 1033;
}

namespace Platform {

void SetUserDefaultLangID(LANGID language) {
    g_languageOverride = language;
}

}  // namespace Platform
