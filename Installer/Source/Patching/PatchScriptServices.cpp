/*
 * Writes the patch notes section of the install script and supplies two things the section writers
 * share: the progress text for a run of files and the run's locale list. The progress text depends
 * on the last extension, which the caller keeps between calls. The locale list lives in a function
 * static, is built on first demand and stays until it is released, so a run with other entries
 * must release it first.
 */
#include "Patching/PatchScriptServices.h"

#include <memory>

#include "Services/TextUtils.h"
#include "ScriptEngine/InstallerFile.h"
#include "Patching/PatchLocaleList.h"
#include "Patching/PatchScriptFrame.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "System/String/String.h"

namespace PatchScript {
namespace {

std::unique_ptr<PatchLocaleList>& RunLocaleList() {
    static std::unique_ptr<PatchLocaleList> list;
    return list;
}

}  // namespace

InstallerStatus WritePatchNotes(LineWriter& writer, const std::string& installFolder, DiskPatchList& items) {
    InstallerStatus status;
    static const uint8_t kNoDigest[16] = {};
    for (const char* name : {"Patch.html", "Patch.txt"}) {
        TNKFile note;
        uint32_t size = 0;
        // A note that cannot be opened or measured is simply left out, so the section may hold no
        // entry.
        if (!note.OpenWithMD5(name, kNoDigest).IsFailure() && !note.GetFileSize(size).IsFailure()) {
            DiskPatchItem item;
            item.input0 = name;
            item.target = installFolder + name;
            item.size = size;
            items.push_back(item);
        }
        (void)note.Close();  // always SUCCESS
    }
    WriteLine(writer, "    <!-- patch notes -->", status);
    WriteLine(writer, "    <repack_into type=\"file\" conflict=\"replace\">", status);
    // Items the caller had already put in the list are written too, ahead of the notes, before the
    // list is emptied.
    for (const DiskPatchItem& item : items) {
        WriteLine(writer,
                  FormatString("     <nonfatal><repack input0_channel1=\"%s\" to=\"%s\" size=\"%u\" /></nonfatal>",
                               XmlEscape(item.input0).c_str(), XmlEscape(item.target).c_str(), item.size),
                  status);
    }
    WriteLine(writer, "    </repack_into>", status);
    items.clear();
    return status;
}

bool DescribeRepackProgress(std::string& lastExtension, const std::string& extension, bool migrating,
                            const std::string& containerPath, std::string& message) {
    // An empty extension while lastExtension is still empty counts as no change, so it gives no
    // message.
    if (String::EqualsNoCase(extension.c_str(), lastExtension.c_str())) {
        return false;
    }
    lastExtension = extension;
    std::string key = "MeaningOfExtension" + ToUpper(extension);
    if (!InstallerLocalization.Has(key.c_str())) {
        key = "UnknownExtension";
    }
    const std::string meaning = InstallerLocalization.Expand("{" + key + "}");
    const char* container = String::FindFilename(containerPath.c_str());
    message = XmlEscape(migrating ? FormatLocalized("{Migrating%sInto%s}", meaning.c_str(), container)
                                  : FormatLocalized("{Installing%sInto%s}", meaning.c_str(), container));
    return true;
}

InstallerStatus GetPatchLocaleList(LocaleCodeTable& out, const char* installFolder, const PatchEntryMap& entries) {
    std::unique_ptr<PatchLocaleList>& list = RunLocaleList();
    if (!list) {
        list = std::make_unique<PatchLocaleList>(installFolder, entries);
    }
    // Later calls get this same list, whatever folder and entries they pass; its status comes back
    // with every call.
    out = list->GetLocales();
    return list->GetStatus();
}

void ReleasePatchLocaleList() {
    RunLocaleList().reset();
}

}  // namespace PatchScript
