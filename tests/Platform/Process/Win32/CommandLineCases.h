#pragma once
// Arguments and the command line that carries them to a program, by the run-time library's rules.
// The process tests check that our launcher builds exactly these lines; the Win32 tests check
// that CommandLineToArgvW (the stand-in's and wine's) gives back exactly these arguments.
// Texts are UTF-8.
#include <string>
#include <vector>

namespace CommandLineCases {

// The program part that precedes every line below.
constexpr const char* kProgram = "C:\\Games\\Kelmspire II\\Game.exe";
constexpr const char* kQuotedProgram = "\"C:\\Games\\Kelmspire II\\Game.exe\"";

struct Case {
    std::vector<std::string> arguments;
    const char* line;  // what follows the quoted program
};

inline const std::vector<Case>& Built() {
    static const std::vector<Case> cases = {
        {{}, ""},
        {{"a b", "c"}, " \"a b\" c"},
        {{""}, " \"\""},
        {{"x", "", "y"}, " x \"\" y"},
        {{"a\"b"}, " \"a\\\"b\""},
        {{"\""}, " \"\\\"\""},
        {{"\"\""}, " \"\\\"\\\"\""},
        {{"a\\"}, " a\\"},
        {{"a\\\\b"}, " a\\\\b"},
        {{"\\\\server\\share\\"}, " \\\\server\\share\\"},
        {{"a b\\"}, " \"a b\\\\\""},
        {{"C:\\Program Files\\"}, " \"C:\\Program Files\\\\\""},
        {{"\\\""}, " \"\\\\\\\"\""},
        {{"a\\\\\"b c"}, " \"a\\\\\\\\\\\"b c\""},
        {{"\t", " ", "  "}, " \"\t\" \" \" \"  \""},
        {{"--patch=none", "--hiddenPort", "9112"}, " --patch=none --hiddenPort 9112"},
        {{"a\"b\"c d\\\\"}, " \"a\\\"b\\\"c d\\\\\\\\\""},
        {{"Gr\xC3\xBC\xC3\x9F"
          "e",
          "\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E"},
         " Gr\xC3\xBC\xC3\x9F"
         "e \"\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E\""},
    };
    return cases;
}

// Command lines that we never build but that a program may be given, with what the program
// receives (argv[0] first).
struct Parsed {
    const char* line;
    std::vector<std::string> arguments;
};

inline const std::vector<Parsed>& Foreign() {
    static const std::vector<Parsed> cases = {
        {"prog", {"prog"}},
        {"prog  a\tb  ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
        {"C:\\a\\\"b c", {"C:\\a\\\"b", "c"}},
        {"prog a\\ b", {"prog", "a\\", "b"}},
        {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
        {"prog a\\\\\\\\\"b c\"", {"prog", "a\\\\b c"}},
        {"prog \"unterminated arg", {"prog", "unterminated arg"}},
        {"prog a\"\"b", {"prog", "ab"}},
        {"prog \"\"", {"prog", ""}},
        {"prog a\"b c\"d e", {"prog", "ab cd", "e"}},
        {"prog \"a\"\"b c\"", {"prog", "a\"b", "c"}},
        {"prog \"a\"\"\"b\"", {"prog", "a\"b"}},
        {"\"a b\"c d", {"a b", "c", "d"}},
        {" prog a", {"", "prog", "a"}},
    };
    return cases;
}

}  // namespace CommandLineCases
