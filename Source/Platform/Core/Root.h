#pragma once
// The stand-in's machine state (registry, special folders, drives) lives under one folder.
// It is named by the environment variable HX_PLATFORM_ROOT; tests point it at a temporary folder.

namespace Platform {

// The root folder, without a trailing separator. Created on the first call, by the first code
// that keeps machine state there.
const char* GetRootFolder();
// Its name alone, the folder not made: for telling whether a host path lies under it.
const char* GetRootFolderName();

// Replaces the root for the rest of the process (tests call it before any machine state is used).
void SetRootFolder(const char* path);

}  // namespace Platform
