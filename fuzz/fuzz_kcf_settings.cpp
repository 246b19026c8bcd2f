// Arbitrary bytes as the game's "Config.kcf": loaded into the settings table, every default
// read, one changed and saved, and the locale line rewritten in place. Whatever is saved must load
// again with the value it was saved with.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Settings/GameConfig.h"

namespace {

const std::string& GameFolder() {
    static const std::string folder = [] {
        const char* temporary = std::getenv("TMPDIR");
        std::string path = std::string(temporary ? temporary : "/tmp") + "/kcf-fuzz-" + std::to_string(getpid());
        mkdir(path.c_str(), 0700);
        mkdir((path + "/KCF").c_str(), 0700);
        return path;
    }();
    return folder;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        std::abort();
    if (size != 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& game = GameFolder();
    WriteFile(game + "/KCF/Config.kcf", data, size);
    std::remove((game + "/KCF/RunOnce_Launcher.kcf").c_str());
    {
        GameConfig config(game);
        std::string value;
        for (const char* name : {"showToolsUI", "gxResolution", "locale", "Sound_NumChannels"})
            (void)config.Get(name, value);
        if (config.Set("gxResolution", "1024x768") && config.Save()) {
            GameConfig again(game);
            if (!again.Get("gxResolution", value) || value != "1024x768")
                std::abort();
        }
    }
    (void)WriteConfigLocale(game, "deDE");
    return 0;
}
