#pragma once
// The operations of `source`, `target`, `delete` and `nonfatal`. A `source` or `target` sets the
// folder that the paths of the operations inside it are taken against, in every engine pass; its
// end empties it again (an enclosing element's folder is not restored). `delete` records its
// deletion with the conflict manager, which deletes at the commit. `nonfatal` turns the errors of
// the executing pass inside it into messages.
#include <cstdint>
#include <string>

#include "ScriptEngine/FileOperation.h"

// The folder of a location keyword's value (1 "root" .. 10 "appdata_common"); false outside.
// Every folder but the empty one of "root" ends in '\'.
bool ResolveLocation(int32_t location, std::string& folder);

class OpenSourceOrTargetPath : public FileOperation {
public:
    InstallerStatus SetLocation(const char* value);

    InstallerStatus Validate() override;
    InstallerStatus ConflictCheck() override { return InternalExecute(); }
    InstallerStatus Preflight() override { return InternalExecute(); }
    InstallerStatus Preload() override { return InternalExecute(); }
    InstallerStatus Execute() override { return InternalExecute(); }
    InstallerStatus Postflight() override { return InternalExecute(); }
    virtual void SetFolder(const std::string& folder) = 0;

    int32_t location = 0;

protected:
    InstallerStatus InternalExecute();
};

class OpenSourcePath : public OpenSourceOrTargetPath {
public:
    static const AttributeParser<OpenSourcePath>& Table();
    void SetFolder(const std::string& folder) override;
};

class OpenTargetPath : public OpenSourceOrTargetPath {
public:
    static const AttributeParser<OpenTargetPath>& Table();
    void SetFolder(const std::string& folder) override;
};

class CloseSourceOrTargetPath : public FileOperation {
public:
    InstallerStatus Validate() override { return ClearPath(); }
    InstallerStatus ConflictCheck() override { return ClearPath(); }
    InstallerStatus Preflight() override { return ClearPath(); }
    InstallerStatus Preload() override { return ClearPath(); }
    InstallerStatus Execute() override { return ClearPath(); }
    InstallerStatus Postflight() override { return ClearPath(); }
    virtual InstallerStatus ClearPath() = 0;
};

class CloseSourcePath : public CloseSourceOrTargetPath {
public:
    InstallerStatus ClearPath() override;
};

class CloseTargetPath : public CloseSourceOrTargetPath {
public:
    InstallerStatus ClearPath() override;
};

class DeleteFile : public FileOperation {
public:
    enum : int32_t { kFile = 0, kFolder = 1, kRecursiveFolder = 2 };

    static const AttributeParser<DeleteFile>& Table();
    InstallerStatus SetType(const char* value);
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetWarning(const char* value);
    InstallerStatus SetOptional(const char* value);
    InstallerStatus SetUseSourcePath(const char* value);

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return ReturnEmptyStatus(); }

    std::string path;
    InstallerStatus warning;
    bool optional = false;
    bool useSourcePath = false;
    int32_t type = kFile;

private:
    InstallerStatus DeleteFolder(uint32_t pass, const std::string& full, InstallerStatus result);
};

class BeginNonfatal : public FileOperation {
public:
    // Any attribute is an ERROR, and no operation is made.
    static InstallerStatus Create(const char** attributes, std::unique_ptr<FileOperation>& out);
    InstallerStatus Validate() override { return ReturnEmptyStatus(); }
    InstallerStatus Execute() override;
};

class EndNonfatal : public FileOperation {
public:
    InstallerStatus Validate() override { return ReturnEmptyStatus(); }
    InstallerStatus Execute() override;
};

// The factory of a class that takes no attributes: what is given is ignored.
template <class T>
InstallerStatus MakeOperationIgnoringAttributes(const char**, std::unique_ptr<FileOperation>& out) {
    out = std::make_unique<T>();
    return InstallerStatus();
}

// A decimal number as the script reads one: an optional sign and the digits after it; none is 0.
int32_t ReadScriptNumber(const std::string& text);
