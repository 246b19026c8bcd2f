/*
 * Remembers the first application object constructed and drives it from start to exit code.
 */
#include "Framework/WinApp.h"

namespace {

CWinApp* g_app = nullptr;

}  // namespace

CWinApp::CWinApp() {
    if (!g_app)
        g_app = this;
}

CWinApp::~CWinApp() {
    if (g_app == this)
        g_app = nullptr;
}

CWinApp* CWinApp::GetApp() {
    return g_app;
}

int CWinApp::Run() {
    MSG message{};
    BOOL got = 0;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // GetMessageW returns 0 for WM_QUIT and -1 on an error, which becomes the exit code.
    m_exitCode = got == 0 ? static_cast<int>(message.wParam) : -1;
    return m_exitCode;
}

int AfxWinMain() {
    CWinApp* app = CWinApp::GetApp();
    if (!app)
        return -1;
    if (app->InitInstance())
        (void)app->Run();
    // Runs even when InitInstance declined and the loop was skipped.
    return app->ExitInstance();
}
