/*
 * Turns component data from several kinds of source into records. Most readers here find and load
 * a block of XML in their own way, then hand it to one Expat-based parser, whose handlers fill a
 * shared state object and append a record when a component element closes. The game-build reader
 * instead makes a single record from a file version, without any XML. Records own copies of their
 * strings, so each source is released before its reader returns. The reader for files with an
 * offset header clears the records first; the other readers add to what is there.
 */
#include "Shared/Version/ComponentReaders.h"

#include <expat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "Platform/Core/Library.h"
#include "Platform/Resource/Resource.h"
#include "Shared/Version/MachO.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Version {
namespace {

constexpr size_t kPathCapacity = 261;
const char kComponentFile[] = "HalvorixComponent.xml";
const WCHAR kComponentResource[] = u"HALVORIXCOMPONENT";

// The parse state the Expat handlers share.
struct ComponentXmlReader {
    // Borrowed from the caller of ParseComponentXml, which must keep it alive for the whole parse.
    ComponentRecords* records;
    std::string sourcePath;
    ComponentCode product;
    ComponentCode component;
    std::string version;
    // The open elements, innermost last. Character data is matched against the last one, so this
    // must follow the nesting exactly.
    std::vector<std::string> elements;

    static void OnStartElement(void* data, const XML_Char* name, const XML_Char**);
    static void OnEndElement(void* data, const XML_Char* name);
    static void OnCharacterData(void* data, const XML_Char* text, int length);
};

// Opening a component clears the pending fields, so a component that lacks a child yields an empty
// code or version instead of the value of the one before it.
void ComponentXmlReader::OnStartElement(void* data, const XML_Char* name, const XML_Char**) {
    ComponentXmlReader* reader = static_cast<ComponentXmlReader*>(data);
    if (std::strcmp(name, "component") == 0) {
        reader->product = ComponentCode();
        reader->component = ComponentCode();
        reader->version.clear();
    }
    reader->elements.push_back(name);
}

// Expat reports the end tag after the children, so the product, name and version collected so far
// are complete when the record is made.
void ComponentXmlReader::OnEndElement(void* data, const XML_Char* name) {
    ComponentXmlReader* reader = static_cast<ComponentXmlReader*>(data);
    // The product code KM2 is recorded as K2. The test runs at every end tag and must stay ahead
    // of the record below. It goes through CodeToInt because ComponentCode has no equality
    // operator.
    if (CodeToInt(reader->product) == CodeToInt(StringToCode("KM2")))
        reader->product = StringToCode("K2");
    if (std::strcmp(name, "component") == 0)
        reader->records->emplace_back(reader->product, reader->component, reader->sourcePath, reader->version);
    if (!reader->elements.empty())
        reader->elements.pop_back();
}

// Only the innermost element decides where text goes. Line breaks between the children arrive
// while "component" is innermost and match no branch, so they cannot overwrite a value already
// read.
void ComponentXmlReader::OnCharacterData(void* data, const XML_Char* text, int length) {
    ComponentXmlReader* reader = static_cast<ComponentXmlReader*>(data);
    if (reader->elements.empty())
        return;
    // Expat passes a pointer and a length without a terminating zero, so the text is copied before
    // it is used as a C string.
    const std::string piece(text, static_cast<size_t>(length));
    const std::string& element = reader->elements.back();
    if (element == "product")
        reader->product = StringToCode(piece.c_str());
    else if (element == "name")
        reader->component = StringToCode(piece.c_str());
    else if (element == "version")
        reader->version = piece;
}

std::string Join(const std::string& first, const std::string& second) {
    char joined[kPathCapacity];
    String::JoinPath(joined, sizeof(joined), first.c_str(), second.c_str());
    return joined;
}

// Frees a data-file module on every way out.
class DataFile {
public:
    // Loaded as a data file, the module is mapped for its resources and none of its code runs.
    explicit DataFile(const std::string& path)
        : m_module(LoadLibraryExW(String::WideBuffer(path.c_str()), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~DataFile() {
        if (m_module)
            (void)FreeLibrary(m_module);  // a data file has nothing to undo on failure
    }
    // Not copyable, because two owners would free the same module twice.
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;
    HMODULE Get() const { return m_module; }

private:
    HMODULE m_module;
};

}  // namespace

bool ParseComponentXml(const std::string& sourcePath, ComponentRecords& records, const char* text, size_t length) {
    // The initializers follow the field order of ComponentXmlReader; a field added there must be
    // added here in the same place.
    ComponentXmlReader reader{&records, sourcePath, ComponentCode(), ComponentCode(), std::string(), {}};
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        return false;
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, &ComponentXmlReader::OnStartElement, &ComponentXmlReader::OnEndElement);
    XML_SetCharacterDataHandler(parser, &ComponentXmlReader::OnCharacterData);
    bool parsed = false;
    // Expat counts in int, and one byte is added below, so the largest length accepted is
    // INT32_MAX - 1.
    if (length <= static_cast<size_t>(INT32_MAX - 1)) {
        void* buffer = XML_GetBuffer(parser, static_cast<int>(length + 1));
        if (buffer) {
            // An empty vector may give a null pointer, which memcpy must not receive even for zero
            // bytes.
            if (length)
                std::memcpy(buffer, text, length);
            static_cast<char*>(buffer)[length] = 0;
            // The closing zero byte is not counted in the length. The final argument marks this as
            // the last chunk, so a document cut short, or an empty one, is an error.
            parsed = XML_ParseBuffer(parser, static_cast<int>(length), 1) == XML_STATUS_OK;
        }
    }
    XML_ParserFree(parser);
    return parsed;
}

bool DecodeResourceXml(const std::string& path, ComponentRecords& records) {
    // The resource bytes lie inside this module's mapping, so it has to outlive the parse; the
    // destructor runs after the result is known.
    DataFile module(path);
    if (!module.Get())
        return false;
    // The same string serves as resource type and resource name, with the neutral language.
    HRSRC found = FindResourceExW(module.Get(), kComponentResource, kComponentResource, 0);
    if (!found)
        return false;
    HGLOBAL loaded = LoadResource(module.Get(), found);
    const char* bytes = static_cast<const char*>(LockResource(loaded));
    const DWORD size = SizeofResource(module.Get(), found);
    const bool parsed = bytes && ParseComponentXml(path, records, bytes, size);
    (void)FreeResource(loaded);  // nothing to free on 32-bit Windows and later
    return parsed;
}

bool DecodeGameBuild(const std::string& path, ComponentRecords& records) {
    ComponentVersion version;
    if (!QueryFixedFileVersion(path.c_str(), 1, &version))
        return false;
    // The fourth part comes from a 16-bit field, so it is at most 65535 and fits easily.
    char build[16];
    std::snprintf(build, sizeof(build), "%d", version[3]);
    records.emplace_back(StringToCode(version[0] != 0 ? "Dml" : "DmlT"), StringToCode("Game"), path, build);
    return !records.empty();
}

bool DecodeBundleXml(const std::string& path, ComponentRecords& records) {
    // The XML is looked up at Contents/Resources inside the bundle, but the records carry the
    // bundle path itself as their source.
    const std::string file = Join(Join(Join(path, "Contents"), "Resources"), kComponentFile);
    File::Info info{};
    // Sizes of 4 GiB and more are refused, because ReadExact takes a 32-bit count.
    if (!File::GetFileInfo(file.c_str(), info) || info.kind != File::kKindFile || (info.size >> 32) != 0)
        return false;
    std::vector<char> bytes(static_cast<size_t>(info.size));
    File::Handle handle = nullptr;
    // Read access only: the reader never writes the bundle.
    if (!File::Open(file.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenShareWrite | File::kOpenExisting,
                    handle))
        return false;
    // Both results are kept in variables instead of returning early, so the handle is closed on
    // every path. An empty file skips the read and then fails in the parser.
    const bool read = bytes.empty() || File::ReadExact(handle, bytes.data(), static_cast<uint32_t>(bytes.size()));
    const bool parsed = read && ParseComponentXml(path, records, bytes.data(), bytes.size());
    (void)File::Close(handle);  // opened for reading: nothing is lost when closing fails
    return parsed;
}

// Has the signature of the other readers and leaves the records untouched.
bool DecodeUnsupported(const std::string&, ComponentRecords&) {
    return false;
}

bool SplitArchivePath(const std::string& path, std::string& archivePath, std::string& innerPath) {
    if (path.empty())
        return false;
    // The first mark splits the path: "a#b#c" gives archive "a" and inner path "b#c". Without a
    // mark, substr receives npos and takes the whole path.
    const size_t mark = path.find('#');
    archivePath = path.substr(0, mark);
    innerPath = mark == std::string::npos ? std::string() : path.substr(mark + 1);
    return true;
}

std::string ReadArchiveText(ArchiveHandle archive, const char* innerName) {
    void* data = nullptr;
    uint64_t size = 0;
    if (!KFileLoadFileData(archive, innerName, &data, &size, 1, 0))
        return std::string();
    // The string must be built before the data is freed, since it is the copy that goes back to
    // the caller.
    std::string text(static_cast<const char*>(data));
    KFileFreeFileData(data);
    return text;
}

bool DecodeFolderXml(const std::string& path, ComponentRecords& records) {
    std::string archivePath, innerPath;
    if (!SplitArchivePath(path, archivePath, innerPath))
        return false;
    // "data#ui" looks for the component file in folder "ui" of "data"; a path without an inner
    // part looks at the top level.
    const std::string inner = innerPath.empty() ? std::string(kComponentFile) : Join(innerPath, kComponentFile);
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(archivePath.c_str(), 0, 0, &archive))
        return false;
    // A member that could not be loaded comes back as empty text, which the parser rejects, so no
    // separate check is needed here.
    const std::string text = ReadArchiveText(archive, inner.c_str());
    const bool parsed = ParseComponentXml(path, records, text.data(), text.size());
    (void)KFileCloseArchive(archive);  // opened for reading only
    return parsed;
}

bool DecodeMachOSection(const std::string& path, ComponentRecords& records) {
    // Binary mode keeps file positions equal to byte offsets, on which the section lookup relies.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    std::string text;
    const bool parsed =
        ReadMachOComponentSection(text, file) && ParseComponentXml(path, records, text.data(), text.size());
    std::fclose(file);
    return parsed;
}

bool DecodeBinaryFile(const std::string& path, ComponentRecords& records) {
    // The component XML at the offset that the file's first four bytes (little-endian) name,
    // running to the end of the file.
    records.clear();
    File::Info info{};
    // At least four bytes must exist for the header, and the size must fit in 32 bits for the read
    // below.
    if (!File::GetFileInfo(path.c_str(), info) || info.kind != File::kKindFile || info.size < 4 ||
        (info.size >> 32) != 0)
        return false;
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenExisting, handle))
        return false;
    uint8_t header[4];
    bool parsed = false;
    if (File::ReadExact(handle, header, sizeof(header))) {
        // Each byte is widened before its shift, so the top one cannot reach a sign bit. The bytes
        // 10 00 00 00 (hex) give offset 16; in a file of 100 bytes the XML is then the last 84.
        const uint64_t offset =
            uint64_t{header[0]} | uint64_t{header[1]} << 8 | uint64_t{header[2]} << 16 | uint64_t{header[3]} << 24;
        // The text may not overlap the header, and must hold at least one byte.
        if (offset >= 4 && offset < info.size && File::SetPosition(handle, static_cast<int64_t>(offset), 0)) {
            std::vector<char> text(static_cast<size_t>(info.size - offset));
            parsed = File::ReadExact(handle, text.data(), static_cast<uint32_t>(text.size())) &&
                     ParseComponentXml(path, records, text.data(), text.size());
        }
    }
    (void)File::Close(handle);  // opened for reading only
    // Stricter than the other XML readers: well-formed XML without a component fails too, and
    // records from before a parse error are dropped.
    if (!parsed || records.empty()) {
        records.clear();
        return false;
    }
    return true;
}

}  // namespace Version
