// A program for the skin archive tests: copied with a skin archive appended to it, it opens its
// skin the way the launcher does and prints the size of one file of it, or "none".
#include <cstdio>

#include "Shared/SkinHandling/SkinArchive.h"

int main(int argc, char** argv) {
    SkinArchive* skin = SkinArchive::Instance();
    skin->SetName("SkinLauncher.tnk");
    void* data = nullptr;
    uint64_t size = 0;
    if (!skin->Open(argc > 1 ? argv[1] : nullptr, argc > 1) || !skin->ReadFile("background_frame.png", &data, &size)) {
        std::printf("none\n");
        SkinArchive::Release();
        return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(size));
    SkinArchive::FreeFileData(data);
    SkinArchive::Release();
    return 0;
}
