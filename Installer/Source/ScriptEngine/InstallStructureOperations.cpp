/*
 * Implements the script operations that frame an install: start and finish messages, pass
 * counting, the source disc and base path, opening and closing archives, required items and
 * folders. Attribute setters store expanded text, Validate judges the combination, and the later
 * slots act on it. The operations work together through InstallerState: RequestCD sets the source
 * path that OpenArchive reads, and OpenArchive adds one entry per open, even for a refused
 * archive, which CloseArchive pops. Opens and closes must therefore stay paired and in script
 * order.
 */
#include "ScriptEngine/InstallStructureOperations.h"

#include <cstring>
#include <ctime>

#include "Services/InstallLocation.h"
#include "Services/InstallServices.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "ScriptEngine/ArchiveSignatureCheck.h"
#include "ScriptEngine/InstallerFile.h"
#include "ScriptEngine/Conditions.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/Localization.h"
#include "ScriptEngine/PathOperations.h"
#include "Services/SymbolTable.h"
#include "System/File/File.h"
#include "packages/streaming/Background.h"
#include "packages/streaming/StreamingLayer.h"
#include "packages/tarnok/KFileAuthenticate.h"
#include "packages/tarnok/SignatureKeys.h"

namespace {

// The streaming queue of background preloads, which read an archive's file after its close.
constexpr int kPreloadLevel = 6;

// Symbols are replaced when the attribute is parsed, so a symbol that changes later does not alter
// a value already stored. Null counts as an empty string.
std::string Expanded(const char* value) {
    return ::Symbols.Expand(value ? value : "");
}

bool ReadFlag(const char* value) {
    return ReadScriptNumber(Expanded(value)) != 0;
}

InstallerStatus NoAttributes(const char** attributes, const char* source) {
    // A first entry that is not null already proves that an attribute was given; a null list and
    // an empty one both pass.
    if (attributes && attributes[0]) {
        return InstallerStatus::Error(FormatLocalized("Unrecognized attribute. {ContactTechSupport} (%s)", source));
    }
    return InstallerStatus();
}

// Hexadecimal digit pairs, up to the first that is not one.
std::vector<uint8_t> ReadHexBytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    // The bound drops an odd last digit: "0A1" gives the single byte 0x0A.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        unsigned value = 0;
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        value = unsigned(strtoul(pair, &end, 16));
        // Both characters must be consumed. "1G" stops after one and ends the list, and the bytes
        // read before it are kept.
        if (end != pair + 2) {
            break;
        }
        bytes.push_back(uint8_t(value));
    }
    return bytes;
}

// The number's bytes without the zeros above its most significant byte (least significant first).
std::vector<uint8_t> Significant(const uint8_t* bytes, size_t size) {
    // Makes keys of different field widths comparable: 01 00 01 00 becomes 01 00 01. Zeros below
    // the top byte belong to the number and stay.
    while (size > 0 && bytes[size - 1] == 0) {
        --size;
    }
    return std::vector<uint8_t>(bytes, bytes + size);
}

}  // namespace

// Modulus and exponent must both match. Padding is stripped on both sides, so a script may write
// the key with leading zero bytes and still have it recognised.
bool IsBuiltInStrongKey(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent) {
    using namespace Halvorix::Tarnok;
    return Significant(modulus.data(), modulus.size()) == Significant(kStrongModulus, sizeof(kStrongModulus)) &&
           Significant(exponent.data(), exponent.size()) == Significant(kStrongExponent, sizeof(kStrongExponent));
}

// ---- install and pass ------------------------------------------------------------------------

InstallerStatus BeginInstall::Create(const char** attributes, std::unique_ptr<FileOperation>& out) {
    // Unlike MakeOperation, this fills out only after the attribute check, so a stray attribute
    // leaves no operation behind.
    InstallerStatus status = NoAttributes(attributes, "BeginInstall::Create");
    if (!status.IsFailure()) {
        out = std::make_unique<BeginInstall>();
    }
    return status;
}

// The engine runs Preflight over the whole list before the first Execute, so this line comes ahead
// of what the executing steps log.
InstallerStatus BeginInstall::Preflight() {
    char text[256] = {};
    const time_t now = time(nullptr);
    struct tm local = {};
    (void)localtime_r(&now, &local);
    (void)strftime(text, sizeof(text), "%a %b %d %H:%M:%S %Y", &local);
    // The first condition that is set wins: with both MigrationInstallGH and FullInstallGH set,
    // the title gets the migration suffix.
    const char* suffix = ::Conditions.IsSet("MigrationInstallGH")      ? " - 2.x.x Migration Installer"
                         : ::Conditions.IsSet("24xMigrationInstallGH") ? " - 2.4.x Migration Installer"
                         : ::Conditions.IsSet("FullInstallGH")         ? " - Full Installer"
                                                                       : "";
    const std::string title = ::InstallerProductData.Expand("{DisplayProductName}") + suffix;
    AddInstallLogEntry(
        FormatLocalized("{Installing%sTo%sOn%s}", title.c_str(), ToBackslashes(GetInstallFolder()).c_str(), text));
    return InstallerStatus();
}

// Enters the install log's own file with the conflict manager under pass 1, so the log takes part
// in the conflict check like an installed file. Without a log name there is nothing to enter.
InstallerStatus FinishInstall::ConflictCheck() {
    const std::string& name = InstallLog::GetFileName();
    if (name.empty()) {
        return InstallerStatus();
    }
    UninstallInfo normal;
    InstallerStatus status =
        ::ConflictManager.AddFileOptional(1, name, normal, ConflictManager::ReplaceResolution(), true);
    // A result that is not a failure is replaced by plain success, so any text it carries goes no
    // further.
    return status.IsFailure() ? status : InstallerStatus();
}

InstallerStatus FinishInstall::Postflight() {
    // Postflight follows the Execute pass, so the success text is not given before the work of the
    // list is done.
    return InstallerStatus::Message(FormatLocalized("{InstallSuccessful}"));
}

InstallerStatus OpenPass::Create(const char** attributes, std::unique_ptr<FileOperation>& out) {
    InstallerStatus status = NoAttributes(attributes, "OpenPass::Create");
    if (!status.IsFailure()) {
        out = std::make_unique<OpenPass>();
    }
    return status;
}

// The pass number is shared state: CreateFolder enters its folder under it, and OpenArchive uses
// it to ask which path applies. It must be raised in script order, because the operations that
// follow read whatever value it has at that moment.
InstallerStatus OpenPass::Next() {
    ++::InstallerState.passNumber;
    return InstallerStatus();
}

// ---- disc and base ---------------------------------------------------------------------------

const AttributeParser<RequestCD>& RequestCD::Table() {
    // Built once, on first use, and shared by all operations of the class. MakeOperation runs the
    // attributes through it, so a new attribute needs an entry here as well as a setter.
    static const AttributeParser<RequestCD> table(
        {{"with_file", &RequestCD::SetFile}, {"with_title", &RequestCD::SetTitle}, {"name", &RequestCD::SetName}});
    return table;
}

InstallerStatus RequestCD::SetFile(const char* value) {
    file = Expanded(value);
    return InstallerStatus();
}

InstallerStatus RequestCD::SetTitle(const char* value) {
    title = Expanded(value);
    return InstallerStatus();
}

InstallerStatus RequestCD::SetName(const char* value) {
    name = Expanded(value);
    return InstallerStatus();
}

// The name is what the user is asked for, and the title or the check file is what the disc is
// recognised by. One of those two is enough, but without either no disc could be told from
// another.
InstallerStatus RequestCD::Validate() {
    if (name.empty()) {
        return InstallerStatus::Error(
            FormatLocalized("CD name left unspecified. {ContactTechSupport} (RequestCD::Validate)"));
    }
    if (file.empty() && title.empty()) {
        return InstallerStatus::Error(
            FormatLocalized("CD title and check file left unspecified. {ContactTechSupport} (RequestCD::Validate)"));
    }
    // The check file is appended to the installer's own folder in Execute, so it must be relative.
    // The backslash stands for that folder and merely selects the relative rules.
    return file.empty() ? InstallerStatus() : CheckScriptPath("disc", "\\", file);
}

// Preloading must not stop for a prompt, so the installer's own folder serves as the source until
// Execute settles the real one. Archives of origin "source" that are preloaded after this are
// looked for there.
InstallerStatus RequestCD::Preload() {
    ::InstallerState.SetSourcePath(GetBootstrapPath());
    return InstallerStatus();
}

// Tries three places in turn: a volume that already matches, the installer's own folder, and last
// a prompt to the user. The source path is set only by the one that succeeds, and later archives
// of origin "source" are resolved against it.
InstallerStatus RequestCD::Execute() {
    const MediaRequest request{title, file, name};
    std::string root = QueryVolumeName(title, file);
    if (!root.empty()) {
        ::InstallerState.SetSourcePath(root);
        ::InstallerState.SetRequestedMedia(request);
        return InstallerStatus();
    }
    const std::string own = GetBootstrapPath();
    // The own folder can be recognised only by the check file, so a request with just a title goes
    // straight to the prompt. No requested media is recorded on this branch, unlike the two that
    // use a disc.
    if (!file.empty() && File::GetKind((own + ToBackslashes(file)).c_str()) == File::kKindFile) {
        ::InstallerState.SetSourcePath(own);
        return InstallerStatus();
    }
    root = PromptForMedia(title, file, name);
    // An empty root means that no disc was supplied. The whole install is asked to cancel and the
    // source path stays as it was.
    if (root.empty()) {
        RequestInstallCancel();
        return InstallerStatus::Cancel(FormatLocalized("{DiscNotInserted%s}", name.c_str()));
    }
    ::InstallerState.SetSourcePath(root);
    ::InstallerState.SetRequestedMedia(request);
    return InstallerStatus();
}

// With the source path empty, an archive of origin "source" falls under the rules of the empty
// folder, so its relative path is refused until another RequestCD has run.
InstallerStatus CloseCD::Execute() {
    ::InstallerState.sourcePath.clear();
    ::InstallerState.ClearRequestedMedia();
    return InstallerStatus();
}

const AttributeParser<OpenBasePath>& OpenBasePath::Table() {
    static const AttributeParser<OpenBasePath> table({{"path", &OpenBasePath::SetPath}});
    return table;
}

InstallerStatus OpenBasePath::SetPath(const char* value) {
    path = Expanded(value);
    return InstallerStatus();
}

// The base path is joined to the source folder: a relative path without ".." names.
InstallerStatus OpenBasePath::Validate() {
    // An empty path is allowed: Execute then leaves the base path empty, the same state that
    // CloseBasePath makes.
    return path.empty() ? InstallerStatus() : CheckScriptPath("base", "\\", path);
}

// The base path is a single value and not a stack: a second open replaces the first, and one close
// empties it without bringing an outer path back.
InstallerStatus OpenBasePath::Execute() {
    ::InstallerState.basePath = path;
    return InstallerStatus();
}

InstallerStatus CloseBasePath::Execute() {
    ::InstallerState.basePath.clear();
    return InstallerStatus();
}

// ---- archive ---------------------------------------------------------------------------------

const AttributeParser<OpenArchive>& OpenArchive::Table() {
    // "channel" and "input" are two names for one setting, so when both are given the one parsed
    // last counts.
    static const AttributeParser<OpenArchive> table({{"origin", &OpenArchive::SetOrigin},
                                                     {"path", &OpenArchive::SetPath},
                                                     {"channel", &OpenArchive::SetChannel},
                                                     {"input", &OpenArchive::SetChannel},
                                                     {"signature", &OpenArchive::SetSignature},
                                                     {"view", &OpenArchive::SetView},
                                                     {"optional", &OpenArchive::SetOptional}});
    return table;
}

InstallerStatus OpenArchive::SetOrigin(const char* value) {
    // Built once, on first use. "disc" and "source" give the same origin, while "installer" and
    // "bundle" stay distinct values although Execute resolves both to the bootstrap folder.
    static const KeywordTable origins = [] {
        KeywordTable built;
        built.Init({{"disc", kSource},
                    {"source", kSource},
                    {"target", kTarget},
                    {"installer", kInstaller},
                    {"bundle", kBundle},
                    {"root", kRoot}});
        return built;
    }();
    const std::string keyword = Expanded(value);
    if (!origins.Lookup(keyword.c_str(), origin)) {
        return InstallerStatus::Error(FormatLocalized(
            "Unrecognized origin \"%s\". {ContactTechSupport} (OpenArchive::SetOrigin)", keyword.c_str()));
    }
    return InstallerStatus();
}

InstallerStatus OpenArchive::SetPath(const char* value) {
    path = Expanded(value);
    return InstallerStatus();
}

InstallerStatus OpenArchive::SetChannel(const char* value) {
    channel = ReadScriptNumber(Expanded(value));
    return InstallerStatus();
}

InstallerStatus OpenArchive::SetSignature(const char* value) {
    // The presence of the attribute turns the check on, whatever its text. Text with a second
    // field is split at the slashes: "0A1B/03/demo" gives two modulus bytes, one exponent byte and
    // the name "demo". Other text leaves all three empty, which means the built-in key. They are
    // cleared first so that a repeated attribute does not keep parts of the earlier one.
    signature = true;
    const std::string text = Expanded(value);
    keyModulus.clear();
    keyExponent.clear();
    keyName.clear();
    if (!GetDelimitedField(text.c_str(), '/', 1).empty()) {
        keyModulus = ReadHexBytes(GetDelimitedField(text.c_str(), '/', 0));
        keyExponent = ReadHexBytes(GetDelimitedField(text.c_str(), '/', 1));
        keyName = GetDelimitedField(text.c_str(), '/', 2);
    }
    return InstallerStatus();
}

InstallerStatus OpenArchive::SetView(const char* value) {
    view = Expanded(value);
    return InstallerStatus();
}

InstallerStatus OpenArchive::SetOptional(const char* value) {
    optional = ReadFlag(value);
    return InstallerStatus();
}

InstallerStatus OpenArchive::Validate() {
    if (path.empty()) {
        return InstallerStatus::Error(
            FormatLocalized("Path left unspecified. {ContactTechSupport} (OpenArchive::Validate)"));
    }
    // The casts let one comparison refuse both ends: -1 becomes 4294967295 and is as invalid as a
    // channel that is too high.
    if (uint32_t(channel) >= uint32_t(InstallerState::kArchiveKinds)) {
        return InstallerStatus::Error(
            FormatLocalized("Invalid channel %d. {ContactTechSupport} (OpenArchive::Validate)", int(channel)));
    }
    // Whether the path stays in its folder depends on the source, target or bootstrap path at the
    // time of the open, so Execute checks that and not this method.
    return InstallerStatus();
}

// Preloading performs the real open, including the signature check and the new entry in the
// channel, so CloseArchive::Preload has to pop that entry before the executing pass opens the
// archive again.
InstallerStatus OpenArchive::Preload() {
    const bool given = optional;
    if (origin == kTarget) {
        optional = true;  // the executing pass may make the archive at the target first
    }
    InstallerStatus status = Execute();
    // Put back so that the executing pass judges a missing archive by what the script asked for.
    optional = given;
    return status;
}

// The archive is not used: closed, and its channel gets a null entry for the matching close.
InstallerStatus OpenArchive::Refuse(ArchiveHandle archive, InstallerStatus status) {
    // Zero means that nothing was opened, as when the path is refused or the open fails.
    if (archive != 0) {
        (void)KFileCloseArchiveDiscardChanges(archive);  // read-only: nothing to keep
    }
    ::InstallerState.AddArchive(channel, 0);
    // The status passes through unchanged, so a missing optional archive ends in success although
    // its entry is null.
    return status;
}

// The strong check always uses the built-in key: a script's key counts only when it is that key.
bool OpenArchive::ForeignKey() const {
    // No key at all is not foreign. A key with only one half given is, because the missing half
    // cannot match.
    return (!keyModulus.empty() || !keyExponent.empty()) && !IsBuiltInStrongKey(keyModulus, keyExponent);
}

// The option decides the level, and the level decides the outcome: an Error makes Execute refuse
// the archive, a Warning lets it go on. The text is the same for both. CheckSignature returns this
// status at once, while StartSignatureCheck stores it with the pending check for later.
InstallerStatus OpenArchive::SignatureFailure(const std::string& shown) const {
    const std::string text = FormatLocalized("{File%sIsCorrupt} {TryDownloadingAgain}", shown.c_str());
    return GetOptionString("weaksignaturecheck").empty() ? InstallerStatus::Error(text)
                                                         : InstallerStatus::Warning(text);
}

InstallerStatus OpenArchive::CheckSignature(ArchiveHandle archive, const std::string& shown) {
    // Only the strong signature admits an archive: the weak one (512-bit RSA over MD5) can be
    // forged, so it is checked only to say in the log what a refused archive carried.
    uint32_t strong = 0;
    // A foreign key skips the strong check and goes straight to the failure below, even if the
    // archive carries a valid signature by the built-in key.
    if (!ForeignKey() && KFileAuthenticateArchiveEx(archive, &strong, nullptr, 0, nullptr, 0,
                                                    keyName.empty() ? nullptr : keyName.c_str())) {
        return InstallerStatus();
    }
    uint32_t weak = 0;
    const bool weakOnly = KFileAuthenticateArchiveCrypto(archive, &weak);
    AddInstallLogEntry(FormatString("%s: no valid strong signature%s (OpenArchive::Execute)", shown.c_str(),
                                    weakOnly ? ", only a weak one, which is not enough" : ""));
    const InstallerStatus failure = SignatureFailure(shown);
    if (!failure.IsFailure()) {
        AddInstallLogEntry(FormatString(
            "%s (used anyway: the option weaksignaturecheck is given) (OpenArchive::Execute)", failure.Text().c_str()));
    }
    return failure;
}

// The hash of a whole archive takes as long as reading it: it runs on a thread of its own while
// the files are staged, and the commit waits for its verdict. What fails before any hashing
// (a foreign key, no verdict possible) is answered here at once.
InstallerStatus OpenArchive::StartSignatureCheck(ArchiveHandle archive, const std::string& shown,
                                                 const KFileStamp* opened) {
    std::unique_ptr<Halvorix::Tarnok::StrongCheck> check;
    if (!ForeignKey()) {
        check = Halvorix::Tarnok::StrongCheck::Prepare(archive, nullptr, 0, nullptr, 0,
                                                      keyName.empty() ? nullptr : keyName.c_str());
    }
    // Without a prepared check the archive is judged here, on the calling thread, and the answer
    // is final before the open returns.
    if (!check) {
        return CheckSignature(archive, shown);
    }
    ::InstallerState.AddPendingCheck(
        std::make_unique<ArchiveSignatureCheck>(std::move(check), opened, shown, SignatureFailure(shown)));
    // Success only says that the check is queued. The verdict comes later through the pending
    // check, which already holds the status to report if it fails.
    return InstallerStatus();
}

// Turns the script's path into an entry of the channel: resolve it against the origin's folder,
// open the file, start the signature check, swap in a view if one is named, and add the handle.
// Every way out adds exactly one entry, through Refuse or at the end, and a new return must keep
// to that or the matching close pops an entry that is not its own.
InstallerStatus OpenArchive::Execute() {
    std::string base;
    switch (origin) {
    case kSource:
        base = ::InstallerState.sourcePath;
        break;
    case kTarget:
        base = ::InstallerState.targetPath;
        break;
    case kInstaller:
    case kBundle:
        base = GetBootstrapPath();
        break;
    // The origin "root" leaves the base empty, which makes ResolveScriptPath demand an absolute
    // path.
    default:
        break;
    }
    std::string full;
    InstallerStatus contained = ResolveScriptPath("archive", base, path, full);
    if (contained.IsFailure()) {
        return Refuse(0, contained);
    }
    // The file opened is the one the conflict manager names for this pass, which need not be the
    // resolved path itself. The messages below show this path too.
    const std::string p = ::ConflictManager.GetPathBeforePass(::InstallerState.passNumber, full);
    const std::string shown = ToBackslashes(p);
    const uint32_t sequence = ::InstallerState.NextArchiveSequence();  // one per open, opened or not
    KFileHandle* io = nullptr;
    ArchiveHandle archive = 0;
    // A failed first open leaves this value in place; a code of its own is fetched only when the
    // file opens but the archive in it does not.
    uint32_t code = KFILE_ERROR_FILE_NOT_FOUND;
    KFileStamp opened;
    bool stamped = false;
    // Read-only: an archive that is not there must not be made by opening it.
    if (KFileOpenArchiveIOUnit(p.c_str(), KFILE_UNIT_ARCHIVE, nullptr, 0, &io)) {
        // Before the tables are read: the check vouches for the file as it is from here on.
        stamped = signature && KFileGetFileStamp(io, &opened);
        if (!KFileOpenArchiveFromIOUnit(io, p.c_str(), sequence, 0, &archive)) {
            archive = 0;
            code = KFileGetLastError();
        }
    }
    (void)KFileCloseFile(io);  // the archive holds its own reference; a failed open leaves a handle too
    if (archive == 0) {
        // This covers any failure to open, not just a missing file. It does not cover what
        // follows: a bad signature or a missing view is still reported for an optional archive.
        if (optional) {
            return Refuse(0, InstallerStatus());
        }
        // Only the low 16 bits select the message, so 0x80070002 counts as 2.
        switch (code & 0xFFFF) {
        case 2:
            return Refuse(0, InstallerStatus::Error(FormatLocalized(
                                 "{File%sNotFound} {ContactTechSupport} (OpenArchive::Execute)", shown.c_str())));
        case 131:
            return Refuse(0, InstallerStatus::Error(FormatLocalized(
                                 "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (OpenArchive::Execute)", 131,
                                 shown.c_str(), GetParentPath(base).c_str())));
        default:
            return Refuse(0, InstallerStatus::Error(
                                 FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute)",
                                                 int(code & 0xFFFF), shown.c_str())));
        }
    }
    InstallerStatus status;
    if (signature) {
        // The stamp is handed on only if it was taken; otherwise opened was not filled and null
        // says so.
        status = StartSignatureCheck(archive, shown, stamped ? &opened : nullptr);
        if (status.IsFailure()) {
            return Refuse(archive, status);
        }
    }
    // The view comes after the signature check because the check runs on the archive itself. It
    // takes a sequence number of its own, so an open with a view uses two. Until the view is open
    // the archive's handle stays valid, and Refuse closes it if the view fails.
    if (!view.empty()) {
        ArchiveHandle viewed = 0;
        if (!KFileOpenArchiveView(archive, view.c_str(), ::InstallerState.NextArchiveSequence(), &viewed)) {
            // Read before Refuse closes the archive, since that call may change the last error.
            const int error = int(KFileGetLastError() & 0xFFFF);
            return Refuse(archive,
                          InstallerStatus::Error(FormatLocalized(
                              "{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute/KFileOpenArchiveView)",
                              error, shown.c_str())));
        }
        (void)KFileCloseArchive(archive);  // read-only, and the view holds what it needs
        archive = viewed;
    }
    ::InstallerState.AddArchive(channel, archive);
    // This can be a warning from the signature check, returned together with an archive that is in
    // use.
    return status;
}

CloseArchive::~CloseArchive() {
    (void)KFileCloseFile(fileHandle);
}  // null is accepted

InstallerStatus CloseArchive::Preload() {
    const ArchiveListEntry* top = ::InstallerState.GetTopArchiveEntry();
    // An empty list ends the preload quietly, while Execute leaves that case to PopArchive.
    if (!top) {
        return InstallerStatus();
    }
    // While background preloads are queued, the archive's file stays open for them until this
    // operation goes.
    if (top->handle != 0 && Streaming::GetQueueState(kPreloadLevel) != 0 && !fileHandle) {
        if (!KFileGetArchiveFileHandle(top->handle, &fileHandle)) {
            fileHandle = nullptr;
            return InstallerStatus::Error("KFileGetArchiveFileHandle failed. (CloseArchive::Preload)");
        }
    }
    return ::InstallerState.PopArchive();
}

InstallerStatus CloseArchive::Execute() {
    return ::InstallerState.PopArchive();
}

// ---- must_exist ------------------------------------------------------------------------------

const AttributeParser<MustExist>& MustExist::Table() {
    static const AttributeParser<MustExist> table({{"path", &MustExist::SetPath},
                                                   {"type", &MustExist::SetItemType},
                                                   {"warning", &MustExist::SetWarning},
                                                   {"error", &MustExist::SetError}});
    return table;
}

InstallerStatus MustExist::SetPath(const char* value) {
    path = Expanded(value);
    return InstallerStatus();
}

InstallerStatus MustExist::SetItemType(const char* value) {
    static const KeywordTable types = [] {
        KeywordTable built;
        // ConflictCheck compares these numbers with what File::GetKind returns, so they must keep
        // matching its kinds. Validate takes 0 as a type that was not given.
        built.Init({{"file", 1}, {"folder", 2}});
        return built;
    }();
    const std::string keyword = Expanded(value);
    if (!types.Lookup(keyword.c_str(), type)) {
        return InstallerStatus::Error(FormatLocalized(
            "Unrecognized item type \"%s\". {ContactTechSupport} (MustExist::SetItemType)", keyword.c_str()));
    }
    return InstallerStatus();
}

InstallerStatus MustExist::SetWarning(const char* value) {
    // "warning" and "error" write the same field, which carries both the text and the severity, so
    // the one parsed last decides.
    failure = InstallerStatus::Warning(Expanded(value));
    return InstallerStatus();
}

InstallerStatus MustExist::SetError(const char* value) {
    failure = InstallerStatus::Error(Expanded(value));
    return InstallerStatus();
}

InstallerStatus MustExist::Validate() {
    if (path.empty()) {
        return InstallerStatus::Error(
            FormatLocalized("Path not specified. {ContactTechSupport} (MustExist::Validate)"));
    }
    if (type == 0) {
        return InstallerStatus::Error(
            FormatLocalized("Type not specified. {ContactTechSupport} (MustExist::Validate)"));
    }
    // A level this low means that the script gave neither a warning nor an error text. The default
    // is an Error and is made only after the type is known, because its wording depends on it.
    if (failure.GetLevel() <= InstallerStatus::MESSAGE) {
        failure = InstallerStatus::Error(FormatLocalized(
            type == 1 ? "{RequiredFile%sMissing}" : "{RequiredFolder%sMissing}", ToBackslashes(path).c_str()));
    }
    // The folder is not known yet, so a relative and an absolute path can both pass. ConflictCheck
    // applies the exact rule when it looks on disk.
    return CheckScriptPathNames("must_exist", path);
}

InstallerStatus MustExist::ConflictCheck() {
    // Entries in this list replace the disk: the file is then looked for in the archives alone,
    // and the target folder is not consulted.
    const auto& list = ::InstallerState.GetArchiveSearchList(0);
    if (!list.empty()) {
        if (type != 1) {
            return InstallerStatus::Error(FormatLocalized(
                "Only 'file' type is supported with an archive. {ContactTechSupport} (MustExist::ConflictCheck)"));
        }
        const FileLookupKey anyDigest = {};
        for (const ArchiveListEntry* entry : list) {
            TNKFile found;
            // Null entries of refused archives are skipped, and the first archive that opens the
            // file without a warning ends the search. A list holding nothing but null entries
            // therefore ends in failure.
            if (entry->handle != 0 &&
                found.OpenInArchive(path.c_str(), anyDigest, entry->handle).GetLevel() < InstallerStatus::WARNING) {
                return InstallerStatus();
            }
        }
        return failure;
    }
    std::string full;
    InstallerStatus contained = ResolveScriptPath("must_exist", ::InstallerState.targetPath, path, full);
    if (contained.IsFailure()) {
        return contained;
    }
    // The kind must match exactly: a folder found under the path of a required file fails just as
    // a missing one does.
    return File::GetKind(full.c_str()) == uint32_t(type) ? InstallerStatus() : failure;
}

// ---- create_folder ---------------------------------------------------------------------------

const AttributeParser<CreateFolder>& CreateFolder::Table() {
    static const AttributeParser<CreateFolder> table({{"path", &CreateFolder::SetPath},
                                                      {"conflict", &CreateFolder::SetConflict},
                                                      {"uninstall", &CreateFolder::SetUninstall},
                                                      {"option_message", &CreateFolder::SetOptionMessage},
                                                      {"grant_everyone", &CreateFolder::SetGrantEveryone},
                                                      {"optional", &CreateFolder::SetOptional}});
    return table;
}

InstallerStatus CreateFolder::SetConflict(const char* value) {
    return conflict.Parse(Expanded(value).c_str());
}

InstallerStatus CreateFolder::SetPath(const char* value) {
    path = Expanded(value);
    return InstallerStatus();
}

InstallerStatus CreateFolder::SetUninstall(const char* value) {
    return uninstall.SetUninstallType(Expanded(value).c_str());
}

InstallerStatus CreateFolder::SetOptionMessage(const char* value) {
    uninstall.message = Expanded(value);
    return InstallerStatus();
}

InstallerStatus CreateFolder::SetGrantEveryone(const char* value) {
    grantEveryone = ReadFlag(value);
    return InstallerStatus();
}

InstallerStatus CreateFolder::SetOptional(const char* value) {
    optional = ReadFlag(value);
    return InstallerStatus();
}

InstallerStatus CreateFolder::Validate() {
    // Only the uninstall settings are judged here. The path needs the target folder and is checked
    // in ConflictCheck.
    return uninstall.ValidateForFolder();
}

InstallerStatus CreateFolder::ConflictCheck() {
    std::string full;
    InstallerStatus contained = ResolveScriptPath("create_folder", ::InstallerState.targetPath, path, full);
    if (contained.IsFailure()) {
        return contained;
    }
    // The pass number is read at the moment of this call, so it has to be current when the
    // conflict check reaches this operation.
    InstallerStatus status = ::ConflictManager.AddFolderOptional(::InstallerState.passNumber, full, uninstall, conflict,
                                                                 false, grantEveryone);
    // An optional folder turns a warning or worse into success but keeps the text. A path that
    // leaves the target folder has already returned above and is not softened.
    if (optional && status.GetLevel() >= InstallerStatus::WARNING) {
        return InstallerStatus(InstallerStatus::SUCCESS, status.Text());
    }
    return status;
}
