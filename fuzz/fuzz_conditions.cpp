// Arbitrary bytes as a sequence of condition elements: each NUL-separated piece is an `if` with
// the attributes of its blank-separated words, an `else` or an end tag, tested against a few
// set conditions and symbols.
#include <string>
#include <vector>

#include "ScriptEngine/ComparisonParser.h"
#include "ScriptEngine/Conditions.h"
#include "Services/SymbolTable.h"

// Drives one parser through elements in whatever order the input gives, balanced or not, asking
// after each whether it is skipping. The symbols and conditions are set up once and shared by
// later runs; the parser is new for each input, so open blocks don't carry over.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static class Symbols symbols;
    static class Conditions conditions;
    static const bool ready = [] {
        conditions.Set("Win32", true);
        conditions.Set("koKR", true);
        symbols.Define("Locale", "koKR");
        return true;
    }();
    (void)ready;
    ComparisonParser parser(symbols, conditions);
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    // The bound includes the size, so empty input or a trailing NUL still yields an empty piece,
    // taken as an end tag.
    while (start <= input.size()) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos) {
            end = input.size();
        }
        const std::string piece = input.substr(start, end - start);
        start = end + 1;
        if (piece == "else") {
            (void)parser.Else();
        } else if (piece.empty() || piece[0] == '/') {
            (void)parser.EndIf();
        } else {
            std::vector<std::string> words;
            size_t at = 0;
            while (at < piece.size()) {
                size_t blank = piece.find(' ', at);
                if (blank == std::string::npos) {
                    blank = piece.size();
                }
                words.push_back(piece.substr(at, blank - at));
                at = blank + 1;
            }
            // Names and values alternate, so a last name without a value gets an empty one: "a b
            // c" becomes four words.
            if (words.size() % 2) {
                words.push_back("");
            }
            std::vector<const char*> attributes;
            // Pointers are taken only once words has stopped growing, since reallocation could
            // leave them dangling.
            for (const std::string& word : words) {
                attributes.push_back(word.c_str());
            }
            attributes.push_back(nullptr);
            (void)parser.StartIf(attributes.data());
        }
        (void)parser.IsSkipping();
    }
    return 0;
}
