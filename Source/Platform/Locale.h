#pragma once
// The user's default language. The stand-in has no locale settings of its own: the language is
// U.S. English until a test (or a program's set-up) chooses another.
#include "Platform/Types.h"

typedef WORD LANGID;

LANGID GetUserDefaultLangID();

namespace Platform {

void SetUserDefaultLangID(LANGID language);

}  // namespace Platform
