// The Launcher program's start-up, from its start to the decision it ends with: the single-
// instance check, the command line, the texts, the registry repair, the skin appended to the
// program (its frame image decoded), the title, the update check with nothing installed to report
// (no request goes out), and the start of the launch target. Each iteration is one whole run of
// the program, warm (the files are in the cache after the first). Goal: under 300 ms.
#include <benchmark/benchmark.h>

#include <png.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Support/BenchMain.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"

extern char** environ;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Png(int width, int height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_BGRA;
    const std::vector<unsigned char> pixels(size_t(width) * size_t(height) * 4, 0x80);
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
        std::abort();
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&image, &bytes[0], &size, 0, pixels.data(), 0, nullptr))
        std::abort();
    return bytes;
}

bool AddMember(ArchiveHandle archive, const char* name, const std::string& data) {
    KFileHandle* file = nullptr;
    bool ok = KFileCreateFile(archive, name, data.size(), 0, &file);
    if (file) {
        ok = KFileWriteFile(file, data.data(), uint32_t(data.size())) && ok;
        ok = KFileCloseFile(file) && ok;
    }
    return ok;
}

// The game folder, made once: the launcher (without debug information) with its skin appended,
// the game binary, and /bin/true as the launch target.
struct GameFolder {
    std::string launcher, target;
};

const GameFolder& TheGame() {
    static const GameFolder game = [] {
        GameFolder g;
        const std::string folder = BenchSupport::ScratchFolder() + "/Kelmspire II";
        const std::string skin = BenchSupport::ScratchFolder() + "/skin.tnk";
        ArchiveHandle archive = 0;
        if (std::system(("mkdir -p '" + folder + "/Versions/Base1'").c_str()) != 0 ||
            !KFileCreateArchive(skin.c_str(), 0, 0, &archive, nullptr))
            std::abort();
        const bool made =
            AddMember(archive, "background_frame.png", Png(800, 600)) && AddMember(archive, "logo.png", Png(300, 300));
        if (!KFileCloseArchive(archive) || !made)
            std::abort();
        g.launcher = folder + "/Kelmspire II.exe";
        WriteAll(g.launcher, ReadAll(HX_LAUNCHER_PROGRAM));
        if (std::system(("objcopy --strip-debug '" + g.launcher + "'").c_str()) != 0)
            std::abort();
        std::string program = ReadAll(g.launcher);
        program.append((512 - program.size() % 512) % 512, '\0');
        WriteAll(g.launcher, program + ReadAll(skin));
        WriteAll(folder + "/Versions/Base1/KM2.exe", "");
        g.target = BenchSupport::ScratchFolder() + "/target.exe";
        WriteAll(g.target, ReadAll("/bin/true"));
        if (std::system(("chmod +x '" + g.launcher + "' '" + g.target + "'").c_str()) != 0)
            std::abort();
        return g;
    }();
    return game;
}

void BM_LauncherStartUp(benchmark::State& state) {
    const GameFolder& game = TheGame();
    const std::string option = "--launchtarget=" + game.target;
    char* const arguments[] = {const_cast<char*>(game.launcher.c_str()), const_cast<char*>(option.c_str()), nullptr};
    for (auto _ : state) {
        pid_t child = 0;
        if (posix_spawn(&child, game.launcher.c_str(), nullptr, nullptr, arguments, environ) != 0) {
            state.SkipWithError("the launcher did not start");
            return;
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the launcher failed");
            return;
        }
    }
}
BENCHMARK(BM_LauncherStartUp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
