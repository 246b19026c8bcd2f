/*
 * Wraps a Google Benchmark run in a temporary folder: the platform root is pointed into it, the
 * benchmarks run, and the folder is deleted. Captured command output goes through the same folder,
 * so Capture works only until RunBenchmarks cleans up.
 */
#include "Support/BenchMain.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "Platform/Core/Root.h"

namespace BenchSupport {

const std::string& ScratchFolder() {
    // The static initializer runs once; mkdtemp replaces the X's in place, so pattern then holds
    // the real name.
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "hxbench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("cannot create the benchmark's scratch folder");
            std::exit(1);
        }
        return pattern;
    }();
    return folder;
}

std::string Capture(const std::string& command) {
    const std::string file = ScratchFolder() + "/captured.txt";
    // Every call overwrites the same file, so calls must not overlap.
    if (std::system((command + " > '" + file + "' 2>&1").c_str()) != 0) {
        return std::string();
    }
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int RunBenchmarks(int argc, char** argv, const std::vector<std::string>& defaultFlags) {
    // The programs a benchmark starts share its machine.
    const std::string root = ScratchFolder() + "/machine";
    Platform::SetRootFolder(root.c_str());
    // The environment variable carries the root to child processes, which don't see the
    // SetRootFolder call.
    if (setenv("HX_PLATFORM_ROOT", root.c_str(), 1) != 0) {
        std::perror("cannot set HX_PLATFORM_ROOT");
        return 1;
    }
    std::vector<std::string> flags(defaultFlags);
    std::vector<char*> args{argv[0]};
    // args points into the strings of flags, which must stay alive and unchanged while args is
    // used.
    for (std::string& flag : flags)
        args.push_back(flag.data());
    args.insert(args.end(), argv + 1, argv + argc);
    int count = int(args.size());
    // Added after count is taken, so the terminator isn't counted as an argument.
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    int status = 0;
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        status = 1;
    else
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    std::filesystem::remove_all(ScratchFolder(), error);
    if (error)
        std::fprintf(stderr, "could not remove %s: %s\n", ScratchFolder().c_str(), error.message().c_str());
    return status;
}

}  // namespace BenchSupport
