#pragma once
// The echo child of the process tests (EchoArgs.cpp): where it is, and what it wrote back.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace TestSupport {

#ifdef HX_ECHO_ARGS_PROGRAM
// The child's host path.
inline std::string EchoProgram() {
    return HX_ECHO_ARGS_PROGRAM;
}
#endif

// A host path as the stand-in names it on drive Z:.
inline std::string OnDriveZ(const std::string& hostPath) {
    std::string path = "Z:" + hostPath;
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

// The arguments the child wrote to the file (argv[0] first); empty when there is no file.
inline std::vector<std::string> ReadEchoedArguments(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    for (size_t start = 0; start < all.size();) {
        const size_t end = all.find('\0', start);
        arguments.push_back(all.substr(start, end - start));
        start = end == std::string::npos ? all.size() : end + 1;
    }
    return arguments;
}

// Sets the child's instructions in this process's environment, which children inherit.
inline void SetEchoEnvironment(const std::string& outputFile, int sleepMs = 0, int exitCode = 0) {
    setenv("HX_ECHO_ARGS", outputFile.c_str(), 1);
    setenv("HX_ECHO_SLEEP_MS", std::to_string(sleepMs).c_str(), 1);
    setenv("HX_ECHO_EXIT_CODE", std::to_string(exitCode).c_str(), 1);
}

}  // namespace TestSupport
