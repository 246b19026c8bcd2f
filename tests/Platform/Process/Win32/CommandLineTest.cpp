// The run-time library's command-line rules: what CommandLineToArgvW makes of command lines, both
// those our launcher builds and foreign ones. Builds for the stand-in and for wine.
#include "wine/Win32Check.h"

#ifndef _WIN32
#include "Platform/System/CodePage.h"
#include "Platform/File/FileSecurity.h"
#include "Platform/Process/Process.h"
#include "Platform/Shell/Shell.h"
#endif

#include "Platform/Process/Win32/CommandLineCases.h"

using namespace Win32Check;

namespace {

// Turns the UTF-8 rows of the case tables into wide text, has CommandLineToArgvW split each line,
// and compares the whole argument list with the expected one. Wide converts both the lines and the
// expected arguments, and Split copies the result into a vector before freeing it. Two more tests
// cover the empty line and a null count.
WString Wide(const std::string& text) {
    // The length -1 makes the count include the terminator, so "ab" gives 3. A failed conversion
    // gives 0, and the one zeroed unit then yields an empty string.
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::vector<WCHAR> wide(units > 0 ? units : 1);
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), units);
    return WString(wide.data());
}

std::vector<WString> Wide(const std::vector<std::string>& texts) {
    std::vector<WString> wide;
    for (const std::string& text : texts)
        wide.push_back(Wide(text));
    return wide;
}

// A null result gives an empty vector, which matches no row since each expects at least argv[0].
std::vector<WString> Split(const WString& line) {
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(line.c_str(), &count);
    std::vector<WString> split;
    for (int i = 0; arguments && i < count; ++i)
        split.push_back(arguments[i]);
    // The pointers and their texts share one block, so a single LocalFree releases them, and it
    // accepts null.
    LocalFree(arguments);
    return split;
}

}  // namespace

WIN32_TEST(Win32CommandLine, BuiltLinesGiveBackEveryArgument) {
    for (const CommandLineCases::Case& row : CommandLineCases::Built()) {
        // The line starts with the quoted program, but argv[0] is expected without the quotes.
        std::vector<WString> expected = {Wide(CommandLineCases::kProgram)};
        for (const WString& argument : Wide(row.arguments))
            expected.push_back(argument);
        WIN32_CHECK_EQ(Split(Wide(std::string(CommandLineCases::kQuotedProgram) + row.line)), expected);
    }
}

WIN32_TEST(Win32CommandLine, ForeignLines) {
    for (const CommandLineCases::Parsed& row : CommandLineCases::Foreign())
        WIN32_CHECK_EQ(Split(Wide(row.line)), Wide(row.arguments));
}

WIN32_TEST(Win32CommandLine, EmptyLineGivesTheProgramPath) {
    WCHAR path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A length equal to MAX_PATH would mean a truncated path, useless for the comparison.
    WIN32_REQUIRE(length > 0 && length < MAX_PATH);
    WIN32_CHECK_EQ(Split(WIDE("")), std::vector<WString>{WString(path)});
}

WIN32_TEST(Win32CommandLine, NullCountFails) {
    SetLastError(0);
    WIN32_CHECK(CommandLineToArgvW(WIDE("a b"), nullptr) == nullptr);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
