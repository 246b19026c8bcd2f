#pragma once
// How the installed game lays out its data: its data archives, the names of patch and backup
// archives per base build and locale, its installed locales and campaigns, and the product's
// version and texts. Paths are relative to the install folder unless said otherwise. The campaign
// count, the installed locale list and the archive component table are computed once per process
// (the first call's arguments decide them).
#include <cstdint>
#include <string>
#include <vector>

#include "Services/InstallerStatus.h"
#include "Patching/PatchRecords.h"

namespace Version {
class BlueprintRegistry;
}

int32_t GetProductMajorVersion(const char* unused = nullptr);
const char* GetProductSubfolder();
const char16_t* GetProductVirtualStoreKey();
int32_t GetExpansionListCount();
const char* GetExpansionListName(int32_t slot);  // null from slot 4
int32_t GetPatchArchiveKindCount(int32_t patchType);
int32_t GetHighestPatchNumber();
int32_t GetBuiltInComponentCount();
Version::BlueprintRegistry* GetProductBlueprintRegistry();

struct PatchArchiveKind {
    const char* pathTemplate;      // '$' the base build, '*' the locale code
    const char* numberedTemplate;  // one "%d"; "" without numbered archives
    int32_t minDataVersion;
    int32_t maxDataVersion;
    bool perLocale;
    bool service;
};
// The test kinds for the patch type 2, the ordinary ones otherwise.
const PatchArchiveKind* GetPatchArchiveKinds(int32_t patchType);

// "base" exactly, case-sensitive.
bool IsBaseLocale(const char* code);
// '*' becomes the code's first four bytes, '$' the base build (none: nothing); at most 511
// characters.
std::string ExpandLayoutTemplate(const char* pathTemplate, const char* code, const char* baseBuild);
// A pooled text; the pooled "" when the locale has no such archive.
const char* GetPatchArchivePath(bool isBase, int32_t patchIndex, const char* code, const char* baseBuild,
                                int32_t patchType);
std::string GetComponentArchivePath(const char* code);
std::string GetSourceBackupArchivePath(const char* code, const char* baseBuild, int32_t patchType);
std::string GetDestBackupArchivePath(const char* code, const char* baseBuild, int32_t patchType);
std::string GetPartialArchiveName(int32_t n);
InstallerStatus MakeExpectedVersionError(int32_t major);

int32_t GetCampaignCount(const char* installFolder);
InstallerStatus GetProductLocales(const char* installFolder, LocaleCodeTable& out);
// The locale of the installed game's core data ("ProductLocale.txt"); "enSG" counts as "enUS".
// installed keeps what the caller passed when the data cannot be read.
bool CheckInstalledLocale(const char* expected, std::string& installed);
// The code in the bytes of "ProductLocale.txt": its first four characters, read as UTF-16 when
// it starts with its mark.
std::string ReadLocaleCode(const unsigned char* data, uint32_t size);

struct ComponentsLocation {
    const char* archiveTemplate;  // takes the install folder and the build number
    const char* folder;           // inside that archive
};
std::vector<ArchiveComponent>& GetArchiveComponents(const char* installFolder, int32_t buildNumber, int32_t patchType);
bool ReadComponentsTable(const char* installFolder, const ComponentsLocation* locations, int32_t count,
                         int32_t buildNumber, std::vector<ArchiveComponent>& out);
// "Components.txt" read into the list; false when the file is rejected.
bool ParseComponentsTable(const char* data, uint32_t size, std::vector<ArchiveComponent>& out);
const std::vector<ArchiveComponent>& GetBuiltInComponents();

// Forgets the three cached results (tests).
void ResetProductLayoutCaches();
