#include "Support/Xvfb.h"

#include <cstdlib>
#include <fstream>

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
    const std::string command = "Xvfb -displayfd 3 -nolisten tcp -screen 0 " + screen + " 3>'" + numberFile +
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

}  // namespace TestSupport
