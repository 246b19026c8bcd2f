/*
 * Gathers the programs that Play may start; the background downloader is only named here, without
 * a check that it exists.
 */
#include "App/Play.h"

#include "App/Paths.h"
#include "Product/Product.h"

namespace Launcher {

PlayPaths PreparePlayPaths() {
    PlayPaths paths;
    paths.launcher = GetLauncherPath();
    paths.gameBinary = GetProduct()->GetGameBinaryPath();
    paths.backgroundDownloader = CombinePath(GetGameDirectory(), "BackgroundDownloader.exe");
    return paths;
}

}  // namespace Launcher
