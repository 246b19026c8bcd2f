#pragma once
// Windows Firewall (hnetcfg.dll): the manager's current profile holds the authorised programs.
// CoCreateInstance(CLSID_NetFwMgr) gives the manager, CLSID_NetFwAuthorizedApplication a program
// entry to fill and add. The model keeps the added programs for the process, records each Add in
// the system call log (Com.h) and gives the result a test set.
#include <string>
#include <vector>

#include "Platform/Com.h"

typedef enum NET_FW_SCOPE_ { NET_FW_SCOPE_ALL = 0, NET_FW_SCOPE_LOCAL_SUBNET = 1 } NET_FW_SCOPE;

extern const CLSID CLSID_NetFwMgr;
extern const CLSID CLSID_NetFwAuthorizedApplication;
extern const IID IID_INetFwMgr;
extern const IID IID_INetFwAuthorizedApplication;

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

protected:
    ~INetFwAuthorizedApplications() = default;
};

struct INetFwProfile : IUnknown {
    virtual HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications** applications) = 0;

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
void SetFirewallResults(const FirewallResults& results);  // also forgets every program

struct FirewallApplication {
    std::string path;  // UTF-8
    std::string name;
    bool enabled = false;
};
std::vector<FirewallApplication> GetFirewallApplications();

HRESULT CreateFirewallManager(REFIID iid, LPVOID* object);
HRESULT CreateFirewallApplication(REFIID iid, LPVOID* object);

}  // namespace Platform
