#pragma once
// The two downloader programs that the launcher starts, each a main of its own.
//
// HalvorixDownloader.exe options: --hiddenPort, --hiddenProcessing ("1": report to the launcher
// over the channel; then the run's token must be in the environment, see RunToken.h), --locale,
// --logFolder (the game folder), --nop2p, --responsefile (a torrent, see ResponseFile.h) and --saveas (the
// payload's path relative to the game folder). Exit codes: 0 the payload was written, 1 the run
// failed or was ended, 2 the command line cannot be used.
//
// BackgroundDownloader.exe options: --launchedfromlauncher, and of its own --torrent (default
// "Installer.tor" in its folder), --folder (where the data goes; default its folder) and
// --gameProgram (the game's program name, default "KM2.exe"). Exit codes: 0 done or nothing to
// do, 1 the download failed, 2 the command line cannot be used.
#include <cstdint>
#include <string>

#include "Window/BackgroundPreferences.h"

int RunHalvorixDownloader(int argc, const char* const* argv);
int RunBackgroundDownloader(int argc, const char* const* argv);
