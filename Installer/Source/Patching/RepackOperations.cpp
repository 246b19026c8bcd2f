/*
 * Carries out the part of the install script that packs files into a target. OpenRepackTarget
 * creates the target and makes it the current one in InstallerState; each Repack then works on
 * that shared target through a converter, and CloseRepackTarget releases it. A Repack executed
 * outside an open block finds no target and fails. The sizing and conflict passes open the target
 * as well, since the estimate and the registration ask it. Five converters build a graph of engine
 * jobs; two write to the target directly.
 */
#include "Patching/RepackOperations.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "Services/ArchiveNames.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Patching/EngineJobs.h"
#include "ScriptEngine/InstallerFile.h"
#include "Patching/RepackTarget.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "System/String/String.h"
#include "packages/streaming/StreamingLayer.h"
#include "packages/tarnok/KFileWrite.h"

namespace {

constexpr int32_t kJobGraph = 1;
constexpr int32_t kDirect = FileOperation::kWaitBefore;
constexpr uint32_t kPrefetchRequest = 6;

std::string Expanded(const char* value) {
    return ::Symbols.Expand(value ? value : "");
}

InstallerStatus NoTarget(const char* slot) {
    return InstallerStatus::Error(FormatString("Repack target was unspecified. (Repack::%s)", slot));
}

// Turns 32 hex digits into 16 bytes, first pair first: a text starting "3fa0" gives md5[0] 0x3F
// and md5[1] 0xA0. On false the key may be partly filled, so SetMD5 parses into a local key and
// copies it only on success.
bool ReadMD5(const std::string& text, FileLookupKey& key) {
    if (text.size() != 32) {
        return false;
    }
    for (int i = 0; i < 16; ++i) {
        char* end = nullptr;
        const std::string pair = text.substr(size_t(i) * 2, 2);
        const unsigned long value = strtoul(pair.c_str(), &end, 16);
        if (*end != 0) {
            return false;
        }
        key.md5[i] = uint8_t(value);
    }
    return true;
}

// ---- Converters ------------------------------------------------------------------------------

// Locates input 0 in its channel, asks the target for the item's flags and builds the graph;
// keeps the queued jobs bounded by the controller's marks.
InstallerStatus RunJobGraph(JobGraphBuilder builder, RepackInputs inputs, const RepackOutput& output,
                            const RepackSizing& sizing) {
    ArchiveHandle archive = 0;
    std::string located;
    (void)LocateInput(inputs.path[0], inputs.md5[0], ::InstallerState.GetArchiveSearchList(inputs.channel[0]), archive,
                      located);  // always SUCCESS: a missing input shows when it is opened
    // The builder gets the name LocateInput found, not the script's; inputs is a copy for this
    // reason. Only input 0 is located here, a second input reaches the builder as the script gave
    // it.
    inputs.path[0] = located;
    const uint32_t flags = output.target->FileFlagsFor(output.item, 1);
    InstallerJobController& controller = ::InstallerState.GetJobController();
    controller.SetHeldBytesMark(RepackHeldBytesMark(controller));
    InstallerStatus result = builder(archive, flags, controller, inputs, output, sizing);
    (void)controller.Process();
    // The wait comes only after a good build and holds back the script while too much is queued; a
    // failure it reports goes into this item's status.
    if (!result.IsFailure() && controller.IsQueueAboveHighMark()) {
        result.Merge(WaitForEngineJobs(true));
    }
    return result;
}

// The factors come in tenths because they are integer template arguments: 19 and 180 for
// OggConverter mean 1.9 times the size on disk and 18 times the duration.
template <JobGraphBuilder Builder, int DiskTenths, int DurationTenths>
class GraphConverter : public Converter {
public:
    InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                           const RepackSizing& sizing) override {
        return RunJobGraph(Builder, inputs, output, sizing);
    }
    int32_t ExecuteMode() const override { return kJobGraph; }
    float DiskSpaceFactor() const override { return float(DiskTenths) / 10.0f; }
    float DurationFactor() const override { return float(DurationTenths) / 10.0f; }
};

using PassthroughConverter = GraphConverter<BuildPassthroughJobs, 10, 10>;
using TarnokCopyConverter = GraphConverter<BuildTarnokCopyJobs, 10, 2>;
using OggConverter = GraphConverter<BuildOggJobs, 19, 180>;
using CopyPatchConverter = GraphConverter<BuildCopyPatchJobs, 10, 10>;

class PatchConverter final : public GraphConverter<BuildPatchJobs, 10, 15> {
public:
    // Repack::Validate counts just inputs 0 and 1, so this asks for both.
    bool CanTakeInputCount(int count) const override { return count >= 2; }
};

class EmptyFileConverter final : public Converter {
public:
    InstallerStatus Repack(const RepackInputs&, const RepackOutput& output, const RepackSizing&) override {
        // Nothing is written between open and close, which leaves an item of length 0. After a
        // failed open there is nothing to close.
        RepackOpenResult opened = output.target->Open(output.item, "", 0, output.options, 0);
        if (opened.status.IsFailure()) {
            return opened.status;
        }
        return opened.status.Merge(output.target->Close(opened.item));
    }
    int32_t ExecuteMode() const override { return kDirect; }
    bool CanTakeInputCount(int count) const override { return count == 0; }
};

class DeleteMarkerConverter final : public Converter {
public:
    InstallerStatus Repack(const RepackInputs&, const RepackOutput& output, const RepackSizing&) override {
        ArchiveHandle archive = 0;
        InstallerStatus status = output.target->GetTNKArchive(archive);
        if (status.IsFailure()) {
            return status;
        }
        // If the first attempt fails, a file of that name is removed and the marker tried once
        // more; the error is raised only when the second attempt fails too.
        if (KFileCreateDeleteMarker(archive, output.item.c_str())) {
            return status;
        }
        (void)KFileRemoveFile(archive, output.item.c_str(), 0);  // the marker's second attempt tells
        if (KFileCreateDeleteMarker(archive, output.item.c_str())) {
            return status;
        }
        return InstallerStatus::Error(
            FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (DeleteMarkerConverter::Repack)",
                            ToBackslashes(GetArchiveDisplayName(archive)).c_str()));
    }
    int32_t ExecuteMode() const override { return kDirect; }
    bool CanTakeInputCount(int count) const override { return count == 0; }
};

// Container and item names are appended to the target folder: under a folder (any location but
// "root") an absolute name, which the parse let through, is refused here, naming it.
InstallerStatus CheckAgainstTarget(const char* element, const std::string& path) {
    const std::string& folder = ::InstallerState.targetPath;
    return folder.empty() || path.empty() ? InstallerStatus() : CheckScriptPath(element, folder, path);
}

}  // namespace

// Asks the engine to read a file ahead. The search list is walked from its end and the first
// archive that opens the file wins. When none does, the failure of the last attempt is returned;
// an empty path or list is a success.
InstallerStatus Converter::Preload(const std::string& path, const FileLookupKey& md5,
                                   const std::vector<const ArchiveListEntry*>& searchList) {
    InstallerStatus result;
    if (path.empty() || searchList.empty()) {
        return result;
    }
    static const FileLookupKey kNone = {};
    // Without a digest the entry of the archive stack is left out, so the name is looked up in the
    // other entries only; with a digest it is tried like the rest.
    const bool byName = std::memcmp(md5.md5, kNone.md5, 16) == 0;
    const std::string name = ::InstallerState.basePath + path;
    for (size_t i = searchList.size(); i-- > 0;) {
        const ArchiveListEntry& entry = *searchList[i];
        if ((byName && entry.sequence == InstallerState::kStackSequence) || entry.handle == 0) {
            continue;
        }
        TNKFile file;
        // Assigned, not merged, so a miss in one archive leaves no trace once another has the
        // file.
        result = file.OpenInArchive(name.c_str(), md5, entry.handle);
        if (result.IsFailure()) {
            continue;
        }
        if (!KFilePrefetchFile(file.GetHandle(), int(kPrefetchRequest), false)) {
            result.Merge(InstallerStatus::Message(FormatLocalized(
                "{ErrorReading%s} (Converter::Preload)",
                FormatString("%s : %s", GetArchiveDisplayName(entry.handle).c_str(), name.c_str()).c_str())));
        }
        return result;
    }
    return result;
}

// ---- repack_into -------------------------------------------------------------------------------

const AttributeParser<OpenRepackTarget>& OpenRepackTarget::Table() {
    static const AttributeParser<OpenRepackTarget> table({{"type", &OpenRepackTarget::SetType},
                                                          {"container", &OpenRepackTarget::SetContainer},
                                                          {"conflict", &OpenRepackTarget::SetConflict},
                                                          {"uninstall", &OpenRepackTarget::SetUninstall},
                                                          {"options", &OpenRepackTarget::SetOptions}});
    return table;
}

InstallerStatus OpenRepackTarget::SetType(const char* value) {
    // Zero is not a keyword value, so a type of 0 still means unspecified when Validate runs.
    // Unlike the other attributes, the type is looked up as written, without symbol expansion.
    static const KeywordTable types = [] {
        KeywordTable built;
        built.Init({{"tnk", 1}, {"file", 2}, {"fork", 3}});
        return built;
    }();
    int32_t found = 0;
    if (!types.Lookup(value ? value : "", found)) {
        return InstallerStatus::Error(
            FormatLocalized("Unrecognized repack type \"%s\". {ContactTechSupport} (OpenRepackTarget::SetRepackType)",
                            value ? value : ""));
    }
    type = found;
    return InstallerStatus();
}

InstallerStatus OpenRepackTarget::SetContainer(const char* value) {
    container = Expanded(value);
    return CheckScriptPathNames("repack_into", container);
}

InstallerStatus OpenRepackTarget::SetConflict(const char* value) {
    return conflict.Parse(Expanded(value).c_str());
}

InstallerStatus OpenRepackTarget::SetUninstall(const char* value) {
    return uninstall.SetUninstallType(Expanded(value).c_str());
}

InstallerStatus OpenRepackTarget::SetOptions(const char* value) {
    options = Expanded(value);
    return InstallerStatus();
}

InstallerStatus OpenRepackTarget::Validate() {
    if (type == 0) {
        return InstallerStatus::Error(
            FormatLocalized("Repack type left unspecified. {ContactTechSupport} (OpenRepackTarget::Validate)"));
    }
    InstallerStatus inside = CheckAgainstTarget("repack_into", container);
    if (inside.IsFailure()) {
        return inside;
    }
    return uninstall.ValidateForFile();
}

// The block itself costs nothing, but the target must really be opened: the Repack operations
// after it need its factors for their own estimates.
InstallerStatus OpenRepackTarget::CalculateDiskSpaceAndInstallDuration() {
    installDuration = 0.0f;
    diskSpace = 0;
    return InternalExecute();
}

InstallerStatus OpenRepackTarget::ConflictCheck() {
    InstallerStatus status = InternalExecute();
    // A failure may mean that no target was created, so the current target is not touched before
    // this check.
    if (status.IsFailure()) {
        return status;
    }
    return status.Merge(GetCurrentRepackTarget()->RegisterContainer());
}

InstallerStatus OpenRepackTarget::InternalExecute() {
    // Blocks do not nest: a target still current is released before the new one takes its place.
    InstallerStatus status = ::InstallerState.ReleaseCurrentRepackTarget();
    // The container's names were checked when it was parsed, so it stays inside the target
    // folder; the sizing pass runs before any target folder is set.
    const std::string path = type == 1 ? String::JoinPathToString(::InstallerState.targetPath, container) : "";
    std::unique_ptr<RepackTarget> target = CreateRepackTarget(type, path, conflict, &uninstall, options);
    if (!target) {
        return InstallerStatus::Error(FormatLocalized(
            "Unable to create a RepackTarget! {ContactTechSupport} (OpenRepackTarget::InternalExecute)"));
    }
    // Only an archive gets such a backup path. It stays set until CloseRepackTarget::Release has
    // closed the archive without failure.
    if (type == 1) {
        ::InstallerState.writeCacheBackupPath =
            ::ConflictManager.GetObjectPath(::InstallerState.passNumber, path) + ".writeCacheBackup";
    }
    ::InstallerState.SetCurrentRepackTarget(target.release());
    // This is the status of releasing the former target; the new one is current even when that
    // failed, and InstallerState now owns it.
    return status;
}

// ---- repack ------------------------------------------------------------------------------------

namespace {

template <int Input, int Channel>
void AddInputAttribute(AttributeParser<Repack>& table) {
    const std::string name = "input" + std::to_string(Input) + "_channel" + std::to_string(Channel);
    table.Add(name.c_str(), &Repack::SetInput<Input, Channel>);
}

template <int Input, int... Channels>
void AddInputAttributes(AttributeParser<Repack>& table, std::integer_sequence<int, Channels...>) {
    (AddInputAttribute<Input, Channels>(table), ...);
}

// Channels run over the same range as inputs, so kInputs squared names are added; a larger kInputs
// brings its attributes without another edit here.
template <int... Inputs>
void AddAllInputs(AttributeParser<Repack>& table, std::integer_sequence<int, Inputs...>) {
    (AddInputAttributes<Inputs>(table, std::make_integer_sequence<int, Repack::kInputs>()), ...);
}

template <int... Inputs>
void AddAllDigests(AttributeParser<Repack>& table, std::integer_sequence<int, Inputs...>) {
    (table.Add(("md5_input" + std::to_string(Inputs)).c_str(), &Repack::SetMD5<Inputs>), ...);
}

const AttributeParser<Repack>& ConverterKeywords() {
    static const AttributeParser<Repack> table({{"raw", &Repack::SetConverterTo<PassthroughConverter>},
                                                {"emptyfile", &Repack::SetConverterTo<EmptyFileConverter>},
                                                {"tnkcopy", &Repack::SetConverterTo<TarnokCopyConverter>},
                                                {"deletemarker", &Repack::SetConverterTo<DeleteMarkerConverter>},
                                                {"ogg", &Repack::SetConverterTo<OggConverter>},
                                                {"patch", &Repack::SetConverterTo<PatchConverter>},
                                                {"copypatch", &Repack::SetConverterTo<CopyPatchConverter>}});
    return table;
}

}  // namespace

const AttributeParser<Repack>& Repack::Table() {
    // Several names reach the same setter: "from", "input0" and "input0_channel0" all set input 0
    // on channel 0, and "md5" equals "md5_input0". The short "input1" means channel 1, not 0.
    static const AttributeParser<Repack> table = [] {
        AttributeParser<Repack> built({{"type", &Repack::SetType},
                                       {"from", &Repack::SetInput<0, 0>},
                                       {"input0", &Repack::SetInput<0, 0>},
                                       {"input1", &Repack::SetInput<1, 1>},
                                       {"md5", &Repack::SetMD5<0>},
                                       {"to", &Repack::SetTo},
                                       {"size", &Repack::SetSize},
                                       {"options", &Repack::SetOptions}});
        AddAllInputs(built, std::make_integer_sequence<int, kInputs>());
        AddAllDigests(built, std::make_integer_sequence<int, kInputs>());
        return built;
    }();
    return table;
}

InstallerStatus Repack::SetType(const char* value) {
    // The value serves as the attribute name in the converter table, so an unknown type is handled
    // as that table handles an unknown attribute.
    return ConverterKeywords().Parse(*this, value ? value : "", value);
}

template <class T>
InstallerStatus Repack::SetConverterTo(const char*) {
    // A second type attribute is refused instead of replacing the first converter.
    if (converter) {
        return InstallerStatus::Error(
            "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)");
    }
    converter = std::make_unique<T>();
    return InstallerStatus();
}

template <int Input, int Channel>
InstallerStatus Repack::SetInput(const char* value) {
    // When two attributes name the same input, the later one replaces path and channel together.
    inputs.path[Input] = Expanded(value);
    inputs.channel[Input] = Channel;
    return CheckScriptPathNames("repack", inputs.path[Input]);
}

template <int Input>
InstallerStatus Repack::SetMD5(const char* value) {
    FileLookupKey key = {};
    if (!ReadMD5(value ? value : "", key)) {
        return InstallerStatus::Error(FormatString("Invalid MD5 \"%s\". (Repack::SetMD5)", value ? value : ""));
    }
    inputs.md5[Input] = key;
    return InstallerStatus();
}

InstallerStatus Repack::SetTo(const char* value) {
    to = Expanded(value);
    return CheckScriptPathNames("repack", to);
}

InstallerStatus Repack::SetSize(const char* value) {
    const std::string text = Expanded(value);
    // A question mark at the end marks an estimate: atoi stops before it, so "4096?" gives 4096
    // and sets sizeIsEstimate. An empty text leaves the size as it was.
    if (!text.empty()) {
        size = atoi(text.c_str());
        sizeIsEstimate = text.back() == '?';
    }
    return InstallerStatus();
}

InstallerStatus Repack::SetOptions(const char* value) {
    options = Expanded(value);
    return InstallerStatus();
}

// Fills in the defaults before it checks: a missing item name is taken from input 0 and a missing
// converter becomes the raw one. The later passes use converter without a test, so this has to run
// before them.
InstallerStatus Repack::Validate() {
    if (to.empty()) {
        to = inputs.path[0];
    }
    if (!converter) {
        converter = std::make_unique<PassthroughConverter>();
    }
    // Type "patch" with just a "from" gives 1 and is refused; "emptyfile" with one input gives 1
    // and is refused as well.
    const int given = int(!inputs.path[0].empty()) + int(!inputs.path[1].empty());
    if (!converter->CanTakeInputCount(given)) {
        return InstallerStatus::Error(FormatString("Converter for \"%s\" cannot take %d input(s). (Repack::Validate)",
                                                   ToBackslashes(inputs.path[0]).c_str(), given));
    }
    if (size == -1) {
        return InstallerStatus::Warning(
            FormatString("No size was given for \"%s\". (Repack::Validate)", ToBackslashes(inputs.path[0]).c_str()));
    }
    InstallerStatus inside = CheckAgainstTarget("repack", to);
    if (inside.IsFailure()) {
        return inside;
    }
    if (size < 0) {
        return InstallerStatus::Error(FormatString("The size %d given for \"%s\" is negative. (Repack::Validate)", size,
                                                   ToBackslashes(inputs.path[0]).c_str()));
    }
    return InstallerStatus();
}

// Multiplies the size by the factors of converter and target. With target factors of 1, 1000 bytes
// of ogg count as about 1900 bytes of disk and a duration of 18000.
InstallerStatus Repack::CalculateDiskSpaceAndInstallDuration() {
    RepackTarget* target = GetCurrentRepackTarget();
    if (!target) {
        return NoTarget("CalculateDiskSpaceAndInstallDuration");
    }
    // An item without a size still gets 1 for both, so its weight in Execute is not zero.
    if (size == -1) {
        installDuration = 1.0f;
        diskSpace = 1;
        return InstallerStatus();
    }
    const double s = double(uint32_t(size));
    // A large size times a growing factor does not fit an int: the estimate stops at the largest.
    const double disk = s * double(converter->DiskSpaceFactor()) * double(target->DiskSpaceFactor());
    // With a target factor of 1, 2000000000 bytes of ogg come to about 3.8 billion, which is cut
    // to 2147483647.
    diskSpace = uint32_t(int32_t(std::clamp(disk, 0.0, double(std::numeric_limits<int32_t>::max()))));
    installDuration = float(s * double(converter->DurationFactor()) * double(target->DurationFactor()));
    return InstallerStatus();
}

InstallerStatus Repack::ConflictCheck() {
    RepackTarget* target = GetCurrentRepackTarget();
    return target ? target->RegisterItem(to) : NoTarget("ConflictCheck");
}

InstallerStatus Repack::Preflight() {
    RepackTarget* target = GetCurrentRepackTarget();
    return target ? target->PreflightItem(to) : NoTarget("Preflight");
}

InstallerStatus Repack::Preload() {
    InstallerStatus result;
    for (int i = 0; i < kInputs; ++i) {
        // Only channel 0 is read ahead. An input given as "input1" sits on channel 1 and is
        // skipped, which is not a failure.
        if (!inputs.path[i].empty() && inputs.channel[i] == 0) {
            result.Merge(Converter::Preload(inputs.path[i], inputs.md5[i], ::InstallerState.GetArchiveSearchList(0)));
        }
    }
    return result;
}

InstallerStatus Repack::Execute() {
    RepackTarget* target = GetCurrentRepackTarget();
    if (!target) {
        return NoTarget("Execute");
    }
    RepackOutput output;
    output.target = target;
    output.item = to;
    output.options = options;
    RepackSizing sizing;
    sizing.size = size;
    sizing.sizeIsEstimate = sizeIsEstimate;
    // The weight is the estimate of CalculateDiskSpaceAndInstallDuration, so that pass has to come
    // before this one.
    sizing.weight = installDuration;
    // With a graph converter a success says that the jobs are queued, not yet that the item is
    // written.
    return converter->Repack(inputs, output, sizing);
}

// Uses the same name as ConflictCheck and Preflight, so the target sees one item through all
// passes.
InstallerStatus Repack::Postflight() {
    RepackTarget* target = GetCurrentRepackTarget();
    return target ? target->PostflightItem(to) : NoTarget("Postflight");
}

// ---- the end of repack_into ----------------------------------------------------------------------

InstallerStatus CloseRepackTarget::CalculateDiskSpaceAndInstallDuration() {
    // The sizing pass of OpenRepackTarget made a real target, so that pass has to release it here
    // too, or it would stay current after the block.
    installDuration = 0.0f;
    diskSpace = 0;
    return Release();
}

InstallerStatus CloseRepackTarget::Release() {
    // A write-back that fails at the close leaves its backup beside the staged archive; the undo
    // removes it by this path, so the path goes only once the archive is written.
    const InstallerStatus status = ::InstallerState.ReleaseCurrentRepackTarget();
    if (!status.IsFailure())
        ::InstallerState.writeCacheBackupPath.clear();
    return status;
}
