// The command line: the game file, the options, and the arguments the launcher builds from them,
// read back by the Windows rules.
#include <gtest/gtest.h>

#include "App/Elevation.h"
#include "LauncherFixture.h"
#include "Platform/Shell/Shell.h"

using namespace LauncherTests;

namespace {

class CommandLine : public LauncherTest {};

// Splits a built command line into arguments the way a started program would see them. The word
// "prog" is put in front because Windows reads the first word as the program's name, by rules of
// its own, and it is dropped again at the end. An argument must fit the buffer of 1024 bytes.
std::vector<std::string> ReadBack(const std::string& commandLine) {
    const String::WideBuffer wide(("prog " + commandLine).c_str());
    std::vector<std::string> arguments;
    for (const auto& argument : Platform::ParseCommandLine(wide)) {
        char text[1024] = {};
        String::WideToUtf8Z(text, sizeof(text), argument.c_str());
        arguments.push_back(text);
    }
    arguments.erase(arguments.begin());
    return arguments;
}

}  // namespace

TEST_F(CommandLine, AGameFileAloneOrTheOptions) {
    struct Row {
        const char* label;
        std::vector<std::string> arguments;
        bool parsed;
        const char* gameFile;
        const char* patchPath;
        const char* forceShowUi;
        const char* launchTarget;
    };
    // The expected values hold for failed rows too. In the second row the parse fails on the
    // replay file, yet "--forceshowui=1" beside it is still stored.
    const Row rows[] = {
        {"a saved game", {"C:\\Games\\one.KM2Save"}, true, "C:\\Games\\one.KM2Save", "", "", ""},
        {"a replay beside an option goes to the option parser",
         {"a.km2replay", "--forceshowui=1"},
         false,
         "",
         "",
         "1",
         ""},
        {"options with values", {"--patchpath=P", "--launchtarget", "C:\\t.exe"}, true, "", "P", "", "C:\\t.exe"},
        {"one dash, no value", {"-forceshowui"}, true, "", "", "1", ""},
        {"a map file that is not alone", {"--stream=1", "x.km2map"}, false, "", "", "", ""},
        {"an unknown option", {"--nosuch=1"}, false, "", "", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Options stay in the launcher's global state: without the reset, the "P" of the third row
        // would show up in the fourth.
        Launcher::ResetCommandLine();
        std::string error;
        EXPECT_EQ(Launcher::ParseCommandLine(row.arguments, error), row.parsed) << error;
        // The error text is filled exactly when the parse fails.
        EXPECT_EQ(row.parsed, error.empty());
        EXPECT_EQ(Launcher::GetGameFile(), row.gameFile);
        EXPECT_EQ(Launcher::GetOption(Launcher::kOptionPatchPath), row.patchPath);
        EXPECT_EQ(Launcher::GetOption(Launcher::kOptionForceShowUi), row.forceShowUi);
        EXPECT_EQ(Launcher::GetOption(Launcher::kOptionLaunchTarget), row.launchTarget);
    }
    EXPECT_EQ(Launcher::GetOption(4), "");
}

TEST_F(CommandLine, GameArgumentsAreSeparatedByOneBlank) {
    // The list starts empty, and the blank goes between arguments, not before the first or after
    // the last.
    EXPECT_EQ(Launcher::GetGameArguments(), "");
    Launcher::AddGameArgument("--test");
    Launcher::AddGameArgument("--driverwarning=2");
    EXPECT_EQ(Launcher::GetGameArguments(), "--test --driverwarning=2");
}

TEST_F(CommandLine, OptionValuesReadBackWholeSoNoValueCanAddAnArgument) {
    // These values strain the quoting with blanks, quotes and backslashes before a quote or at the
    // end. The fifth would close its own quotes and add a second option if its quotes were not
    // escaped.
    const char* const values[] = {
        "C:\\Program Files\\Kelmspire II\\",
        "plain",
        "two words",
        "quote \" inside",
        "\" --forceshowui=\"1",
        "ends with a backslash\\",
        "back\\\\slashes\\\" and quote",
        "",
    };
    for (const char* value : values) {
        SCOPED_TRACE(value);
        std::string parameters;
        Launcher::ResetCommandLine();
        std::string error;
        ASSERT_TRUE(Launcher::ParseCommandLine({std::string("--patchpath=") + value, "--dmlpath=d"}, error));
        Launcher::MakeOptionArgument(parameters, Launcher::kOptionPatchPath, "patchpath");
        Launcher::MakeOptionArgument(parameters, Launcher::kOptionDmlPath, "dmlpath");
        Launcher::MakeOptionArgument(parameters, Launcher::kOptionForceShowUi, "forceshowui");
        // An empty value counts as an option that is not set, so nothing is added for it. The same
        // goes for forceshowui, which this test never gives.
        const std::vector<std::string> expected =
            *value ? std::vector<std::string>{std::string("--patchpath=") + value, "--dmlpath=d"}
                   : std::vector<std::string>{"--dmlpath=d"};
        EXPECT_EQ(ReadBack(parameters), expected) << parameters;
        // The elevated start must build the same text, with the options in the same order.
        EXPECT_EQ(Launcher::BuildElevatedParameters(), parameters);
    }
    EXPECT_EQ(Launcher::QuoteValue("a b"), "\"a b\"");
    // The last backslash is doubled, since a single one would escape the closing quote and the
    // argument would run on.
    EXPECT_EQ(Launcher::QuoteValue("ab\\"), "\"ab\\\\\"");
}
