/*
 * Looks up, adds, enables and removes port mappings by driving the Windows UPnP COM objects. Init
 * has to succeed first, since the mapping operations go through the NAT object it creates;
 * GetUPNPDeviceInfo uses a device finder of its own and does not need it. The existed and enabled
 * values that HasUPNPDevice reports steer what AddPortForward and RemovePortForward do. The small
 * helpers hand COM references and strings from one owner to the next, so it matters which of them
 * releases what.
 */
#include "Glue/UPNPEngine.h"

#include <cstdio>

#include "Platform/File/Path.h"

namespace {

constexpr const char* kGatewayType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// One byte per UTF-16 unit, as the device texts are copied.
std::string Narrow(BSTR text) {
    std::string narrow;
    for (const OLECHAR* c = text; c && *c; ++c)
        narrow.push_back(static_cast<char>(*c));
    return narrow;
}

// Takes ownership of the string: it is freed even when the call failed, where a null is harmless
// to SysFreeString, and a failure reads as an empty text.
std::string Take(HRESULT result, BSTR text) {
    const std::string taken = SUCCEEDED(result) ? Narrow(text) : std::string();
    SysFreeString(text);
    return taken;
}

std::string Read(IUPnPDevice* device, HRESULT (IUPnPDevice::*get)(BSTR*)) {
    BSTR text = nullptr;
    const HRESULT result = (device->*get)(&text);
    return Take(result, text);
}

// The caller owns the returned string and frees it with SysFreeString.
BSTR Protocol(bool udp) {
    return SysAllocString(Platform::ToWide(udp ? "UDP" : "TCP").c_str());
}

// The next item of an enumerator as the interface asked for; null at the end or on a failure,
// with the result of the step that failed.
template <class Interface>
Interface* NextItem(IEnumVARIANT* items, const IID& iid, HRESULT& result, bool& empty) {
    VARIANT item;
    VariantInit(&item);
    ULONG fetched = 0;
    result = items->Next(1, &item, &fetched);
    empty = false;
    // At the end Next gives S_FALSE, which SUCCEEDED would accept, hence the exact comparison with
    // S_OK.
    if (result != S_OK || fetched != 1)
        return nullptr;
    // Next succeeded here, so result is S_OK and only the flag tells the caller why it got null.
    if (item.vt == VT_EMPTY) {
        empty = true;
        return nullptr;
    }
    // byref shares the VARIANT's union with the interface pointers, so it reads the object
    // whichever of them was filled in. The item's own reference is dropped after the query, which
    // leaves the caller with just the one for the wanted interface.
    IUnknown* object = static_cast<IUnknown*>(item.byref);
    Interface* wanted = nullptr;
    result = object->QueryInterface(iid, reinterpret_cast<void**>(&wanted));
    object->Release();
    return SUCCEEDED(result) ? wanted : nullptr;
}

// Consumes the caller's reference to enumerable, also when the query fails, so callers must not
// release it again.
IEnumVARIANT* EnumeratorOf(IUnknown* enumerable, HRESULT& result) {
    IEnumVARIANT* items = nullptr;
    result = enumerable->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items));
    enumerable->Release();
    return SUCCEEDED(result) ? items : nullptr;
}

}  // namespace

UPNPEngine::~UPNPEngine() {
    if (m_nat)
        m_nat->Release();
}

// Returns false so that a caller can record the message and fail in one statement. The format
// needs exactly one %d; the HRESULT prints as a signed number, E_FAIL (0x80004005) as -2147467259.
// Longer texts are cut to the buffer.
bool UPNPEngine::Fail(const char* format, HRESULT result) {
    std::snprintf(m_message, sizeof m_message, format, static_cast<int>(result));
    return false;
}

bool UPNPEngine::Init() {
    // On a thread where COM is already initialised in the same mode this gives S_FALSE, which
    // passes as success.
    if (const HRESULT result = CoInitialize(nullptr); FAILED(result))
        return Fail("UPNPEngine(HasUPNPDevice) CoInitialize failed: %d", result);
    if (const HRESULT result =
            CoCreateInstance(CLSID_UPnPNAT, nullptr, CLSCTX_ALL, IID_IUPnPNAT, reinterpret_cast<LPVOID*>(&m_nat));
        FAILED(result))
        return Fail("UPNPEngine(HasUPNPDevice) UPnPNAT CoCreateInstance failed: %d", result);
    return true;
}

bool UPNPEngine::GetUPNPDeviceInfo(std::string& manufacturer, std::string& model, std::string& modelNumber,
                                   std::string& url) {
    if (const HRESULT result = CoInitialize(nullptr); FAILED(result))
        return Fail("UPNPEngine(GetUPNPDeviceInfo) CoInitialize failed: %d", result);
    IUPnPDeviceFinder* finder = nullptr;
    HRESULT result = CoCreateInstance(CLSID_UPnPDeviceFinder, nullptr, CLSCTX_ALL, IID_IUPnPDeviceFinder,
                                      reinterpret_cast<LPVOID*>(&finder));
    if (FAILED(result))
        return Fail("UPNPEngine(GetUPNPDeviceInfo) CoInitialize failed: %d", result);
    IUPnPDevices* devices = nullptr;
    BSTR type = SysAllocString(Platform::ToWide(kGatewayType).c_str());
    result = finder->FindByType(type, 0, &devices);
    SysFreeString(type);
    finder->Release();
    if (FAILED(result) || !devices)
        return Fail("UPNPEngine(GetUPNPDeviceInfo) FindByType failed: %d", result);
    IUnknown* enumerable = nullptr;
    result = devices->get__NewEnum(&enumerable);
    devices->Release();
    IEnumVARIANT* items = SUCCEEDED(result) ? EnumeratorOf(enumerable, result) : nullptr;
    if (!items)
        return Fail("UPNPEngine(GetUPNPDeviceInfo) QueryInterface failed: %d", result);
    bool empty = false;
    IUPnPDevice* device = NextItem<IUPnPDevice>(items, IID_IUPnPDevice, result, empty);
    items->Release();
    if (!device)
        return false;  // no gateway answered
    manufacturer = Read(device, &IUPnPDevice::get_ManufacturerName);
    model = Read(device, &IUPnPDevice::get_ModelName);
    modelNumber = Read(device, &IUPnPDevice::get_ModelNumber);
    url = Read(device, &IUPnPDevice::get_PresentationURL);
    device->Release();
    return true;
}

// The caller owns the collection returned and must release it. Without a successful Init the
// result is E_POINTER; a call that succeeds but hands out no collection also counts as a failure,
// and its message then shows the success code.
IStaticPortMappingCollection* UPNPEngine::Mappings(const char* failure) {
    IStaticPortMappingCollection* mappings = nullptr;
    const HRESULT result = m_nat ? m_nat->get_StaticPortMappingCollection(&mappings) : E_POINTER;
    if (FAILED(result) || !mappings) {
        (void)Fail(failure, result);
        return nullptr;
    }
    return mappings;
}

bool UPNPEngine::HasUPNPDevice(uint32_t port, bool udp, uint8_t& existed, uint8_t& enabled, uint8_t& deviceFound) {
    existed = 0;
    enabled = 0;
    deviceFound = m_nat ? 1 : 0;
    IStaticPortMappingCollection* mappings =
        Mappings("UPNPEngine(HasUPNPDevice) getStaticPortMappingCollection failed: %d");
    if (!mappings)
        return false;
    LONG count = 0;
    HRESULT result = mappings->get_Count(&count);
    IUnknown* enumerable = nullptr;
    if (SUCCEEDED(result))
        result = mappings->get__NewEnum(&enumerable);
    mappings->Release();
    if (FAILED(result))
        return Fail("UPNPEngine(HasUPNPDevice) get_Count failed: %d", result);
    IEnumVARIANT* items = EnumeratorOf(enumerable, result);
    if (!items)
        return Fail("UPNPEngine(HasUPNPDevice) QueryInterface failed: %d", result);
    const std::string wanted = udp ? "UDP" : "TCP";
    bool ok = true;
    // The count taken earlier drives the loop, so an enumerator that ends sooner is a failure:
    // with count 3 and two items, the third Next gives S_FALSE and the message shows 1. With count
    // 0 the call succeeds and existed stays 0. A match does not end the loop, so a failure on a
    // later entry still makes the call return false.
    for (LONG i = 0; i < count && ok; ++i) {
        bool empty = false;
        IStaticPortMapping* mapping = NextItem<IStaticPortMapping>(items, IID_IStaticPortMapping, result, empty);
        if (!mapping) {
            ok = empty ? Fail("UPNPEngine(HasUPNPDevice) varCurMapping.vt == Empty failed: %d", result)
                       : Fail("UPNPEngine(HasUPNPDevice) Next failed: %d", result);
            break;
        }
        LONG external = 0;
        BSTR protocol = nullptr;
        VARIANT_BOOL on = VARIANT_FALSE;
        // The protocol is fetched after the port, so no string is pending if the port getter
        // fails. In the comparison Take comes first, which frees the string for every entry
        // compared, not just for those on the wanted port.
        if (FAILED(result = mapping->get_ExternalPort(&external))) {
            ok = Fail("UPNPEngine(HasUPNPDevice) get_ExternalPort failed: %d", result);
        } else if (FAILED(result = mapping->get_Protocol(&protocol))) {
            ok = Fail("UPNPEngine(HasUPNPDevice) get_Protocol failed: %d", result);
        } else if (Take(S_OK, protocol) == wanted && uint32_t(external) == port) {
            if (FAILED(result = mapping->get_Enabled(&on))) {
                ok = Fail("UPNPEngine(HasUPNPDevice) get_Enabled failed: %d", result);
            } else {
                existed = 1;
                // VARIANT_TRUE is -1, so the flag is compared with VARIANT_FALSE instead of with
                // 1.
                enabled = on != VARIANT_FALSE ? 1 : 0;
            }
        }
        mapping->Release();
    }
    items->Release();
    return ok;
}

bool UPNPEngine::AddPortForward(uint32_t externalPort, uint32_t internalPort, const std::string& internalClient,
                                bool udp, const std::string& description, uint8_t existed, uint8_t enabled) {
    if (existed && enabled)
        return true;
    IStaticPortMappingCollection* mappings =
        Mappings("UPNPEngine(HasUPNPDevice) getStaticPortMappingCollection failed: %d");
    if (!mappings)
        return false;
    BSTR protocol = Protocol(udp);
    bool ok = true;
    IStaticPortMapping* mapping = nullptr;
    if (existed) {
        // The existing mapping is only switched on; the arguments for internal port, client and
        // description go unused.
        HRESULT result = mappings->get_Item(LONG(externalPort), protocol, &mapping);
        if (SUCCEEDED(result))
            result = mapping->Enable(VARIANT_TRUE);
        if (FAILED(result))
            ok = Fail("UPNPEngine(RemovePortForward) Disable failed: %d", result);
    } else {
        BSTR client = SysAllocString(Platform::ToWide(internalClient).c_str());
        BSTR text = SysAllocString(Platform::ToWide(description).c_str());
        const HRESULT result =
            mappings->Add(LONG(externalPort), protocol, LONG(internalPort), client, VARIANT_TRUE, text, &mapping);
        SysFreeString(client);
        SysFreeString(text);
        if (FAILED(result))
            ok = Fail("UPNPEngine(AddPortForward) Add failed: %d", result);
    }
    // Still null when get_Item or Add handed out no mapping.
    if (mapping)
        mapping->Release();
    SysFreeString(protocol);
    mappings->Release();
    return ok;
}

// existed and enabled must be the values from before AddPortForward. With 1 and 0 the mapping is
// disabled again, with 1 and 1 it is set enabled as it was, and with existed 0 it is removed.
bool UPNPEngine::RemovePortForward(uint32_t port, bool udp, uint8_t existed, uint8_t enabled) {
    IStaticPortMappingCollection* mappings =
        Mappings("UPNPEngine(HasUPNPDevice) getStaticPortMappingCollection failed: %d");
    if (!mappings)
        return false;
    BSTR protocol = Protocol(udp);
    bool ok = true;
    if (existed) {
        IStaticPortMapping* mapping = nullptr;
        HRESULT result = mappings->get_Item(LONG(port), protocol, &mapping);
        if (FAILED(result)) {
            ok = Fail("UPNPEngine(RemovePortForward) get_Item failed: %d", result);
        } else {
            if (FAILED(result = mapping->Enable(enabled ? VARIANT_TRUE : VARIANT_FALSE)))
                ok = Fail("UPNPEngine(RemovePortForward) Disable failed: %d", result);
            mapping->Release();
        }
    } else if (const HRESULT result = mappings->Remove(LONG(port), protocol); FAILED(result)) {
        ok = Fail("UPNPEngine(RemovePortForward) Remove failed: %d", result);
    }
    SysFreeString(protocol);
    mappings->Release();
    return ok;
}
