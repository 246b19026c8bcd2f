#pragma once
// The edition the launcher runs as: retail, public test (the executable is named "Kelmspire II
// Public Test") or demo (the core mod's data archive holds a short "InstallParams.txt").
#include <cstdint>
#include <string>

namespace LauncherEdition {

enum : int32_t { kRetail = 0, kPublicTest = 1, kDemo = 2 };

// Computed on the first call.
int32_t GetMode();
bool IsPublicTest();
bool IsDemo();
// The demo's install parameters (empty for the other editions).
std::string GetInstallParams();

// The edition as given, instead of the computed one (tests and the program's own checks).
void Set(int32_t mode, const std::string& installParams);
// Back to "not computed yet".
void Reset();

}  // namespace LauncherEdition
