#pragma once
// The DirectX step of an install: the installed runtime against the version the product needs,
// the question to the user, and the set-up run with the DirectX set-up library ("dsetup.dll")
// of the installer's own "DirectX" folder.
#include <cstdint>
#include <string>

#include "Services/InstallerStatus.h"
#include "Platform/Core/Types.h"

// The folder that holds "dxsetup.exe" and "dsetup.dll", with a trailing backslash: the
// installer's own "DirectX" folder, else that of the installer's own medium (a drive whose
// "Installer Tome.tnk" verifies with the built-in key); empty when neither has one. A "DirectX"
// folder on any other drive is never taken.
std::string GetDirectXFolder();

// SUCCESS (up to date, installed, or the user goes on without it), ERROR or CANCEL; restart
// says the set-up asks for one. The question is asked where a display is; without one it is
// answered as closed, which installs.
InstallerStatus RunDirectXSetupWithPrompts(HINSTANCE instance, HWND parent, uint32_t requiredMajor,
                                           uint32_t requiredMinor, const std::string& requiredText, bool& restart);

// RunDirectXSetupWithPrompts on the UI thread, owned by the progress window or else the main
// window, from any thread; the caller waits for it. The install script's DirectX step (the
// services' RunDirectXSetup).
InstallerStatus RunDirectXSetupOnUIThread(uint32_t minimumMajor, uint32_t minimumMinor, const std::string& versionText,
                                          bool& restart);
