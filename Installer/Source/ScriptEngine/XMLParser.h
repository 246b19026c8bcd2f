#pragma once
// The XML framework of the installer, on the Expat push parser. A client derives from XMLParser;
// every callback returns a status that is merged into the parse's status, and Expat goes on to
// the end of the document after a failing callback, so one load reports its most severe status.
// Files are fed to Expat in chunks of 128 KiB straight into its own buffer.
#include <cstdint>
#include <string>

#include <expat.h>

#include "Services/InstallerStatus.h"
#include "packages/tarnok/KFile.h"

class SymbolTable;

class XMLParser {
public:
    static constexpr uint32_t kChunkSize = 0x20000;

    XMLParser();
    virtual ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // Opens name in the archive (0: the disk first, then every open archive) and parses it.
    InstallerStatus LoadFromArchive(ArchiveHandle archive, const char* name);
    // Parses a file of the disk.
    InstallerStatus LoadFromFile(const char* path);
    // A start-up file: an unpacked copy on the install medium first; without one, an optional
    // file loads nothing and succeeds, others are opened by name in the archive.
    InstallerStatus LoadNamed(ArchiveHandle archive, const char* name, bool optional);

    // A source of bytes for InternalLoad.
    class Source {
    public:
        virtual int64_t GetSize() = 0;                       // negative when it cannot be read
        virtual bool Read(void* buffer, uint32_t size) = 0;  // exactly size bytes
    protected:
        ~Source() = default;
    };
    InstallerStatus InternalLoad(Source& source, const char* name);

    const InstallerStatus& GetStatus() const { return m_status; }
    // Expat's line of the byte being parsed.
    uint32_t GetCurrentLine() const;

    // How LoadNamed asks the install media for an unpacked copy ("" when there is none). The
    // installer application sets it; without it no copy is found.
    using MediaFileFinder = std::string (*)(const char* name);
    static void SetMediaFileFinder(MediaFileFinder finder);

protected:
    virtual InstallerStatus StartDocument() = 0;
    virtual InstallerStatus StartElement(const char* name, const char** attributes) = 0;
    virtual InstallerStatus CharacterData(const char* text, int length) = 0;
    virtual InstallerStatus EndElement(const char* name) = 0;
    virtual InstallerStatus EndDocument() = 0;

private:
    static void OnStartElement(void* self, const XML_Char* name, const XML_Char** attributes);
    static void OnEndElement(void* self, const XML_Char* name);
    static void OnCharacterData(void* self, const XML_Char* text, int length);
    InstallerStatus OpenAndLoad(ArchiveHandle archive, const char* name, bool mergeOpen);

    InstallerStatus m_status;
    XML_Parser m_parser;
};

// Collects the text of one symbol-table block.
class SymbolTableBlockParser {
protected:
    SymbolTableBlockParser();

    SymbolTable* m_table = nullptr;
    bool m_inBlock = false;
    std::string m_text;
};

// A symbol-table file: one root element whose text holds one entry a line.
class SymbolTableParser : public XMLParser, private SymbolTableBlockParser {
public:
    SymbolTableParser(SymbolTable& table, const char* rootName, bool clearFirst);

protected:
    InstallerStatus StartDocument() override;
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char* text, int length) override;
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndDocument() override;

private:
    SymbolTable& m_targetTable;
    const char* m_rootName;
    bool m_clearFirst;
};
