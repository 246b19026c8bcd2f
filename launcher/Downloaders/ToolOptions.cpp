/*
 * Parses the command line into a map from option name to value, checking each name against a list
 * that ends with a null pointer. Names keep their leading dashes, both in that list and in later
 * lookups.
 */
#include "Downloaders/ToolOptions.h"

#include <cstring>

bool ToolOptions::Parse(int argc, const char* const* argv, const char* const* allowed, std::string& error) {
    m_values.clear();
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.compare(0, 2, "--") != 0 || argument.size() == 2) {
            error = "\"" + argument + "\" is no option";
            return false;
        }
        const size_t equals = argument.find('=');
        // The first equals sign splits, so "--a=b=c" gives the value "b=c" and "--a=" an empty
        // one. Without a sign, substr takes the whole argument as the name.
        const std::string name = argument.substr(0, equals);
        bool known = false;
        for (const char* const* entry = allowed; *entry && !known; ++entry) {
            known = name == *entry;
        }
        if (!known) {
            error = "unknown option " + name;
            return false;
        }
        // emplace does not overwrite, so a repeated name leaves the first value and reports false.
        if (!m_values.emplace(name, equals == std::string::npos ? "1" : argument.substr(equals + 1)).second) {
            error = name + " is given twice";
            return false;
        }
    }
    return true;
}

std::string ToolOptions::Get(const std::string& name, const std::string& fallback) const {
    auto found = m_values.find(name);
    return found == m_values.end() ? fallback : found->second;
}
