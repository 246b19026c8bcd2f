/*
 * Answers Direct3D 9, DirectDraw 7 and EnumDisplayDevices questions about graphics cards from what
 * Linux publishes in sysfs. CurrentAdapters is the common source: it returns the fixture if one is
 * set and otherwise reads the card directories afresh, so the entry points number adapters the
 * same way, by position in that list. Names and GUIDs are computed from that position rather than
 * stored. The fixture and the sysfs root are the shared state, kept behind one mutex; objects
 * already handed out keep the facts they were created with. Direct3DCreate9 also registers or
 * removes the NVIDIA library to match the list it has just read.
 */
#include "Platform/Display/GraphicsAdapter.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>

#include "Platform/Display/Display.h"
#include "Platform/Core/Library.h"
#include "Platform/Window/Window.h"

// The only interface id DirectDrawCreateEx accepts.
const IID IID_IDirectDraw7 = {0x15e65ec0, 0x3b9c, 0x11d2, {0xb9, 0x2f, 0x00, 0x60, 0x97, 0x97, 0xea, 0x5b}};

namespace {

constexpr DWORD kNvidiaVendor = 0x10DE;

// The lock guards both other fields. An engaged but empty fixture means a machine without
// adapters, while a disengaged one means the machine is read.
struct AdapterState {
    std::mutex lock;
    std::optional<std::vector<Platform::AdapterFacts>> fixture;
    std::string sysfs = "/sys";
};

// A function-local static is built on first use, so a call made during another file's static
// initialisation still finds it ready.
AdapterState& State() {
    static AdapterState state;
    return state;
}

// A file that is missing or can't be opened gives an empty string, which the callers turn into 0
// or a fallback.
std::string ReadLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Base 16 takes the text with or without its 0x prefix, so "0x10de" gives 0x10DE; an empty line
// gives 0.
DWORD ReadHex(const std::filesystem::path& path) {
    return static_cast<DWORD>(std::strtoul(ReadLine(path).c_str(), nullptr, 16));
}

// Up to four numbers of a version text ("535.104.05", "6.1.0-18-amd64"), each cut to 16 bits.
void ParseVersion(const std::string& text, WORD parts[4]) {
    // "535.104.05" fills 535, 104 and 5, and "6.1.0-18-amd64" fills 6, 1 and 0 and stops at the
    // dash. Text before the first digit is skipped. Parts that the text doesn't reach are left as
    // the caller had them.
    size_t count = 0;
    for (size_t at = 0; at < text.size() && count < 4;) {
        if (!std::isdigit(static_cast<unsigned char>(text[at]))) {
            if (count > 0 && text[at] != '.')
                break;  // the numbers end at the first other character after them
            ++at;
            continue;
        }
        size_t end = at;
        unsigned long value = 0;
        // The cap is applied after each digit, so a long run of digits stays at 65535 and can't
        // overflow the sum.
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            value = std::min(value * 10 + unsigned(text[end++] - '0'), 0xFFFFul);
        parts[count++] = static_cast<WORD>(value);
        at = end;
    }
}

std::string KernelRelease() {
    utsname name{};
    return uname(&name) == 0 ? name.release : "";
}

std::vector<Platform::AdapterFacts> ReadMachineAdapters(const std::string& sysfs) {
    namespace fs = std::filesystem;
    std::vector<std::pair<int, fs::path>> cards;
    std::error_code error;
    static const std::regex kCard("card([0-9]+)");
    // With the error code passed in, a missing class/drm directory gives an empty loop and so no
    // adapters, instead of an exception.
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(sysfs) / "class/drm", error)) {
        std::smatch match;
        const std::string name = entry.path().filename().string();
        // The whole name must match, which keeps out connector entries such as "card0-HDMI-A-1"
        // and render nodes such as "renderD128".
        if (std::regex_match(name, match, kCard))
            cards.emplace_back(std::stoi(match[1]), entry.path());
    }
    // Directory order is unspecified, and sorting by number puts card2 before card10. The position
    // after sorting becomes the adapter index, so a lone card1 is adapter 0.
    std::sort(cards.begin(), cards.end());
    std::vector<Platform::AdapterFacts> adapters;
    for (const auto& [number, card] : cards) {
        const fs::path device = card / "device";
        Platform::AdapterFacts facts;
        facts.vendorId = ReadHex(device / "vendor");
        facts.deviceId = ReadHex(device / "device");
        // The link's target ends in the driver's name. When the link can't be read the name stays
        // empty and the description says "Unknown".
        facts.driver = fs::read_symlink(device / "driver", error).filename().string();
        std::string version = ReadLine(fs::path(sysfs) / "module" / facts.driver / "version");
        if (version.empty())
            version = KernelRelease();  // an in-tree driver is the kernel's own
        ParseVersion(version, facts.driverVersion);
        char description[128];
        std::snprintf(description, sizeof description, "%s graphics [%04X:%04X]",
                      facts.driver.empty() ? "Unknown" : facts.driver.c_str(), unsigned(facts.vendorId),
                      unsigned(facts.deviceId));
        facts.description = description;
        // The file holds bytes, and shifting by 20 gives megabytes: 8589934592 becomes 8192. A
        // driver that doesn't provide this file leaves the size at 0.
        const unsigned long long vram = std::strtoull(ReadLine(device / "mem_info_vram_total").c_str(), nullptr, 10);
        facts.videoMemoryMB = static_cast<DWORD>(vram >> 20);
        facts.frameBufferMB = facts.videoMemoryMB;
        // The size belongs to the screen, not to the card, so every adapter in the list reports
        // the same one.
        int width = GetSystemMetrics(SM_CXSCREEN);
        int height = GetSystemMetrics(SM_CYSCREEN);
        (void)Platform::DisplayScreenSize(&width, &height);  // the X display's own mode where there is one
        facts.width = UINT(width);
        facts.height = UINT(height);
        adapters.push_back(facts);
    }
    return adapters;
}

std::vector<Platform::AdapterFacts> CurrentAdapters() {
    AdapterState& state = State();
    std::string sysfs;
    {
        // The lock covers only copying the settings; the slower reading of sysfs runs after it is
        // released.
        std::lock_guard<std::mutex> hold(state.lock);
        if (state.fixture)
            return *state.fixture;
        sysfs = state.sysfs;
    }
    return ReadMachineAdapters(sysfs);
}

std::string DeviceName(size_t index) {
    return "\\\\.\\DISPLAY" + std::to_string(index + 1);
}

// Only the last byte varies, 1 for the first adapter. DirectDrawCreateEx recomputes these values
// to find the adapter for a GUID that enumeration handed out, so both must keep using this
// function.
GUID DeviceGuid(size_t index) {
    return GUID{0x51221ab0, 0x6f3b, 0x11d0, {0x9a, 0x1f, 0, 0, 0, 0, 0, static_cast<BYTE>(index + 1)}};
}

// The index counts all adapters, not just NVIDIA ones, and another vendor's adapter gives -1. The
// bounds test has to come before the vendor is looked up.
int FrameBufferSize(UINT adapter, DWORD* megabytes) {
    const std::vector<Platform::AdapterFacts> adapters = CurrentAdapters();
    if (!megabytes || adapter >= adapters.size() || adapters[adapter].vendorId != kNvidiaVendor)
        return -1;
    *megabytes = adapters[adapter].frameBufferMB;
    return 0;
}

// The NVIDIA library is there exactly while an adapter of that vendor is.
void PublishVendorLibrary(const std::vector<Platform::AdapterFacts>& adapters) {
    // Direct3DCreate9 passes the list it has just read, so the registration reflects the adapters
    // as of the latest such call.
    const bool nvidia = std::any_of(adapters.begin(), adapters.end(), [](const Platform::AdapterFacts& facts) {
        return facts.vendorId == kNvidiaVendor;
    });
    if (nvidia)
        Platform::RegisterLibraryExport("nvapi.dll", "NvAPI_GPU_GetFrameBufferSizeMB",
                                        Platform::ToFarProc(&FrameBufferSize));
    else
        Platform::UnregisterLibrary("nvapi.dll");
}

// Shared QueryInterface for the two COM classes below. It grants IUnknown alone, counting a
// reference for the caller, and any other id leaves a null pointer behind; the specific interfaces
// are obtained from the create functions.
template <class Interface>
class Counted : public Platform::ComObject<Interface> {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (!IsEqualGUID(iid, IID_IUnknown))
            return E_NOINTERFACE;
        *object = this;
        this->AddRef();
        return S_OK;
    }
};

// Holds its own copy of the list, so the count and the indexes stay valid for the object's life
// even if the fixture changes.
class Direct3D9 final : public Counted<IDirect3D9> {
public:
    explicit Direct3D9(std::vector<Platform::AdapterFacts> adapters) : m_adapters(std::move(adapters)) {}

    UINT GetAdapterCount() override { return UINT(m_adapters.size()); }
    HRESULT GetAdapterIdentifier(UINT adapter, DWORD, D3DADAPTER_IDENTIFIER9* identifier) override {
        if (adapter >= m_adapters.size() || !identifier)
            return D3DERR_INVALIDCALL;
        const Platform::AdapterFacts& facts = m_adapters[adapter];
        *identifier = D3DADAPTER_IDENTIFIER9{};
        // snprintf cuts a text that is too long for its fixed array and still terminates it.
        std::snprintf(identifier->Driver, sizeof identifier->Driver, "%s", facts.driver.c_str());
        std::snprintf(identifier->Description, sizeof identifier->Description, "%s", facts.description.c_str());
        std::snprintf(identifier->DeviceName, sizeof identifier->DeviceName, "%s", DeviceName(adapter).c_str());
        identifier->DriverVersion.u.HighPart = LONG((DWORD(facts.driverVersion[0]) << 16) | facts.driverVersion[1]);
        identifier->DriverVersion.u.LowPart = (DWORD(facts.driverVersion[2]) << 16) | facts.driverVersion[3];
        identifier->VendorId = facts.vendorId;
        identifier->DeviceId = facts.deviceId;
        identifier->DeviceIdentifier = DeviceGuid(adapter);
        return D3D_OK;
    }
    HRESULT GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) override {
        if (adapter >= m_adapters.size() || !mode)
            return D3DERR_INVALIDCALL;
        *mode = D3DDISPLAYMODE{m_adapters[adapter].width, m_adapters[adapter].height, 60, D3DFMT_X8R8G8B8};
        return D3D_OK;
    }

private:
    std::vector<Platform::AdapterFacts> m_adapters;
};

class DirectDraw7 final : public Counted<IDirectDraw7> {
public:
    explicit DirectDraw7(DWORD megabytes) : m_bytes(megabytes << 20) {}
    // The caps must be given but their contents aren't looked at. Total and free are the same
    // figure, as no use of memory is tracked, and either pointer may be null.
    HRESULT GetAvailableVidMem(DDSCAPS2* caps, DWORD* total, DWORD* free) override {
        if (!caps)
            return DDERR_INVALIDPARAMS;
        if (total)
            *total = m_bytes;
        if (free)
            *free = m_bytes;
        return DD_OK;
    }

private:
    DWORD m_bytes;
};

}  // namespace

// A wrong SDK version returns null before the adapters are read or the library registration is
// touched.
IDirect3D9* Direct3DCreate9(UINT sdkVersion) {
    if (sdkVersion != D3D_SDK_VERSION)
        return nullptr;
    std::vector<Platform::AdapterFacts> adapters = CurrentAdapters();
    PublishVendorLibrary(adapters);
    return new Direct3D9(std::move(adapters));
}

HRESULT DirectDrawEnumerateExA(LPDDENUMCALLBACKEXA callback, LPVOID context, DWORD) {
    if (!callback)
        return DDERR_INVALIDPARAMS;
    const std::vector<Platform::AdapterFacts> adapters = CurrentAdapters();
    for (size_t index = 0; index < adapters.size(); ++index) {
        // The callback takes writable pointers, so it gets local copies, valid only until it
        // returns. No lock is held meanwhile, so it may call DirectDrawCreateEx itself.
        GUID guid = DeviceGuid(index);
        std::string description = adapters[index].description;
        std::string device = DeviceName(index);
        // A callback that returns FALSE ends the enumeration early, which still counts as success.
        if (!callback(&guid, description.data(), device.data(), context, nullptr))
            break;
    }
    return DD_OK;
}

HRESULT DirectDrawCreateEx(GUID* guid, LPVOID* directDraw, REFIID iid, IUnknown* outer) {
    if (!directDraw || outer || !IsEqualGUID(iid, IID_IDirectDraw7))
        return DDERR_INVALIDPARAMS;
    *directDraw = nullptr;
    const std::vector<Platform::AdapterFacts> adapters = CurrentAdapters();
    for (size_t index = 0; index < adapters.size(); ++index) {
        // A null GUID picks the first adapter. With no adapters, or an unknown GUID, the loop
        // falls through to the error and the result pointer stays null.
        if (!guid || IsEqualGUID(*guid, DeviceGuid(index))) {
            *directDraw = static_cast<IDirectDraw7*>(new DirectDraw7(adapters[index].videoMemoryMB));
            return DD_OK;
        }
    }
    return DDERR_INVALIDPARAMS;
}

BOOL EnumDisplayDevicesA(LPCSTR device, DWORD number, DISPLAY_DEVICEA* displayDevice, DWORD) {
    // The caller must fill in cb beforehand. Only adapters are listed, so naming a device, which
    // asks for its monitors, yields FALSE.
    if (device || !displayDevice || displayDevice->cb < sizeof(DISPLAY_DEVICEA))
        return FALSE;
    const std::vector<Platform::AdapterFacts> adapters = CurrentAdapters();
    // Callers count up from 0 until this FALSE tells them the list has ended.
    if (number >= adapters.size())
        return FALSE;
    const Platform::AdapterFacts& facts = adapters[number];
    std::snprintf(displayDevice->DeviceName, sizeof displayDevice->DeviceName, "%s", DeviceName(number).c_str());
    std::snprintf(displayDevice->DeviceString, sizeof displayDevice->DeviceString, "%s", facts.description.c_str());
    std::snprintf(displayDevice->DeviceID, sizeof displayDevice->DeviceID, "PCI\\VEN_%04X&DEV_%04X",
                  unsigned(facts.vendorId), unsigned(facts.deviceId));
    displayDevice->DeviceKey[0] = '\0';
    // Only the first adapter is reported as attached to the desktop and primary.
    displayDevice->StateFlags = number == 0 ? DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE : 0;
    return TRUE;
}

// Copies the list, so the caller's vector needn't outlive the call; null goes back to reading the
// machine.
void Platform::SetAdapterFixture(const std::vector<AdapterFacts>* adapters) {
    AdapterState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.fixture.reset();
    if (adapters)
        state.fixture = *adapters;
}

// Null restores "/sys". The root has no effect while a fixture is set, because CurrentAdapters
// returns that first.
void Platform::SetSysfsRoot(const char* path) {
    AdapterState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.sysfs = path ? path : "/sys";
}
