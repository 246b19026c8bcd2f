// Parsing an install script of 100,000 elements from disk into its operation list (elements per
// second, and the most heap the parse holds at once), beside xmllint --stream --noout over the
// same file (its whole run, and its peak resident memory).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Installer/ScriptEngine/ScriptDump.h"
#include "ScriptEngine/FileListParser.h"
#include "Support/BenchMain.h"
#include "Support/PeakMemory.h"

namespace {

constexpr int kElements = 100000;

// A script as the patch-script generator writes them: blocks of repacks in archives and
// targets, conditions, replacements and progress texts; kElements elements in all.
const std::string& LargeScript() {
    static const std::string path = [] {
        const std::string file = BenchSupport::ScratchFolder() + "/InstallerFileList.xml";
        std::ofstream out(file, std::ios::binary);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<install product=\"Kelmspire II\">\r\n";
        int elements = 1;
        for (int block = 0; elements < kElements; ++block) {
            out << " <target location=\"user\">\r\n  <archive origin=\"target\" channel=\"0\" path=\"Data\\common-"
                << block << ".TNK\">\r\n   <repack_into type=\"tnk\" options=\"type_and_creator/T!nkDml!\" "
                << "conflict=\"replace\" container=\"Data\\common.TNK\">\r\n"
                << "    <replace symbol=\"Block\" with=\"" << block << "\"/>\r\n"
                << "    <if true_condition=\"enUS\"><progress message=\"{InstallingBlock}\"/></if>\r\n";
            elements += 6;
            for (int i = 0; i < 40 && elements < kElements; ++i, ++elements) {
                out << "    <repack type=\"patch\" input0=\"Units\\Unit" << i << ".unit\" input1=\"Patches\\Unit" << i
                    << ".unit\" to=\"Units\\Unit" << i << ".unit\" size=\"" << 1024 * i << "?\" />\r\n";
            }
            out << "   </repack_into>\r\n  </archive>\r\n </target>\r\n";
        }
        out << "</install>\r\n";
        return file;
    }();
    return path;
}

void ParseScript100k(benchmark::State& state) {
    const std::string& path = LargeScript();
    uint64_t peak = 0;
    for (auto _ : state) {
        TestSupport::PeakMemory watch;
        OperationList operations;
        InstallerStatus status = LoadInstallScriptFromFile(path.c_str(), operations, TestSupport::RecordingFactories());
        if (status.IsFailure()) {
            state.SkipWithError(status.GetMessage().c_str());
            break;
        }
        benchmark::DoNotOptimize(operations.Size());
        peak = watch.Peak();
    }
    state.counters["elements/s"] = benchmark::Counter(double(kElements), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_heap_MiB"] = double(peak) / (1 << 20);
}

// xmllint's whole run (start, read, parse); its resident peak comes from the kernel's record of
// the largest finished child.
void XmllintStream100k(benchmark::State& state) {
    const std::string command = "xmllint --stream --noout '" + LargeScript() + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("xmllint failed or is missing");
            break;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    state.counters["elements/s"] = benchmark::Counter(double(kElements), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MiB"] = double(usage.ru_maxrss) / 1024;
}

BENCHMARK(ParseScript100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(XmllintStream100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
