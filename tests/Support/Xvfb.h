#pragma once
// A real X server for the display tests: an Xvfb of the test's own, and the tools they drive it
// with.
#include <chrono>
#include <string>
#include <thread>

#include "Platform/Queue/Message.h"
#include "Support/TempFolder.h"

namespace TestSupport {

// The tool is on the PATH.
bool HaveTool(const char* tool);
// CI=true: a missing tool or server fails the test instead of skipping it.
bool UnderCI();

// An Xvfb on a display number it picks itself (-displayfd), ended by its process id.
class Xvfb {
public:
    Xvfb() = default;
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // screen: "WIDTHxHEIGHTxDEPTH". The display number and process id are kept in folder.
    bool Start(const TempFolder& folder, const std::string& screen);
    std::string Name() const { return ":" + m_number; }

private:
    long m_pid = 0;
    std::string m_number;
};

// One Xvfb for a test program, made the process's DISPLAY: the stand-in connects once per
// process and never again, so every suite of the program shares the one server. Started by the
// first suite that asks (with its screen) when Xvfb and xdotool are installed, and stopped as
// the program ends, after the stand-in let go.
namespace SuiteDisplay {
bool Start(const std::string& screen);
const Xvfb* Server();  // null when none was started
}  // namespace SuiteDisplay

// Runs the thread's message loop until done() holds or five seconds pass.
template <typename Done>
bool PumpUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    MSG message;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace TestSupport
