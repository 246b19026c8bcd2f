// The runner of the Win32 behaviour tests in their Windows build: runs every WIN32_TEST (or those
// whose "Suite.Name" contains the first argument) and ends with "N passed, N failed".
#include <cstdlib>
#include <cstring>

#include "wine/Win32Check.h"

int main(int argc, char** argv) {
    // The child of the process tests: "--child <milliseconds> <exit code>".
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
        Sleep(static_cast<DWORD>(std::atoi(argv[2])));
        return std::atoi(argv[3]);
    }
    const char* filter = argc > 1 ? argv[1] : nullptr;
    int passed = 0, failed = 0;
    for (const Win32Check::Case& test : Win32Check::Cases()) {
        const std::string name = std::string(test.suite) + "." + test.name;
        if (filter && name.find(filter) == std::string::npos)
            continue;
        std::printf("[ RUN      ] %s\n", name.c_str());
        std::fflush(stdout);
        Win32Check::CurrentFailures() = 0;
        test.run();
        const bool ok = Win32Check::CurrentFailures() == 0;
        std::printf("[ %s ] %s\n", ok ? "      OK" : " FAILED ", name.c_str());
        ++(ok ? passed : failed);
    }
    std::printf("%s%d passed, %d failed\n", Win32Check::UnderWine() ? "wine: " : "", passed, failed);
    return failed == 0 ? 0 : 1;
}
