#pragma once
// Known folders and change notices of the shell. The Games Explorer task folders lie on drive C:
// like the other special folders (Shell.h) and are made on first use; a test may report one as
// missing. Change notices are recorded in the system call log (Com.h) and told to the windows
// registered for them.
#include "Platform/Core/Com.h"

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

#define SHCNE_RENAMEFOLDER 0x00020000L
#define SHCNE_ASSOCCHANGED 0x08000000L
#define SHCNF_IDLIST 0x0000u
#define SHCNF_PATHW 0x0005u
#define SHCNRF_InterruptLevel 0x0001
#define SHCNRF_ShellLevel 0x0002

// An item of the shell's namespace. In the stand-in an item list holds the item's path; the null
// list is the desktop, above every folder.
typedef struct _ITEMIDLIST ITEMIDLIST;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;
PIDLIST_ABSOLUTE ILCreateFromPathW(LPCWSTR path);
void ILFree(PIDLIST_ABSOLUTE list);
// The path of the item (at most MAX_PATH characters with the terminator); FALSE for the desktop.
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE list, LPWSTR path);

typedef struct _SHChangeNotifyEntry {
    PCIDLIST_ABSOLUTE pidl;
    BOOL fRecursive;
} SHChangeNotifyEntry;

// The window hears the events under the entries' folders as the message, sent with wParam two
// item lists (an array of PCIDLIST_ABSOLUTE, valid during the call) and lParam the event. 0 when
// nothing was registered.
ULONG SHChangeNotifyRegister(HWND window, int sources, LONG events, UINT message, int entryCount,
                             const SHChangeNotifyEntry* entries);
BOOL SHChangeNotifyDeregister(ULONG registration);
// With SHCNF_PATHW the items are paths; with SHCNF_IDLIST item lists.
void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2);

namespace Platform {

// A missing known folder fails from now on; false makes it found again.
void SetKnownFolderMissing(REFKNOWNFOLDERID id, bool missing);
void ResetKnownFolders();  // every folder found again

}  // namespace Platform
