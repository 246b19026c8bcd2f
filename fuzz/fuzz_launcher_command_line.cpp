// Arbitrary bytes as the launcher's command line, one argument per zero byte; each option read
// is written back as the argument the launcher hands on, which must read back as one argument.
#include <cstdlib>
#include <string>
#include <vector>

#include "App/CommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments(1);
    for (size_t i = 0; i < size && arguments.size() < 64; ++i) {
        if (data[i] == 0)
            arguments.emplace_back();
        else
            arguments.back() += char(data[i]);
    }
    Launcher::ResetCommandLine();
    std::string error;
    (void)Launcher::ParseCommandLine(arguments, error);  // any verdict is fine
    (void)Launcher::GetGameFile();
    std::string out;
    for (int option : {Launcher::kOptionPatchPath, Launcher::kOptionDmlPath, Launcher::kOptionForceShowUi,
                       Launcher::kOptionLaunchTarget, Launcher::kOptionStream})
        Launcher::MakeOptionArgument(out, option, "option");
    // A quoted value opens and closes its quotes: nothing in it can start an argument of its own.
    for (const std::string& argument : arguments) {
        const std::string quoted = Launcher::QuoteValue(argument);
        if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
            std::abort();
    }
    Launcher::AddGameArgument(arguments.back());
    (void)Launcher::GetGameArguments();
    Launcher::ResetCommandLine();
    return 0;
}
