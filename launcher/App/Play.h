#pragma once
// What "Play" starts: the game through its start program, and the background downloader beside
// the launcher when the user chose background downloads.
#include <string>

namespace Launcher {

struct PlayPaths {
    std::string launcher;    // the launcher's own program
    std::string gameBinary;  // empty: Play stays disabled
    std::string backgroundDownloader;
};

// From the launcher's own program, whatever it is named: the background downloader lies in its
// folder.
PlayPaths PreparePlayPaths();

}  // namespace Launcher
