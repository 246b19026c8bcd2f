// The walkthrough's sample install as a program of its own (scripts/demo.sh): it is the one step
// that needs the installer's script engine, so the walkthrough's archive commands do not link it.
//
//   walkthrough-install SIGNED-ARCHIVE MEDIUM TARGET
#include <cstdio>
#include <string>

#include "WalkthroughInstall.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: walkthrough-install SIGNED-ARCHIVE MEDIUM TARGET\n");
        return 2;
    }
    return InstallSample(argv[1], argv[2], argv[3]) ? 0 : 1;
}
