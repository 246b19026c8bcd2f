/*
 * Parses the driver rule table and decides whether a rule applies to a detected driver. A table
 * line is "key|verdict|argument", and a key has four parts split by colons, the last being a
 * version pattern. ParseDriverRules keeps the table's order, which callers rely on to take the
 * first match, and MatchDriverRule compares the first three parts as text and the fourth as a
 * version. The functions share no state.
 */
#include "Driver/DriverRules.h"

#include <array>
#include <cstdlib>

#include "System/String/String.h"

namespace Launcher {

namespace {

using Version = std::array<long, 4>;

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        fields.push_back(text.substr(start, at - start));
    // The rest after the last separator is added even when empty, so the result has at least one
    // field and callers may read the first unchecked.
    fields.push_back(text.substr(start));
    return fields;
}

// Missing trailing parts count as 0; a part reads as far as its digits go.
Version ParseVersion(const std::string& text) {
    Version version{};
    const std::vector<std::string> parts = Split(text, '.');
    for (size_t index = 0; index < parts.size() && index < version.size(); ++index)
        version[index] = std::strtol(parts[index].c_str(), nullptr, 10);
    return version;
}

char OperatorOf(const std::string& pattern) {
    // The underscore is looked for first, so a pattern that holds it is a range whatever other
    // signs it has.
    for (char candidate : {'_', '+', '-', '*'})
        if (pattern.find(candidate) != std::string::npos)
            return candidate;
    return 0;
}

std::string WithoutLineEnd(std::string field) {
    while (!field.empty() && (field.back() == '\r' || field.back() == '\n'))
        field.pop_back();
    return field;
}

}  // namespace

std::vector<DriverRule> ParseDriverRules(const std::string& table) {
    std::vector<DriverRule> rules;
    for (const std::string& raw : Split(table, '\n')) {
        // A final newline in the table produces an empty last line, which is skipped.
        const std::string line = WithoutLineEnd(raw);  // a CRLF table keeps no CR in its last field
        if (line.empty())
            continue;
        const std::vector<std::string> fields = Split(line, '|');
        DriverRule rule;
        rule.key = fields[0];
        rule.verdict = fields.size() > 1 ? fields[1] : std::string();
        rule.argument = fields.size() > 2 ? fields[2] : std::string();
        rules.push_back(rule);
    }
    return rules;
}

bool MatchDriverRule(const std::string& ruleKey, const std::string& detectedKey) {
    const std::vector<std::string> rule = Split(ruleKey, ':');
    const std::vector<std::string> detected = Split(detectedKey, ':');
    if (rule.size() != 4 || detected.size() != 4)
        return false;
    // With exactly four parts, the last colon is the third, so this cuts off just the version.
    const std::string rulePrefix = ruleKey.substr(0, ruleKey.rfind(':'));
    const std::string detectedPrefix = detectedKey.substr(0, detectedKey.rfind(':'));
    if (!String::EqualsNoCase(rulePrefix.c_str(), detectedPrefix.c_str()))
        return false;
    std::string pattern = rule[3];
    const char op = OperatorOf(pattern);
    if (op == '*' && pattern == "*")
        return true;
    Version high{};
    if (op == '_') {
        const size_t cut = pattern.find('_');
        high = ParseVersion(pattern.substr(cut + 1));
        pattern.resize(cut);
    }
    const Version wanted = ParseVersion(pattern);
    const Version found = ParseVersion(detected[3]);
    switch (op) {
    case '_':
        return found >= wanted && found <= high;
    case '+':
        return found >= wanted;
    case '-':
        return found <= wanted;
    case '*':
        return found != wanted;
    default:
        return found == wanted;
    }
}

bool IsAnyVersionRule(const std::string& ruleKey) {
    const std::vector<std::string> rule = Split(ruleKey, ':');
    return rule.size() == 4 && rule[3] == "*";
}

bool IsWebAddress(const std::string& address) {
    size_t host = 0;
    if (address.size() > 7 && String::EqualsNoCase(address.substr(0, 7).c_str(), "http://"))
        host = 7;
    else if (address.size() > 8 && String::EqualsNoCase(address.substr(0, 8).c_str(), "https://"))
        host = 8;
    if (host == 0 || address[host] == '/' || address[host] == '\\')
        return false;
    for (const char c : address)
        if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == 127)
            return false;
    return true;
}

}  // namespace Launcher
