// The graphics adapters from a sysfs tree: one adapter per DRM card (connectors left out), in
// card order, with the PCI ids, the driver's name and version and its video memory, as Direct3D 9,
// DirectDraw and the NVIDIA library report them.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

#include "Platform/Display/GraphicsAdapter.h"
#include "Platform/Core/Library.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of its statement, so the text is in the file before the
// next step reads the tree.
void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Lays out one card as sysfs does: the ids are text files ending in a newline, and the driver is a
// link whose target's last name is the driver's name. The Write calls come first because they make
// the folder that the link is put in.
void Card(const fs::path& sysfs, const char* card, const char* vendor, const char* device, const char* driver) {
    const fs::path folder = sysfs / "class/drm" / card / "device";
    Write(folder / "vendor", vendor);
    Write(folder / "device", device);
    fs::create_directories(sysfs / "bus/pci/drivers" / driver);
    fs::create_symlink(sysfs / "bus/pci/drivers" / driver, folder / "driver");
}

class GraphicsAdapters : public testing::Test {
protected:
    // card1 is made before card0, yet the tests expect card0 as adapter 0, so the order must come
    // from the names and not from the making. The connector and renderD128 are entries that must
    // not be counted as adapters. The module version is written for nvidia alone, which leaves
    // i915 to fall back on the kernel's version.
    void SetUp() override {
        const fs::path sysfs = m_root.Path();
        Card(sysfs, "card1", "0x8086\n", "0x3e92\n", "i915");
        Card(sysfs, "card0", "0x10de\n", "0x1b80\n", "nvidia");
        Write(sysfs / "class/drm/card0/device/mem_info_vram_total", "8589934592\n");
        fs::create_directories(sysfs / "class/drm/card0-DP-1");
        fs::create_directories(sysfs / "class/drm/renderD128");
        Write(sysfs / "module/nvidia/version", "535.104.05\n");
        Platform::SetSysfsRoot(m_root.Path().c_str());
    }
    // Runs before m_root is destroyed, so the platform stops using the folder before it is
    // removed.
    void TearDown() override { Platform::SetSysfsRoot(nullptr); }

    TestSupport::TempFolder m_root;
};

TEST_F(GraphicsAdapters, EachCardIsAnAdapterWithItsIdsDriverAndMemory) {
    // A version number other than D3D_SDK_VERSION gets no interface.
    EXPECT_EQ(Direct3DCreate9(31), nullptr);
    IDirect3D9* direct3D = Direct3DCreate9(D3D_SDK_VERSION);
    ASSERT_NE(direct3D, nullptr);
    ASSERT_EQ(direct3D->GetAdapterCount(), 2u);
    D3DADAPTER_IDENTIFIER9 first;
    ASSERT_EQ(direct3D->GetAdapterIdentifier(0, 0, &first), D3D_OK);
    EXPECT_EQ(first.VendorId, 0x10DEu);
    EXPECT_EQ(first.DeviceId, 0x1B80u);
    EXPECT_STREQ(first.Driver, "nvidia");
    EXPECT_STREQ(first.DeviceName, "\\\\.\\DISPLAY1");
    // The version 535.104.05 is packed in 16-bit fields: 535 and 104 fill the high part, and 5
    // goes into the upper half of the low part, leaving its lower half 0.
    EXPECT_EQ(DWORD(first.DriverVersion.u.HighPart), (535u << 16) | 104u);
    EXPECT_EQ(first.DriverVersion.u.LowPart, 5u << 16);

    D3DADAPTER_IDENTIFIER9 second;
    ASSERT_EQ(direct3D->GetAdapterIdentifier(1, 0, &second), D3D_OK);
    EXPECT_EQ(second.VendorId, 0x8086u);
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    // atoi stops at the first dot, so a release such as "6.8.0" gives the major version 6.
    EXPECT_EQ(DWORD(second.DriverVersion.u.HighPart) >> 16, DWORD(std::atoi(name.release)))
        << "an in-tree driver carries the kernel's version";
    D3DDISPLAYMODE mode{};
    EXPECT_EQ(direct3D->GetAdapterDisplayMode(1, &mode), D3D_OK);
    EXPECT_GT(mode.Width, 0u);
    // With two adapters the valid indexes are 0 and 1, so 2 is the first one refused.
    EXPECT_EQ(direct3D->GetAdapterIdentifier(2, 0, &second), D3DERR_INVALIDCALL);
    direct3D->Release();

    IDirectDraw7* directDraw = nullptr;
    ASSERT_EQ(DirectDrawCreateEx(nullptr, reinterpret_cast<LPVOID*>(&directDraw), IID_IDirectDraw7, nullptr), DD_OK);
    DDSCAPS2 caps{DDSCAPS_VIDEOMEMORY, 0, 0, 0};
    DWORD total = 0;
    EXPECT_EQ(directDraw->GetAvailableVidMem(&caps, &total, nullptr), DD_OK);
    EXPECT_EQ(total, 8192u << 20);
    directDraw->Release();

    HMODULE nvapi = LoadLibraryA("nvapi.dll");
    ASSERT_NE(nvapi, nullptr) << "an NVIDIA adapter brings its library";
    auto frameBuffer =
        Platform::FromFarProc<int(UINT, DWORD*)>(GetProcAddress(nvapi, "NvAPI_GPU_GetFrameBufferSizeMB"));
    ASSERT_NE(frameBuffer, nullptr);
    DWORD megabytes = 0;
    EXPECT_EQ(frameBuffer(0, &megabytes), 0);
    // The 8589934592 bytes of mem_info_vram_total are 8192 * 1048576, hence 8192 megabytes.
    EXPECT_EQ(megabytes, 8192u);
    EXPECT_NE(frameBuffer(1, &megabytes), 0) << "not for the Intel adapter";
    (void)FreeLibrary(nvapi);
}

TEST_F(GraphicsAdapters, AMachineWithoutCardsHasNoAdapterAndNoVendorLibrary) {
    TestSupport::TempFolder empty;
    // Replaces the tree that SetUp installed with an empty one. Direct3D must still be created
    // there and report a count of zero, rather than fail as a whole.
    Platform::SetSysfsRoot(empty.Path().c_str());
    IDirect3D9* direct3D = Direct3DCreate9(D3D_SDK_VERSION);
    ASSERT_NE(direct3D, nullptr);
    EXPECT_EQ(direct3D->GetAdapterCount(), 0u);
    direct3D->Release();
    EXPECT_EQ(LoadLibraryA("nvapi.dll"), nullptr);
}

}  // namespace
