// The Installer program: installs the product whose data archive is appended to it.
#include "Application/StartUp.h"

int main(int argc, char** argv) {
    return InstallerMain(argc - 1, argv + 1);
}
