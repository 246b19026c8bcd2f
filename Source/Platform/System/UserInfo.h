#pragma once
// The logged-on user: the account name (advapi32) and the default language (kernel32).
#include "Platform/Core/Types.h"

typedef WORD LANGID;

// *size is the buffer's capacity in characters; on success it becomes the length with the
// terminator. Too small: ERROR_INSUFFICIENT_BUFFER with *size the capacity needed.
BOOL GetUserNameA(LPSTR buffer, LPDWORD size);

// The language of the host's locale (LC_ALL, LC_MESSAGES or LANG, as "de_DE.UTF-8"), as a
// Windows LANGID; 1033 (English, United States) for any locale without one.
LANGID GetUserDefaultLangID();

namespace Platform {

// Replaces the user's default language for the rest of the process; 0 goes back to the locale.
void SetUserDefaultLangID(LANGID language);

}  // namespace Platform
