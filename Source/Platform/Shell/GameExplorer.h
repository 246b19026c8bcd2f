#pragma once
// Games Explorer (gameux.dll): IGameExplorer registers a game by its definition file and
// instance GUID. The model keeps the registered instances for the process, records every call
// in the system call log (Com.h) and gives the results a test set.
#include <string>
#include <vector>

#include "Platform/Core/Com.h"

typedef enum GAME_INSTALL_SCOPE { GIS_NOT_INSTALLED = 1, GIS_CURRENT_USER = 2, GIS_ALL_USERS = 3 } GAME_INSTALL_SCOPE;

extern const CLSID CLSID_GameExplorer;
extern const IID IID_IGameExplorer;

struct IGameExplorer : IUnknown {
    // Registers the game; a nil instance GUID gets a new one. An instance already registered is
    // HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS); a definition file that does not exist is
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
    virtual HRESULT AddGame(BSTR definitionPath, BSTR installFolder, GAME_INSTALL_SCOPE scope, GUID* instance) = 0;
    virtual HRESULT RemoveGame(GUID instance) = 0;
    // E_INVALIDARG for an instance that is not registered.
    virtual HRESULT UpdateGame(GUID instance) = 0;

protected:
    ~IGameExplorer() = default;
};

namespace Platform {

// Results that replace the model's own when not S_OK.
struct GameExplorerResults {
    HRESULT addGame = S_OK;
    HRESULT updateGame = S_OK;
};
void SetGameExplorerResults(const GameExplorerResults& results);  // also forgets every game

HRESULT CreateGameExplorer(REFIID iid, LPVOID* object);

}  // namespace Platform
