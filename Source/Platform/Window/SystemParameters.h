#pragma once
// System-wide parameters of the desktop. The stand-in's desktop has no task bar, so its work
// area is the whole screen (GetSystemMetrics' SM_CXSCREEN by SM_CYSCREEN).
#include "Platform/Gdi/Gdi.h"
#include "Platform/Core/Types.h"

#define SPI_GETWORKAREA 0x0030u

// SPI_GETWORKAREA fills the RECT at parameter; any other action fails with
// ERROR_INVALID_PARAMETER, as does a null parameter.
BOOL SystemParametersInfoW(UINT action, UINT uiParam, void* parameter, UINT winIni);
