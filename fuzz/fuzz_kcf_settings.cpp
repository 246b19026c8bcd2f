// Arbitrary bytes as the game's "Config.kcf": loaded into the settings table, every default
// read, one changed and saved, and the locale line rewritten in place. Whatever is saved must load
// again with the value it was saved with.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzFiles.h"
#include "Settings/GameConfig.h"

namespace {

const std::string& GameFolder() {
    static const std::string folder = [] {
        std::string path = Fuzz::ScratchPath("kcf-fuzz");
        mkdir(path.c_str(), 0700);
        mkdir((path + "/KCF").c_str(), 0700);
        return path;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& game = GameFolder();
    Fuzz::WriteFile(game + "/KCF/Config.kcf", data, size);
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
