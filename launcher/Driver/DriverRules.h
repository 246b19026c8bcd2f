#pragma once
// The driver rule table: one rule a line, fields separated by '|' (rule key, verdict, argument).
// A rule key is "<platform>:VIDEO:<vendor hex>:<version pattern>"; the pattern is a version of up
// to four dot-separated numbers with an operator: '+' that version or later, '-' that version or
// earlier, '*' any other version ("*" alone: any version), "<low>_<high>" the range with both
// ends, none: exactly that version.
#include <string>
#include <vector>

namespace Launcher {

struct DriverRule {
    std::string key;
    std::string verdict;
    std::string argument;
};

// The rules of a table in order; a line's CR and empty lines are dropped.
std::vector<DriverRule> ParseDriverRules(const std::string& table);
bool MatchDriverRule(const std::string& ruleKey, const std::string& detectedKey);
// Whether the rule key's pattern is "*" alone: the rule hands its argument to the game.
bool IsAnyVersionRule(const std::string& ruleKey);
// An address the warning may open: "http://" or "https://" with a host, and nothing that a
// command line or the shell could read as more than one address.
bool IsWebAddress(const std::string& address);

}  // namespace Launcher
