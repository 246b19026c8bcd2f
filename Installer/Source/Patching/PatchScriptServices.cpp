#include "Patching/PatchScriptServices.h"

#include <memory>

#include "Application/TextUtils.h"
#include "Patching/InstallerFile.h"
#include "Patching/PatchLocaleList.h"
#include "Patching/PatchScriptFrame.h"
#include "ScriptEngine/ConflictManager.h"
#include "ScriptEngine/Localization.h"
#include "ScriptEngine/SymbolTable.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace PatchScript {
namespace {

constexpr int kCleanupDepth = 15;
constexpr size_t kPathCapacity = 260;

struct CleanupWalk {
    LineWriter* writer;
    std::string folder;
    std::string relative;
    int depth;
};

bool WriteCleanupEntry(const File::DirectoryEntry* entry) {
    const CleanupWalk& walk = *static_cast<const CleanupWalk*>(entry->context);
    char full[kPathCapacity] = {};
    char relative[kPathCapacity] = {};
    (void)String::JoinPath(full, sizeof(full), walk.folder.c_str(), entry->name);
    (void)String::JoinPath(relative, sizeof(relative), walk.relative.c_str(), entry->name);
    if (entry->isDirectory) {
        if (walk.depth > 0 && !entry->isLink) {
            CleanupWalk inner{walk.writer, full, relative, walk.depth - 1};
            (void)File::EnumerateDirectory(full, &inner, &WriteCleanupEntry, false);  // an unreadable folder is skipped
        }
        return true;
    }
    File::Info info = {};
    if (IsStagingName(String::FindFilename(full)) && File::GetFileInfo(full, info)) {
        // The relative path is printed as nothing: the comment keeps the size alone.
        (void)walk.writer->WriteLine(FormatString("   <delete path=\"%s\" /><!-- %.0s %u -->",
                                                  XmlEscape(ToBackslashes(full)).c_str(),
                                                  XmlEscape(ToBackslashes(relative)).c_str(), uint32_t(info.size)));
    }
    return true;
}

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

InstallerStatus WriteTempCleanup(LineWriter& writer, const std::string& folder) {
    InstallerStatus status;
    if (!File::IsDirectory(folder.c_str())) {
        return status;
    }
    WriteLine(writer, "  <!-- deleting left-over temporary files -->", status);
    WriteLine(writer, "  <target location=\"root\">", status);
    CleanupWalk walk{&writer, folder, "", kCleanupDepth};
    (void)File::EnumerateDirectory(folder.c_str(), &walk, &WriteCleanupEntry, false);  // what it listed is written
    WriteLine(writer, "  </target>", status);
    return status;
}

bool DescribeRepackProgress(std::string& lastExtension, const std::string& extension, bool migrating,
                            const std::string& containerPath, std::string& message) {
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
    out = list->GetLocales();
    return list->GetStatus();
}

void ReleasePatchLocaleList() {
    RunLocaleList().reset();
}

}  // namespace PatchScript
