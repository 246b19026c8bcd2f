#pragma once
// The application object of the class layer: one per program. AfxWinMain runs its life:
// InitInstance, then (when that answered true) the message loop of Run, then ExitInstance,
// whose answer is the program's exit code.
#include <string>

#include "Framework/Wnd.h"

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // The one application object, or null.
    static CWinApp* GetApp();

    virtual bool InitInstance() { return true; }
    // The message loop, until WM_QUIT; its code is kept for ExitInstance.
    virtual int Run();
    virtual int ExitInstance() { return m_exitCode; }

    // The maker's name under which the program's own settings would be kept.
    void SetRegistryKey(const char* key) { m_registryKey = key ? key : ""; }
    const std::string& GetRegistryKey() const { return m_registryKey; }

    CWnd* m_pMainWnd = nullptr;

protected:
    int m_exitCode = 0;

private:
    std::string m_registryKey;
};

int AfxWinMain();
