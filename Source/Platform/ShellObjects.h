#pragma once
// Known folders and change notices of the shell. The Games Explorer task folders lie on drive C:
// like the other special folders (Shell.h) and are made on first use; a test may report one as
// missing. Change notices are recorded in the system call log (Com.h).
#include "Platform/Com.h"

typedef GUID KNOWNFOLDERID;
typedef const GUID& REFKNOWNFOLDERID;
typedef WCHAR* PWSTR;

#define KF_FLAG_CREATE 0x00008000u

// The user's "C:\Users\<user>\AppData\Local\Microsoft\Windows\GameExplorer".
extern const KNOWNFOLDERID FOLDERID_GameTasks;
// All users' "C:\ProgramData\Microsoft\Windows\GameExplorer".
extern const KNOWNFOLDERID FOLDERID_PublicGameTasks;

// *path (freed with CoTaskMemFree) without a trailing separator. E_INVALIDARG for a folder the
// stand-in does not know, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for one reported missing, E_FAIL
// when it cannot be made; *path is null then.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);

#define SHCNE_ASSOCCHANGED 0x08000000L
#define SHCNF_IDLIST 0x0000u

void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2);

namespace Platform {

// A missing known folder fails from now on; false makes it found again.
void SetKnownFolderMissing(REFKNOWNFOLDERID id, bool missing);
void ResetKnownFolders();  // every folder found again

}  // namespace Platform
