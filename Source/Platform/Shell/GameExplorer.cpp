// The Games Explorer model.
#include "Platform/Shell/GameExplorer.h"

#include <algorithm>
#include <mutex>

#include "Platform/File/File.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"

const CLSID CLSID_GameExplorer = {0x9A5EA990, 0x3034, 0x4D6F, {0x91, 0x28, 0x01, 0xF3, 0xC6, 0x10, 0x22, 0xBC}};
const IID IID_IGameExplorer = {0xE7B2FB72, 0xD728, 0x49B3, {0xA5, 0xF2, 0x18, 0xEB, 0xF5, 0xF1, 0x34, 0x9E}};

namespace {

// Guards both g_results and g_games, which all GameExplorer objects share: a game added through
// one object is seen by the others.
std::mutex g_lock;
Platform::GameExplorerResults g_results;
// Instance GUIDs as GuidToString writes them. Searches compare these texts, so each method must
// make its id in the same way.
std::vector<std::string> g_games;

std::string Text(BSTR text) {
    return text ? Platform::ToUtf8(Platform::WideString(text)) : std::string();
}

bool IsNil(const GUID& guid) {
    static const GUID nil = {};
    return IsEqualGUID(guid, nil);
}

// The objects hold no registration state themselves; it is all in the globals above.
class GameExplorer final : public Platform::ComObject<IGameExplorer> {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IGameExplorer)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = this;
        // The pointer handed out carries its own reference, which the caller releases.
        AddRef();
        return S_OK;
    }

    HRESULT AddGame(BSTR definitionPath, BSTR installFolder, GAME_INSTALL_SCOPE scope, GUID* instance) override {
        if (!instance)
            return E_POINTER;
        // Logged before the checks below, so refused calls are in the log too, and with the GUID
        // as the caller passed it.
        Platform::LogSystemCall("IGameExplorer::AddGame " + Text(definitionPath) + " | " + Text(installFolder) + " | " +
                                std::to_string(int(scope)) + " | " + Platform::GuidToString(*instance));
        std::lock_guard<std::mutex> hold(g_lock);
        // A failure set by SetGameExplorerResults comes before the file check and leaves the list
        // and the caller's GUID as they were.
        if (FAILED(g_results.addGame))
            return g_results.addGame;
        if (!definitionPath || GetFileAttributesW(definitionPath) == INVALID_FILE_ATTRIBUTES)
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        // The new GUID is written into the caller's variable, which is how the caller learns the
        // id for RemoveGame and UpdateGame.
        if (IsNil(*instance) && UuidCreate(instance) != RPC_S_OK)
            return E_FAIL;
        const std::string id = Platform::GuidToString(*instance);
        if (std::find(g_games.begin(), g_games.end(), id) != g_games.end())
            return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
        g_games.push_back(id);
        return S_OK;
    }

    HRESULT RemoveGame(GUID instance) override {
        const std::string id = Platform::GuidToString(instance);
        Platform::LogSystemCall("IGameExplorer::RemoveGame " + id);
        std::lock_guard<std::mutex> hold(g_lock);
        auto found = std::find(g_games.begin(), g_games.end(), id);
        if (found == g_games.end())
            return E_INVALIDARG;
        g_games.erase(found);
        return S_OK;
    }

    // Changes nothing in the list; without a set failure it only tells whether the instance is
    // registered.
    HRESULT UpdateGame(GUID instance) override {
        const std::string id = Platform::GuidToString(instance);
        Platform::LogSystemCall("IGameExplorer::UpdateGame " + id);
        std::lock_guard<std::mutex> hold(g_lock);
        if (FAILED(g_results.updateGame))
            return g_results.updateGame;
        return std::find(g_games.begin(), g_games.end(), id) == g_games.end() ? E_INVALIDARG : S_OK;
    }
};

}  // namespace

namespace Platform {

void SetGameExplorerResults(const GameExplorerResults& results) {
    // One lock for both steps, so no call sees the new results with the old games.
    std::lock_guard<std::mutex> hold(g_lock);
    g_results = results;
    g_games.clear();
}

HRESULT CreateGameExplorer(REFIID iid, LPVOID* object) {
    GameExplorer* explorer = new GameExplorer;
    const HRESULT result = explorer->QueryInterface(iid, object);
    // Gives up the creator's reference. On success the one from QueryInterface stays with the
    // caller; for a refused interface nobody holds the object any more.
    explorer->Release();
    return result;
}

}  // namespace Platform
