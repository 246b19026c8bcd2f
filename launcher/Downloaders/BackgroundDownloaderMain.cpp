// BackgroundDownloader.exe: downloads the game's data in the background while the player plays,
// as the download preferences say, holding its named mutexes while it runs.
#include "Downloaders/DownloaderProgram.h"

int main(int argc, char** argv) {
    return RunBackgroundDownloader(argc, argv);
}
