#pragma once
// The Windows UPnP NAT objects: UPnPNAT (hnetcfg.dll) with the gateway's static port mappings,
// and UPnPDeviceFinder (upnp.dll) with the devices of a type, over the Internet gateway that
// miniupnpc finds (UpnpGateway.h). Each collection is the gateway's table when it was asked for;
// changes go to the gateway at once. Without a gateway, get_StaticPortMappingCollection gives
// S_OK and a null collection, and FindByType an empty device list, as on Windows.
#include "Platform/Core/Com.h"
#include "Platform/Ole/Ole.h"

extern const CLSID CLSID_UPnPNAT;
extern const IID IID_IUPnPNAT;
extern const CLSID CLSID_UPnPDeviceFinder;
extern const IID IID_IUPnPDeviceFinder;
extern const IID IID_IUPnPDevice;
extern const IID IID_IStaticPortMapping;
extern const IID IID_IEnumVARIANT;

#ifndef CLSCTX_ALL
#define CLSCTX_ALL 0x17u
#endif

#ifndef VT_DISPATCH
#define VT_DISPATCH 9
#endif

// The enumerators hand out each item as a VT_DISPATCH VARIANT whose byref holds the item with
// one reference, which the receiver releases.
struct IEnumVARIANT : IUnknown {
    // S_FALSE when fewer than count items were left.
    virtual HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) = 0;
    virtual HRESULT Reset() = 0;

protected:
    ~IEnumVARIANT() = default;
};

struct IUPnPDevice : IUnknown {
    virtual HRESULT get_ManufacturerName(BSTR* text) = 0;
    virtual HRESULT get_ModelName(BSTR* text) = 0;
    virtual HRESULT get_ModelNumber(BSTR* text) = 0;
    virtual HRESULT get_PresentationURL(BSTR* text) = 0;

protected:
    ~IUPnPDevice() = default;
};

struct IUPnPDevices : IUnknown {
    virtual HRESULT get_Count(LONG* count) = 0;
    // An IEnumVARIANT.
    virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;

protected:
    ~IUPnPDevices() = default;
};

struct IUPnPDeviceFinder : IUnknown {
    virtual HRESULT FindByType(BSTR type, DWORD flags, IUPnPDevices** devices) = 0;

protected:
    ~IUPnPDeviceFinder() = default;
};

struct IStaticPortMapping : IUnknown {
    virtual HRESULT get_ExternalPort(LONG* port) = 0;
    virtual HRESULT get_Protocol(BSTR* protocol) = 0;
    virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
    virtual HRESULT Enable(VARIANT_BOOL enabled) = 0;

protected:
    ~IStaticPortMapping() = default;
};

struct IStaticPortMappingCollection : IUnknown {
    // An IEnumVARIANT of IStaticPortMapping items.
    virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;
    virtual HRESULT get_Item(LONG externalPort, BSTR protocol, IStaticPortMapping** mapping) = 0;
    virtual HRESULT get_Count(LONG* count) = 0;
    virtual HRESULT Remove(LONG externalPort, BSTR protocol) = 0;
    virtual HRESULT Add(LONG externalPort, BSTR protocol, LONG internalPort, BSTR internalClient, VARIANT_BOOL enabled,
                        BSTR description, IStaticPortMapping** mapping) = 0;

protected:
    ~IStaticPortMappingCollection() = default;
};

struct IUPnPNAT : IUnknown {
    virtual HRESULT get_StaticPortMappingCollection(IStaticPortMappingCollection** collection) = 0;

protected:
    ~IUPnPNAT() = default;
};

namespace Platform {

HRESULT CreateUpnpNat(REFIID iid, LPVOID* object);
HRESULT CreateUpnpDeviceFinder(REFIID iid, LPVOID* object);

}  // namespace Platform
