// What an install's conflict checks ask of the stand-in's paths before anything is written: is
// each of 4,000 files in 40 folders of the destination there (none is), then each made under
// another case than it is asked by. Beside lstat of the same host paths, the floor: a name
// spelled as on disk, or missing, should cost about one lookup, not a reading of its folder.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/File/File.h"
#include "Platform/File/Path.h"
#include "Support/BenchMain.h"
#include "System/File/File.h"

namespace {

constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 100;

std::string Fresh(const std::string& name) {
    const std::string folder = BenchSupport::ScratchFolder() + "/" + name;
    (void)File::RemoveDirectoryRecursive(folder.c_str(), true);
    if (!File::CreateDirectoryPath(folder.c_str(), true))
        std::abort();
    return folder;
}

// The destination's files relative to it, as the script names them.
std::vector<std::string> Names(const char* folderSpelling) {
    std::vector<std::string> names;
    for (int folder = 0; folder < kFolders; ++folder) {
        for (int file = 0; file < kFilesPerFolder; ++file) {
            char name[64];
            std::snprintf(name, sizeof(name), "%s%02d/File%03d.dat", folderSpelling, folder, file);
            names.push_back(name);
        }
    }
    return names;
}

std::u16string Windows(const std::string& destination, const std::string& name) {
    return Platform::HostToWindowsPath(destination + "/" + name);
}

void BM_ChecksOfMissingFiles(benchmark::State& state) {
    const std::string destination = Fresh("missing");
    std::vector<std::u16string> paths;
    for (const std::string& name : Names("Folder"))
        paths.push_back(Windows(destination, name));
    for (auto _ : state) {
        for (const std::u16string& path : paths)
            benchmark::DoNotOptimize(GetFileAttributesW(path.c_str()));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(paths.size()));
}

void BM_ChecksOfMissingFilesLstat(benchmark::State& state) {
    const std::string destination = Fresh("missing-lstat");
    std::vector<std::string> paths;
    for (const std::string& name : Names("Folder"))
        paths.push_back(destination + "/" + name);
    for (auto _ : state) {
        struct stat status;
        for (const std::string& path : paths)
            benchmark::DoNotOptimize(lstat(path.c_str(), &status));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(paths.size()));
}

// Each file made as "Folder07/File001.dat" and then asked after as "FOLDER07/file001.DAT".
void BM_MakeThenFindUnderAnotherCase(benchmark::State& state) {
    const std::vector<std::string> made = Names("Folder"), asked = Names("FOLDER");
    for (auto _ : state) {
        state.PauseTiming();
        const std::string destination = Fresh("made");
        for (int folder = 0; folder < kFolders; ++folder) {
            const std::string name = destination + "/Folder" + (folder < 10 ? "0" : "") + std::to_string(folder);
            if (mkdir(name.c_str(), 0755) != 0)
                std::abort();
        }
        state.ResumeTiming();
        for (size_t i = 0; i < made.size(); ++i) {
            HANDLE file = CreateFileW(Windows(destination, made[i]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      0, nullptr);
            if (file == INVALID_HANDLE_VALUE)
                std::abort();
            CloseHandle(file);
            if (GetFileAttributesW(Windows(destination, asked[i]).c_str()) == INVALID_FILE_ATTRIBUTES)
                std::abort();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(made.size()));
}

BENCHMARK(BM_ChecksOfMissingFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChecksOfMissingFilesLstat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeThenFindUnderAnotherCase)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
