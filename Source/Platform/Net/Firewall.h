#pragma once
// Windows Firewall (hnetcfg.dll): the manager's current profile holds the authorised programs,
// the services and the globally open ports. CoCreateInstance(CLSID_NetFwMgr) gives the manager,
// CLSID_NetFwAuthorizedApplication a program entry and CLSID_NetFwOpenPort a port entry to fill
// and add. The model keeps its rules for the process, records each Add in the system call log
// (Com.h) and gives each call a result a test sets.
#include <string>
#include <vector>

#include "Platform/Core/Com.h"

typedef enum NET_FW_SCOPE_ { NET_FW_SCOPE_ALL = 0, NET_FW_SCOPE_LOCAL_SUBNET = 1 } NET_FW_SCOPE;
typedef enum NET_FW_IP_PROTOCOL_ { NET_FW_IP_PROTOCOL_TCP = 6, NET_FW_IP_PROTOCOL_UDP = 17 } NET_FW_IP_PROTOCOL;
typedef enum NET_FW_SERVICE_TYPE_ {
    NET_FW_SERVICE_FILE_AND_PRINT = 0,
    NET_FW_SERVICE_UPNP = 1,
    NET_FW_SERVICE_REMOTE_DESKTOP = 2
} NET_FW_SERVICE_TYPE;

extern const CLSID CLSID_NetFwMgr;
extern const CLSID CLSID_NetFwAuthorizedApplication;
extern const IID IID_INetFwMgr;
extern const IID IID_INetFwAuthorizedApplication;
extern const CLSID CLSID_NetFwOpenPort;
extern const IID IID_INetFwOpenPort;

struct INetFwAuthorizedApplication : IUnknown {
    virtual HRESULT put_Name(BSTR name) = 0;
    virtual HRESULT get_Name(BSTR* name) = 0;  // the caller frees it with SysFreeString
    virtual HRESULT put_ProcessImageFileName(BSTR path) = 0;
    virtual HRESULT get_ProcessImageFileName(BSTR* path) = 0;
    virtual HRESULT put_Scope(NET_FW_SCOPE scope) = 0;
    virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
    virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;

protected:
    ~INetFwAuthorizedApplication() = default;
};

struct INetFwAuthorizedApplications : IUnknown {
    // An entry without a program path is E_INVALIDARG; one with the path of a program already
    // there replaces it.
    virtual HRESULT Add(INetFwAuthorizedApplication* application) = 0;
    virtual HRESULT Remove(BSTR path) = 0;
    // The rule of a program; its changes reach the firewall at once.
    virtual HRESULT Item(BSTR path, INetFwAuthorizedApplication** application) = 0;

protected:
    ~INetFwAuthorizedApplications() = default;
};

struct INetFwOpenPort : IUnknown {
    virtual HRESULT put_Name(BSTR name) = 0;
    virtual HRESULT put_Port(LONG port) = 0;
    virtual HRESULT put_Protocol(NET_FW_IP_PROTOCOL protocol) = 0;
    virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
    virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;

protected:
    ~INetFwOpenPort() = default;
};

struct INetFwOpenPorts : IUnknown {
    virtual HRESULT Add(INetFwOpenPort* port) = 0;
    virtual HRESULT Remove(LONG port, NET_FW_IP_PROTOCOL protocol) = 0;
    virtual HRESULT Item(LONG port, NET_FW_IP_PROTOCOL protocol, INetFwOpenPort** openPort) = 0;

protected:
    ~INetFwOpenPorts() = default;
};

struct INetFwService : IUnknown {
    virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
    virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;

protected:
    ~INetFwService() = default;
};

struct INetFwServices : IUnknown {
    virtual HRESULT Item(NET_FW_SERVICE_TYPE type, INetFwService** service) = 0;

protected:
    ~INetFwServices() = default;
};

struct INetFwProfile : IUnknown {
    virtual HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications** applications) = 0;
    virtual HRESULT get_FirewallEnabled(VARIANT_BOOL* enabled) = 0;
    virtual HRESULT get_Services(INetFwServices** services) = 0;
    virtual HRESULT get_GloballyOpenPorts(INetFwOpenPorts** ports) = 0;

protected:
    ~INetFwProfile() = default;
};

struct INetFwPolicy : IUnknown {
    virtual HRESULT get_CurrentProfile(INetFwProfile** profile) = 0;

protected:
    ~INetFwPolicy() = default;
};

struct INetFwMgr : IUnknown {
    virtual HRESULT get_LocalPolicy(INetFwPolicy** policy) = 0;

protected:
    ~INetFwMgr() = default;
};

BSTR SysAllocString(const OLECHAR* text);
void SysFreeString(BSTR text);

namespace Platform {

struct FirewallResults {
    HRESULT add = S_OK;  // replaces the model's own result when not S_OK
};
void SetFirewallResults(const FirewallResults& results);  // also forgets every rule and call result
// The result a call gives from now on, when not S_OK; the call is named with its interface, as
// "INetFwOpenPorts::Add".
void SetFirewallCallResult(const std::string& call, HRESULT result);

struct FirewallApplication {
    std::string path;  // UTF-8
    std::string name;
    bool enabled = false;
};
std::vector<FirewallApplication> GetFirewallApplications();

struct FirewallPort {
    LONG port = 0;
    NET_FW_IP_PROTOCOL protocol = NET_FW_IP_PROTOCOL_TCP;
    std::string name;
    bool enabled = true;
};

struct FirewallState {
    bool firewallOn = true;
    bool upnpService = false;
    std::vector<FirewallPort> ports;
    std::vector<FirewallApplication> applications;
};
void SetFirewallState(const FirewallState& state);
FirewallState GetFirewallState();

HRESULT CreateFirewallManager(REFIID iid, LPVOID* object);
HRESULT CreateFirewallApplication(REFIID iid, LPVOID* object);
HRESULT CreateFirewallOpenPort(REFIID iid, LPVOID* object);

}  // namespace Platform
