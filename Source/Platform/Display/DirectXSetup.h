#pragma once
// The DirectX set-up library (dsetup.dll) that the installer's "DirectX" folder carries: the
// installed runtime's version, and the set-up run. The model's installed version, the set-up's
// result and the version it leaves are set by tests; each run is recorded in the system call log
// (Com.h).
#include "Platform/Core/Types.h"

#define DSETUPERR_SUCCESS_RESTART 1
#define DSETUPERR_SUCCESS 0
#define DSETUPERR_BADWINDOWSVERSION (-1)
#define DSETUPERR_SOURCEFILENOTFOUND (-3)
#define DSETUPERR_CANTFINDDIR (-8)
#define DSETUPERR_INTERNAL (-9)
#define DSETUPERR_USERHITCANCEL (-12)
#define DSETUPERR_NOTADMIN (-15)

#define DSETUP_DIRECTX 0x00000003u

// version: major in the high word, minor in the low word; revision likewise.
INT DirectXSetupGetVersion(DWORD* version, DWORD* revision);
// Runs the set-up from the folder; DSETUPERR_CANTFINDDIR when it is not a folder.
INT DirectXSetupW(HWND owner, LPWSTR sourceRoot, DWORD flags);
// The licence shown over the owner: IDYES (6) when accepted.
INT DirectXSetupShowEULA(HWND owner);

namespace Platform {

struct DirectXModel {
    DWORD version = 0x00040009;  // what is installed: 4.09
    DWORD revision = 0x00000904;
    INT setupResult = DSETUPERR_SUCCESS;
    DWORD versionAfterSetup = 0x00040009;  // installed by a successful run
    INT eulaAnswer = 6;                    // IDYES
};
void SetDirectXModel(const DirectXModel& model);
// Serves the three calls as the exports of "dsetup.dll" (Library.h).
void RegisterDirectXSetupLibrary();

}  // namespace Platform
