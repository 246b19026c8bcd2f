#pragma once
// The facade is initialised once a process and never undone, and its manager starts once: a test
// that needs them fresh runs as a disabled test of its own program in a process of its own, so
// that it holds in any order, and repeated.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

namespace FacadeProcess {

// Runs the disabled test (suite.DISABLED_name) of this program in a new process; its output goes
// to this one's. True when it passed.
inline bool PassesInAFreshProcess(const std::string& test) {
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const std::string command =
        "'" + self + "' --gtest_also_run_disabled_tests --gtest_filter='" + test + "' 2>&1";
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) {
        return false;
    }
    std::string output;
    char buffer[4096];
    for (size_t read; (read = std::fread(buffer, 1, sizeof(buffer), child)) > 0;) {
        output.append(buffer, read);
    }
    const int status = pclose(child);
    std::cout << output;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos;
}

}  // namespace FacadeProcess
