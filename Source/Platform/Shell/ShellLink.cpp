// The shell link object and its writer.
#include "Platform/Shell/ShellLink.h"

#include <cstring>
#include <string>

#include "Platform/File/Drives.h"
#include "Platform/File/File.h"
#include "Platform/Core/Handle.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"

// Collects the fields of a shell link and writes them to disk in one piece. The setters only store
// checked text and numbers, in any order. Save has Format turn them into bytes: the flags come
// from which fields are filled, and the parts are then appended through Bytes in the order the
// format fixes, with AppendLinkInfo adding the volume and path block for a target on a drive.
// Format changes nothing in the object, so a link can be altered and saved again. CreateShellLink
// is the only way in from outside.
const CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

using Platform::WideString;

// Link flags and link information flags of the format.
constexpr DWORD kHasLinkInfo = 0x02;
constexpr DWORD kHasName = 0x04;
constexpr DWORD kHasRelativePath = 0x08;
constexpr DWORD kHasWorkingDir = 0x10;
constexpr DWORD kHasArguments = 0x20;
constexpr DWORD kHasIconLocation = 0x40;
constexpr DWORD kIsUnicode = 0x80;
constexpr DWORD kVolumeIdAndLocalBasePath = 0x01;
constexpr DWORD kHeaderSize = 0x4C;
constexpr DWORD kLinkInfoHeaderSize = 0x24;  // with the offsets of the UTF-16 paths
constexpr DWORD kVolumeIdHeaderSize = 0x10;
constexpr int kShowNormal = 1;

// An append-only buffer. Numbers are split by shifts, so they come out little-endian whatever the
// host's byte order: U32(0x4C) appends 4C 00 00 00.
class Bytes {
public:
    void U16(uint16_t v) {
        m_data.push_back(char(v & 0xFF));
        m_data.push_back(char(v >> 8));
    }
    void U32(uint32_t v) {
        U16(uint16_t(v & 0xFFFF));
        U16(uint16_t(v >> 16));
    }
    void U64(uint64_t v) {
        U32(uint32_t(v));
        U32(uint32_t(v >> 32));
    }
    void Raw(const void* data, size_t size) { m_data.append(static_cast<const char*>(data), size); }
    // The first three fields are numbers and go out little-endian, the last eight bytes as they
    // stand: a Data1 of 0x00021401 becomes 01 14 02 00.
    void Guid(const GUID& g) {
        U32(g.Data1);
        U16(g.Data2);
        U16(g.Data3);
        Raw(g.Data4, 8);
    }
    // NUL-terminated code page text: ASCII as it is, anything else as '?'.
    void Ansi(const WideString& text) {
        for (WCHAR c : text)
            m_data.push_back(c < 0x80 ? char(c) : '?');
        m_data.push_back(0);
    }
    void Wide(const WideString& text, bool terminated) {
        for (WCHAR c : text)
            U16(uint16_t(c));
        if (terminated)
            U16(0);
    }
    // The count is in UTF-16 units, not bytes, and no terminator follows: "abc" gives 03 00 and
    // six bytes. The limits in ShellLink::Set keep the length within 16 bits.
    void Counted(const WideString& text) {
        U16(uint16_t(text.size()));
        Wide(text, false);
    }
    size_t Size() const { return m_data.size(); }
    const std::string& Data() const { return m_data; }

private:
    std::string m_data;
};

// The separator is required: "C:file" depends on the drive's current folder and is no full path.
// The size test comes first because it guards the three index reads.
bool IsDrivePath(const WideString& path) {
    return path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/') &&
           ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
}

uint64_t FileTimeValue(const FILETIME& time) {
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    return (uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The volume and local path of a target on a drive.
void AppendLinkInfo(Bytes& out, const WideString& target) {
    // The target must have passed IsDrivePath. "C:\Games\a.exe" gives the root "C:\", and a target
    // written with '/' gets the same root.
    const WideString root = target.substr(0, 2) + u"\\";
    WCHAR label[MAX_PATH] = {};
    DWORD serial = 0;
    // A volume that cannot be queried does not stop the link: it is written with an empty label.
    if (!GetVolumeInformationW(root.c_str(), label, MAX_PATH, &serial, nullptr, nullptr, nullptr, 0))
        label[0] = 0;
    Bytes volume;
    const WideString labelText(label);
    volume.U32(0);  // size, set below
    volume.U32(GetDriveTypeW(root.c_str()));
    volume.U32(serial);
    // This is the offset of the label, which starts right after the four 4-byte fields, at byte
    // 16.
    volume.U32(kVolumeIdHeaderSize);
    volume.Ansi(labelText);
    std::string volumeData = volume.Data();
    const uint32_t volumeSize = uint32_t(volumeData.size());
    // Bytes can only append, so the size is patched into a copy once the label's length is known.
    // It counts its own four bytes: a label "DATA" gives 16 + 5 = 21.
    std::memcpy(&volumeData[0], &volumeSize, 4);  // the format is little-endian, as the host

    Bytes local;
    local.Ansi(target);
    // The base path already holds the whole target, so the suffix is empty, but its terminator
    // must still be there for the offset to point at.
    const std::string suffix(1, '\0');
    Bytes wideLocal;
    wideLocal.Wide(target, true);
    const std::string wideSuffix(2, '\0');

    // Offsets count from the start of this block, each part beginning where the one before ends;
    // the Raw calls below must keep the same order. With a 21-byte volume part and the target
    // "C:\a.exe" (8 characters) they are 36, 57, 66, 67 and 85, and the total is 87.
    const uint32_t volumeOffset = kLinkInfoHeaderSize;
    const uint32_t localOffset = volumeOffset + volumeSize;
    const uint32_t suffixOffset = localOffset + uint32_t(local.Size());
    const uint32_t wideLocalOffset = suffixOffset + uint32_t(suffix.size());
    const uint32_t wideSuffixOffset = wideLocalOffset + uint32_t(wideLocal.Size());
    const uint32_t total = wideSuffixOffset + uint32_t(wideSuffix.size());
    out.U32(total);
    out.U32(kLinkInfoHeaderSize);
    out.U32(kVolumeIdAndLocalBasePath);
    out.U32(volumeOffset);
    out.U32(localOffset);
    out.U32(0);  // no network location
    out.U32(suffixOffset);
    out.U32(wideLocalOffset);
    out.U32(wideSuffixOffset);
    out.Raw(volumeData.data(), volumeData.size());
    out.Raw(local.Data().data(), local.Size());
    out.Raw(suffix.data(), suffix.size());
    out.Raw(wideLocal.Data().data(), wideLocal.Size());
    out.Raw(wideSuffix.data(), wideSuffix.size());
}

// Both interfaces derive from IUnknown, so AddRef and Release are overridden here to send calls
// through either one to the single count in ComObject.
class ShellLink final : public Platform::ComObject<IShellLinkW>, public IPersistFile {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        // IUnknown is answered with the IShellLinkW pointer whichever interface is asked, as COM
        // compares that pointer to tell objects apart. The casts matter, since the two bases lie
        // at different addresses.
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IShellLinkW)) {
            *object = static_cast<IShellLinkW*>(this);
        } else if (IsEqualGUID(iid, IID_IPersistFile)) {
            *object = static_cast<IPersistFile*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        Platform::ComObject<IShellLinkW>::AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return Platform::ComObject<IShellLinkW>::AddRef(); }
    ULONG Release() override { return Platform::ComObject<IShellLinkW>::Release(); }

    HRESULT SetPath(LPCWSTR file) override { return Set(m_target, file, MAX_PATH); }
    HRESULT SetArguments(LPCWSTR arguments) override { return Set(m_arguments, arguments, INFOTIPSIZE); }
    HRESULT SetWorkingDirectory(LPCWSTR folder) override { return Set(m_workingFolder, folder, MAX_PATH); }
    HRESULT SetDescription(LPCWSTR description) override { return Set(m_description, description, INFOTIPSIZE); }
    HRESULT SetIconLocation(LPCWSTR iconPath, int index) override {
        m_iconIndex = index;
        return Set(m_iconPath, iconPath, MAX_PATH);
    }
    HRESULT SetShowCmd(int showCommand) override {
        m_showCommand = showCommand;
        return S_OK;
    }
    HRESULT Save(LPCOLESTR fileName, BOOL) override;

private:
    // Null clears the field. The limit leaves room for a terminator, so with MAX_PATH (260) a text
    // of 259 characters passes and one of 260 is refused, leaving the old value in place.
    static HRESULT Set(WideString& field, LPCWSTR text, size_t limit) {
        const WideString value = text ? WideString(text) : WideString();
        if (value.size() >= limit)
            return E_INVALIDARG;
        field = value;
        return S_OK;
    }
    std::string Format() const;

    WideString m_target;
    WideString m_arguments;
    WideString m_workingFolder;
    WideString m_description;
    WideString m_iconPath;
    int m_iconIndex = 0;
    int m_showCommand = kShowNormal;
};

std::string ShellLink::Format() const {
    // Decides where the target goes: into the link information when it is on a drive, else into
    // the relative path string, never both. An empty target gets neither.
    const bool onDrive = IsDrivePath(m_target);
    DWORD flags = kIsUnicode;
    flags |= onDrive ? kHasLinkInfo : 0;
    flags |= m_description.empty() ? 0 : kHasName;
    flags |= !onDrive && !m_target.empty() ? kHasRelativePath : 0;
    flags |= m_workingFolder.empty() ? 0 : kHasWorkingDir;
    flags |= m_arguments.empty() ? 0 : kHasArguments;
    flags |= m_iconPath.empty() ? 0 : kHasIconLocation;

    WIN32_FILE_ATTRIBUTE_DATA target = {};
    // The target need not exist: when it is not found, its attributes, times and size are written
    // as zero.
    const bool found = onDrive && GetFileAttributesExW(m_target.c_str(), GetFileExInfoStandard, &target);
    Bytes out;
    out.U32(kHeaderSize);
    out.Guid(CLSID_ShellLink);
    out.U32(flags);
    out.U32(found ? target.dwFileAttributes : 0);
    out.U64(found ? FileTimeValue(target.ftCreationTime) : 0);
    out.U64(found ? FileTimeValue(target.ftLastAccessTime) : 0);
    out.U64(found ? FileTimeValue(target.ftLastWriteTime) : 0);
    out.U32(found ? target.nFileSizeLow : 0);
    out.U32(uint32_t(m_iconIndex));
    out.U32(uint32_t(m_showCommand));
    // The hot key and the zero fields after it fill the header up to the 76 bytes announced in
    // kHeaderSize.
    out.U16(0);  // hot key
    out.U16(0);
    out.U32(0);
    out.U32(0);
    if (onDrive)
        AppendLinkInfo(out, m_target);
    // The strings carry no tag of their own. A reader knows them only by the flags and this fixed
    // order, so each test must match the flag set above.
    if (flags & kHasName)
        out.Counted(m_description);
    if (flags & kHasRelativePath)
        out.Counted(m_target);
    if (flags & kHasWorkingDir)
        out.Counted(m_workingFolder);
    if (flags & kHasArguments)
        out.Counted(m_arguments);
    if (flags & kHasIconLocation)
        out.Counted(m_iconPath);
    out.U32(0);  // terminal block
    return out.Data();
}

HRESULT ShellLink::Save(LPCOLESTR fileName, BOOL) {
    if (!fileName || !*fileName)
        return E_INVALIDARG;
    const std::string data = Format();
    HANDLE file = CreateFileW(fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return E_FAIL;
    DWORD written = 0;
    // A write that succeeds but stores fewer bytes than asked counts as a failure too.
    const bool complete = WriteFile(file, data.data(), DWORD(data.size()), &written, nullptr) && written == data.size();
    // The error is read before CloseHandle and DeleteFileW, either of which could replace it.
    const DWORD error = complete ? ERROR_SUCCESS : GetLastError();
    const bool closed = CloseHandle(file);
    if (!complete || !closed) {
        (void)DeleteFileW(fileName);  // a cut link is no link
        SetLastError(error);
        return E_FAIL;
    }
    Platform::LogSystemCall("IPersistFile::Save " + Platform::ToUtf8(fileName));
    return S_OK;
}

}  // namespace

HRESULT Platform::CreateShellLink(REFIID iid, LPVOID* object) {
    ShellLink* link = new ShellLink;
    const HRESULT result = link->QueryInterface(iid, object);
    // Drops the reference held since creation. After a successful QueryInterface the caller's
    // reference remains; after a refused one the object goes away here.
    link->Release();
    return result;
}
