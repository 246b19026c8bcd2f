/*
 * Builds a process-wide table mapping operation class names to factories by running two
 * registration functions in turn. The first call fills the table once, and later calls return the
 * same constant table.
 */
#include "Patching/ScriptOperations.h"

#include "Patching/RepackOperations.h"
#include "ScriptEngine/PathOperations.h"

void RegisterRepackOperations(OperationFactories& factories) {
    factories.Register("OpenRepackTarget", MakeOperation<OpenRepackTarget>);
    factories.Register("Repack", MakeOperation<Repack>);
    // CloseRepackTarget is made without looking at its script attributes, unlike the two
    // operations above.
    factories.Register("CloseRepackTarget", MakeOperationIgnoringAttributes<CloseRepackTarget>);
}

const OperationFactories& GetScriptOperationFactories() {
    static const OperationFactories factories = [] {
        OperationFactories made;
        RegisterScriptOperations(made);
        RegisterRepackOperations(made);
        return made;
    }();
    return factories;
}
