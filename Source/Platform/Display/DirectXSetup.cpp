// The DirectX set-up model.
#include "Platform/Display/DirectXSetup.h"

#include <iterator>
#include <mutex>

#include "Platform/Core/Com.h"
#include "Platform/File/File.h"
#include "Platform/Core/Library.h"
#include "Platform/File/Path.h"

namespace {

// Answers the set-up calls from one process-wide model and installs nothing. SetDirectXModel
// replaces the model, a successful run moves its version, and the version query reports the
// result; g_lock guards each access.
std::mutex g_lock;
Platform::DirectXModel g_model;

}  // namespace

INT DirectXSetupGetVersion(DWORD* version, DWORD* revision) {
    std::lock_guard<std::mutex> hold(g_lock);
    // Either pointer may be null; that value is then skipped.
    if (version)
        *version = g_model.version;
    if (revision)
        *revision = g_model.revision;
    return TRUE;
}

INT DirectXSetupW(HWND, LPWSTR sourceRoot, DWORD flags) {
    Platform::LogSystemCall("DirectXSetup " + (sourceRoot ? Platform::ToUtf8(sourceRoot) : std::string()) + " | " +
                            std::to_string(flags));
    const DWORD attributes = sourceRoot ? GetFileAttributesW(sourceRoot) : INVALID_FILE_ATTRIBUTES;
    // INVALID_FILE_ATTRIBUTES has all bits set, so the directory test alone would accept a missing
    // path. A null or bad folder returns here, leaving the version unchanged whatever setupResult
    // says.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return DSETUPERR_CANTFINDDIR;
    std::lock_guard<std::mutex> hold(g_lock);
    // Both 0 and 1 (restart needed) install the version; a negative result such as -12 keeps the
    // old one. The revision stays as it was.
    if (g_model.setupResult >= DSETUPERR_SUCCESS)
        g_model.version = g_model.versionAfterSetup;
    return g_model.setupResult;
}

INT DirectXSetupShowEULA(HWND) {
    Platform::LogSystemCall("DirectXSetupShowEULA");
    std::lock_guard<std::mutex> hold(g_lock);
    return g_model.eulaAnswer;
}

namespace Platform {

void RegisterDirectXSetupLibrary() {
    const LibraryExport exports[] = {{"DirectXSetupGetVersion", ToFarProc(DirectXSetupGetVersion)},
                                     {"DirectXSetupShowEULA", ToFarProc(DirectXSetupShowEULA)},
                                     {"DirectXSetupW", ToFarProc(DirectXSetupW)}};
    RegisterLibrary("dsetup.dll", exports, std::size(exports));
}

void SetDirectXModel(const DirectXModel& model) {
    std::lock_guard<std::mutex> hold(g_lock);
    // Also discards a version left by an earlier run.
    g_model = model;
}

}  // namespace Platform
