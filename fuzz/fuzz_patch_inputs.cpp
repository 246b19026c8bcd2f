// Arbitrary bytes as a patch's "patch.cmd", as each of its lists and as "Components.txt". Any
// status is fine; what a list accepts must stay inside the install folder.
#include <cstdlib>
#include <string>
#include <vector>

#include "Services/InstallerState.h"
#include "Patching/ExistingInstall.h"
#include "Patching/PatchCommand.h"
#include "Patching/PatchLists.h"
#include "Patching/ProductLayout.h"

namespace {

// Puts a path through CheckPatchPath and aborts if it is refused, which turns a bad path that a
// reader let through into a crash the fuzzer reports.
void RequireInside(const std::string& path) {
    if (CheckPatchPath("fuzz", 0, path).IsFailure())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const uint32_t length = uint32_t(size);
    // These values outlive a run, so they are reset first: a failure then depends on its own
    // input, not on earlier ones.
    GetPatchProcessValues() = PatchProcessValues();
    InstallerState.runAgain = 0;
    PatchCommand command;
    if (!ParsePatchCommandText("/nonexistent/game/", text, length, command, "patch.cmd").IsFailure() &&
        !command.launcher.empty()) {
        RequireInside(command.launcher);
    }

    static const ArchiveHandle none = 0;
    // One map passes through the five calls that take it, so each gets what the earlier ones left,
    // even after a failed status.
    PatchEntryMap entries;
    HdFileMap hdFiles;
    UninstallerFileNames names;
    DeleteList deleted;
    (void)ReadPatchList(text, length, &none, nullptr, entries);
    (void)RemoveExpansionOnlyEntries("expansion1only.lst", text, length, entries);
    (void)ReadRevertList(text, length, entries);
    (void)ReadHdFilesList(text, length, entries, hdFiles, names);
    (void)ReadOptionalList(text, length, entries);
    (void)ReadDeleteListText(text, length, deleted);
    for (const auto& entry : entries) {
        RequireInside(entry.first);
        RequireInside(entry.second.source);
        RequireInside(entry.second.targetName);
    }
    for (const auto& entry : hdFiles)
        RequireInside(entry.first);
    // "F:data/old" is checked as "data/old"; a name shorter than two characters can't match and is
    // checked whole.
    for (const std::string& name : deleted)
        RequireInside(name.compare(0, 2, "F:") == 0 ? name.substr(2) : name);  // a folder's marker

    // No path is checked here: the table only has to parse without crashing.
    std::vector<ArchiveComponent> components;
    (void)ParseComponentsTable(text, length, components);
    return 0;
}
