/*
 * Gathers the texts of a system-information page from the registry, file versions and Windows
 * calls. CollectSystemInfoRows drives the work: it calls the collectors in page order, puts a
 * translated "not available" text where one comes back empty, and then adds a row for each network
 * adapter. The program versions come either from a registry text or from the version of a file,
 * which two small helpers look up in the system folder. Nothing is cached, so a new call reads
 * everything again.
 */
#include "Dialogs/SystemFacts.h"

#include <cstdio>
#include <cstring>

#include "App/LayeredWindowCalls.h"
#include "Driver/RegistryValue.h"
#include "Platform/Display/GraphicsAdapter.h"
#include "Platform/Net/IpHelper.h"
#include "Platform/System/Machine.h"
#include "Platform/Shell/Shell.h"
#include "Platform/System/Version.h"
#include "Shared/Version/ComponentVersion.h"
#include "System/Memory/Memory.h"
#include "Texts/LocalizedText.h"

namespace Launcher {

namespace {

constexpr size_t kRegistryTextCapacity = 512;
constexpr size_t kMacCapacity = 200;
// Only a first guess: ListNetworkAdapters allocates again with the size the system reports when
// this is too small.
constexpr unsigned long kAdapterBufferSize = 648;

// An unreadable file and a version that does not count as valid both end as an empty text, which
// the page later shows as not available.
std::string FileVersionText(const std::string& path) {
    Version::ComponentVersion version;
    if (!Version::GetFileVersion(path.c_str(), &version) || !version.IsValid())
        return std::string();
    return version.ToString();
}

std::string SystemFile(const char* name) {
    char folder[260] = {};
    const UINT length = GetSystemDirectoryA(folder, sizeof folder);
    // GetSystemDirectoryA gives 0 on failure and the needed size when the buffer is too small, so
    // a length of 260 or more means that folder holds no usable path.
    if (length == 0 || length >= sizeof folder)
        return std::string();
    return std::string(folder) + "\\" + name;
}

const char* WindowsName(const OSVERSIONINFOA& version) {
    if (version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        if (version.dwMajorVersion != 4)
            return "";
        switch (version.dwMinorVersion) {
        case 0:
            return "95";
        case 10:
            return "98";
        case 90:
            return "Millennium Edition";
        default:
            return "";
        }
    }
    if (version.dwPlatformId != VER_PLATFORM_WIN32_NT)
        return "*Unknown*";
    const DWORD major = version.dwMajorVersion;
    const DWORD minor = version.dwMinorVersion;
    // Later versions are named too: the bare "Windows" read with two blanks.
    if (major == 10)
        return "10";
    if (major == 6 && minor == 3)
        return "8.1";
    if (major == 6 && minor == 2)
        return "8";
    if (major == 6 && minor == 1)
        return "7";
    if (major == 6 && minor == 0)
        return "Vista";
    if (major == 5 && minor == 2)
        return "Server 2003";
    if (major == 5 && minor == 1)
        return "XP";
    if (major == 5 && minor == 0)
        return "2000";
    // Reached by NT versions not matched above: 4.0 and older become "NT", while something like
    // 6.4 or 11.0 gets no name.
    return major <= 4 ? "NT" : "";
}

}  // namespace

std::string GetProcessorName() {
    Platform::DescribeHardware();  // what Windows records at start-up
    return ReadRegistryValue(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                             "ProcessorNameString", kRegistryTextCapacity);
}

std::string GetDisplayAdapterName() {
    DISPLAY_DEVICEA device{};
    // The size must be set before the first call, because EnumDisplayDevices uses it to tell which
    // structure it was given.
    device.cb = sizeof device;
    // Takes the first device that is part of the desktop. The call returns false past the last
    // device, which ends the loop and leads to the empty text.
    for (DWORD number = 0; CallEnumDisplayDevices(nullptr, number, &device, 0); ++number) {
        if (device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)
            return device.DeviceString;
    }
    return std::string();
}

namespace {

// "Windows" with the version's name and service pack, and with its build when asked.
std::string WindowsText(bool withBuild) {
    OSVERSIONINFOEXA extended{};
    extended.dwOSVersionInfoSize = sizeof extended;
    OSVERSIONINFOA version{};
    // The extended structure is tried first; a system that refuses its size is asked again with
    // the plain one.
    if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&extended))) {
        // The extended structure begins with the same fields as the plain one, so copying that
        // leading part is enough for the code below.
        std::memcpy(&version, &extended, sizeof version);
    } else {
        version.dwOSVersionInfoSize = sizeof version;
        if (!GetVersionExA(&version))
            return std::string();
    }
    std::string text = std::string("Windows ") + WindowsName(version);
    if (version.szCSDVersion[0])
        text += std::string(" ") + version.szCSDVersion;
    char build[32];
    std::snprintf(build, sizeof build, " Build %u", unsigned(version.dwBuildNumber));
    // With the build a text reads like "Windows 7 Service Pack 1 Build 7601", without it the same
    // up to the pack.
    return withBuild ? text + build : text;
}

}  // namespace

std::string GetWindowsVersionText() {
    return WindowsText(true);
}

std::string GetSystemLine() {
    // The Windows that the game is shown is a stand-in's: the line names the system under it.
    const std::string host = Platform::HostSystemName();
    // The build number is asked for only when there is no host name, so the combined line stays
    // short.
    const std::string windows = WindowsText(host.empty());
    return host.empty() || windows.empty() ? windows
                                           : FormatLocalizedText("SystemStandIn", host.c_str(), windows.c_str());
}

std::string GetInternetExplorerVersion() {
    const std::string server = ReadRegistryValue(
        HKEY_CLASSES_ROOT, "CLSID\\{0002DF01-0000-0000-C000-000000000046}\\LocalServer32", nullptr, 260);
    // Without a registered server the answer is empty at once; the library in the system folder is
    // not consulted.
    if (server.empty())
        return std::string();
    std::string program;
    if (GetQuotedText(server, program)) {
        Version::ComponentVersion version;
        // The program's own version counts only from major 7 on. A program at 6.0, an unquoted
        // path or an unreadable file falls through to the version of shdocvw.dll.
        if (Version::GetFileVersion(program.c_str(), &version) && version.IsValid() && version[0] > 6)
            return version.ToString();
    }
    return FileVersionText(SystemFile("shdocvw.dll"));
}

std::string GetDirectXVersion() {
    return ReadRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\DirectX", "Version", kRegistryTextCapacity);
}

std::string GetOpenGLVersion() {
    return FileVersionText(SystemFile("opengl32.dll"));
}

size_t ListNetworkAdapters(std::vector<std::string>& macs, std::vector<std::string>& ips) {
    ULONG size = kAdapterBufferSize;
    void* buffer = Memory::Allocate(size, 0, __FILE__, __LINE__, "adapter list");
    DWORD result = GetAdaptersInfo(static_cast<PIP_ADAPTER_INFO>(buffer), &size);
    // On overflow the call has stored the needed size in size, so the second buffer is made to
    // fit. There is one retry; if that fails too, the loop below starts from null and the count
    // stays 0.
    if (result == ERROR_BUFFER_OVERFLOW) {
        Memory::Free(buffer, 0, __FILE__, __LINE__, "adapter list");
        buffer = Memory::Allocate(size, 0, __FILE__, __LINE__, "adapter list");
        result = GetAdaptersInfo(static_cast<PIP_ADAPTER_INFO>(buffer), &size);
    }
    size_t count = 0;
    for (auto* adapter = result == 0 ? static_cast<PIP_ADAPTER_INFO>(buffer) : nullptr; adapter;
         adapter = adapter->Next) {
        std::string mac;
        for (UINT index = 0; index < adapter->AddressLength; ++index) {
            char pair[4];
            // Four characters hold the longest piece: a dash, two hex digits and the closing zero.
            // Bytes 00, 1A, 2B become "00-1A-2B".
            std::snprintf(pair, sizeof pair, "%s%02X", index ? "-" : "", adapter->Address[index]);
            if (mac.size() + std::strlen(pair) > kMacCapacity)
                break;
            mac += pair;
        }
        // Both lists grow together, even for an adapter without a hardware address, so equal
        // indexes mean the same adapter. Earlier entries are kept, not cleared.
        macs.push_back(mac);
        ips.push_back(adapter->IpAddressList.IpAddress.String);
        ++count;
    }
    Memory::Free(buffer, 0, __FILE__, __LINE__, "adapter list");
    return count;
}

bool GetQuotedText(const std::string& text, std::string& out) {
    const size_t open = text.find('"');
    if (open == std::string::npos)
        return false;
    const size_t close = text.find('"', open + 1);
    if (close == std::string::npos || close == open + 1)
        return false;
    // For the text "ab" c with its quotes, open is 0 and close is 3, so two characters from
    // position 1 are taken: ab. When the function returns false, out is left as it was.
    out = text.substr(open + 1, close - open - 1);
    return true;
}

std::vector<SystemInfoRow> CollectSystemInfoRows() {
    // What this machine does not have is said, not left blank.
    const auto known = [](const std::string& value) { return value.empty() ? GetLocalizedText("NotAvailable") : value; };
    std::vector<SystemInfoRow> rows = {
        {"", ""},
        {GetLocalizedText("SysInfoDlgCPU"), known(GetProcessorName())},
        {GetLocalizedText("SysInfoDlgDisplayAdapter"), known(GetDisplayAdapterName())},
        {" ", ""},
        {GetLocalizedText("SysInfoDlgWindows"), known(GetSystemLine())},
        {GetLocalizedText("SysInfoDlgIE"), known(GetInternetExplorerVersion())},
        {" ", ""},
        {GetLocalizedText("SysInfoDlgDirectX"), known(GetDirectXVersion())},
        {GetLocalizedText("SysInfoDlgOpenGL"), known(GetOpenGLVersion())},
    };
    std::vector<std::string> macs;
    std::vector<std::string> ips;
    // The lists start empty here, so the returned count matches their sizes and the indexes below
    // fit both. Adapter rows are numbered from 1.
    const size_t count = ListNetworkAdapters(macs, ips);
    for (size_t index = 0; index < count; ++index)
        rows.push_back(
            {FormatLocalizedText("SysInfoDlgNetworkAdapter", int(index + 1)), ips[index] + " (" + macs[index] + ")"});
    return rows;
}

}  // namespace Launcher
