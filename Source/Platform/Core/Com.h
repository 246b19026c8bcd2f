#pragma once
// The few COM pieces the installer's Windows calls need: interface and class identities,
// IUnknown, CoCreateInstance for the classes the stand-in models (the shell link, Games Explorer
// and the firewall manager), and the task allocator. Objects count their references; Release of
// the last one deletes the object. There is no apartment: CoInitializeEx only counts.
//
// The modelled system objects record what they are asked in one call log (one line a call), so
// tests can see which registrations an install made; their results can be set.
#include <string>
#include <vector>

#include "Platform/Core/Rpc.h"
#include "Platform/Core/Types.h"

typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;
typedef const GUID& REFGUID;
typedef WCHAR OLECHAR;
typedef OLECHAR* BSTR;
typedef const OLECHAR* LPCOLESTR;
typedef short VARIANT_BOOL;

#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))

#ifndef S_OK
#define S_OK (static_cast<HRESULT>(0))
#define S_FALSE (static_cast<HRESULT>(1))
#define E_FAIL (static_cast<HRESULT>(0x80004005u))
#define E_INVALIDARG (static_cast<HRESULT>(0x80070057u))
#endif
#define E_NOINTERFACE (static_cast<HRESULT>(0x80004002u))
#define E_POINTER (static_cast<HRESULT>(0x80004003u))
#define E_OUTOFMEMORY (static_cast<HRESULT>(0x8007000Eu))
#define E_ACCESSDENIED (static_cast<HRESULT>(0x80070005u))
#define REGDB_E_CLASSNOTREG (static_cast<HRESULT>(0x80040154u))
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define HRESULT_FROM_WIN32(x) \
    (static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x) : static_cast<HRESULT>(((x)&0x0000FFFFu) | 0x80070000u))

#define CLSCTX_INPROC_SERVER 0x1u
#define COINIT_APARTMENTTHREADED 0x2u

bool IsEqualGUID(REFGUID a, REFGUID b);

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

extern const IID IID_IUnknown;

HRESULT CoInitializeEx(LPVOID reserved, DWORD model);
void CoUninitialize();
// REGDB_E_CLASSNOTREG for a class the stand-in does not model, E_NOINTERFACE for an interface the
// class lacks; the creation result a test set for the class otherwise.
HRESULT CoCreateInstance(REFCLSID classId, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object);
LPVOID CoTaskMemAlloc(SIZE_T size);
void CoTaskMemFree(LPVOID block);

namespace Platform {

// One line for each call the modelled system objects received, in order.
void LogSystemCall(const std::string& line);
std::vector<std::string> GetSystemCallLog();
void ClearSystemCallLog();

// The result CoCreateInstance (and OleCreate) gives for a class from now on (S_OK restores it).
void SetClassCreationResult(REFCLSID classId, HRESULT result);
HRESULT ClassCreationResult(REFCLSID classId);
// Every set result back to S_OK; also clears the call log and resets every model (Games
// Explorer, firewall, known folders, DirectX set-up).
void ResetSystemModels();

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in upper case.
std::string GuidToString(REFGUID guid);

// A reference count for the models: Release of the last reference deletes the object.
template <class Base>
class ComObject : public Base {
public:
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override {
        const ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    virtual ~ComObject() = default;

private:
    ULONG m_references = 1;
};

}  // namespace Platform
