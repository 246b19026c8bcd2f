#pragma once
// The graphics adapters as Direct3D 9, DirectDraw 7 and the NVIDIA library ("nvapi.dll") report
// them, from what Linux tells of the machine: one adapter per DRM card in sysfs, with its PCI
// vendor and device ids, its kernel driver's name and version (the module's own version, else
// the kernel's, which in-tree drivers share), the display mode of the X display and the video
// memory the driver publishes. Tests replace the machine's facts by a fixture.
#include <string>
#include <vector>

#include "Platform/Core/Com.h"
#include "Platform/Core/Types.h"

#define D3D_SDK_VERSION 32u
#define D3DADAPTER_DEFAULT 0u
#define D3D_OK S_OK
#define D3DERR_INVALIDCALL (static_cast<HRESULT>(0x8876086Cu))
#define D3DFMT_X8R8G8B8 22u
#define MAX_DEVICE_IDENTIFIER_STRING 512

typedef DWORD D3DFORMAT;

typedef struct _D3DADAPTER_IDENTIFIER9 {
    char Driver[MAX_DEVICE_IDENTIFIER_STRING];
    char Description[MAX_DEVICE_IDENTIFIER_STRING];
    char DeviceName[32];
    LARGE_INTEGER DriverVersion;  // HighPart: product and version, LowPart: sub-version and build
    DWORD VendorId;
    DWORD DeviceId;
    DWORD SubSysId;
    DWORD Revision;
    GUID DeviceIdentifier;
    DWORD WHQLLevel;
} D3DADAPTER_IDENTIFIER9;

typedef struct _D3DDISPLAYMODE {
    UINT Width;
    UINT Height;
    UINT RefreshRate;
    D3DFORMAT Format;
} D3DDISPLAYMODE;

struct IDirect3D9 : IUnknown {
    virtual UINT GetAdapterCount() = 0;
    virtual HRESULT GetAdapterIdentifier(UINT adapter, DWORD flags, D3DADAPTER_IDENTIFIER9* identifier) = 0;
    virtual HRESULT GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) = 0;

protected:
    ~IDirect3D9() = default;
};

// Null for any other SDK version.
IDirect3D9* Direct3DCreate9(UINT sdkVersion);

#define DD_OK S_OK
#define DDERR_INVALIDPARAMS E_INVALIDARG
#define DDENUM_ATTACHEDSECONDARYDEVICES 0x00000001u
#define DDSCAPS_VIDEOMEMORY 0x00004000u
#define DDSCAPS_LOCALVIDMEM 0x10000000u

typedef HANDLE HMONITOR;

typedef struct _DDSCAPS2 {
    DWORD dwCaps;
    DWORD dwCaps2;
    DWORD dwCaps3;
    DWORD dwCaps4;
} DDSCAPS2;

// Each device once: its GUID, description and device name (the adapter identifier's DeviceName).
typedef BOOL (*LPDDENUMCALLBACKEXA)(GUID* guid, LPSTR description, LPSTR deviceName, LPVOID context, HMONITOR monitor);
HRESULT DirectDrawEnumerateExA(LPDDENUMCALLBACKEXA callback, LPVOID context, DWORD flags);

struct IDirectDraw7 : IUnknown {
    // In bytes.
    virtual HRESULT GetAvailableVidMem(DDSCAPS2* caps, DWORD* total, DWORD* free) = 0;

protected:
    ~IDirectDraw7() = default;
};

extern const IID IID_IDirectDraw7;
// The device of that GUID (null: the first).
HRESULT DirectDrawCreateEx(GUID* guid, LPVOID* directDraw, REFIID iid, IUnknown* outer);

// "nvapi.dll" is there while an adapter of vendor 0x10DE is. Its export
// "NvAPI_GPU_GetFrameBufferSizeMB" (adapter index, out MB) answers 0 on success.
typedef int (*NvFrameBufferSizeFunction)(UINT adapter, DWORD* megabytes);

#define DISPLAY_DEVICE_ATTACHED_TO_DESKTOP 0x00000001u
#define DISPLAY_DEVICE_PRIMARY_DEVICE 0x00000004u

typedef struct _DISPLAY_DEVICEA {
    DWORD cb;
    CHAR DeviceName[32];
    CHAR DeviceString[128];
    DWORD StateFlags;
    CHAR DeviceID[128];
    CHAR DeviceKey[128];
} DISPLAY_DEVICEA;

// Device null: the adapters in order (the first one shows the desktop); FALSE past the last.
// "user32.dll" exports it by name.
BOOL EnumDisplayDevicesA(LPCSTR device, DWORD number, DISPLAY_DEVICEA* displayDevice, DWORD flags);

namespace Platform {

struct AdapterFacts {
    DWORD vendorId = 0;
    DWORD deviceId = 0;
    std::string description;
    std::string driver;          // the kernel driver's name
    WORD driverVersion[4] = {};  // as Direct3D splits it: high word of the high half first
    UINT width = 0;              // the display mode
    UINT height = 0;
    DWORD videoMemoryMB = 0;
    DWORD frameBufferMB = 0;  // what the NVIDIA library reports
};

// The adapters Direct3D reports from now on; null goes back to the machine's.
void SetAdapterFixture(const std::vector<AdapterFacts>* adapters);
// The folder the machine's adapters are read below (tests give trees of their own; null
// restores "/sys").
void SetSysfsRoot(const char* path);

}  // namespace Platform
