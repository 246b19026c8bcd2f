// The firewall model: one process-wide set of rules behind the manager's chain.
#include "Platform/Net/Firewall.h"

#include <cstring>
#include <map>
#include <mutex>

#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"

const CLSID CLSID_NetFwMgr = {0x304CE942, 0x6E39, 0x40D8, {0x94, 0x3A, 0xB9, 0x13, 0xC4, 0x0C, 0x9C, 0xD4}};
const CLSID CLSID_NetFwAuthorizedApplication = {
    0xEC9846B3, 0x2762, 0x4A6B, {0xA2, 0x14, 0x6A, 0xCB, 0x60, 0x34, 0x62, 0xD2}};
// QueryInterface compares the interface identifiers by value, so one changed digit turns a
// caller's query into E_NOINTERFACE.
const IID IID_INetFwMgr = {0xF7898AF5, 0xCAC4, 0x4632, {0xA2, 0xEC, 0xDA, 0x06, 0xE5, 0x11, 0x1A, 0xF2}};
const IID IID_INetFwAuthorizedApplication = {
    0xB5E64FFA, 0xC2C5, 0x444E, {0xA3, 0x01, 0xFB, 0x5E, 0x00, 0x01, 0x80, 0x50}};
const CLSID CLSID_NetFwOpenPort = {0x0CA545C6, 0x37AD, 0x4A6C, {0xBF, 0x92, 0x9F, 0x76, 0x10, 0x06, 0x7E, 0xF5}};
const IID IID_INetFwOpenPort = {0xE0483BA0, 0x47FF, 0x4D9C, {0xA6, 0xD6, 0x77, 0x41, 0xD0, 0xB1, 0x95, 0xF7}};

namespace {

using Platform::WideString;

// One lock for the results, the injected codes and the rules. It is not recursive: code that holds
// it must not call InjectedNow or a method here that locks.
std::mutex g_lock;
Platform::FirewallResults g_results;
// Keyed by the text of the call, such as INetFwOpenPorts::Add; a key that differs in one letter
// matches no lookup and has no effect. Applications::Add asks g_results.add instead.
std::map<std::string, HRESULT> g_callResults;
Platform::FirewallState g_state;

// The injected result of a call, S_OK when none; taken under the lock.
HRESULT Injected(const char* call) {
    // Methods that test the result with FAILED go on as if nothing were injected when it is a
    // success code such as S_FALSE; getters that return it directly pass it on.
    auto found = g_callResults.find(call);
    return found == g_callResults.end() ? S_OK : found->second;
}

// For methods that do not hold g_lock; under it, this would lock twice.
HRESULT InjectedNow(const char* call) {
    std::lock_guard<std::mutex> hold(g_lock);
    return Injected(call);
}

// Gives a new object to the caller along with its first reference. With nowhere to put it, the
// object is released so that it does not leak. Callers name the interface as Out, since the two
// arguments would deduce different types, such as Services and INetFwServices.
template <class Out>
HRESULT Hand(Out* made, Out** out) {
    if (!out) {
        made->Release();
        return E_POINTER;
    }
    *out = made;
    return S_OK;
}

std::string Text(BSTR text) {
    return text ? Platform::ToUtf8(WideString(text)) : std::string();
}

// The one interface of each object of the chain; no identity beyond it.
template <class Interface>
class Single : public Platform::ComObject<Interface> {
public:
    // Answers IUnknown and the one interface that Identity names. The result is cleared before the
    // check, so a refused query leaves null, and the caller owns the reference added on success.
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
    // A class that does not override this, such as Profile or Services, answers for IUnknown
    // alone; callers get its interface from the getter of the object above it in the chain.
    virtual const IID& Identity() const { return IID_IUnknown; }
};

// A program entry the caller fills in before Applications::Add. Its fields are its own and need no
// g_lock; Add copies them, so later changes here do not reach the rule.
class Application final : public Single<INetFwAuthorizedApplication> {
public:
    HRESULT put_Name(BSTR name) override { return Put(m_name, name); }
    HRESULT get_Name(BSTR* name) override { return Get(m_name, name); }
    HRESULT put_ProcessImageFileName(BSTR path) override { return Put(m_path, path); }
    HRESULT get_ProcessImageFileName(BSTR* path) override { return Get(m_path, path); }
    HRESULT put_Scope(NET_FW_SCOPE) override { return S_OK; }
    HRESULT put_Enabled(VARIANT_BOOL enabled) override {
        // Kept as given, so get_Enabled returns the same value; Applications::Add turns it into a
        // plain bool.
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
    static HRESULT Put(WideString& field, BSTR text) {
        field = text ? WideString(text) : WideString();
        return S_OK;
    }
    static HRESULT Get(const WideString& field, BSTR* text) {
        if (!text)
            return E_POINTER;
        *text = SysAllocString(field.c_str());
        return *text ? S_OK : E_OUTOFMEMORY;
    }

    WideString m_name;
    WideString m_path;
    VARIANT_BOOL m_enabled = VARIANT_TRUE;
};

// The enabled state of a rule in the firewall, under the lock; a rule removed meanwhile fails.
template <class Rule>
HRESULT PutLiveEnabled(Rule* rule, const char* call, VARIANT_BOOL enabled) {
    // An injected failure comes before the check for the rule, so it is reported even when the
    // rule is gone.
    if (const HRESULT injected = Injected(call); FAILED(injected))
        return injected;
    if (!rule)
        return E_FAIL;
    // Any nonzero value turns the rule on: 1 is stored as true and read back as VARIANT_TRUE,
    // which is -1.
    rule->enabled = enabled != VARIANT_FALSE;
    return S_OK;
}

// An injected failure leaves the output untouched. A missing rule writes VARIANT_FALSE and still
// returns E_FAIL, so the code has to be tested before the value is used.
template <class Rule>
HRESULT GetLiveEnabled(const Rule* rule, const char* call, VARIANT_BOOL* enabled) {
    if (!enabled)
        return E_POINTER;
    if (const HRESULT injected = Injected(call); FAILED(injected))
        return injected;
    *enabled = rule && rule->enabled ? VARIANT_TRUE : VARIANT_FALSE;
    return rule ? S_OK : E_FAIL;
}

// A program rule found in the firewall: its enabled state is the firewall's own.
class LiveApplication final : public Single<INetFwAuthorizedApplication> {
public:
    // Keeps the path and not a pointer to the rule, because adding, removing or SetFirewallState
    // can move or destroy the vector's entries. After Item and then Remove of the same path,
    // put_Enabled finds nothing and returns E_FAIL.
    explicit LiveApplication(std::string path) : m_path(std::move(path)) {}
    HRESULT put_Name(BSTR) override { return S_OK; }
    HRESULT get_Name(BSTR* name) override {
        std::lock_guard<std::mutex> hold(g_lock);
        const Platform::FirewallApplication* rule = Find();
        // A rule that is gone gives an empty name and success, unlike its enabled state.
        return Text(name, rule ? rule->name : std::string());
    }
    // The path is what Find looks for, so it cannot be changed through a live rule.
    HRESULT put_ProcessImageFileName(BSTR) override { return E_ACCESSDENIED; }
    HRESULT get_ProcessImageFileName(BSTR* path) override { return Text(path, m_path); }
    HRESULT put_Scope(NET_FW_SCOPE) override { return S_OK; }
    HRESULT put_Enabled(VARIANT_BOOL enabled) override {
        std::lock_guard<std::mutex> hold(g_lock);
        return PutLiveEnabled(Find(), "INetFwAuthorizedApplication::put_Enabled", enabled);
    }
    HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
        std::lock_guard<std::mutex> hold(g_lock);
        return GetLiveEnabled(Find(), "INetFwAuthorizedApplication::get_Enabled", enabled);
    }

protected:
    const IID& Identity() const override { return IID_INetFwAuthorizedApplication; }

private:
    // Call with g_lock held, and keep it for as long as the pointer is used. Paths are compared
    // exactly, case included.
    Platform::FirewallApplication* Find() {
        for (auto& rule : g_state.applications)
            if (rule.path == m_path)
                return &rule;
        return nullptr;
    }
    // Hides the outer Text inside this class: this one makes a BSTR from UTF-8, the outer one
    // turns a BSTR into UTF-8.
    static HRESULT Text(BSTR* out, const std::string& text) {
        if (!out)
            return E_POINTER;
        *out = SysAllocString(Platform::ToWide(text).c_str());
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    std::string m_path;
};

class Applications final : public Single<INetFwAuthorizedApplications> {
public:
    HRESULT Add(INetFwAuthorizedApplication* application) override {
        if (!application)
            return E_POINTER;
        // Read through the interface, so an entry found by Item can be added as well. This must
        // happen before g_lock is taken, because get_Name and get_Enabled of a LiveApplication
        // take it too. The start values stand for getters that fail: no path, no name, not
        // enabled.
        BSTR path = nullptr;
        BSTR name = nullptr;
        VARIANT_BOOL enabled = VARIANT_FALSE;
        (void)application->get_ProcessImageFileName(&path);
        (void)application->get_Name(&name);
        (void)application->get_Enabled(&enabled);
        Platform::FirewallApplication entry{Text(path), Text(name), enabled != VARIANT_FALSE};
        SysFreeString(path);
        SysFreeString(name);
        // Logged before the outcome is known, so refused calls are in the log as well.
        Platform::LogSystemCall("INetFwAuthorizedApplications::Add " + entry.path + " | " + entry.name);
        std::lock_guard<std::mutex> hold(g_lock);
        if (FAILED(g_results.add))
            return g_results.add;
        if (entry.path.empty())
            return E_INVALIDARG;
        // A known path has its whole rule replaced, name and enabled state included, so adding the
        // same program twice leaves one rule.
        for (auto& known : g_state.applications) {
            if (known.path == entry.path) {
                known = entry;
                return S_OK;
            }
        }
        g_state.applications.push_back(entry);
        return S_OK;
    }
    HRESULT Remove(BSTR path) override;
    HRESULT Item(BSTR path, INetFwAuthorizedApplication** application) override;
};

HRESULT Applications::Remove(BSTR path) {
    const std::string key = Text(path);
    Platform::LogSystemCall("INetFwAuthorizedApplications::Remove " + key);
    std::lock_guard<std::mutex> hold(g_lock);
    if (const HRESULT injected = Injected("INetFwAuthorizedApplications::Remove"); FAILED(injected))
        return injected;
    auto& rules = g_state.applications;
    // Erasing invalidates the iterator, so the loop must end with it.
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (it->path == key) {
            rules.erase(it);
            return S_OK;
        }
    }
    return S_OK;  // removing what is not there succeeds, as the firewall's own does
}

// A rule that is found gives a new LiveApplication; two of them for one path act on the same rule.
// A path without a rule gives null and 0x80070002, the HRESULT of ERROR_FILE_NOT_FOUND.
HRESULT Applications::Item(BSTR path, INetFwAuthorizedApplication** application) {
    if (!application)
        return E_POINTER;
    *application = nullptr;
    const std::string key = Text(path);
    std::lock_guard<std::mutex> hold(g_lock);
    if (const HRESULT injected = Injected("INetFwAuthorizedApplications::Item"); FAILED(injected))
        return injected;
    for (const auto& rule : g_state.applications) {
        if (rule.path == key) {
            *application = new LiveApplication(key);
            return S_OK;
        }
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

// A port entry made by CoCreateInstance, filled before it is added.
class OpenPort final : public Single<INetFwOpenPort> {
public:
    HRESULT put_Name(BSTR name) override {
        return Put("INetFwOpenPort::put_Name", [&] { m_entry.name = Text(name); });
    }
    HRESULT put_Port(LONG port) override {
        return Put("INetFwOpenPort::put_Port", [&] { m_entry.port = port; });
    }
    HRESULT put_Protocol(NET_FW_IP_PROTOCOL protocol) override {
        return Put("INetFwOpenPort::put_Protocol", [&] { m_entry.protocol = protocol; });
    }
    HRESULT put_Enabled(VARIANT_BOOL enabled) override {
        return Put("INetFwOpenPort::put_Enabled", [&] { m_entry.enabled = enabled != VARIANT_FALSE; });
    }
    // The value is written even when a failure is injected, unlike in GetLiveEnabled.
    HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
        if (!enabled)
            return E_POINTER;
        *enabled = m_entry.enabled ? VARIANT_TRUE : VARIANT_FALSE;
        return InjectedNow("INetFwOpenPort::get_Enabled");
    }
    const Platform::FirewallPort& Entry() const { return m_entry; }

protected:
    const IID& Identity() const override { return IID_INetFwOpenPort; }

private:
    // Asks for an injected failure first and applies the change just without one, so a failed call
    // leaves the entry as it was. The change runs outside g_lock, since m_entry belongs to this
    // object and not to the shared state.
    template <class Change>
    static HRESULT Put(const char* call, Change change) {
        if (const HRESULT injected = InjectedNow(call); FAILED(injected))
            return injected;
        change();
        return S_OK;
    }

    Platform::FirewallPort m_entry;
};

// Call with g_lock held; the pointer is good until the lock is released or the vector changes.
// Number and protocol together are the key: port 80 over TCP and port 80 over UDP are two rules.
Platform::FirewallPort* FindPort(LONG port, NET_FW_IP_PROTOCOL protocol) {
    for (auto& rule : g_state.ports)
        if (rule.port == port && rule.protocol == protocol)
            return &rule;
    return nullptr;
}

// A port rule found in the firewall: its enabled state is the firewall's own.
class LivePort final : public Single<INetFwOpenPort> {
public:
    LivePort(LONG port, NET_FW_IP_PROTOCOL protocol) : m_port(port), m_protocol(protocol) {}
    HRESULT put_Name(BSTR) override { return S_OK; }
    // Number and protocol are how the rule is looked up on later calls, so they are fixed here,
    // while a new name is accepted and dropped.
    HRESULT put_Port(LONG) override { return E_ACCESSDENIED; }
    HRESULT put_Protocol(NET_FW_IP_PROTOCOL) override { return E_ACCESSDENIED; }
    HRESULT put_Enabled(VARIANT_BOOL enabled) override {
        std::lock_guard<std::mutex> hold(g_lock);
        return PutLiveEnabled(FindPort(m_port, m_protocol), "INetFwOpenPort::put_Enabled", enabled);
    }
    HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
        std::lock_guard<std::mutex> hold(g_lock);
        return GetLiveEnabled(FindPort(m_port, m_protocol), "INetFwOpenPort::get_Enabled", enabled);
    }

protected:
    const IID& Identity() const override { return IID_INetFwOpenPort; }

private:
    LONG m_port;
    NET_FW_IP_PROTOCOL m_protocol;
};

class OpenPorts final : public Single<INetFwOpenPorts> {
public:
    HRESULT Add(INetFwOpenPort* port) override {
        if (!port)
            return E_POINTER;
        // Only entries this model made can be added; their fields are read directly.
        const Platform::FirewallPort entry = static_cast<OpenPort*>(port)->Entry();
        Platform::LogSystemCall("INetFwOpenPorts::Add " + std::to_string(entry.port) + " | " + entry.name);
        std::lock_guard<std::mutex> hold(g_lock);
        if (const HRESULT injected = Injected("INetFwOpenPorts::Add"); FAILED(injected))
            return injected;
        // The same number and protocol replace the rule in place; a LivePort found earlier then
        // shows the new enabled state.
        if (Platform::FirewallPort* known = FindPort(entry.port, entry.protocol))
            *known = entry;
        else
            g_state.ports.push_back(entry);
        return S_OK;
    }
    HRESULT Remove(LONG port, NET_FW_IP_PROTOCOL protocol) override {
        Platform::LogSystemCall("INetFwOpenPorts::Remove " + std::to_string(port));
        std::lock_guard<std::mutex> hold(g_lock);
        if (const HRESULT injected = Injected("INetFwOpenPorts::Remove"); FAILED(injected))
            return injected;
        auto& rules = g_state.ports;
        for (auto it = rules.begin(); it != rules.end(); ++it) {
            if (it->port == port && it->protocol == protocol) {
                rules.erase(it);
                // A port without a rule leaves the loop without a match and gets S_OK as well.
                break;
            }
        }
        return S_OK;
    }
    HRESULT Item(LONG port, NET_FW_IP_PROTOCOL protocol, INetFwOpenPort** openPort) override {
        if (!openPort)
            return E_POINTER;
        *openPort = nullptr;
        std::lock_guard<std::mutex> hold(g_lock);
        if (const HRESULT injected = Injected("INetFwOpenPorts::Item"); FAILED(injected))
            return injected;
        if (!FindPort(port, protocol))
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        *openPort = new LivePort(port, protocol);
        return S_OK;
    }
};

// The UPnP framework is the one service the model keeps.
class Service final : public Single<INetFwService> {
public:
    HRESULT put_Enabled(VARIANT_BOOL enabled) override {
        std::lock_guard<std::mutex> hold(g_lock);
        if (const HRESULT injected = Injected("INetFwService::put_Enabled"); FAILED(injected))
            return injected;
        // Kept in the shared state, so Service objects reached through different managers agree.
        g_state.upnpService = enabled != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
        if (!enabled)
            return E_POINTER;
        std::lock_guard<std::mutex> hold(g_lock);
        *enabled = g_state.upnpService ? VARIANT_TRUE : VARIANT_FALSE;
        return Injected("INetFwService::get_Enabled");
    }
};

class Services final : public Single<INetFwServices> {
public:
    HRESULT Item(NET_FW_SERVICE_TYPE type, INetFwService** service) override {
        if (!service)
            return E_POINTER;
        *service = nullptr;
        if (const HRESULT injected = InjectedNow("INetFwServices::Item"); FAILED(injected))
            return injected;
        // Other service types are refused, but an injected failure is reported first.
        if (type != NET_FW_SERVICE_UPNP)
            return E_INVALIDARG;
        *service = new Service;
        return S_OK;
    }
};

// Holds no state of its own: the objects it hands out are new ones over g_state, so two callers
// see the same rules however they reached them. Policy and Manager are alike in this and just lead
// here.
class Profile final : public Single<INetFwProfile> {
public:
    HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications** applications) override {
        if (!applications)
            return E_POINTER;
        *applications = nullptr;
        if (const HRESULT injected = InjectedNow("INetFwProfile::get_AuthorizedApplications"); FAILED(injected))
            return injected;
        *applications = new Applications;
        return S_OK;
    }
    HRESULT get_FirewallEnabled(VARIANT_BOOL* enabled) override {
        if (!enabled)
            return E_POINTER;
        std::lock_guard<std::mutex> hold(g_lock);
        *enabled = g_state.firewallOn ? VARIANT_TRUE : VARIANT_FALSE;
        return Injected("INetFwProfile::get_FirewallEnabled");
    }
    HRESULT get_Services(INetFwServices** services) override {
        if (!services)
            return E_POINTER;
        *services = nullptr;
        if (const HRESULT injected = InjectedNow("INetFwProfile::get_Services"); FAILED(injected))
            return injected;
        return Hand<INetFwServices>(new Services, services);
    }
    HRESULT get_GloballyOpenPorts(INetFwOpenPorts** ports) override {
        if (!ports)
            return E_POINTER;
        *ports = nullptr;
        if (const HRESULT injected = InjectedNow("INetFwProfile::get_GloballyOpenPorts"); FAILED(injected))
            return injected;
        return Hand<INetFwOpenPorts>(new OpenPorts, ports);
    }
};

class Policy final : public Single<INetFwPolicy> {
public:
    HRESULT get_CurrentProfile(INetFwProfile** profile) override {
        if (!profile)
            return E_POINTER;
        *profile = nullptr;
        if (const HRESULT injected = InjectedNow("INetFwPolicy::get_CurrentProfile"); FAILED(injected))
            return injected;
        *profile = new Profile;
        return S_OK;
    }
};

// The top of the chain: get_LocalPolicy, then get_CurrentProfile, then the applications, ports or
// services. Each of these steps can be made to fail by its own call name, and then leaves the
// caller's pointer null.
class Manager final : public Single<INetFwMgr> {
public:
    HRESULT get_LocalPolicy(INetFwPolicy** policy) override {
        if (!policy)
            return E_POINTER;
        *policy = nullptr;
        if (const HRESULT injected = InjectedNow("INetFwMgr::get_LocalPolicy"); FAILED(injected))
            return injected;
        *policy = new Policy;
        return S_OK;
    }

protected:
    const IID& Identity() const override { return IID_INetFwMgr; }
};

// The query adds the caller's reference, and Release then drops the one from new. When the query
// refuses the iid, that Release destroys the object, so nothing leaks.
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
    // Counted in units, up to the first null. For three units of two bytes, the block is 4 + 8 =
    // 12 bytes and the length word holds 6, which leaves the terminator out.
    const size_t length = WideString(text).size();
    auto* block = static_cast<uint32_t*>(CoTaskMemAlloc(sizeof(uint32_t) + (length + 1) * sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    *block = uint32_t(length * sizeof(OLECHAR));
    // The caller's pointer is past the length word. SysFreeString steps back the same distance, so
    // it must be given a pointer that SysAllocString returned, or null.
    BSTR out = reinterpret_cast<BSTR>(block + 1);
    std::memcpy(out, text, (length + 1) * sizeof(OLECHAR));
    return out;
}

void SysFreeString(BSTR text) {
    if (text)
        CoTaskMemFree(reinterpret_cast<uint32_t*>(text) - 1);
}

namespace Platform {

// Starts afresh: injected codes and rules are dropped too, so SetFirewallCallResult and
// SetFirewallState have to come after this call.
void SetFirewallResults(const FirewallResults& results) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_results = results;
    g_callResults.clear();
    g_state = FirewallState();
}

void SetFirewallCallResult(const std::string& call, HRESULT result) {
    std::lock_guard<std::mutex> hold(g_lock);
    // A second result for the same call replaces the first, and S_OK takes the injection away.
    g_callResults[call] = result;
}

std::vector<FirewallApplication> GetFirewallApplications() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_state.applications;
}

// Replaces the rules and switches but keeps the injected results. Live objects still in use look
// their keys up in the new state.
void SetFirewallState(const FirewallState& state) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_state = state;
}

FirewallState GetFirewallState() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_state;
}

HRESULT CreateFirewallOpenPort(REFIID iid, LPVOID* object) {
    return Create<OpenPort>(iid, object);
}

HRESULT CreateFirewallManager(REFIID iid, LPVOID* object) {
    return Create<Manager>(iid, object);
}

HRESULT CreateFirewallApplication(REFIID iid, LPVOID* object) {
    return Create<Application>(iid, object);
}

}  // namespace Platform
