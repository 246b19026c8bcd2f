/*
 * Opens an installer program as an archive, copies its members into a map and then extends the
 * product data found there. The install script is loaded like the rest but not stored, since a
 * patch brings its own.
 */
#include "Installer/Patching/PatchMedium.h"

#include <cstdint>

#include "Services/TextUtils.h"
#include "ScriptEngine/InstallerFile.h"
#include "packages/tarnok/KFileEnum.h"

namespace PatchFixtures {

bool ReadMediumTables(const std::string& program, const std::string& productLines, Members& members) {
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(program.c_str(), 0, 0, &archive))
        return false;
    TNKEnumerator names;
    bool read = !names.Open(archive, "", KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES).IsFailure();
    // An empty name marks the end of the enumeration. A member that cannot be loaded ends the loop
    // with read false, and the members copied so far stay in the map.
    for (std::string name; read && !names.Next(name).IsFailure() && !name.empty();) {
        void* data = nullptr;
        uint64_t size = 0;
        read = KFileLoadFileData(archive, name.c_str(), &data, &size, 0, 0);
        if (read && name.find("InstallerFileList") == std::string::npos)
            members[name].assign(static_cast<const char*>(data), size_t(size));
        KFileFreeFileData(data);
    }
    (void)KFileCloseArchive(archive);
    for (auto& [name, text] : members) {
        if (name.find("ProductData.xml") != std::string::npos)
            text = ReplaceAll(text, "</product_data>", productLines + "</product_data>");
    }
    return read;
}

}  // namespace PatchFixtures
