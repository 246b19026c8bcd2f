/*
 * Gathers the machine's facts in three independent probes, each filling its own members. The video
 * probe lists Direct3D 9 adapters first, because the memory step matches DirectDraw devices to
 * those records by device name and then lets NVIDIA's library replace the figure where it answers.
 * Descriptions, driver names and the service pack text are escaped before they are stored, while
 * the device name stays raw for that match. BuildDetectedKey turns one adapter record into the
 * text that rule keys are compared with.
 */
#include "Driver/SystemCheckEngine.h"

#include <cstdio>
#include <cstring>

#include "Platform/Display/GraphicsAdapter.h"
#include "Platform/Core/Library.h"
#include "Platform/System/Machine.h"
#include "Platform/System/Version.h"

namespace Launcher {

namespace {

constexpr uint32_t kNvidiaVendor = 0x10DE;

// The context that DirectDrawEnumerateExA hands to its callback; it borrows the engine's array, so
// it need only live as long as the enumeration.
struct DeviceMatch {
    VideoAdapter* adapters;
    size_t count;
};

// Runs once per DirectDraw device and updates the records that have its device name. It returns
// TRUE even after a failure, since FALSE would end the enumeration before the remaining devices.
BOOL TakeDeviceMemory(GUID* guid, LPSTR, LPSTR deviceName, LPVOID context, HMONITOR) {
    auto* match = static_cast<DeviceMatch*>(context);
    for (size_t index = 0; index < match->count; ++index) {
        VideoAdapter& adapter = match->adapters[index];
        if (!deviceName || std::strcmp(adapter.deviceName, deviceName) != 0)
            continue;
        IDirectDraw7* directDraw = nullptr;
        if (DirectDrawCreateEx(guid, reinterpret_cast<LPVOID*>(&directDraw), IID_IDirectDraw7, nullptr) != DD_OK)
            continue;
        // Local video memory only, so system memory that the adapter can borrow is not counted.
        DDSCAPS2 caps{DDSCAPS_VIDEOMEMORY | DDSCAPS_LOCALVIDMEM, 0, 0, 0};
        DWORD total = 0;
        // Bytes become whole megabytes: 268435456 >> 20 is 256. On failure the record keeps its
        // earlier figure, 0 after a fresh probe.
        if (directDraw->GetAvailableVidMem(&caps, &total, nullptr) == DD_OK)
            adapter.videoMemoryMB = total >> 20;
        directDraw->Release();
    }
    return TRUE;
}

// The table's order fixes the numbers kept in ProcessorRecord::vendor, so a new name belongs at
// the end. The comparison needs the thirteenth byte to be zero.
int VendorNumber(const char vendor[13]) {
    static const char* const kVendors[] = {"GenuineIntel", "AuthenticAMD", "CyrixInstead", "CentaurHauls",
                                           "GenuineTMx86"};
    for (int index = 0; index < 5; ++index)
        if (std::strcmp(vendor, kVendors[index]) == 0)
            return index + 1;
    return 0;
}

}  // namespace

void EscapeText(char* dest, const char* source, size_t capacity, char quoteChar) {
    if (!dest || capacity == 0)
        return;
    size_t used = 0;
    for (const char* at = source ? source : ""; *at; ++at) {
        // Unsigned, because a UTF-8 byte above 127 would be negative as a signed char and be taken
        // for a control character.
        const unsigned char c = static_cast<unsigned char>(*at);
        char item[5];
        size_t length = 0;
        if (c == static_cast<unsigned char>(quoteChar)) {
            item[0] = '\\';
            item[1] = quoteChar;
            length = 2;
        } else if (c < 32 || c == 127) {
            std::snprintf(item, sizeof item, "\\x%02x", c);
            length = 4;
        } else {
            item[0] = static_cast<char>(c);
            length = 1;
        }
        // The >= keeps a byte for the terminator and never splits an escape. With capacity 4, the
        // source a"b gives a\" (three characters), and b is dropped.
        if (used + length >= capacity)
            break;
        std::memcpy(dest + used, item, length);
        used += length;
    }
    dest[used] = '\0';
}

// Vendor 0x10DE with version 6.14.10.9371 gives "WIN32:VIDEO:10DE:6.14.10.9371". The longest
// possible key has 44 characters, so the buffer cannot cut one short.
std::string BuildDetectedKey(const VideoAdapter& adapter) {
    char key[64];
    std::snprintf(key, sizeof key, "WIN32:VIDEO:%X:%d.%d.%d.%d", unsigned(adapter.vendorId),
                  int(adapter.driverVersion[0]), int(adapter.driverVersion[1]), int(adapter.driverVersion[2]),
                  int(adapter.driverVersion[3]));
    return key;
}

bool SystemCheckEngine::ProbeVideoAdapters() {
    m_adapterCount = 0;
    IDirect3D9* direct3D = Direct3DCreate9(D3D_SDK_VERSION);
    if (!direct3D)
        return false;
    const UINT count = direct3D->GetAdapterCount();
    // The index follows Direct3D's adapters and the count follows stored records, so an adapter
    // without a readable identifier leaves no gap.
    for (UINT index = 0; index < count && m_adapterCount < kMaxAdapters; ++index) {
        D3DADAPTER_IDENTIFIER9 identifier;
        D3DDISPLAYMODE mode{};
        if (direct3D->GetAdapterIdentifier(index, 0, &identifier) != D3D_OK)
            continue;
        VideoAdapter& adapter = m_adapters[m_adapterCount++];
        // Clears what an earlier probe left, so that a failed mode or memory query reads as 0 and
        // not as an old value.
        adapter = VideoAdapter{};
        adapter.vendorId = identifier.VendorId;
        adapter.deviceId = identifier.DeviceId;
        EscapeText(adapter.description, identifier.Description, sizeof adapter.description, '"');
        EscapeText(adapter.driverName, identifier.Driver, sizeof adapter.driverName, '"');
        // Copied unescaped, at most 63 characters, because TakeDeviceMemory compares it with
        // DirectDraw's name byte for byte.
        std::snprintf(adapter.deviceName, sizeof adapter.deviceName, "%.63s", identifier.DeviceName);
        // Each half packs two 16-bit numbers: high 0x0006000E gives 6 and 14, low 0x000A249B gives
        // 10 and 9371.
        const DWORD high = DWORD(identifier.DriverVersion.u.HighPart);
        const DWORD low = identifier.DriverVersion.u.LowPart;
        adapter.driverVersion[0] = uint16_t(high >> 16);
        adapter.driverVersion[1] = uint16_t(high & 0xFFFF);
        adapter.driverVersion[2] = uint16_t(low >> 16);
        adapter.driverVersion[3] = uint16_t(low & 0xFFFF);
        if (direct3D->GetAdapterDisplayMode(index, &mode) == D3D_OK) {
            adapter.width = mode.Width;
            adapter.height = mode.Height;
        }
    }
    direct3D->Release();
    if (m_adapterCount == 0)
        return false;
    ReadVideoMemory();
    return true;
}

void SystemCheckEngine::ReadVideoMemory() {
    DeviceMatch match{m_adapters, m_adapterCount};
    (void)DirectDrawEnumerateExA(&TakeDeviceMemory, &match, DDENUM_ATTACHEDSECONDARYDEVICES);
    // Without the library the DirectDraw figures stand.
    HMODULE nvapi = LoadLibraryA("nvapi.dll");
    if (!nvapi)
        return;
    auto frameBuffer =
        Platform::FromFarProc<int(UINT, DWORD*)>(GetProcAddress(nvapi, "NvAPI_GPU_GetFrameBufferSizeMB"));
    // A missing export leaves the pointer null; the loop then does nothing and the library is
    // still freed. A return of 0 means success, and only then is the figure replaced.
    for (size_t index = 0; frameBuffer && index < m_adapterCount; ++index) {
        DWORD megabytes = 0;
        if (m_adapters[index].vendorId == kNvidiaVendor && frameBuffer(UINT(index), &megabytes) == 0)
            m_adapters[index].videoMemoryMB = megabytes;
    }
    (void)FreeLibrary(nvapi);
}

bool SystemCheckEngine::ProbeProcessor() {
    m_processor = ProcessorRecord{};
    int registers[4] = {};
    __cpuid(registers, 0);
    const int highest = registers[0];
    char vendor[13] = {};
    // CPUID leaf 0 spells the vendor in EBX, EDX, ECX, while the array holds EAX, EBX, ECX, EDX,
    // hence the order 1, 3, 2: "Genu", "ineI", "ntel".
    std::memcpy(vendor, &registers[1], 4);
    std::memcpy(vendor + 4, &registers[3], 4);
    std::memcpy(vendor + 8, &registers[2], 4);
    m_processor.vendor = VendorNumber(vendor);
    // Leaves above the highest reported one are not asked for, and their fields stay 0.
    if (highest >= 1) {
        __cpuid(registers, 1);
        for (int index = 0; index < 4; ++index)
            m_processor.features[index] = uint32_t(registers[index]);
    }
    if (highest >= 2) {
        __cpuid(registers, 2);
        for (int index = 0; index < 4; ++index)
            m_processor.cache[index] = uint32_t(registers[index]);
    }
    __cpuid(registers, int(0x80000000u));
    // Compared unsigned, since extended leaf numbers are negative as int. The brand needs leaves
    // 0x80000002 to 0x80000004, 16 bytes each; these 48 bytes leave the last of the 49 as
    // terminator.
    if (uint32_t(registers[0]) >= 0x80000004u) {
        for (int leaf = 0; leaf < 3; ++leaf) {
            __cpuid(registers, int(0x80000002u) + leaf);
            std::memcpy(m_processor.brand + leaf * 16, registers, 16);
        }
    }
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    m_processor.count = info.dwNumberOfProcessors;
    return true;
}

bool SystemCheckEngine::ProbeOperatingSystem() {
    OSVERSIONINFOEXA version{};
    // The size must be set before the call, as it tells Windows which version structure it is
    // given.
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&version)))
        return false;
    char servicePack[128];
    EscapeText(servicePack, version.szCSDVersion, sizeof servicePack, '"');
    // On the platforms before NT (ids below 2) the high word repeats the version, so only the low
    // word is the build: 0x040A08AE gives 2222.
    const DWORD build = version.dwPlatformId < 2 ? version.dwBuildNumber & 0xFFFF : version.dwBuildNumber;
    char text[256];
    std::snprintf(text, sizeof text, "Windows %d.%d.%d.%d (%s)", int(version.dwPlatformId), int(version.dwMajorVersion),
                  int(version.dwMinorVersion), int(build), servicePack);
    m_os = text;
    return true;
}

}  // namespace Launcher
