#pragma once
// Everything that depends on the game product, reached through one object: paths, names, the
// patch server, the game's start, its registry values and its locale. GetProduct hands out the
// process's one product, the game's (KM2Product).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Version/ComponentBlueprint.h"

namespace Launcher {

// The game's two registry values, below the maker's base key.
class ProductRegistrySettings {
public:
    virtual ~ProductRegistrySettings() = default;
    virtual std::string ReadInstallPath(uint8_t flags) = 0;  // empty when missing
    [[nodiscard]] virtual bool WriteInstallPath(const std::string& value, uint8_t flags) = 0;
    virtual std::string ReadGamePath(uint8_t flags) = 0;
    [[nodiscard]] virtual bool WriteGamePath(const std::string& value, uint8_t flags) = 0;
    virtual std::string GetKeyName() = 0;
    virtual uint8_t GetFlags() = 0;
};

class KM2RegistrySettings : public ProductRegistrySettings {
public:
    std::string ReadInstallPath(uint8_t flags) override;
    bool WriteInstallPath(const std::string& value, uint8_t flags) override;
    std::string ReadGamePath(uint8_t flags) override;
    bool WriteGamePath(const std::string& value, uint8_t flags) override;
    // "Kelmspire II Retail", on the demo "Kelmspire II Retail\<install parameters>".
    std::string GetKeyName() override;
    uint8_t GetFlags() override;  // local machine only
};

class Product {
public:
    virtual ~Product() = default;
    virtual bool IsGameInstalled() = 0;
    virtual std::string GetGameDirectory() = 0;
    // "KM2.exe" of the newest version folder; empty when there is none.
    virtual std::string GetGameBinaryPath() = 0;
    virtual std::string GetPatchArchivePath() = 0;
    virtual std::string GetBackupArchivePath() = 0;
    virtual std::string GetPatchServer() = 0;
    virtual Version::BlueprintRegistry* GetComponentRegistry() = 0;
    virtual std::string GetRealmListName() = 0;
    virtual std::string GetRealmListPath() = 0;
    virtual std::string GetTitleKey() = 0;
    virtual std::string FormatUpdateUrl(const std::string& host, const std::string& file) = 0;
    virtual std::string GetLogoImageName() = 0;
    virtual std::string GetPatchListName();
    virtual ProductRegistrySettings* GetRegistrySettings() = 0;
    virtual bool RunGame(const std::string& arguments) = 0;
    virtual bool IsGameRunning() = 0;
    virtual std::string GetBinaryProductCode();
    virtual int32_t GetProductType() = 0;
    virtual void CleanUpdatesDirectory() = 0;
    virtual std::string GetUpdatesDirectory() = 0;
    virtual std::string GetDownloaderPath() = 0;
    virtual std::string GetDownloaderRelativePath() = 0;
    virtual std::string GetUpdaterPath() = 0;
    virtual std::string GetUpdaterRelativePath() = 0;
    virtual std::string GetGameExecutablePath() = 0;
    virtual void RemoveStagedUpdater() {}
    virtual void MakeParentRelative(std::string&) {}
    virtual std::string GetPatchNotesUrl() = 0;
    virtual void AddPatchArchives(std::vector<std::string>& list) = 0;
    virtual bool IsSupported(int32_t localeIndex) = 0;
    // The product locale as an index of the locale table, computed once (kNoLocale when none).
    virtual int32_t GetLocaleIndex() = 0;

    // The next GetLocaleIndex computes it again.
    void ResetLocaleIndex() { m_localeIndex = -1; }

protected:
    int32_t m_localeIndex = -1;
};

class KM2Product : public Product {
public:
    bool IsGameInstalled() override;
    std::string GetGameDirectory() override;
    std::string GetGameBinaryPath() override;
    std::string GetPatchArchivePath() override;
    std::string GetBackupArchivePath() override;
    std::string GetPatchServer() override;
    Version::BlueprintRegistry* GetComponentRegistry() override;
    std::string GetRealmListName() override;
    std::string GetRealmListPath() override;
    std::string GetTitleKey() override;
    std::string FormatUpdateUrl(const std::string& host, const std::string& file) override;
    std::string GetLogoImageName() override;
    std::string GetPatchListName() override;
    ProductRegistrySettings* GetRegistrySettings() override;
    bool RunGame(const std::string& arguments) override;
    bool IsGameRunning() override;
    std::string GetBinaryProductCode() override;
    int32_t GetProductType() override;
    void CleanUpdatesDirectory() override;
    std::string GetUpdatesDirectory() override;
    std::string GetDownloaderPath() override;
    std::string GetDownloaderRelativePath() override;
    std::string GetUpdaterPath() override;
    std::string GetUpdaterRelativePath() override;
    std::string GetGameExecutablePath() override;
    void RemoveStagedUpdater() override;
    void MakeParentRelative(std::string& path) override;
    std::string GetPatchNotesUrl() override;
    void AddPatchArchives(std::vector<std::string>& list) override;
    bool IsSupported(int32_t localeIndex) override;
    int32_t GetLocaleIndex() override;

private:
    KM2RegistrySettings m_settings;
};

// Created on the first call; DeleteProduct ends it (at exit, and between tests).
Product* GetProduct();
void DeleteProduct();

// The host and path of the patch service the built address names (the service's own endpoint).
extern const char kPatchHostSuffix[];

// Starts the program with the launcher's own arguments (from the second on) and then the given
// ones, one argument a line; false when the program is missing or does not start.
bool LaunchProcess(const std::string& path, const std::string& extraArguments);
// The four-letter code "ProductLocale.txt" of the core mod's data names, computed once.
std::string GetProductLocaleCode();
void ResetProductLocaleCode();
// The first four characters of "ProductLocale.txt", read as UTF-16 when it starts with its mark.
std::string LocaleCodeOfText(const unsigned char* bytes, size_t size);
// "LastPortal-<locale>" under "Kettlemoor\K2", current user only.
std::string GetLastPortal();
// The value after the key's first occurrence in the file: from one character after the key to
// the next CR, LF, tab or blank, double quotes removed. False when the file or the key is missing.
bool ReadRealmListValue(std::string& out, const std::string& key, const std::string& path);

}  // namespace Launcher
