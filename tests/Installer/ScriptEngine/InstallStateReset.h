#pragma once
// The state a script test starts each run from: nothing staged, a fresh installer state that
// installs into the target folder from the medium's folder, and the weak signature check off.
#include <string>

#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "ScriptEngine/ConflictManager.h"

namespace ScriptTest {

inline void ResetInstallState(const std::string& target, const std::string& medium) {
    ::ConflictManager.Clear();
    ::InstallerState.Reset();
    SetInstallFolder("Z:" + ToBackslashes(target) + "\\");
    SetBootstrapPath("Z:" + ToBackslashes(medium) + "\\");
    SetOptionString("weaksignaturecheck", "");
}

}  // namespace ScriptTest
