/*
 * Adds, enables, disables or removes Windows Firewall entries through its COM interfaces. The
 * service, port and program operations start with CheckOn, which connects on first use and refuses
 * to go on while the firewall is off. The port and program operations pass a rule they find to
 * SyncRule and create a missing one. The caller keeps existed from the enabling call to the
 * disabling one, since it decides whether the rule is removed or only switched. Errors pass
 * through Fail, which stores the text and returns false.
 */
#include "Glue/WindowsFirewall.h"

#include <cstdio>

#include "Platform/File/Path.h"

namespace {

// Takes the pointer by reference to null it after Release, so a second Disconnect, such as the
// destructor's after an explicit one, finds nothing to release.
template <class Interface>
void Drop(Interface*& pointer) {
    if (pointer) {
        pointer->Release();
        pointer = nullptr;
    }
}

// A BSTR for the span of one call.
class Bstr {
public:
    // SysAllocString copies the wide text, so the temporary from ToWide may die at the end of this
    // initialiser.
    explicit Bstr(const std::string& text) : m_text(SysAllocString(Platform::ToWide(text).c_str())) {}
    ~Bstr() { SysFreeString(m_text); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return m_text; }

private:
    BSTR m_text;
};

}  // namespace

// Nulls the pointers without Release, so it fits only an object that holds no connection;
// Disconnect is what gives references back.
void WindowsFirewall::Reset() {
    m_manager = nullptr;
    m_policy = nullptr;
    m_profile = nullptr;
    m_services = nullptr;
    m_applications = nullptr;
    m_ports = nullptr;
}

// Releases in the reverse of the order ConnectToFirewall obtains them. With m_manager null,
// Connected() is false and the next operation connects afresh.
void WindowsFirewall::Disconnect() {
    Drop(m_ports);
    Drop(m_applications);
    Drop(m_services);
    Drop(m_profile);
    Drop(m_policy);
    Drop(m_manager);
}

// The HRESULT is printed as a signed decimal: 0x80070005 appears as -2147024891. A text too long
// for m_message is cut but still terminated.
bool WindowsFirewall::Fail(const char* format, HRESULT result) {
    std::snprintf(m_message, sizeof m_message, format, static_cast<int>(result));
    return false;
}

// A rule that was there before keeps its state when enabled is asked and it is on; otherwise it
// takes the asked state, so that one that existed disabled is put back disabled.
template <class Rule>
bool WindowsFirewall::SyncRule(Rule* rule, uint8_t& wasEnabled, bool enable, const char* getFailure,
                               const char* putFailure) {
    VARIANT_BOOL enabled = VARIANT_FALSE;
    HRESULT result = rule->get_Enabled(&enabled);
    if (FAILED(result))
        return Fail(getFailure, result);
    wasEnabled = enabled != VARIANT_FALSE ? 1 : 0;
    if (wasEnabled == uint8_t(enable))
        return true;
    if (FAILED(result = rule->put_Enabled(enable ? VARIANT_TRUE : VARIANT_FALSE)))
        return Fail(putFailure, result);
    return true;
}

bool WindowsFirewall::ConnectToFirewall() {
    // Zero asks for the multithreaded apartment. A thread already in it gets S_FALSE, which counts
    // as success; one in a single-threaded apartment gets RPC_E_CHANGED_MODE and stops here.
    HRESULT result = CoInitializeEx(nullptr, 0);
    if (FAILED(result))
        return Fail("Microsoft firewall(ConnectToFirewall) CoInitialize failed: %d", result);
    result = CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr,
                              reinterpret_cast<void**>(&m_manager));
    if (FAILED(result))
        return Fail("Microsoft firewall(ConnectToFirewall) NetFwMgr CoCreateInstance failed: %d", result);
    const char* failure = nullptr;
    VARIANT_BOOL on = VARIANT_FALSE;
    // Each step needs an interface from an earlier one, so the chain stops at the first failure,
    // with the code in result and the text in failure. An error from get_FirewallEnabled does not
    // end the chain; only a clear answer of off does.
    if (FAILED(result = m_manager->get_LocalPolicy(&m_policy)))
        failure = "Microsoft firewall(ConnectToFirewall) get_LocalPolicy failed: %d";
    else if (FAILED(result = m_policy->get_CurrentProfile(&m_profile)))
        failure = "Microsoft firewall(ConnectToFirewall) get_CurrentProfile failed: %d";
    else if (SUCCEEDED(m_profile->get_FirewallEnabled(&on)) && on == VARIANT_FALSE) {
        std::snprintf(m_message, sizeof m_message, "Microsoft firewall is turned off.");
        Disconnect();
        return false;
    } else if (FAILED(result = m_profile->get_Services(&m_services)))
        failure = "Microsoft firewall(ConnectToFirewall) get_Services failed: %d";
    else if (FAILED(result = m_profile->get_AuthorizedApplications(&m_applications)))
        failure = "Microsoft firewall(ConnectToFirewall) get_AuthorizedApplications failed: %d";
    else if (FAILED(result = m_profile->get_GloballyOpenPorts(&m_ports)))
        failure = "Microsoft firewall(ConnectToFirewall) get_GloballyOpenPorts failed: %d";
    if (!failure)
        return true;
    // Gives back whatever was obtained: Connected() looks at m_manager alone, so a partial
    // connection would pass for a whole one.
    Disconnect();
    return Fail(failure, result);
}

bool WindowsFirewall::CheckOn() {
    if (!Connected() && !ConnectToFirewall())
        return false;
    VARIANT_BOOL on = VARIANT_FALSE;
    // Asked again for each operation, because the firewall can be switched off after the
    // connection was made. Here an error in asking counts as off.
    if (FAILED(m_profile->get_FirewallEnabled(&on)) || on == VARIANT_FALSE) {
        std::snprintf(m_message, sizeof m_message, "Microsoft firewall is turned off.");
        return false;
    }
    return true;
}

// wasEnabled becomes 1 only when enabling finds the service already on, and then nothing is
// written. Disabling writes the off state and leaves wasEnabled 0, so the enabling call's answer
// must be saved beforehand if it is still needed.
bool WindowsFirewall::SetServiceEnabled(uint8_t& wasEnabled, bool enable) {
    wasEnabled = 0;
    if (!CheckOn())
        return false;
    INetFwService* service = nullptr;
    HRESULT result = m_services->Item(NET_FW_SERVICE_UPNP, &service);
    if (FAILED(result))
        return Fail("Microsoft firewall(m_fwServices) Item failed: %d", result);
    VARIANT_BOOL enabled = VARIANT_FALSE;
    bool ok = true;
    if (FAILED(result = service->get_Enabled(&enabled)))
        ok = Fail("Microsoft firewall(service) get_Enabled failed: %d", result);
    else if (enabled != VARIANT_FALSE && enable)
        wasEnabled = 1;
    else if (FAILED(result = service->put_Enabled(enable ? VARIANT_TRUE : VARIANT_FALSE)))
        ok = Fail("Microsoft firewall(service) put_Enabled failed: %d", result);
    service->Release();
    return ok;
}

// existed is both read and written: the caller passes 0 at first, and it turns 1 only when a rule
// is found. A rule added here leaves it 0, so a later call with enable false and the same variable
// removes the rule; with 1 the rule is only disabled.
bool WindowsFirewall::EnableFirewallPort(uint8_t& existed, uint8_t& wasEnabled, uint32_t port,
                                         NET_FW_IP_PROTOCOL protocol, const std::string& name, bool enable) {
    wasEnabled = 0;
    if (!CheckOn())
        return false;
    const LONG number = static_cast<LONG>(port);
    HRESULT result = S_OK;
    if (!enable && !existed) {
        if (FAILED(result = m_ports->Remove(number, protocol)))
            return Fail("Microsoft firewall(EnableFirewallPort) Remove: failed: %d", result);
        return true;
    }
    INetFwOpenPort* rule = nullptr;
    // A failed lookup counts as no rule: enabling goes on to add one, disabling has nothing left
    // to do.
    if (SUCCEEDED(m_ports->Item(number, protocol, &rule)) && rule) {
        existed = 1;
        const bool ok =
            SyncRule(rule, wasEnabled, enable, "Microsoft firewall(EnableFirewallPort) get_Enabled failed: %d",
                     "Microsoft firewall(EnableFirewallPort) put_Enabled failed: %d");
        rule->Release();
        return ok;
    }
    if (!enable)
        return true;
    result = CoCreateInstance(CLSID_NetFwOpenPort, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwOpenPort,
                              reinterpret_cast<void**>(&rule));
    if (FAILED(result))
        return Fail("Microsoft firewall(EnableFirewallPort) NetFwOpenPort coCreaterInstance: failed: %d", result);
    const Bstr text(name);
    const char* failure = nullptr;
    if (FAILED(result = rule->put_Port(number)))
        failure = "Microsoft firewall(EnableFirewallPort) put_Port: failed: %d";
    else if (FAILED(result = rule->put_Protocol(protocol)))
        failure = "Microsoft firewall(EnableFirewallPort) put_Protocol: failed: %d";
    else if (FAILED(result = rule->put_Name(text)))
        failure = "Microsoft firewall(EnableFirewallPort) fwOpenPort: failed: %d";
    else if (FAILED(result = m_ports->Add(rule)))
        failure = "Microsoft firewall(EnableFirewallPort) Add: failed: %d";
    rule->Release();
    return failure ? Fail(failure, result) : true;
}

bool WindowsFirewall::EnableFirewallProgram(uint8_t& existed, uint8_t& wasEnabled, const std::string& imagePath,
                                            const std::string& name, bool enable) {
    wasEnabled = 0;
    if (!CheckOn())
        return false;
    const Bstr path(imagePath);
    HRESULT result = S_OK;
    // existed works as in EnableFirewallPort, with the image path as the key instead of port and
    // protocol.
    if (!enable && !existed) {
        if (FAILED(result = m_applications->Remove(path)))
            return Fail("Microsoft firewall(EnableFirewallProgram) Remove: failed: %d", result);
        return true;
    }
    INetFwAuthorizedApplication* rule = nullptr;
    if (SUCCEEDED(m_applications->Item(path, &rule)) && rule) {
        existed = 1;
        const bool ok =
            SyncRule(rule, wasEnabled, enable, "Microsoft firewall(EnableFirewallProgram) get_Enabled failed: %d",
                     "Microsoft firewall(EnableFirewallProgram) put_Enabled failed: %d");
        rule->Release();
        return ok;
    }
    if (!enable)
        return true;
    result = CoCreateInstance(CLSID_NetFwAuthorizedApplication, nullptr, CLSCTX_INPROC_SERVER,
                              IID_INetFwAuthorizedApplication, reinterpret_cast<void**>(&rule));
    if (FAILED(result))
        return Fail(
            "Microsoft firewall(EnableFirewallProgram) NetFwAuthorizedApplication coCreaterInstance: failed: %d",
            result);
    const Bstr text(name);
    const char* failure = nullptr;
    // The rule is filled in before Add, and the first setter that fails keeps an incomplete rule
    // out of the collection.
    if (FAILED(result = rule->put_ProcessImageFileName(path)))
        failure = "Microsoft firewall(EnableFirewallProgram) put_ProcessImageFileName: failed: %d";
    else if (FAILED(result = rule->put_Name(text)))
        failure = "Microsoft firewall(EnableFirewallProgram) put_Name: failed: %d";
    else if (FAILED(result = m_applications->Add(rule)))
        failure = "Microsoft firewall(EnableFirewallProgram) Add: failed: %d";
    rule->Release();
    return failure ? Fail(failure, result) : true;
}
