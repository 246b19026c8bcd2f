// Loading a symbol table of 100,000 entries from XML, beside xmllint --stream --noout over the
// same file (goal: within 1.5 times xmllint's time), with the peak resident size of both.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ScriptEngine/SymbolTable.h"
#include "ScriptEngine/XMLParser.h"
#include "Support/BenchMain.h"

namespace {

constexpr int kEntries = 100000;

const std::string& Fixture() {
    static const std::string path = [] {
        const std::string file = BenchSupport::ScratchFolder() + "/Localization.xml";
        std::ofstream out(file, std::ios::binary);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<localization>\n# generated\n";
        for (int i = 0; i < kEntries; ++i) {
            out << "Key" << i << " The text of entry " << i << " with &lt;markup&gt; and {Token" << i % 97 << "}\n";
        }
        out << "</localization>\n";
        return file;
    }();
    return path;
}

bool LoadInto(SymbolTable& table) {
    SymbolTableParser parser(table, "localization", true);
    return !parser.LoadFromFile(Fixture().c_str()).IsFailure() && table.Size() == size_t(kEntries);
}

bool LoadOnce() {
    SymbolTable table;
    return LoadInto(table);
}

// The peak resident size in MiB of a child that runs the work (-1 on failure). The child is
// forked before any table exists here, so it starts from this program's small footprint.
template <class Work>
double ChildPeakMiB(Work work) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(work() ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return double(usage.ru_maxrss) / 1024.0;
}

bool RunXmllint() {
    const std::string command = "xmllint --stream --noout '" + Fixture() + "' > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

void LoadSymbolTable100k(benchmark::State& state) {
    const std::string& file = Fixture();
    for (auto _ : state) {
        // The program frees its tables only at exit: freeing is not part of the load.
        auto* table = new SymbolTable;
        const bool loaded = LoadInto(*table);
        state.PauseTiming();
        delete table;
        state.ResumeTiming();
        if (!loaded) {
            state.SkipWithError("the load failed");
            break;
        }
    }
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.tellg()));
    state.counters["peak_MiB"] = ChildPeakMiB(LoadOnce);
    state.counters["idle_MiB"] = ChildPeakMiB([] { return true; });
}

// xmllint's whole run (start, read, parse) over the same file.
void XmllintStream100k(benchmark::State& state) {
    const std::string& file = Fixture();
    for (auto _ : state) {
        if (!RunXmllint()) {
            state.SkipWithError("xmllint failed or is missing");
            break;
        }
    }
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.tellg()));
    // The shell's child is xmllint; wait4 on the shell reports the largest of its children.
    state.counters["peak_MiB"] = ChildPeakMiB([] {
        execlp("xmllint", "xmllint", "--stream", "--noout", Fixture().c_str(), static_cast<char*>(nullptr));
        return false;
    });
}

BENCHMARK(LoadSymbolTable100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(XmllintStream100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return BenchSupport::RunBenchmarks(argc, argv); }
