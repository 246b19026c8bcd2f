#pragma once
// The command line of the downloader programs: "--name=value" arguments (the launcher writes
// each as name="value"; the quotes are gone once the line is split). A name may come once.
#include <map>
#include <string>

class ToolOptions {
public:
    // False, with the reason, for an argument that is not "--name=value" or "--name", for a name
    // given twice, or for a name that is not allowed.
    [[nodiscard]] bool Parse(int argc, const char* const* argv, const char* const* allowed, std::string& error);

    bool Has(const std::string& name) const { return m_values.count(name) != 0; }
    // The value, or the fallback when the name was not given.
    std::string Get(const std::string& name, const std::string& fallback = std::string()) const;
    // Given as "1".
    bool IsOn(const std::string& name) const { return Get(name) == "1"; }

private:
    std::map<std::string, std::string> m_values;
};
