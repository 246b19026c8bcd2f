#pragma once
// The frame and context of an install script: the install's start and end, its passes, the
// install medium, the base path, the archives that later operations read from, preconditions and
// declared folders. The context they set holds for the operations after them within one engine
// pass; the end of every pass clears it.
#include <cstdint>
#include <string>
#include <vector>

#include "ScriptEngine/FileOperation.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileAuthenticate.h"

class BeginInstall : public FileOperation {
public:
    static InstallerStatus Create(const char** attributes, std::unique_ptr<FileOperation>& out);
    InstallerStatus Validate() override { return ReturnEmptyStatus(); }
    InstallerStatus Preflight() override;
    InstallerStatus Execute() override { return ReturnEmptyStatus(); }
};

class FinishInstall : public FileOperation {
public:
    InstallerStatus Validate() override { return ReturnEmptyStatus(); }
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return ReturnEmptyStatus(); }
    InstallerStatus Postflight() override;
};

// Counts the script passes in every engine pass.
class OpenPass : public FileOperation {
public:
    static InstallerStatus Create(const char** attributes, std::unique_ptr<FileOperation>& out);
    InstallerStatus Validate() override { return Next(); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override { return Next(); }
    InstallerStatus ConflictCheck() override { return Next(); }
    InstallerStatus Preflight() override { return Next(); }
    InstallerStatus Preload() override { return Next(); }
    InstallerStatus Execute() override { return Next(); }
    InstallerStatus Postflight() override { return Next(); }

private:
    static InstallerStatus Next();
};

class RequestCD : public FileOperation {
public:
    static const AttributeParser<RequestCD>& Table();
    InstallerStatus SetFile(const char* value);
    InstallerStatus SetTitle(const char* value);
    InstallerStatus SetName(const char* value);
    InstallerStatus Validate() override;
    InstallerStatus Preload() override;
    InstallerStatus Execute() override;

    std::string file, title, name;
};

class CloseCD : public FileOperation {
public:
    InstallerStatus Validate() override { return ReturnEmptyStatus(); }
    InstallerStatus Preload() override { return Execute(); }
    InstallerStatus Execute() override;
};

class OpenBasePath : public FileOperation {
public:
    static const AttributeParser<OpenBasePath>& Table();
    InstallerStatus SetPath(const char* value);
    InstallerStatus Validate() override;
    InstallerStatus Preload() override { return Execute(); }
    InstallerStatus Execute() override;

    std::string path;
};

class CloseBasePath : public FileOperation {
public:
    InstallerStatus Validate() override { return ReturnEmptyStatus(); }
    InstallerStatus Preload() override { return Execute(); }
    InstallerStatus Execute() override;
};

// Opens an archive into a channel's search list. An archive whose signature is asked for is
// used only once it verified: the weak check, and the strong one with the built-in key whenever
// the weak one did not pass. Whatever fails, the channel gets an entry (a null one for an archive
// not used), so the matching close always pops this element's own entry.
class OpenArchive : public FileOperation {
public:
    enum : int32_t { kSource = 0, kTarget = 1, kInstaller = 2, kBundle = 3, kRoot = 4 };

    static const AttributeParser<OpenArchive>& Table();
    InstallerStatus SetOrigin(const char* value);
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetChannel(const char* value);
    InstallerStatus SetSignature(const char* value);
    InstallerStatus SetView(const char* value);
    InstallerStatus SetOptional(const char* value);

    InstallerStatus Validate() override;
    InstallerStatus Preload() override;
    InstallerStatus Execute() override;

    std::string path;
    std::string view;
    int32_t origin = kSource;
    int32_t channel = 0;
    bool signature = false;
    bool optional = false;
    std::vector<uint8_t> keyModulus;
    std::vector<uint8_t> keyExponent;
    std::string keyName;

private:
    InstallerStatus SignatureFailure(const std::string& shown) const;
    bool ForeignKey() const;
    InstallerStatus CheckSignature(ArchiveHandle archive, const std::string& shown);
    InstallerStatus StartSignatureCheck(ArchiveHandle archive, const std::string& shown, const KFileStamp* opened);
    InstallerStatus Refuse(ArchiveHandle archive, InstallerStatus status);
};

class CloseArchive : public FileOperation {
public:
    ~CloseArchive() override;
    InstallerStatus Validate() override { return ReturnEmptyStatus(); }
    InstallerStatus Preload() override;
    InstallerStatus Execute() override;

    KFileHandle* fileHandle = nullptr;
};

class MustExist : public FileOperation {
public:
    static const AttributeParser<MustExist>& Table();
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetItemType(const char* value);
    InstallerStatus SetWarning(const char* value);
    InstallerStatus SetError(const char* value);
    InstallerStatus Validate() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return ReturnEmptyStatus(); }

    std::string path;
    int32_t type = 0;
    InstallerStatus failure;
};

class CreateFolder : public FileOperation {
public:
    static const AttributeParser<CreateFolder>& Table();
    InstallerStatus SetConflict(const char* value);
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetUninstall(const char* value);
    InstallerStatus SetOptionMessage(const char* value);
    InstallerStatus SetGrantEveryone(const char* value);
    InstallerStatus SetOptional(const char* value);
    InstallerStatus Validate() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return ReturnEmptyStatus(); }

    ConflictResolution conflict;
    std::string path;
    UninstallInfo uninstall;
    bool grantEveryone = true;
    bool optional = false;
};

// A key given by a script is taken only when it is the built-in strong key (numbers compared,
// least significant byte first as the script writes them).
bool IsBuiltInStrongKey(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent);
