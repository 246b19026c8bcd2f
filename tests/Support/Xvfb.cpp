#include "Support/Xvfb.h"

#include <cstdlib>
#include <fstream>

#include "Platform/Display/Display.h"

namespace TestSupport {

bool HaveTool(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

bool UnderCI() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

bool Xvfb::Start(const TempFolder& folder, const std::string& screen) {
    const std::string numberFile = folder.Join("display");
    const std::string pidFile = folder.Join("pid");
    // -noreset: a server resets when its last client leaves and refuses connections meanwhile,
    // so a program starting just after an xdotool call would find no display.
    const std::string command = "Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 " + screen + " 3>'" + numberFile +
                                "' >/dev/null 2>&1 & echo $! >'" + pidFile + "'";
    if (std::system(command.c_str()) != 0)
        return false;
    std::ifstream(pidFile) >> m_pid;
    // The server writes its display number once it accepts connections.
    for (int i = 0; i < 100 && m_number.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream(numberFile) >> m_number;
    }
    return !m_number.empty();
}

Xvfb::~Xvfb() {
    if (m_pid > 0)
        (void)std::system(("kill " + std::to_string(m_pid) + " 2>/dev/null").c_str());  // gone already is fine
}

namespace SuiteDisplay {

namespace {
TempFolder* g_folder = nullptr;
Xvfb* g_server = nullptr;
bool g_tried = false;

void Stop() {
    Platform::CloseDisplay();
    delete g_server;
    delete g_folder;
    g_server = nullptr;
    g_folder = nullptr;
}
}  // namespace

bool Start(const std::string& screen) {
    if (g_tried)
        return g_server != nullptr;
    g_tried = true;
    if (!HaveTool("Xvfb") || !HaveTool("xdotool"))
        return false;
    g_folder = new TempFolder;
    g_server = new Xvfb;
    if (!g_server->Start(*g_folder, screen)) {
        Stop();
        return false;
    }
    (void)setenv("DISPLAY", g_server->Name().c_str(), 1);  // checked by Platform::DisplayActive
    (void)std::atexit(Stop);
    return true;
}

const Xvfb* Server() {
    return g_server;
}

}  // namespace SuiteDisplay

}  // namespace TestSupport
