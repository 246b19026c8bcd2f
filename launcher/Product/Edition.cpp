/*
 * Works out which edition runs and keeps the answer in one state behind a mutex. The first query
 * computes it, from the program's file name and then from the core mod's archive, and later
 * queries reuse it. Set puts a given answer in its place, and Reset makes the next query compute
 * again.
 */
#include "Product/Edition.h"

#include <mutex>

#include "App/Helpers.h"
#include "App/Paths.h"
#include "System/String/String.h"

namespace LauncherEdition {

namespace {

struct EditionState {
    std::mutex lock;
    bool known = false;
    int32_t mode = kRetail;
    std::string installParams;
};

EditionState& State() {
    static EditionState state;
    return state;
}

bool IsPublicTestProgram() {
    const std::string path = Launcher::GetLauncherPath();
    std::string name = String::FindFilename(path.c_str());
    // Cuts at the last dot, so "Kelmspire II Public Test.exe" is compared without its extension.
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return String::EqualsNoCase(name.c_str(), "Kelmspire II Public Test");
}

EditionState& Known() {
    EditionState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.known) {
        state.mode = kRetail;
        state.installParams.clear();
        // The name is tested first: a public test program is never taken for a demo, whatever the
        // archive holds.
        if (IsPublicTestProgram()) {
            state.mode = kPublicTest;
        } else {
            const std::string params = Launcher::ReadInstallParams("Mods/Core.KM2Mod/Base.KM2Data");
            if (!params.empty()) {
                state.mode = kDemo;
                state.installParams = params;
            }
        }
        state.known = true;
    }
    return state;
}

}  // namespace

int32_t GetMode() {
    return Known().mode;
}

bool IsPublicTest() {
    return GetMode() == kPublicTest;
}

bool IsDemo() {
    return GetMode() == kDemo;
}

std::string GetInstallParams() {
    EditionState& state = Known();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.installParams;
}

void Set(int32_t mode, const std::string& installParams) {
    EditionState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.mode = mode;
    // Parameters are kept for the demo alone, so the other editions report none.
    state.installParams = mode == kDemo ? installParams : std::string();
    state.known = true;
}

void Reset() {
    EditionState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.known = false;
}

}  // namespace LauncherEdition
