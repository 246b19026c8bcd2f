/*
 * Builds the log in memory, in one state object that all functions here share without a lock. Open
 * fills it with the template pieces and the older log, the add functions append escaped lines to
 * it, and Write puts this run's block between the header and the older blocks. Nothing reaches the
 * disk before Write, and Write relies on what Open left behind, so Open has to come first.
 */
#include "Application/InstallLog.h"

#include "Services/InstallLocation.h"
#include "Application/MediaFiles.h"
#include "Services/TextUtils.h"
#include "Patching/ExistingInstall.h"
#include "ScriptEngine/InstallerFile.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "System/File/File.h"

namespace InstallLog {

namespace {

// The order must match kPieceFiles, which is indexed by these values; kPieces is their count.
enum Piece { kBaseHeader, kEntryStart, kEntryTitle, kEntryEnd, kBaseFooter, kPieces };

const char* const kPieceFiles[kPieces] = {
    "InstallLogTemplate/BaseHeader.html",          "InstallLogTemplate/EntryStartToTitle.html",
    "InstallLogTemplate/EntryTitleToContent.html", "InstallLogTemplate/EntryContentToEnd.html",
    "InstallLogTemplate/BaseFooter.html",
};

struct State {
    std::string entries;
    bool templatesLoaded = false;
    // A complete document, header and footer included, once Open has run; empty before that and
    // after Reset.
    std::string existing;
    std::string pieces[kPieces];
};

State& Log() {
    static State state;
    return state;
}

std::string FileNamePart(const std::string& path) {
    const size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// Sets all five pieces together, so that header, entry markup and footer fit each other.
void UseBuiltInPieces(State& log) {
    const std::string name = XmlEscape(FileNamePart(::InstallerProductData.Expand("{LogFileName}")));
    log.pieces[kBaseHeader] =
        "<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\" content=\"text/html; "
        "charset=UTF-8\">\r\n  <title>" +
        name +
        "</title>\r\n  <style type=\"text/css\">\r\n     pre { font-family: serif }\r\n  "
        "</style>\r\n</head>\r\n<body>\r\n";
    log.pieces[kEntryStart] = "<h2>";
    log.pieces[kEntryTitle] = "</h2>\r\n<pre>\r\n";
    log.pieces[kEntryEnd] = "</pre>\r\n";
    log.pieces[kBaseFooter] = "</body>\r\n</html>\r\n";
}

void LoadTemplates(State& log) {
    InstallerStatus merged;
    // The results of all five pieces are merged, and a single failure swaps the whole set for the
    // built-in one, never a mixture. The loaded flag is set either way, so a failed load is not
    // tried again until ResetTemplates.
    for (int piece = 0; piece < kPieces; ++piece) {
        InstallerStatus found;
        const std::string path = FindInstallerDataFile(kPieceFiles[piece], found, true);
        merged.Merge(found);
        Halvorix::Util::Buffer<0, unsigned char> bytes;
        if (!found.IsFailure())
            merged.Merge(ReadInstallerFile(path.c_str(), bytes));
        log.pieces[piece].assign(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
    }
    if (merged.IsFailure())
        UseBuiltInPieces(log);
    log.templatesLoaded = true;
}

bool StartsWith(const std::string& text, const std::string& start) {
    return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string ComputeFileName() {
    if (!::InstallerProductData.Has("LogFileName"))
        return std::string();
    const std::string path =
        EnsureTrailingChar(GetInstallFolder(), '\\') + ::InstallerProductData.Expand("{LogFileName}.html");
    // The path keeps at most its first 260 bytes.
    return ReplaceChar(path.substr(0, 260), '\\', '/');
}

InstallerStatus Open(const std::string& path) {
    State& log = Log();
    if (!log.templatesLoaded)
        LoadTemplates(log);
    // A document without blocks is the starting point; it stays in place on each early return
    // below, so Write has a header and footer to work with even when the old file cannot be read.
    const std::string fresh = log.pieces[kBaseHeader] + log.pieces[kBaseFooter];
    size_t piecesSize = 0;
    for (const std::string& piece : log.pieces)
        piecesSize += piece.size();
    log.existing = fresh;
    InstallerFile file;
    uint32_t size = 0;
    // The tests run left to right, so the size is asked only of an opened file. A log with a block
    // is larger than its five pieces together: with 400 bytes of pieces, a 400-byte file is passed
    // over and a 401-byte one is read. A file of exactly kMaxExistingSize is also passed over.
    if (file.Open(path.c_str()).IsFailure() || file.GetFileSize(size).GetLevel() >= InstallerStatus::WARNING ||
        size <= piecesSize || size >= kMaxExistingSize) {
        return InstallerStatus();
    }
    std::string content(size, '\0');
    InstallerStatus status = file.Read(size, content.data());
    if (status.IsFailure())
        return status;
    // Both ends must match the current templates byte for byte, because Write later cuts the
    // header off by its length alone. A log written with other templates is therefore replaced.
    if (StartsWith(content, log.pieces[kBaseHeader]) && EndsWith(content, log.pieces[kBaseFooter]))
        log.existing = std::move(content);
    (void)file.Close();  // read only: nothing to lose
    return status;
}

void AddEntry(const std::string& text) {
    // Escaped here, as the entries are written out as they stand; the line break shows because the
    // built-in pieces put them inside a pre element.
    Log().entries += XmlEscape(text) + "\r\n";
}

void AddStatus(const InstallerStatus& status) {
    if (status.Text().empty())
        return;
    switch (status.GetLevel()) {
    case InstallerStatus::WARNING:
        AddEntry(FormatLocalized("{Warning}: %s", status.Text().c_str()));
        break;
    case InstallerStatus::ERROR:
        AddEntry(FormatLocalized("{Error}: %s", status.Text().c_str()));
        break;
    default:
        AddEntry(status.Text());
    }
}

bool HasEntries() {
    return !Log().entries.empty();
}

InstallerStatus Write(const std::string& path) {
    State& log = Log();
    // The log lies in the install folder, which its user may write: a link planted there is not
    // written through.
    File::Info info{};
    if (File::GetFileInfo(path.c_str(), info) && (info.attributes & File::kAttributeLink) != 0)
        return InstallerStatus::Error(FormatLocalized(
            "\"%s\" is a link or junction to another place, and the install log is not written through one. "
            "(InstallLog::Write)",
            path.c_str()));
    InstallerFile file;
    // Creating the file drops its old content, which Open has already copied into memory.
    InstallerStatus status = file.Create(path.c_str());
    if (status.IsFailure())
        return status;
    // The older text starts with the header, so skipping that length leaves the older blocks and
    // the footer: with a 200-byte header, a 5000-byte log gives its last 4800 bytes. The minimum
    // covers an empty text, where substr would throw for a start beyond the end.
    const size_t headerSize = std::min(log.pieces[kBaseHeader].size(), log.existing.size());
    const std::string parts[] = {log.pieces[kBaseHeader],
                                 log.pieces[kEntryStart],
                                 GetPatchDisplayName(),
                                 log.pieces[kEntryTitle],
                                 log.entries,
                                 log.pieces[kEntryEnd],
                                 log.existing.substr(headerSize)};
    // A failed write does not end the loop; it is merged into the status returned.
    for (const std::string& part : parts) {
        if (!part.empty())
            status.Merge(file.Overwrite(uint32_t(part.size()), part.data()));
    }
    // A log for its reader: nothing that undoes or finishes an install reads it, so it is not
    // flushed, which cost a commit of the volume's journal at the end of every run.
    status.Merge(file.CloseUnflushed());
    return status;
}

void Reset() {
    Log().entries.clear();
    Log().existing.clear();
}

void ResetTemplates() {
    Reset();
    // Clearing the flag is enough, as LoadTemplates assigns every piece anew.
    Log().templatesLoaded = false;
}

}  // namespace InstallLog
