// Committing 1,000 and 10,000 file replacements through the conflict manager (staged, set aside, placed,
// the old files deleted), with and without the commit's journal, beside a plain sequence of renames
// of the same files; both report the file operations they make per file. Then a commit's twelve
// registrations, and the recording of 8,000 new files in a new game folder, as the conflict check
// of an install makes it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "Services/TextUtils.h"
#include "ScriptEngine/ConflictManager.h"
#include "Support/BenchMain.h"
#include "System/File/File.h"

namespace {

// Counts the changes of the disk (moves, deletes, folders, opens) on their way down.
std::atomic<uint64_t> g_operations{0};
File::Layer g_counting;
bool Count(File::Layer* layer, File::OpParams* p) {
    ++g_operations;
    return layer->below->ops[p->op](layer->below, p);
}
void PushCountingLayer() {
    static const bool pushed = [] {
        g_counting.identity = &g_counting;
        for (File::Operation op :
             {File::kOpMove, File::kOpDelete, File::kOpRemoveDirectory, File::kOpCreateDirectory, File::kOpOpen})
            g_counting.ops[op] = &Count;
        File::PushLayer(g_counting);
        return true;
    }();
    (void)pushed;
}

std::string Folder(const char* name) {
    const std::string folder = BenchSupport::ScratchFolder() + "/" + name;
    (void)File::RemoveDirectoryRecursive(folder.c_str(), true);
    if (!File::CreateDirectoryPath(folder.c_str(), true))
        std::abort();
    return folder;
}

std::string FileName(const std::string& folder, int i) {
    char name[32];
    std::snprintf(name, sizeof(name), "/f%05d.dat", i);
    return folder + name;
}

void MakeFiles(const std::string& folder, int kFiles) {
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(FileName(folder, i), std::ios::binary) << "old";
}

void CommitReplacements(benchmark::State& state) {
    const int kFiles = int(state.range(0));
    PushCountingLayer();
    uint64_t operations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = Folder("commit");
        const std::string root = "Z:" + ToBackslashes(folder);
        MakeFiles(folder, kFiles);
        class ConflictManager manager;
        if (state.range(1) != 0)
            manager.SetJournalPath(root + "\\commit.journal");
        ConflictResolution replace;
        replace.resolution = ConflictResolution::kReplace;
        StatusList statuses;
        for (int i = 0; i < kFiles; ++i)
            (void)manager.AddFile(1, ToBackslashes(FileName(root, i)), ConflictManager::DefaultUninstallInfo(), replace,
                                  false);
        if (!manager.CreateAll(statuses)) {
            state.SkipWithError("staging failed");
            break;
        }
        g_operations = 0;
        state.ResumeTiming();
        if (!manager.ResolveConflicts(statuses) || !statuses.empty()) {
            state.SkipWithError("commit failed");
            break;
        }
        operations = g_operations;
    }
    state.counters["file_ops_per_change"] = double(operations) / kFiles;
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}

void PlainRenames(benchmark::State& state) {
    const int kFiles = int(state.range(0));
    PushCountingLayer();
    uint64_t operations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = Folder("renames");
        MakeFiles(folder, kFiles);
        g_operations = 0;
        state.ResumeTiming();
        for (int i = 0; i < kFiles; ++i) {
            const std::string from = FileName(folder, i);
            if (!File::Move(from.c_str(), (from + ".x").c_str())) {
                state.SkipWithError("rename failed");
                return;
            }
        }
        operations = g_operations;
    }
    state.counters["file_ops_per_change"] = double(operations) / kFiles;
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}

// The check records every file of the install, each with its folders, before anything is staged.
void RecordNewFiles(benchmark::State& state) {
    const int kFiles = int(state.range(0));
    const std::string root = "Z:" + ToBackslashes(Folder("record")) + "\\Games\\Kelmspire II\\Data\\Small";
    for (auto _ : state) {
        auto manager = std::make_unique<class ConflictManager>();
        for (int i = 0; i < kFiles; ++i) {
            const InstallerStatus status = manager->AddFileOptional(
                1, ToBackslashes(FileName(root, i)), ConflictManager::DefaultUninstallInfo(),
                ConflictManager::ReplaceResolution(), true);
            if (status.IsFailure()) {
                state.SkipWithError("a file could not be recorded");
                return;
            }
        }
        state.PauseTiming();  // the manager's teardown is not the check's
        manager.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}

// A commit of one file with the registrations an install makes (twelve values under the user's key),
// journalled: the registrations reach the registry's file after the placing.
void CommitRegistrations(benchmark::State& state) {
    const int kRegistrations = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = Folder("registrations");
        const std::string root = "Z:" + ToBackslashes(folder);
        class ConflictManager manager;
        manager.SetJournalPath(root + "\\commit.journal");
        StatusList statuses;
        (void)manager.AddFile(1, root + "\\game.exe", ConflictManager::DefaultUninstallInfo(),
                              ConflictManager::ReplaceResolution(), false);
        for (int i = 0; i < kRegistrations; ++i)
            manager.AddRegistration({"value", "Kelmspire Bench", "Value" + std::to_string(i), "1", "dword", "7"});
        if (!manager.CreateAll(statuses)) {
            state.SkipWithError("staging failed");
            break;
        }
        const std::string staged = ReplaceChar(manager.GetObjectPath(1, root + "\\game.exe").substr(2), '\\', '/');
        std::ofstream(staged, std::ios::binary) << "exe";
        state.ResumeTiming();
        if (!manager.ResolveConflicts(statuses) || !statuses.empty()) {
            state.SkipWithError("commit failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRegistrations);
}

// Arguments: files, and 1 for a commit that keeps its journal.
BENCHMARK(CommitReplacements)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(PlainRenames)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(CommitRegistrations)->Arg(12)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(RecordNewFiles)->Arg(8000)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
