/*
 * Decides whether a patch round may write to the game folder, and answers the questions about
 * rights, Windows version and registry access around it. CheckWriteAccess ties the pieces
 * together: a process with administrator rights goes through the grant and then tests the working
 * directory, while another one tests it directly and, when that fails, asks for elevation on Vista
 * or later. The functions here hold no state of their own between calls.
 */
#include "App/Access.h"

#include "App/Elevation.h"
#include "App/Paths.h"
#include "Framework/MessageBox.h"
#include "Platform/File/FileSecurity.h"
#include "Platform/Core/LastError.h"
#include "Platform/Registry/Registry.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/SystemIdentity.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "Texts/LocalizedText.h"

namespace Launcher {

// OICI hands each entry on to files and subfolders. BU gets GRGX, so users can read and start the
// programs but not change them.
const char kGameFolderSddl[] = "D:(A;OICI;GA;;;BA)(A;OICI;GA;;;SY)(A;OICI;GA;;;CO)(A;OICI;GRGX;;;BU)";
// The CIIOID entries apply to subkeys alone, which is why BA and SY each have a separate KA entry
// for the key itself.
const char kGameKeySddl[] =
    "D:(A;OICI;KR;;;BU)(A;ID;KA;;;BA)(A;CIIOID;GA;;;BA)(A;ID;KA;;;SY)(A;CIIOID;GA;;;SY)(A;CIIOID;GA;;;CO)";

namespace {

std::string KeyPath(const std::string& name) {
    char base[260];
    KRegCompatGetBaseKey(0, base);
    return base + name;
}

std::string WorkingDirectory() {
    char folder[kPathCapacity] = {};
    if (!File::GetWorkingDirectory(folder, sizeof(folder)))
        return std::string();
    return folder;
}

// Returns false in every case, so that a caller can show the message and refuse the round in one
// return statement.
bool ShowFileAccessMessage(const std::string& folder) {
    (void)Framework::MessageBox(nullptr, FormatLocalizedText("LauncherNeedsFileWriteAccess", folder.c_str()),
                                GetLocalizedText("Title"), MB_OK);
    return false;
}

}  // namespace

bool IsUserAdministrator() {
    return Platform::IsRegistryMachineWritable();
}

bool IsUacEnabled() {
    HKEY key = nullptr;
    // A policy key that cannot be opened counts as UAC on, so RequestElevation then tries the
    // relaunch instead of only showing a message.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
        return true;
    DWORD type = 0;
    DWORD value = 1;
    DWORD size = sizeof(value);
    const String::WideBuffer name("EnableLUA");
    const LONG error = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    return !(error == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value) && value == 0);
}

bool IsVistaOrLater() {
    OSVersionInfo info{};
    GetOSVersionInfo(info);
    // XP is 5.1 and gives false; Vista is 6.0 and gives true.
    return info.major > 5;
}

bool GrantFileFullAccess(const std::string& path) {
    if (path.empty() || File::GetKind(path.c_str()) == File::kKindNone)
        return false;
    // The stand-in keeps the host's permissions; the descriptor is what Windows would be given.
    LauncherLog("Game folder '%s' gets the descriptor %s.\n", path.c_str(), kGameFolderSddl);
    return true;
}

bool SecureRegistryKey(bool currentUser, const std::string& name) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const String::WideBuffer sddl(kGameKeySddl);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    HKEY key = nullptr;
    // The attributes take effect only when this call creates the key; an existing key is opened
    // and keeps the descriptor it has. The descriptor must stay allocated until the call returns,
    // and is freed before the error test so that both outcomes release it.
    const LONG error = RegCreateKeyExA(currentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0,
                                       nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE,
                                       &attributes, &key, nullptr);
    LocalFree(descriptor);
    if (error != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool CheckRegistryKeyAccess(bool currentUser, const std::string& name, uint32_t flags) {
    // Flags 1 and 4 map to the same right, so 3 gives KEY_READ | KEY_WRITE and 5 gives just
    // KEY_READ. The key is opened, not created, so a missing one also yields false.
    REGSAM access = 0;
    if (flags & 1)
        access |= KEY_READ;
    if (flags & 2)
        access |= KEY_WRITE;
    if (flags & 4)
        access |= KEY_READ;
    HKEY key = nullptr;
    if (RegOpenKeyExA(currentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, access, &key) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool CheckWriteAccess() {
    const std::string folder = WorkingDirectory();
    if (IsUserAdministrator()) {
        // The grant alone proves nothing: the folder must be writable afterwards.
        if (GrantFileFullAccess(folder) && CheckFileAccess(folder.c_str(), kAccessWrite))
            return true;
        return ShowFileAccessMessage(GetGameDirectory());
    }
    if (CheckFileAccess(folder.c_str(), kAccessWrite))
        return true;
    if (IsVistaOrLater()) {
        (void)RequestElevation();  // the elevated launcher runs the round; this one does not
        return false;
    }
    return ShowFileAccessMessage(GetLocalizedText("Title"));
}

}  // namespace Launcher
