// HalvorixDownloader.exe: fetches the payload of one update while the launcher waits. Started
// hidden by the launcher with the channel's port and its run's token, it registers on the
// channel, reports progress and texts, writes the payload to the "--saveas" file in the game
// folder (discarded when its MD5 is not the response file's), ends its run with 0x8002 and leaves
// when the launcher says so.
#include "Downloaders/DownloaderProgram.h"

int main(int argc, char** argv) {
    return RunHalvorixDownloader(argc, argv);
}
