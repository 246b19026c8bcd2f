/*
 * Hands control from the launcher to the game or to another program, then tidies up behind the
 * game. RunLaunchTargetOrGame picks what to start from the options, and RunGameWithPatchResult
 * calls it with a fixed argument. The game path ends in RunGame, which asks the product to start
 * and deletes leftovers only after that succeeded.
 */
#include "App/GameStart.h"

#include <vector>

#include "App/CommandLine.h"
#include "App/Paths.h"
#include "Product/Product.h"
#include "System/File/File.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

namespace Launcher {

namespace {

bool IsUpdateLeftover(const char* name) {
    const size_t length = String::Length(name);
    const char suffix[] = "-component-dl";
    const size_t suffixLength = sizeof(suffix) - 1;
    // The length test has to come first: for a name shorter than the 13 characters of the suffix
    // the pointer would land before its start.
    if (length >= suffixLength && String::EqualsNoCase(name + length - suffixLength, suffix))
        return true;
    return String::EqualsNoCase(String::FindExtension(name), "torrent");
}

// The context is the vector in RunGame. Paths are gathered here and deleted after the enumeration,
// so the directory does not change while it is being listed.
bool CollectLeftover(const File::DirectoryEntry* entry) {
    if (!entry->isDirectory && IsUpdateLeftover(entry->name))
        static_cast<std::vector<std::string>*>(entry->context)->push_back(CombinePath(entry->directory, entry->name));
    return true;
}

}  // namespace

bool RunGame(const std::string& arguments) {
    Product* product = GetProduct();
    if (!product->RunGame(arguments))
        return false;
    std::vector<std::string> leftovers;
    (void)File::EnumerateDirectory(GetGameDirectory().c_str(), &leftovers, &CollectLeftover, false);
    for (const std::string& path : leftovers)
        (void)File::Delete(path.c_str());  // one that stays goes after the next start
    product->CleanUpdatesDirectory();
    return true;
}

bool HasLaunchTargetOrGameFile() {
    return !GetOption(kOptionLaunchTarget).empty() || !GetGameFile().empty();
}

bool RunLaunchTargetOrGame(const std::string& argument) {
    const std::string target = GetOption(kOptionLaunchTarget);
    // The target wins over a game file. True means there was something to launch; the result of
    // the launch itself is not passed on.
    if (!target.empty()) {
        (void)Process::Launch(target.c_str(), argument.c_str(), nullptr, nullptr);
        return true;
    }
    if (!GetGameFile().empty()) {
        (void)RunGame(argument);
        return true;
    }
    return false;
}

bool RunGameWithPatchResult(bool success) {
    return RunLaunchTargetOrGame(success ? "--patch=succeeded" : "--patch=failed");
}

}  // namespace Launcher
