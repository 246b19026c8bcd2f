/*
 * Puts COM objects in the shape of Windows' NAT and device finder interfaces in front of
 * UpnpGateway. Asking Nat for its collection, or DeviceFinder for a type, runs a blocking gateway
 * search. The collection and its Mapping objects share the gateway found and talk to it on later
 * calls, while Device objects keep only copied texts. Enumerator carries both kinds of item to the
 * caller. An object starts with one reference, which passes to whoever receives the pointer.
 */
#include "Platform/Net/UpnpNat.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/File/Path.h"
#include "Platform/Net/UpnpGateway.h"

const CLSID CLSID_UPnPNAT = {0x4A1C62D3, 0x52A0, 0x4C2E, {0x9B, 0x41, 0x1D, 0x7C, 0x60, 0xA8, 0x33, 0x01}};
const IID IID_IUPnPNAT = {0x4A1C62D3, 0x52A0, 0x4C2E, {0x9B, 0x41, 0x1D, 0x7C, 0x60, 0xA8, 0x33, 0x02}};
const CLSID CLSID_UPnPDeviceFinder = {0x4A1C62D3, 0x52A0, 0x4C2E, {0x9B, 0x41, 0x1D, 0x7C, 0x60, 0xA8, 0x33, 0x03}};
const IID IID_IUPnPDeviceFinder = {0x4A1C62D3, 0x52A0, 0x4C2E, {0x9B, 0x41, 0x1D, 0x7C, 0x60, 0xA8, 0x33, 0x04}};
const IID IID_IUPnPDevice = {0x4A1C62D3, 0x52A0, 0x4C2E, {0x9B, 0x41, 0x1D, 0x7C, 0x60, 0xA8, 0x33, 0x05}};
const IID IID_IStaticPortMapping = {0x4A1C62D3, 0x52A0, 0x4C2E, {0x9B, 0x41, 0x1D, 0x7C, 0x60, 0xA8, 0x33, 0x06}};
const IID IID_IEnumVARIANT = {0x4A1C62D3, 0x52A0, 0x4C2E, {0x9B, 0x41, 0x1D, 0x7C, 0x60, 0xA8, 0x33, 0x07}};

namespace {

using Platform::UpnpEntry;
using Platform::UpnpGateway;
using Gateway = std::shared_ptr<const UpnpGateway>;

// Windows' finder and NAT object search for about as long.
constexpr int kSearchMs = 2000;
// Bounds the walk in Table, which would otherwise go on for as long as a gateway keeps answering
// with entries.
constexpr int kMostEntries = 1024;
constexpr const char* kGatewayType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

std::string Text(BSTR text) {
    return text ? Platform::ToUtf8(Platform::WideString(text)) : std::string();
}

// The caller owns the new BSTR and frees it with SysFreeString.
HRESULT Give(const std::string& text, BSTR* out) {
    if (!out)
        return E_POINTER;
    *out = SysAllocString(Platform::ToWide(text).c_str());
    return S_OK;
}

// Only code 714 keeps a meaning of its own, as HRESULT 0x80070002, so a caller can tell an absent
// mapping from a gateway that failed. Other nonzero codes, 713 and the library's negative ones
// included, become E_FAIL.
HRESULT FromCode(int code) {
    if (code == 0)
        return S_OK;
    return code == Platform::kUpnpNoSuchEntry ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : E_FAIL;
}

// The QueryInterface shared by the objects here. Each answers to IUnknown and to the one identity
// its constructor passes; collections without an IID constant pass IID_IUnknown and so answer to
// that alone.
template <class Interface>
class Object : public Platform::ComObject<Interface> {
public:
    explicit Object(const IID& identity) : m_identity(identity) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, m_identity))
            return E_NOINTERFACE;
        *object = static_cast<Interface*>(this);
        this->AddRef();
        return S_OK;
    }

private:
    // A reference, not a copy, so the IID passed in has to outlive the object. The constants at
    // namespace scope do.
    const IID& m_identity;
};

// Hands out its items, each with one reference of its own.
class Enumerator final : public Object<IEnumVARIANT> {
public:
    // Takes over the one reference each item arrives with; the destructor gives it back.
    explicit Enumerator(std::vector<IUnknown*> items) : Object(IID_IEnumVARIANT), m_items(std::move(items)) {}
    ~Enumerator() override {
        for (IUnknown* item : m_items)
            item->Release();
    }
    // With three items, Next(2) gives two and S_OK, a second Next(2) gives the last one and
    // S_FALSE, and a third gives none and S_FALSE. The position is kept between calls until Reset.
    HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) override {
        if (!items)
            return E_POINTER;
        ULONG given = 0;
        for (; given < count && m_next < m_items.size(); ++given, ++m_next) {
            VariantInit(&items[given]);
            items[given].vt = VT_DISPATCH;
            items[given].byref = m_items[m_next];
            // The receiver's own reference, so an item it keeps outlives the enumerator.
            m_items[m_next]->AddRef();
        }
        if (fetched)
            *fetched = given;
        return given == count ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        m_next = 0;
        return S_OK;
    }

private:
    std::vector<IUnknown*> m_items;
    size_t m_next = 0;
};

// A copy of one table entry plus the gateway it came from. The getters answer from the copy
// without asking the gateway again; Enable does go to the gateway.
class Mapping final : public Object<IStaticPortMapping> {
public:
    Mapping(Gateway gateway, UpnpEntry entry)
        : Object(IID_IStaticPortMapping), m_gateway(std::move(gateway)), m_entry(std::move(entry)) {}
    HRESULT get_ExternalPort(LONG* port) override {
        if (!port)
            return E_POINTER;
        *port = std::atol(m_entry.externalPort.c_str());
        return S_OK;
    }
    HRESULT get_Protocol(BSTR* protocol) override { return Give(m_entry.protocol, protocol); }
    // Any text but "0" counts as enabled, an empty one included.
    HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
        if (!enabled)
            return E_POINTER;
        *enabled = m_entry.enabled != "0" ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // UpnpGateway has no call that only flips the flag, so the entry is added again under the same
    // port, protocol and client. The copy changes only once the gateway has accepted, which keeps
    // get_Enabled at the last known state after a failure.
    HRESULT Enable(VARIANT_BOOL enabled) override {
        const HRESULT result = FromCode(m_gateway->Add(m_entry.externalPort, m_entry.protocol, m_entry.client,
                                                       m_entry.description, enabled != VARIANT_FALSE));
        if (SUCCEEDED(result))
            m_entry.enabled = enabled != VARIANT_FALSE ? "1" : "0";
        return result;
    }

private:
    Gateway m_gateway;
    UpnpEntry m_entry;
};

class Mappings final : public Object<IStaticPortMappingCollection> {
public:
    explicit Mappings(Gateway gateway) : Object(IID_IUnknown), m_gateway(std::move(gateway)) {}
    // Reads the whole table anew, so two enumerations may differ if a mapping changed between
    // them. The Enumerator takes over the first reference of each Mapping.
    HRESULT get__NewEnum(IUnknown** enumerator) override {
        if (!enumerator)
            return E_POINTER;
        std::vector<IUnknown*> items;
        for (const UpnpEntry& entry : Table())
            items.push_back(new Mapping(m_gateway, entry));
        *enumerator = new Enumerator(std::move(items));
        return S_OK;
    }
    HRESULT get_Item(LONG externalPort, BSTR protocol, IStaticPortMapping** mapping) override {
        if (!mapping)
            return E_POINTER;
        *mapping = nullptr;
        // A single lookup by port and protocol, without walking the table. The result pointer is
        // already null at this point and stays so if the lookup fails.
        UpnpEntry entry = m_gateway->Entry(std::to_string(externalPort), Text(protocol));
        if (const HRESULT result = FromCode(entry.code); FAILED(result))
            return result;
        *mapping = new Mapping(m_gateway, std::move(entry));
        return S_OK;
    }
    HRESULT get_Count(LONG* count) override {
        if (!count)
            return E_POINTER;
        *count = LONG(Table().size());
        return S_OK;
    }
    HRESULT Remove(LONG externalPort, BSTR protocol) override {
        return FromCode(m_gateway->Remove(std::to_string(externalPort), Text(protocol)));
    }
    // The gateway's service maps a port to the same port only.
    HRESULT Add(LONG externalPort, BSTR protocol, LONG internalPort, BSTR internalClient, VARIANT_BOOL enabled,
                BSTR description, IStaticPortMapping** mapping) override {
        if (externalPort != internalPort)
            return E_INVALIDARG;
        const std::string port = std::to_string(externalPort);
        if (const HRESULT result = FromCode(m_gateway->Add(port, Text(protocol), Text(internalClient),
                                                           Text(description), enabled != VARIANT_FALSE));
            FAILED(result))
            return result;
        // The mapping handed back is read from the gateway, not built from the arguments, so it
        // shows what was recorded. The result of Add is then that of this lookup.
        if (mapping)
            return get_Item(externalPort, protocol, mapping);
        return S_OK;
    }

private:
    // Asks for index 0, 1, 2 and so on until a code other than 0 comes back, one blocking exchange
    // each: a table of three entries takes four. An exchange that fails ends the list just as the
    // end of the table does.
    std::vector<UpnpEntry> Table() const {
        std::vector<UpnpEntry> entries;
        for (int index = 0; index < kMostEntries; ++index) {
            UpnpEntry entry = m_gateway->EntryAt(index);
            if (entry.code != 0)
                break;
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    Gateway m_gateway;
};

class Nat final : public Object<IUPnPNAT> {
public:
    Nat() : Object(IID_IUPnPNAT) {}
    HRESULT get_StaticPortMappingCollection(IStaticPortMappingCollection** collection) override {
        if (!collection)
            return E_POINTER;
        // Every call searches again, so a caller should keep the collection rather than ask for it
        // repeatedly.
        Gateway gateway = UpnpGateway::Discover(kSearchMs);
        *collection = gateway ? new Mappings(std::move(gateway)) : nullptr;
        return S_OK;
    }
};

class Device final : public Object<IUPnPDevice> {
public:
    explicit Device(Platform::UpnpGatewayTexts texts) : Object(IID_IUPnPDevice), m_texts(std::move(texts)) {}
    HRESULT get_ManufacturerName(BSTR* text) override { return Give(m_texts.manufacturer, text); }
    HRESULT get_ModelName(BSTR* text) override { return Give(m_texts.modelName, text); }
    HRESULT get_ModelNumber(BSTR* text) override { return Give(m_texts.modelNumber, text); }
    HRESULT get_PresentationURL(BSTR* text) override { return Give(m_texts.url, text); }

private:
    Platform::UpnpGatewayTexts m_texts;
};

// The list is fixed when FindByType builds it; each enumeration makes new Device objects from the
// stored texts.
class Devices final : public Object<IUPnPDevices> {
public:
    explicit Devices(std::vector<Platform::UpnpGatewayTexts> found) : Object(IID_IUnknown), m_found(std::move(found)) {}
    HRESULT get_Count(LONG* count) override {
        if (!count)
            return E_POINTER;
        *count = LONG(m_found.size());
        return S_OK;
    }
    HRESULT get__NewEnum(IUnknown** enumerator) override {
        if (!enumerator)
            return E_POINTER;
        std::vector<IUnknown*> items;
        for (const auto& texts : m_found)
            items.push_back(new Device(texts));
        *enumerator = new Enumerator(std::move(items));
        return S_OK;
    }

private:
    std::vector<Platform::UpnpGatewayTexts> m_found;
};

class DeviceFinder final : public Object<IUPnPDeviceFinder> {
public:
    DeviceFinder() : Object(IID_IUPnPDeviceFinder) {}
    HRESULT FindByType(BSTR type, DWORD, IUPnPDevices** devices) override {
        if (!devices)
            return E_POINTER;
        std::vector<Platform::UpnpGatewayTexts> found;
        // Another type gets an empty list at once, without the wait of a search.
        if (Text(type) == kGatewayType) {
            // Only the texts are copied out; the gateway itself is released at the end of this
            // block.
            if (Gateway gateway = UpnpGateway::Discover(kSearchMs))
                found.push_back(gateway->Texts());
        }
        *devices = new Devices(std::move(found));
        return S_OK;
    }
};

// The new object holds one reference and a successful QueryInterface adds the caller's. Releasing
// the first leaves the caller as sole owner, or destroys the object when the interface was
// refused.
template <class Made>
HRESULT Create(REFIID iid, LPVOID* object) {
    Made* made = new Made;
    const HRESULT result = made->QueryInterface(iid, object);
    made->Release();
    return result;
}

}  // namespace

HRESULT Platform::CreateUpnpNat(REFIID iid, LPVOID* object) {
    return Create<Nat>(iid, object);
}

HRESULT Platform::CreateUpnpDeviceFinder(REFIID iid, LPVOID* object) {
    return Create<DeviceFinder>(iid, object);
}
