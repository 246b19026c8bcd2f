#pragma once
// The installer's operation classes: the script engine's own and patching's repack operations.
#include "ScriptEngine/FileOperation.h"

// The factories of every operation class of the install script, filled on first use.
const OperationFactories& GetScriptOperationFactories();
// The repack operations' factories: OpenRepackTarget, Repack and CloseRepackTarget.
void RegisterRepackOperations(OperationFactories& factories);
