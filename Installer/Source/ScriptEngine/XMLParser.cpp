/*
 * Feeds an XML document from an archive member or a disk file to Expat in chunks and passes its
 * events to the virtual handlers of a derived parser. The load functions open the file and hand it
 * to InternalLoad, which calls StartDocument, parses, then calls EndDocument. Results of the
 * handlers gather in m_status, which is returned at the end. SymbolTableParser is one such parser:
 * it collects the text of its root element and reads it into a symbol table as lines when that
 * element closes.
 */
#include "ScriptEngine/XMLParser.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Services/TextUtils.h"
#include "ScriptEngine/InstallerFile.h"
#include "Services/TextLineReader.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"

namespace {

// Shared by all parsers; null means that no finder is set.
std::atomic<XMLParser::MediaFileFinder> g_mediaFileFinder{nullptr};

// An open archive member or disk file of the archive library; its owner closes it.
class ArchiveFileSource : public XMLParser::Source {
public:
    explicit ArchiveFileSource(KFileHandle* handle) : m_handle(handle) {}
    int64_t GetSize() override { return KFileGetFileSize(m_handle); }
    // A short read counts as a failure, because the caller hands Expat the full chunk size.
    bool Read(void* buffer, uint32_t size) override {
        uint32_t read = 0;
        return KFileReadFile(m_handle, buffer, size, &read) && read == size;
    }

private:
    KFileHandle* m_handle;
};

}  // namespace

XMLParser::XMLParser() : m_parser(XML_ParserCreate(nullptr)) {}

XMLParser::~XMLParser() {
    XML_ParserFree(m_parser);
}

void XMLParser::SetMediaFileFinder(MediaFileFinder finder) {
    g_mediaFileFinder.store(finder);
}

uint32_t XMLParser::GetCurrentLine() const {
    return uint32_t(XML_GetCurrentLineNumber(m_parser));
}

// With mergeOpen the result joins the status of earlier loads; without it that status is replaced,
// so an earlier failure cannot stop this load. The file is a local here because the source only
// borrows its handle during the parse.
InstallerStatus XMLParser::OpenAndLoad(ArchiveHandle archive, const char* name, bool mergeOpen) {
    TNKFile file;
    InstallerStatus open = file.Open(name, archive);
    if (mergeOpen) {
        m_status.Merge(open);
    } else {
        m_status = open;
    }
    if (m_status.IsFailure() || !file.GetHandle()) {
        return m_status;
    }
    ArchiveFileSource source(file.GetHandle());
    return InternalLoad(source, name);
}

InstallerStatus XMLParser::LoadFromArchive(ArchiveHandle archive, const char* name) {
    return OpenAndLoad(archive, name, true);
}

InstallerStatus XMLParser::LoadFromFile(const char* path) {
    InstallerFile file;
    m_status.Merge(file.Open(path));
    if (m_status.IsFailure()) {
        return m_status;
    }
    ArchiveFileSource source(file.GetHandle());
    return InternalLoad(source, path);
}

// A name the finder does not resolve is a success with nothing loaded when optional; otherwise the
// name itself is opened in the archive.
InstallerStatus XMLParser::LoadNamed(ArchiveHandle archive, const char* name, bool optional) {
    MediaFileFinder finder = g_mediaFileFinder.load();
    std::string unpacked = finder ? finder(name) : std::string();
    if (unpacked.empty() && optional) {
        return InstallerStatus();
    }
    return OpenAndLoad(archive, unpacked.empty() ? name : unpacked.c_str(), false);
}

InstallerStatus XMLParser::InternalLoad(Source& source, const char* name) {
    const std::string shownName = ToBackslashes(name ? name : "");
    const int64_t size = source.GetSize();
    if (size < 0) {
        return InstallerStatus::Error(
            FormatLocalized("{Error%dGettingSizeOf%s} (XMLParser::InternalLoad)", 0, shownName.c_str()));
    }
    // A reset drops the user data and handlers along with the old parse state, so they are set
    // again for each load.
    XML_ParserReset(m_parser, nullptr);
    XML_SetUserData(m_parser, this);
    XML_SetElementHandler(m_parser, OnStartElement, OnEndElement);
    XML_SetCharacterDataHandler(m_parser, OnCharacterData);
    m_status.Merge(StartDocument());
    int64_t offset = 0;
    for (;;) {
        const int64_t remaining = size - offset;
        // A file of exactly two chunks ends with its second: remaining equals kChunkSize there, so
        // no empty chunk follows. Only an empty file gives a chunk of 0, which Expat then reports
        // as an error for lack of a root element.
        const bool final = remaining <= int64_t(kChunkSize);
        const uint32_t chunk = final ? uint32_t(remaining) : kChunkSize;
        // Expat may refuse a buffer of no bytes: the empty last chunk is parsed without one.
        void* buffer = chunk > 0 ? XML_GetBuffer(m_parser, int(chunk)) : nullptr;
        if (chunk > 0 && (!buffer || !source.Read(buffer, chunk))) {
            return InstallerStatus::Error(
                FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (XMLParser::InternalLoad)", 0,
                                shownName.c_str(), GetParentPath(shownName).c_str()));
        }
        const XML_Status parsed =
            chunk > 0 ? XML_ParseBuffer(m_parser, int(chunk), final) : XML_Parse(m_parser, nullptr, 0, final);
        if (parsed == XML_STATUS_ERROR) {
            return InstallerStatus::Error(
                FormatLocalized("Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::InternalLoad)",
                                XML_ErrorString(XML_GetErrorCode(m_parser)), GetCurrentLine(), shownName.c_str()));
        }
        if (final) {
            m_status.Merge(EndDocument());
            return m_status;
        }
        offset += kChunkSize;
    }
}

// Expat calls back with the user data set in InternalLoad. A failure from the handler is only
// merged, so parsing goes on and later handlers still run.
void XMLParser::OnStartElement(void* self, const XML_Char* name, const XML_Char** attributes) {
    XMLParser* parser = static_cast<XMLParser*>(self);
    parser->m_status.Merge(parser->StartElement(name, attributes));
}

void XMLParser::OnEndElement(void* self, const XML_Char* name) {
    XMLParser* parser = static_cast<XMLParser*>(self);
    parser->m_status.Merge(parser->EndElement(name));
}

void XMLParser::OnCharacterData(void* self, const XML_Char* text, int length) {
    XMLParser* parser = static_cast<XMLParser*>(self);
    parser->m_status.Merge(parser->CharacterData(text, length));
}

SymbolTableBlockParser::SymbolTableBlockParser() {
    m_text.reserve(4096);
}

SymbolTableParser::SymbolTableParser(SymbolTable& table, const char* rootName, bool clearFirst)
    : m_targetTable(table), m_rootName(rootName), m_clearFirst(clearFirst) {}

// Runs once the file is open and its size known, so a file that cannot be opened leaves the table
// as it was.
InstallerStatus SymbolTableParser::StartDocument() {
    if (m_clearFirst) {
        m_targetTable.Clear();
    }
    m_table = &m_targetTable;
    return InstallerStatus();
}

InstallerStatus SymbolTableParser::StartElement(const char* name, const char**) {
    if (strcmp(name, m_rootName) != 0) {
        return InstallerStatus::Error(FormatString("Unknown element \"%s\"! (SymbolTableParser::StartElement)", name));
    }
    m_inBlock = true;
    return InstallerStatus();
}

// Expat may deliver one text in several pieces, none of them null-terminated, so each is appended
// by its length.
InstallerStatus SymbolTableParser::CharacterData(const char* text, int length) {
    if (m_inBlock && length > 0) {
        m_text.append(text, size_t(length));
    }
    return InstallerStatus();
}

InstallerStatus SymbolTableParser::EndElement(const char* name) {
    if (strcmp(name, m_rootName) != 0) {
        return InstallerStatus::Error(FormatString("Unknown element \"%s\"! (SymbolTableParser::EndElement)", name));
    }
    TextLineReader reader;
    (void)reader.SetBuffer(m_text.data(), uint32_t(m_text.size()));
    // Expat turns line ends into '\n', so the count comes close to the number of lines: "a\nb"
    // reserves 1 for two lines.
    m_table->Reserve(size_t(std::count(m_text.begin(), m_text.end(), '\n')));
    InstallerStatus status = m_table->ReadTable(reader);
    // Cleared only after the reader has gone through it, so that another load starts with no old
    // text.
    m_text.clear();
    m_inBlock = false;
    return status;
}

InstallerStatus SymbolTableParser::EndDocument() {
    return InstallerStatus();
}
