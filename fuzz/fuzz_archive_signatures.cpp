// Checks both archive signatures of arbitrary bytes: the "NGIS" block behind the archive (with
// the built-in key and with a small key taken from the input, so the big numbers see odd
// moduli) and the "(signature)" member. Nothing may crash, leak or hang, and nothing passes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileAuthenticate.h"

namespace {

char g_scratch[] = "/tmp/hx-fuzz-signatures-XXXXXX";

void RemoveScratch() {
    (void)unlink(g_scratch);
}

// The weak check maps the archive's file, so the input goes to a file of its own, removed at exit.
const char* ScratchPath() {
    static const bool made = [] {
        const int descriptor = mkstemp(g_scratch);
        if (descriptor < 0)
            return false;
        close(descriptor);
        std::atexit(&RemoveScratch);
        return true;
    }();
    return made ? g_scratch : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Input input(data, size);
    const uint32_t modulusLength = input.Byte() % 48;
    std::vector<uint8_t> key;
    for (uint32_t i = 0; i < modulusLength + 3; ++i)
        key.push_back(input.Byte());
    const std::vector<uint8_t> archiveBytes = input.Rest();
    const char* path = ScratchPath();
    FILE* file = path != nullptr ? std::fopen(path, "wb") : nullptr;
    if (file == nullptr)
        return 0;
    const bool written = std::fwrite(archiveBytes.data(), 1, archiveBytes.size(), file) == archiveBytes.size();
    if (std::fclose(file) != 0 || !written)
        return 0;
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(path, 0, 0, &archive))
        return 0;
    uint32_t result = 0;
    if (KFileAuthenticateArchiveEx(archive, &result, nullptr, 0, nullptr, 0, "tail"))
        std::abort();
    if (modulusLength != 0)
        (void)KFileAuthenticateArchiveEx(archive, &result, key.data(), modulusLength, key.data() + modulusLength, 3,
                                         nullptr);  // a key from the input may sign what the input holds
    if (KFileAuthenticateArchiveCrypto(archive, &result))
        std::abort();
    (void)KFileCloseArchive(archive);  // read only: nothing to lose
    return 0;
}
