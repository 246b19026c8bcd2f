#pragma once
// The operation list that an install script gives under chosen conditions, as text: one line per
// operation, its class and the attributes its factory was given, in order. Every operation class
// of the script parser gets a recording factory, so the listing shows the parser alone.
#include <string>
#include <vector>

#include "Services/InstallerStatus.h"
#include "ScriptEngine/FileOperation.h"

namespace TestSupport {

// Recording factories for every operation class the parser names.
const OperationFactories& RecordingFactories();

struct ScriptDump {
    InstallerStatus status;
    std::string listing;  // "Class name=\"value\" ...\n" per operation
    size_t count = 0;
};

// Parses the script text with the conditions set for this run only (Symbols restored first, the
// run conditions cleared after).
ScriptDump DumpScript(const std::string& script, const std::vector<const char*>& conditions = {});
// The listing, then "status LEVEL: text".
std::string FormatDump(const ScriptDump& dump);

}  // namespace TestSupport
