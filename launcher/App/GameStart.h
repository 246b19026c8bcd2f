#pragma once
// Starting the game, or the program the "launchtarget" option names, with the arguments the
// launcher passes.
#include <string>

namespace Launcher {

// The product's start program; after it started, the update leftovers of the game directory go.
bool RunGame(const std::string& arguments);
// Whether a launch target or a game file was given.
bool HasLaunchTargetOrGameFile();
// The launch target when one is given, else the game when a game file was given; false when
// neither.
bool RunLaunchTargetOrGame(const std::string& argument);
// "--patch=succeeded" or "--patch=failed".
bool RunGameWithPatchResult(bool success);

}  // namespace Launcher
