/*
 * Answers the desktop's work-area query from the window manager's fixed screen metrics.
 */
#include "Platform/Window/SystemParameters.h"

#include "Platform/Core/LastError.h"
#include "Platform/Window/Window.h"

BOOL SystemParametersInfoW(UINT action, UINT, void* parameter, UINT) {
    if (action != SPI_GETWORKAREA || !parameter) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller must pass a RECT; Metric's sizes make it {0, 0, 1024, 768}.
    RECT* area = static_cast<RECT*>(parameter);
    *area = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    return TRUE;
}
