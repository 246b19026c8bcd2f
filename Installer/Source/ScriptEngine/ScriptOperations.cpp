#include "ScriptEngine/FileOperation.h"

// One line per operation class of the install script, by the class name that the script parser's
// element table uses. A class without a line makes its elements an ERROR when parsed.
void RegisterScriptOperations(OperationFactories&) {}
