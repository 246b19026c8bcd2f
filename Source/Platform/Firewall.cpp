// The firewall model: one process-wide list of authorised programs behind the manager's chain.
#include "Platform/Firewall.h"

#include <cstring>
#include <mutex>

#include "Platform/Path.h"

const CLSID CLSID_NetFwMgr = {0x304CE942, 0x6E39, 0x40D8, {0x94, 0x3A, 0xB9, 0x13, 0xC4, 0x0C, 0x9C, 0xD4}};
const CLSID CLSID_NetFwAuthorizedApplication = {
    0xEC9846B3, 0x2762, 0x4A6B, {0xA2, 0x14, 0x6A, 0xCB, 0x60, 0x34, 0x62, 0xD2}};
const IID IID_INetFwMgr = {0xF7898AF5, 0xCAC4, 0x4632, {0xA2, 0xEC, 0xDA, 0x06, 0xE5, 0x11, 0x1A, 0xF2}};
const IID IID_INetFwAuthorizedApplication = {
    0xB5E64FFA, 0xC2C5, 0x444E, {0xA3, 0x01, 0xFB, 0x5E, 0x00, 0x01, 0x80, 0x50}};

namespace {

using Platform::WideString;

// Guards both g_results and g_applications.
std::mutex g_lock;
Platform::FirewallResults g_results;
// In order of first addition, with no path appearing twice.
std::vector<Platform::FirewallApplication> g_applications;

// A null string becomes an empty one.
std::string Text(BSTR text) {
    return text ? Platform::ToUtf8(WideString(text)) : std::string();
}

// The one interface of each object of the chain; no identity beyond it.
template <class Interface>
class Single : public Platform::ComObject<Interface> {
public:
    // Answers to IUnknown and to the class's Identity(). On success the caller owns the added
    // reference; for any other id *object is null.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, Identity()))
            return E_NOINTERFACE;
        *object = static_cast<Interface*>(this);
        this->AddRef();
        return S_OK;
    }

protected:
    // Classes that keep this default answer to IUnknown alone. Their callers get the typed pointer
    // straight from the getter of the object before them in the chain.
    virtual const IID& Identity() const { return IID_IUnknown; }
};

class Application final : public Single<INetFwAuthorizedApplication> {
public:
    HRESULT put_Name(BSTR name) override { return Put(m_name, name); }
    HRESULT get_Name(BSTR* name) override { return Get(m_name, name); }
    HRESULT put_ProcessImageFileName(BSTR path) override { return Put(m_path, path); }
    HRESULT get_ProcessImageFileName(BSTR* path) override { return Get(m_path, path); }
    // Accepted but not stored, so the scope never reaches the list of programs.
    HRESULT put_Scope(NET_FW_SCOPE) override { return S_OK; }
    HRESULT put_Enabled(VARIANT_BOOL enabled) override {
        m_enabled = enabled;
        return S_OK;
    }
    HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
        if (!enabled)
            return E_POINTER;
        *enabled = m_enabled;
        return S_OK;
    }

protected:
    const IID& Identity() const override { return IID_INetFwAuthorizedApplication; }

private:
    // Stores a copy, so the caller keeps ownership of its string; null clears the field.
    static HRESULT Put(WideString& field, BSTR text) {
        field = text ? WideString(text) : WideString();
        return S_OK;
    }
    // Each call allocates a new string. An empty field gives an empty string, not null, so null
    // here means that memory ran out.
    static HRESULT Get(const WideString& field, BSTR* text) {
        if (!text)
            return E_POINTER;
        *text = SysAllocString(field.c_str());
        return *text ? S_OK : E_OUTOFMEMORY;
    }

    WideString m_name;
    WideString m_path;
    // An entry counts as enabled unless the caller says otherwise.
    VARIANT_BOOL m_enabled = VARIANT_TRUE;
};

class Applications final : public Single<INetFwAuthorizedApplications> {
public:
    // Reads the entry through its interface and keeps only a copy of the values, so changing the
    // application object afterwards has no effect on the list until it is added again.
    HRESULT Add(INetFwAuthorizedApplication* application) override {
        if (!application)
            return E_POINTER;
        // The getters' results are ignored, so these starting values stand in when one fails: a
        // path that could not be read ends up empty and is refused below.
        BSTR path = nullptr;
        BSTR name = nullptr;
        VARIANT_BOOL enabled = VARIANT_FALSE;
        (void)application->get_ProcessImageFileName(&path);
        (void)application->get_Name(&name);
        (void)application->get_Enabled(&enabled);
        Platform::FirewallApplication entry{Text(path), Text(name), enabled != VARIANT_FALSE};
        SysFreeString(path);
        SysFreeString(name);
        // Logged before any check, so refused calls appear in the log too, and before g_lock is
        // taken, so the lock is not held while logging.
        Platform::LogSystemCall("INetFwAuthorizedApplications::Add " + entry.path + " | " + entry.name);
        std::lock_guard<std::mutex> hold(g_lock);
        // A failure that was set wins over the path check and leaves the list untouched.
        if (FAILED(g_results.add))
            return g_results.add;
        if (entry.path.empty())
            return E_INVALIDARG;
        // Paths are compared byte for byte, so spellings that differ only in case are separate
        // entries. A replaced entry keeps its place in the list.
        for (auto& known : g_applications) {
            if (known.path == entry.path) {
                known = entry;
                return S_OK;
            }
        }
        g_applications.push_back(entry);
        return S_OK;
    }
};

class Profile final : public Single<INetFwProfile> {
public:
    // Every call makes a new object, but the collection holds no state: all of them add to
    // g_applications. The caller owns the reference it gets.
    HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications** applications) override {
        if (!applications)
            return E_POINTER;
        *applications = new Applications;
        return S_OK;
    }
};

class Policy final : public Single<INetFwPolicy> {
public:
    HRESULT get_CurrentProfile(INetFwProfile** profile) override {
        if (!profile)
            return E_POINTER;
        *profile = new Profile;
        return S_OK;
    }
};

class Manager final : public Single<INetFwMgr> {
public:
    HRESULT get_LocalPolicy(INetFwPolicy** policy) override {
        if (!policy)
            return E_POINTER;
        *policy = new Policy;
        return S_OK;
    }

protected:
    const IID& Identity() const override { return IID_INetFwMgr; }
};

// QueryInterface adds the caller's reference and Release drops the one the object was made with.
// If the interface is refused, that Release drops the last reference, so nothing is left behind.
template <class Object>
HRESULT Create(REFIID iid, LPVOID* object) {
    Object* made = new Object;
    const HRESULT result = made->QueryInterface(iid, object);
    made->Release();
    return result;
}

}  // namespace

// A length word in front of the text, as the system's strings have it.
BSTR SysAllocString(const OLECHAR* text) {
    if (!text)
        return nullptr;
    const size_t length = WideString(text).size();
    // For "ab" this is 4 bytes for the length word and 6 for two units and the terminator; the
    // word then holds 4, the text's bytes without the terminator.
    auto* block = static_cast<uint32_t*>(CoTaskMemAlloc(sizeof(uint32_t) + (length + 1) * sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    *block = uint32_t(length * sizeof(OLECHAR));
    // The caller's pointer is to the text, just past the length word.
    BSTR out = reinterpret_cast<BSTR>(block + 1);
    std::memcpy(out, text, (length + 1) * sizeof(OLECHAR));
    return out;
}

// Steps back over the length word to the start of the block, so only strings made by
// SysAllocString may be passed. Null is ignored.
void SysFreeString(BSTR text) {
    if (text)
        CoTaskMemFree(reinterpret_cast<uint32_t*>(text) - 1);
}

namespace Platform {

// Both changes happen under one lock, so no Add can meet the new results with the old list.
void SetFirewallResults(const FirewallResults& results) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_results = results;
    g_applications.clear();
}

// Returns a copy made under the lock; later additions do not show in it.
std::vector<FirewallApplication> GetFirewallApplications() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_applications;
}

HRESULT CreateFirewallManager(REFIID iid, LPVOID* object) {
    return Create<Manager>(iid, object);
}

HRESULT CreateFirewallApplication(REFIID iid, LPVOID* object) {
    return Create<Application>(iid, object);
}

}  // namespace Platform
