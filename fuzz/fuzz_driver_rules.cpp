// Arbitrary bytes as the launcher's driver rule table; every rule it keeps is matched against a
// detected key taken from the input's last line, and its argument checked as a web address.
#include <string>

#include "Driver/DriverRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string table(reinterpret_cast<const char*>(data), size);
    const size_t last = table.rfind('\n');
    const std::string detected = last == std::string::npos ? table : table.substr(last + 1);
    for (const Launcher::DriverRule& rule : Launcher::ParseDriverRules(table)) {
        (void)Launcher::MatchDriverRule(rule.key, detected);
        (void)Launcher::IsAnyVersionRule(rule.key);
        (void)Launcher::IsWebAddress(rule.argument);
    }
    return 0;
}
