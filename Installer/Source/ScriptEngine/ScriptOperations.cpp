/*
 * Fills the table through which a class name from the script becomes an operation object. Each
 * entry pairs the name with a factory of one of three kinds: MakeOperation,
 * MakeOperationIgnoringAttributes for classes that take none, or a Create function of the class
 * itself.
 */
#include "ScriptEngine/FileOperation.h"
#include "ScriptEngine/InstallStructureOperations.h"
#include "ScriptEngine/MessageOperations.h"
#include "ScriptEngine/PathOperations.h"
#include "ScriptEngine/UninstallData.h"
#include "ScriptEngine/WindowsIntegrationOperations.h"

// One line per operation class of the script engine, by the class name that the script parser's
// element table uses. A class without a line makes its elements an ERROR when parsed.
void RegisterScriptOperations(OperationFactories& factories) {
    // The compiler checks the class in the template but not the string beside it. A misspelled
    // name still builds, and its elements fail only when a script uses them.
    factories.Register("OpenSourcePath", MakeOperation<OpenSourcePath>);
    factories.Register("OpenTargetPath", MakeOperation<OpenTargetPath>);
    // The closing operations have no attribute table. This factory just default-constructs the
    // class, so a class registered this way needs a constructor without arguments.
    factories.Register("CloseSourcePath", MakeOperationIgnoringAttributes<CloseSourcePath>);
    factories.Register("CloseTargetPath", MakeOperationIgnoringAttributes<CloseTargetPath>);
    factories.Register("DeleteFile", MakeOperation<DeleteFile>);
    // Has its own factory because a stray attribute is refused here, while
    // MakeOperationIgnoringAttributes would drop it silently. Its counterpart EndNonfatal does
    // ignore them.
    factories.Register("BeginNonfatal", BeginNonfatal::Create);
    factories.Register("EndNonfatal", MakeOperationIgnoringAttributes<EndNonfatal>);
    factories.Register("Flunk", MakeOperation<Flunk>);
    factories.Register("Warn", MakeOperation<Warn>);
    // The namespace is part of the key: "Log" alone would not find this entry.
    factories.Register("Installer::Log", MakeOperation<Installer::Log>);
    factories.Register("ProgressMessage", MakeOperation<ProgressMessage>);
    factories.Register("LaunchOnShutdown", MakeOperation<LaunchOnShutdown>);
    factories.Register("PadInstallSize", MakeOperation<PadInstallSize>);
    // Create is passed as a plain function, so it must keep the same parameters as the template
    // factories: the attribute list and the pointer that receives the operation.
    factories.Register("BeginInstall", BeginInstall::Create);
    factories.Register("FinishInstall", MakeOperationIgnoringAttributes<FinishInstall>);
    factories.Register("OpenPass", OpenPass::Create);
    factories.Register("RequestCD", MakeOperation<RequestCD>);
    factories.Register("CloseCD", MakeOperationIgnoringAttributes<CloseCD>);
    // An opening operation and its closing one are separate entries, so a new pair needs both
    // lines.
    factories.Register("OpenBasePath", MakeOperation<OpenBasePath>);
    factories.Register("CloseBasePath", MakeOperationIgnoringAttributes<CloseBasePath>);
    factories.Register("OpenArchive", MakeOperation<OpenArchive>);
    factories.Register("CloseArchive", MakeOperationIgnoringAttributes<CloseArchive>);
    factories.Register("MustExist", MakeOperation<MustExist>);
    factories.Register("CreateFolder", MakeOperation<CreateFolder>);
    factories.Register("CreateUninstallData", MakeOperation<CreateUninstallData>);
    factories.Register("UpdateUninstallData", MakeOperation<UpdateUninstallData>);
    factories.Register("CreateShortcut", MakeOperation<CreateShortcut>);
    factories.Register("CreateRegistryKey", MakeOperation<CreateRegistryKey>);
    factories.Register("RemoveRegistryKey", MakeOperation<RemoveRegistryKey>);
    factories.Register("InstallDirectX", MakeOperation<InstallDirectX>);
    factories.Register("CreateAddRemoveProgramsEntry", MakeOperation<CreateAddRemoveProgramsEntry>);
    factories.Register("UpdateAddRemoveProgramsVersion", MakeOperation<UpdateAddRemoveProgramsVersion>);
    factories.Register("RegisterInGamesExplorer", MakeOperation<RegisterInGamesExplorer>);
    factories.Register("GamesExplorerPlayTask", MakeOperation<GamesExplorerPlayTask>);
    factories.Register("GamesExplorerSupportTask", MakeOperation<GamesExplorerSupportTask>);
    factories.Register("WindowsFirewallAddApp", MakeOperation<WindowsFirewallAddApp>);
    factories.Register("RegisterFileAssociation", MakeOperation<RegisterFileAssociation>);
}
