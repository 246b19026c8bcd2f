#pragma once
// The operations that register the installed game with Windows: shortcuts, registry values, the
// DirectX runtime, the Add/Remove Programs entry, Games Explorer with its tasks, the firewall
// exception and file associations. The shortcut is a file of the transaction, its bytes written
// into its staged file while executing; the registry values, the Add/Remove Programs entry and
// the file associations are registrations of the transaction (ConflictManager.h), made with the
// commit and never by a run that is undone. Games Explorer and the firewall act after the
// commit. Most leave a line for the uninstall data. A registration that fails is a WARNING with
// its reason: the install goes on.
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Core/Rpc.h"
#include "ScriptEngine/FileOperation.h"

// The attribute handlers of fields that simply keep the value, expanded through Symbols: a text,
// or a flag that is set when the value reads as a number other than 0.
std::string ExpandAttribute(const char* value);
bool ExpandFlagAttribute(const char* value);

// Makes a registration that an operation of this file asked for; a WARNING with the reason when
// it fails or is of no kind known here. Made again (by a recovery), a removal finds its value
// gone: that is done.
InstallerStatus ApplyRegistration(const std::vector<std::string>& registration, bool again = false);

template <class T>
class StoredAttributes {
public:
    template <std::string T::*field>
    InstallerStatus SetText(const char* value) {
        static_cast<T&>(*this).*field = ExpandAttribute(value);
        return InstallerStatus();
    }
    template <bool T::*field>
    InstallerStatus SetFlag(const char* value) {
        static_cast<T&>(*this).*field = ExpandFlagAttribute(value);
        return InstallerStatus();
    }
};

class CreateShortcut : public FileOperation, public StoredAttributes<CreateShortcut> {
public:
    enum : int32_t { kSource = 0, kUser = 1, kUninstall = 2 };

    static const AttributeParser<CreateShortcut>& Table();
    InstallerStatus SetOrigin(const char* value);
    InstallerStatus SetConflict(const char* value);
    InstallerStatus SetUninstall(const char* value);

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override;

    std::string path;
    std::string shortcutName;
    std::string tooltip;
    bool isDesktopShortcut = false;
    bool optional = false;
    int32_t origin = kSource;
    UninstallInfo uninstall;
    ConflictResolution conflict;

private:
    using Step = InstallerStatus (CreateShortcut::*)(const std::string& source, const std::string& shortcut,
                                                     uint32_t pass);
    // The link's target and the link, both inside their folders.
    InstallerStatus ResolvePaths(std::string& source, std::string& shortcut) const;
    // The step on the resolved paths, unless the shortcut is a desktop one the user declined.
    InstallerStatus ForWantedShortcut(Step step);
    InstallerStatus RecordShortcut(const std::string& source, const std::string& shortcut, uint32_t pass);
    InstallerStatus MakeShortcut(const std::string& source, const std::string& shortcut, uint32_t pass);
};

class CreateRegistryKey : public FileOperation, public StoredAttributes<CreateRegistryKey> {
public:
    enum : int32_t { kNone = 0, kString = 1, kDword = 2, kTargetPath = 3, kTargetAlias = 4 };

    static const AttributeParser<CreateRegistryKey>& Table();
    InstallerStatus SetWhere(const char* value);
    InstallerStatus SetString(const char* value);
    InstallerStatus SetDword(const char* value);
    InstallerStatus SetTargetPath(const char* value);
    InstallerStatus SetTargetAlias(const char* value);

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus Execute() override;

    std::string keyName;
    std::string valueName;
    int32_t where = 0;
    std::string text;
    uint32_t number = 0;
    int32_t valueType = kNone;
};

class RemoveRegistryKey : public FileOperation, public StoredAttributes<RemoveRegistryKey> {
public:
    static const AttributeParser<RemoveRegistryKey>& Table();
    InstallerStatus SetFlags(const char* value);

    InstallerStatus Validate() override;
    InstallerStatus Execute() override;

    std::string keyName;
    std::string valueName;
    int32_t flags = 0;
    bool optional = false;
};

// Checks the runtime while validating and asks about a missing set-up folder there; the set-up
// itself runs in the executing pass, once the user has started the install.
class InstallDirectX : public FileOperation, public StoredAttributes<InstallDirectX> {
public:
    static const AttributeParser<InstallDirectX>& Table();
    InstallerStatus SetMinimumVersion(const char* value);

    InstallerStatus Validate() override;
    InstallerStatus Execute() override;

    InstallerStatus result;
    uint32_t minimumMajor = 0;
    uint32_t minimumMinor = 0;
    std::string versionString;
    std::string cdTitle;
    std::string cdFile;
    std::string cdName;
    bool runSetup = false;  // Validate found the set-up folder (or its medium)
};

class CreateAddRemoveProgramsEntry : public FileOperation, public StoredAttributes<CreateAddRemoveProgramsEntry> {
public:
    static const AttributeParser<CreateAddRemoveProgramsEntry>& Table();
    InstallerStatus SetProduct(const char* value);

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus Execute() override;

    std::string product;
    std::string iconPath;
    std::string uninstallerPath;
};

class UpdateAddRemoveProgramsVersion : public FileOperation, public StoredAttributes<UpdateAddRemoveProgramsVersion> {
public:
    static const AttributeParser<UpdateAddRemoveProgramsVersion>& Table();

    InstallerStatus Validate() override { return ReturnEmptyStatus(); }
    InstallerStatus Execute() override;

    std::string version;
    std::string product;
};

class RegisterInGamesExplorer : public FileOperation, public StoredAttributes<RegisterInGamesExplorer> {
public:
    static const AttributeParser<RegisterInGamesExplorer>& Table();
    InstallerStatus SetGuid(const char* value);

    InstallerStatus Validate() override;
    // Asks the commit to add the game to Games Explorer (or update it there) and to clear its
    // task folders, once the files are placed.
    InstallerStatus Execute() override;

    std::string executable;
};

class GamesExplorerTask : public FileOperation, public StoredAttributes<GamesExplorerTask> {
public:
    GamesExplorerTask();  // takes the Games Explorer GUID text parsed so far
    InstallerStatus SetName(const char* value);
    InstallerStatus SetFile(const char* value);

    InstallerStatus Validate() override { return ReturnEmptyStatus(); }
    InstallerStatus Execute() override;
    // Asks the commit for the task's link, made at the next free index once the files are placed.
    virtual InstallerStatus CreateTask() = 0;

    std::string name;
    std::string file;
    bool allUsers = true;
    std::string guid;  // the Games Explorer GUID text when the element was parsed

protected:
    // The GUID read from the text; a WARNING when the text is none.
    InstallerStatus ReadGuid(GUID& out) const;
};

class GamesExplorerPlayTask : public GamesExplorerTask, public StoredAttributes<GamesExplorerPlayTask> {
public:
    static const AttributeParser<GamesExplorerPlayTask>& Table();
    InstallerStatus CreateTask() override;

    std::string args;
    std::string workingDir;
};

class GamesExplorerSupportTask : public GamesExplorerTask {
public:
    static const AttributeParser<GamesExplorerSupportTask>& Table();
    InstallerStatus CreateTask() override;
};

class WindowsFirewallAddApp : public FileOperation, public StoredAttributes<WindowsFirewallAddApp> {
public:
    static const AttributeParser<WindowsFirewallAddApp>& Table();

    InstallerStatus Validate() override;
    InstallerStatus Preflight() override;
    // Asks the commit to let the program through the firewall once the files are placed.
    InstallerStatus Execute() override;

    std::string displayName;
    std::string executable;
};

class RegisterFileAssociation : public FileOperation, public StoredAttributes<RegisterFileAssociation> {
public:
    static const AttributeParser<RegisterFileAssociation>& Table();

    InstallerStatus Validate() override { return ReturnEmptyStatus(); }
    InstallerStatus Execute() override;

    std::string extension;
    std::string fileType;
    std::string executable;
    std::string iconIndex;
};
