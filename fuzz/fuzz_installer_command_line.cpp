// Arbitrary bytes as the Installer's command line, one argument per zero byte. A refused line
// stores nothing; an accepted one stores every patch list value it was given.
#include <cstdlib>
#include <string>
#include <vector>

#include "Services/CommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments(1);
    for (size_t i = 0; i < size && arguments.size() < 64; ++i) {
        if (data[i] == 0)
            arguments.emplace_back();
        else
            arguments.back() += char(data[i]);
    }
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    std::string error;
    CommandLine::Clear();
    if (!CommandLine::Parse(int(argv.size()), argv.data(), error)) {
        if (error.empty() || !CommandLine::GetPatchList().empty())
            std::abort();
    }
    CommandLine::Clear();
    return 0;
}
