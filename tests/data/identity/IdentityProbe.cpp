// A program for the system identity tests: "id" prints the machine identity in hex; "access" and
// paths print, per path, what CheckFileAccess grants ("r", "w", "x" or "-" for each).
#include <cstdio>
#include <cstring>

#include "Shared/SystemIdentity.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "id") == 0) {
        uint8_t id[16];
        if (!GetMachineId(id))
            return 1;
        for (uint8_t byte : id)
            std::printf("%02x", byte);
        std::printf("\n");
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "access") == 0) {
        for (int i = 2; i < argc; ++i)
            std::printf("%c%c%c\n", CheckFileAccess(argv[i], kAccessRead) ? 'r' : '-',
                        CheckFileAccess(argv[i], kAccessWrite) ? 'w' : '-',
                        CheckFileAccess(argv[i], kAccessExecute) ? 'x' : '-');
        return 0;
    }
    return 2;
}
