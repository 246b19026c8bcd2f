#pragma once
// Which components each product is expected to have and where their version information lies:
// the blueprint tables of the game (Kelmspire II, product indexes 1 and 2) and of the maker's
// other product (Dunmoral, index 0). Paths are relative to the product's install folder, named
// in the registry; "#" separates an archive from a folder inside it.
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Version/ComponentBlueprint.h"

namespace Version {

void BuildKM2Blueprints(uint32_t productIndex, ComponentBlueprints& out);
void BuildDmlBlueprints(uint32_t productIndex, ComponentBlueprints& out);

// The game's install-path record (local machine, "Kelmspire II Retail", "InstallPath") with the
// overrides applied.
RegistryPath GetKM2InstallPathRecord();
// Every '/' becomes '\'; cut to 259 characters.
void SetKM2InstallPath(const char* path);
// "Kelmspire II Retail\" and the suffix, cut to 79 characters; applied once.
void SetKM2RegistryKey(const char* suffix);
void ApplyKM2InstallPath();

std::vector<std::string> GetVersionsFolder(uint32_t productIndex);
typedef bool (*BaseFolderPredicate)(const char* folder, const void* argument);
// The newest "Base<N>" folder of the first version folder that has one for which the predicate
// holds, as the version folder joined with "Base<N>".
bool FindLatestBaseFolder(uint32_t productIndex, std::string& out, BaseFolderPredicate predicate, const void* argument);
bool GetVersionedExecutablePath(uint32_t productIndex, std::string& out);
// Every "Base<N>" folder of the first version folder that has any, newest (highest N) first, each
// as the version folder joined with its name. False when there is none or no install path.
bool ListBaseVersions(uint32_t productIndex, std::vector<std::string>& folders);
bool GetCoreModDataPath(std::string& out);

// Whether a folder name is "Base" followed by digits (any letter case), and the number (0 for a
// bare "Base"; strtol's rule for a number too large).
bool MatchBaseFolderName(const char* name, long& number);

// Back to the state at start-up (tests).
void ResetKM2InstallPathRecord();

}  // namespace Version
