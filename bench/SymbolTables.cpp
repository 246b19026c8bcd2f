// Loading a symbol table of 100,000 entries from XML, beside xmllint --stream --noout over the
// same file (goal: within 1.5 times xmllint's time), with the peak resident size of both in a fresh
// process (GNU time) and of our program doing nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "Services/SymbolTable.h"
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

bool LoadFile(const char* path) {
    SymbolTable table;
    SymbolTableParser parser(table, "localization", true);
    return !parser.LoadFromFile(path).IsFailure() && table.Size() == size_t(kEntries);
}

// The peak resident size in MiB of a fresh process running the command (-1 on failure), as GNU
// time reports it: the process starts from time's small footprint, not from this one's.
double PeakMiB(const std::string& command) {
    FILE* pipe = popen(("/usr/bin/time -f 'peak_kib=%M' " + command + " 2>&1 >/dev/null").c_str(), "r");
    if (!pipe) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof(line), pipe)) {
        (void)sscanf(line, "peak_kib=%ld", &kib);
    }
    return pclose(pipe) == 0 && kib >= 0 ? double(kib) / 1024.0 : -1;
}

std::string Self() {
    char path[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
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
    state.counters["peak_MiB"] = PeakMiB("'" + Self() + "' --load-once '" + file + "'");
    state.counters["idle_MiB"] = PeakMiB("'" + Self() + "' --idle");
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
    state.counters["peak_MiB"] = PeakMiB("xmllint --stream --noout '" + file + "'");
}

BENCHMARK(LoadSymbolTable100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(XmllintStream100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The modes in which the benchmark measures a fresh process's peak memory.
    if (argc == 3 && std::string(argv[1]) == "--load-once") {
        return LoadFile(argv[2]) ? 0 : 1;
    }
    if (argc == 2 && std::string(argv[1]) == "--idle") {
        return 0;
    }
    return BenchSupport::RunBenchmarks(argc, argv);
}
