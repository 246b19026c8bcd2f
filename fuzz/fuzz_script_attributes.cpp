// Arbitrary bytes as one install-script element: the first byte picks the operation class, the
// rest is its attributes (name and value, each ended by a zero byte). Every value is also read as
// the script reads numbers and GUIDs. Parsing gives any status, never a crash.
#include <string>
#include <vector>

#include "Services/SymbolTable.h"
#include "Services/TextUtils.h"
#include "Patching/ScriptOperations.h"
#include "Platform/Core/Rpc.h"
#include "ScriptEngine/PathOperations.h"

namespace {

const char* const kClasses[] = {
    "OpenSourcePath", "OpenTargetPath", "CloseSourcePath", "CloseTargetPath", "DeleteFile", "BeginNonfatal",
    "EndNonfatal", "Flunk", "Warn", "Installer::Log", "ProgressMessage", "LaunchOnShutdown", "PadInstallSize",
    "BeginInstall", "FinishInstall", "OpenPass", "RequestCD", "CloseCD", "OpenBasePath", "CloseBasePath",
    "OpenArchive", "CloseArchive", "MustExist", "CreateFolder", "CreateUninstallData", "UpdateUninstallData",
    "CreateShortcut", "CreateRegistryKey", "RemoveRegistryKey", "InstallDirectX", "OpenRepackTarget", "Repack",
    "CloseRepackTarget",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const char* className = kClasses[data[0] % (sizeof(kClasses) / sizeof(kClasses[0]))];
    std::vector<std::string> texts(1);
    for (size_t i = 1; i < size && texts.size() < 32; ++i) {
        if (data[i] == 0)
            texts.emplace_back();
        else
            texts.back() += char(data[i]);
    }
    if (texts.size() % 2 != 0)
        texts.pop_back();  // a name without its value
    std::vector<const char*> attributes;
    for (const std::string& text : texts)
        attributes.push_back(text.c_str());
    attributes.push_back(nullptr);
    Symbols.Set("GameFolder", "C:\\Game");
    const OperationFactory* factory = GetScriptOperationFactories().Find(className);
    std::unique_ptr<FileOperation> operation;
    if (factory != nullptr)
        (void)(*factory)(attributes.data(), operation);  // any status is fine
    for (const std::string& text : texts) {
        (void)ReadScriptNumber(text);
        UUID uuid;
        (void)UuidFromStringW(reinterpret_cast<const WCHAR*>(Utf8ToWide(text).c_str()), &uuid);
    }
    Symbols.Clear();
    return 0;
}
