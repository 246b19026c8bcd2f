#pragma once
// The repack blocks of an install script: `repack_into` opens the destination (the current repack
// target) and its end releases it; each `repack` inside makes one item from up to eight inputs
// through a converter chosen by its `type`. Five converters build job graphs whose last job
// writes through the target; "emptyfile" and "deletemarker" write through it directly, once every
// queued job has finished.
#include <cstdint>
#include <memory>
#include <string>

#include "Services/InstallerState.h"
#include "Patching/JobGraphBuilders.h"
#include "ScriptEngine/FileOperation.h"

class RepackTarget;

class Converter {
public:
    virtual ~Converter() = default;
    virtual InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                                   const RepackSizing& sizing) = 0;
    // 1 for the job-graph converters, 2 (wait for the queued jobs first) for the direct ones.
    virtual int32_t ExecuteMode() const = 0;
    virtual float DiskSpaceFactor() const { return 1.0f; }
    virtual float DurationFactor() const { return 1.0f; }
    virtual bool CanTakeInputCount(int count) const { return count == 1; }

    // Opens the input in the newest archive of the list that holds it and asks the archive
    // library to fetch its data ahead of use.
    static InstallerStatus Preload(const std::string& path, const FileLookupKey& md5,
                                   const std::vector<const ArchiveListEntry*>& searchList);
};

class OpenRepackTarget : public FileOperation {
public:
    static const AttributeParser<OpenRepackTarget>& Table();
    InstallerStatus SetType(const char* value);
    InstallerStatus SetContainer(const char* value);
    InstallerStatus SetConflict(const char* value);
    InstallerStatus SetUninstall(const char* value);
    InstallerStatus SetOptions(const char* value);

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Preflight() override { return InternalExecute(); }
    InstallerStatus Preload() override { return InternalExecute(); }
    InstallerStatus Execute() override { return InternalExecute(); }
    InstallerStatus Postflight() override { return InternalExecute(); }

    int32_t type = 0;  // 1 tnk, 2 file, 3 fork
    ConflictResolution conflict;
    UninstallInfo uninstall;
    std::string container;
    std::string options;

private:
    InstallerStatus InternalExecute();
};

class Repack : public FileOperation {
public:
    static constexpr int kInputs = RepackInputs::kInputs;

    static const AttributeParser<Repack>& Table();
    InstallerStatus SetType(const char* value);
    template <int Input, int Channel>
    InstallerStatus SetInput(const char* value);
    template <int Input>
    InstallerStatus SetMD5(const char* value);
    InstallerStatus SetTo(const char* value);
    InstallerStatus SetSize(const char* value);
    InstallerStatus SetOptions(const char* value);
    template <class T>
    InstallerStatus SetConverterTo(const char* value);

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Preflight() override;
    InstallerStatus Preload() override;
    InstallerStatus Execute() override;
    InstallerStatus Postflight() override;
    // Progress comes from the write jobs.
    void ReportProgress(bool& handled) override { handled = false; }
    void CountOperation() override {}
    int32_t ExecuteMode() override { return converter ? converter->ExecuteMode() : kWaitBefore; }

    RepackInputs inputs;
    std::string to;
    std::string options;
    std::unique_ptr<Converter> converter;
    int32_t size = -1;
    bool sizeIsEstimate = false;
};

class CloseRepackTarget : public FileOperation {
public:
    InstallerStatus Validate() override { return ReturnEmptyStatus(); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override { return Release(); }
    InstallerStatus Preflight() override { return Release(); }
    InstallerStatus Preload() override { return Release(); }
    InstallerStatus Execute() override { return Release(); }
    InstallerStatus Postflight() override { return Release(); }

private:
    // Without a current target (its opening failed inside `nonfatal`) there is nothing to do.
    static InstallerStatus Release();
};
