// The Installer program stopped before its n-th change of the disk or the registry (the fault
// layer, loaded before libc, kills it there), for a fresh install, a reinstall over a changed first
// version and a commit that rolls back; then the start after it stopped at its m-th change, the
// start after that at its k-th, and a clean start: the files, the registry and the Start Menu are
// byte for byte those before the run or those after a whole one. With power loss as well, the
// changes the disk had not flushed are lost at the stop.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Program/RecoveryStart.h"
#include "Support/FolderTree.h"
#include "Support/TempFolder.h"

namespace InstallerFaults {

namespace fs = std::filesystem;

using TestSupport::ReadWholeFile;

// The sanitizer builds run each program several times slower: they take every fifth stop.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThinning = 5;
#else
constexpr size_t kThinning = 1;
#endif

// What the layer does to one run.
struct Faults {
    uint64_t at = 0;         // the change the run stops before; 0: none
    bool power = false;      // the power goes at the stop
    uint64_t keep = 0;       // of the unflushed renames, how many the power loss keeps
    bool failMark = false;   // the commit mark cannot be written: the commit rolls back
};

struct Change {
    uint64_t number = 0;
    std::string what, path;
};

struct Outcome {
    int exitCode = -1;
    bool killed = false;
    bool hung = false;
    std::vector<Change> changes;  // as the layer traced them
};

// A change worth stopping at and just after: the commit's journal and the staging note, the flush
// of the volume.
inline bool IsKey(const Change& change) {
    return change.what == "flush-volume" || change.path.find("/Halvorix Installer/commit-") != std::string::npos;
}

inline bool IsRegistryRename(const Change& change) {
    const std::string file = "/registry.reg.new";
    return change.what == "rename" && change.path.size() > file.size() &&
           change.path.compare(change.path.size() - file.size(), file.size(), file) == 0;
}

// The changes to stop at: each key change and the one after it; the first and the last few
// renames of the run's objects (a reinstall makes hundreds) and of the registry's file (one per
// registration), each with the one after it; and every stride-th change.
inline std::vector<uint64_t> StopsIn(const std::vector<Change>& changes, uint64_t stride) {
    std::vector<uint64_t> objects, registry;
    std::set<uint64_t> stops;
    for (const Change& change : changes) {
        if (IsRegistryRename(change))
            registry.push_back(change.number);
        else if (change.what == "rename")
            objects.push_back(change.number);
        if (IsKey(change)) {
            stops.insert(change.number);
            stops.insert(change.number + 1);
        }
        if (stride && change.number % stride == 0)
            stops.insert(change.number);
    }
    const auto ends = [&](const std::vector<uint64_t>& renames, size_t count) {
        for (size_t i = 0; i < renames.size(); ++i) {
            if (i < count || i + count >= renames.size()) {
                stops.insert(renames[i]);
                stops.insert(renames[i] + 1);
            }
        }
    };
    ends(objects, 6);
    ends(registry, 2);
    std::vector<uint64_t> list;
    for (const uint64_t stop : stops) {
        if (stop >= 1 && stop <= changes.size())
            list.push_back(stop);
    }
    return list;
}

// Up to count of the stops, turning with the salt, so that runs of nearby n reach different m.
inline std::vector<uint64_t> Some(const std::vector<uint64_t>& stops, size_t count, uint64_t salt) {
    if (stops.size() <= count)
        return stops;
    std::vector<uint64_t> some;
    const size_t step = stops.size() / count;
    for (size_t i = 0; i < count; ++i)
        some.push_back(stops[(salt + i * step) % stops.size()]);
    return some;
}

// The program's status; a run that has not ended within two minutes is killed as hung.
inline int Spawn(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                 const std::string& output, bool& hung) {
    std::vector<char*> argv, envp;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    hung = false;
    if (spawned != 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            hung = true;
            kill(child, SIGKILL);
            (void)waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status;
}

// A copy with every attribute (the stand-in keeps a file's attributes and security in
// extended attributes).
inline void Copy(const std::string& from, const std::string& to) {
    bool hung = false;
    const int status = Spawn({"/bin/cp", "-a", from, to}, {"PATH=/usr/bin:/bin"}, "/dev/null", hung);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("cp -a " + from + " " + to + " failed");
}

// A shell link's header holds its target's creation, access and write times, which differ
// between two runs that made the same link.
inline std::string WithoutLinkTimes(std::string bytes) {
    constexpr size_t kTimes = 28, kTimesEnd = 52;
    if (bytes.size() >= kTimesEnd && bytes.compare(0, 4, std::string("L\0\0\0", 4)) == 0)
        bytes.replace(kTimes, kTimesEnd - kTimes, kTimesEnd - kTimes, '\0');
    return bytes;
}

inline std::string Attributes(const std::string& path) {
    char names[4096];
    const ssize_t length = llistxattr(path.c_str(), names, sizeof names);
    std::set<std::string> sorted;
    for (ssize_t at = 0; at < length; at += ssize_t(strlen(names + at)) + 1)
        sorted.insert(names + at);
    std::string text;
    for (const std::string& name : sorted) {
        char value[4096];
        const ssize_t size = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        text += "\n@" + name + "=" + (size > 0 ? std::string(value, size_t(size)) : "");
    }
    return text;
}

inline void AddTree(const std::string& folder, const std::string& prefix, std::map<std::string, std::string>& state) {
    std::error_code ignored;
    auto entry = fs::recursive_directory_iterator(folder, ignored);
    for (; entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
        const std::string name = fs::relative(entry->path(), folder).string();
        const std::string last = entry->path().filename().string();
        if (entry->is_directory() && !entry->is_symlink() && (last == "Temp" || last == "Halvorix Installer")) {
            entry.disable_recursion_pending();
            continue;
        }
        std::string value;
        if (entry->is_symlink())
            value = "<link to " + fs::read_symlink(entry->path()).string() + ">";
        else if (entry->is_directory())
            value = "<folder>";
        else if (last == "Kelmspire II Install Log.html")
            value = "<log>";  // its text carries the time
        else
            value = WithoutLinkTimes(ReadWholeFile(entry->path().string()));
        state[prefix + name] = value + Attributes(entry->path().string());
    }
}

// What the runs must leave as before or as a whole run leaves it: every object in the games
// folder, on the machine's drives (its temporary folders and the installer's journal folder
// aside: Leftovers looks at those) and the registry, with bytes and attributes.
inline std::map<std::string, std::string> TakeState(const std::string& machine, const std::string& games) {
    std::map<std::string, std::string> state;
    AddTree(games, "games/", state);
    AddTree(machine + "/drives", "drives/", state);
    state["registry.reg"] = ReadWholeFile(machine + "/registry.reg");
    return state;
}

// What a run left in the installer's own folders: a journal, a note, a temporary folder.
inline std::string LeftoversIn(const std::string& machine) {
    std::string found;
    std::error_code ignored;
    const std::string users = machine + "/drives/c/Users";
    for (auto entry = fs::recursive_directory_iterator(users, ignored); entry != fs::recursive_directory_iterator();
         entry.increment(ignored)) {
        const std::string name = entry->path().filename().string();
        const std::string parent = entry->path().parent_path().filename().string();
        if ((parent == "Halvorix Installer" && !entry->is_directory()) ||
            (parent == "Temp" && name.rfind("Halvorix Installer Temporary Data - ", 0) == 0))
            found += entry->path().string() + "\n";
    }
    return found;
}

inline std::string StartMenuLinkIn(const std::string& machine) {
    return machine + "/drives/c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kelmspire II/Kelmspire II.lnk";
}

// The game and its registrations go; the machine's own folders stay, as on any machine.
inline void RemoveInstall(const std::string& machine, const std::string& target) {
    fs::remove_all(target);
    fs::remove(machine + "/registry.reg");
    fs::remove_all(fs::path(StartMenuLinkIn(machine)).parent_path());
}

// The first version as the user changed it: an older program, a document gone, saved games (one
// named like a staging name), an older registry value, another link.
inline void ChangeFirstVersion(const std::string& machine, const std::string& target) {
    std::ofstream(target + "/Kelmspire II.exe", std::ios::binary | std::ios::trunc) << "version 1";
    fs::remove(target + "/Docs/docs000.txt");
    fs::create_directories(target + "/Saves");
    std::ofstream(target + "/Saves/slot1.sav", std::ios::binary) << "a saved game";
    std::ofstream(target + "/Saves/slot2.12345678.temp", std::ios::binary) << "another";
    std::ofstream(StartMenuLinkIn(machine), std::ios::binary | std::ios::trunc) << "the first version's link";
    std::string registry = ReadWholeFile(machine + "/registry.reg");
    const std::string version = "\"DisplayVersion\"=\"\"";
    const size_t at = registry.find(version);
    if (at == std::string::npos)
        throw std::runtime_error("no DisplayVersion in the registry");
    registry.replace(at, version.size(), "\"DisplayVersion\"=\"1.0\"");
    std::ofstream(machine + "/registry.reg", std::ios::binary | std::ios::trunc) << registry;
}

// One machine and the folder the game goes into, for one worker; the medium is shared.
class Sandbox {
public:
    Sandbox(const std::string& root, const std::string& medium) : root(root), medium(medium) {
        fs::create_directories(root);
        ProgramTests::WriteProductDataWithoutAutostart(medium + "/Installer", ProductDataWithoutAutostart());
        Reset();
    }

    // The arguments of a start after a stopped run: it installs nothing of its own.
    std::vector<std::string> RecoveryArguments() const {
        return ProgramTests::RecoveryArguments(ProductDataWithoutAutostart());
    }
    std::string ProductDataWithoutAutostart() const { return root + "/product data without autostart.xml"; }

    // Everything the runs changed goes: an empty machine and an empty games folder.
    void Reset() const {
        fs::remove_all(Machine());
        fs::remove_all(Games());
        fs::create_directories(Machine());
        fs::create_directories(Games());
    }

    Outcome Run(const std::vector<std::string>& arguments, const Faults& faults, bool trace = false) const {
        const std::string counter = root + "/counter", traceFile = root + "/trace.txt", scratch = root + "/scratch";
        std::ofstream(counter, std::ios::binary | std::ios::trunc) << std::string(8, '\0');
        fs::remove(traceFile);
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        std::vector<std::string> environment = {"HX_PLATFORM_ROOT=" + Machine(),
                                                "TMPDIR=" + root,
                                                "HOME=" + root,
                                                "PATH=/usr/bin:/bin",
                                                std::string("LD_PRELOAD=") + HX_FAULT_LAYER,
                                                "HX_FAULT_ROOTS=" + Machine() + ":" + Games(),
                                                "HX_FAULT_COUNTER=" + counter,
                                                "HX_FAULT_AT=" + std::to_string(faults.at),
                                                "HX_FAULT_POWER=" + std::string(faults.power ? "1" : "0"),
                                                "HX_FAULT_KEEP=" + std::to_string(faults.keep),
                                                "HX_FAULT_SCRATCH=" + scratch,
                                                "HX_FAULT_FAIL_MARK=" + std::string(faults.failMark ? "1" : "0")};
        if (trace)
            environment.push_back("HX_FAULT_TRACE=" + traceFile);
        // The sanitizer builds' settings reach the program too; the layer comes before their
        // runtime, which is fine as it only forwards.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* value = getenv(name);
            std::string setting = std::string(name) + "=" + (value ? value : "");
            if (std::string(name) == "ASAN_OPTIONS")
                setting += std::string(value && *value ? ":" : "") + "verify_asan_link_order=0";
            environment.push_back(setting);
        }
        std::vector<std::string> command = {medium + "/Installer"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        Outcome outcome;
        const int status = Spawn(command, environment, root + "/output.txt", outcome.hung);
        outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && !outcome.hung;
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (trace) {
            std::istringstream lines(ReadWholeFile(traceFile));
            for (std::string line; std::getline(lines, line);) {
                std::istringstream fields(line);
                Change change;
                fields >> change.number >> change.what;
                std::getline(fields >> std::ws, change.path);
                outcome.changes.push_back(change);
            }
        }
        return outcome;
    }

    // The machine and the games folder kept under a name, and put back from it.
    void Save(const std::string& name) const {
        const std::string folder = root + "/saved-" + name;
        fs::remove_all(folder);
        fs::create_directories(folder);
        Copy(Machine(), folder + "/machine");
        Copy(Games(), folder + "/games");
    }
    void Restore(const std::string& name) const {
        const std::string folder = root + "/saved-" + name;
        fs::remove_all(Machine());
        fs::remove_all(Games());
        Copy(folder + "/machine", Machine());
        Copy(folder + "/games", Games());
    }

    std::map<std::string, std::string> Take() const { return TakeState(Machine(), Games()); }
    std::string Leftovers() const { return LeftoversIn(Machine()); }

    std::string Machine() const { return root + "/machine"; }
    std::string Games() const { return root + "/games"; }
    std::string Target() const { return Games() + "/Kelmspire II"; }
    std::string StartMenuLink() const { return StartMenuLinkIn(Machine()); }

    const std::string root, medium;
};

using State = std::map<std::string, std::string>;

// How a state differs from an expected one, by name (the first few, and how many).
inline std::string Differences(const State& state, const State& expected) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : state) {
        if (!expected.count(name))
            lines.push_back(name + " is extra");
        else if (expected.at(name) != value)
            lines.push_back(name + " differs");
    }
    for (const auto& [name, value] : expected) {
        if (!state.count(name))
            lines.push_back(name + " is missing");
    }
    std::string text;
    for (size_t i = 0; i < lines.size() && i < 8; ++i)
        text += "  " + lines[i] + "\n";
    return text + (lines.size() > 8 ? "  and " + std::to_string(lines.size() - 8) + " more\n" : "");
}

// What is wrong after a clean start that ended with cleanExit and left these: the state must be
// the old one or, unless the run rolled back, the new one (its log aside), and the installer's
// own folders must hold nothing of the runs.
inline std::string CleanStartVerdict(int cleanExit, const std::string& left, const State& state, const State& old,
                                     const State& installed, bool rolledBack) {
    std::string trouble;
    if (cleanExit != 2)
        trouble += "the clean start ended with " + std::to_string(cleanExit) + "\n";
    if (!left.empty())
        trouble += "left behind:\n" + left;
    if (state == old)
        return trouble;
    State withoutLog = installed;
    withoutLog.erase("games/Kelmspire II/Kelmspire II Install Log.html");
    if (!rolledBack && (state == installed || state == withoutLog))
        return trouble;
    return trouble + "neither the old state:\n" + Differences(state, old) + "nor the new one:\n" +
           Differences(state, installed);
}

enum class Scenario { kFreshInstall, kReinstall, kRollback };

class InstallerUnderFaults : public testing::Test {
protected:
    TestSupport::TempFolder temp;
    std::string medium = temp.Join("medium");

    void SetUp() override { fs::copy(HX_SAMPLE_MEDIUM, medium, fs::copy_options::recursive); }

    // The worker count: enough to keep a few cores busy, few enough to share the machine.
    static unsigned Workers() { return std::max(2u, std::min(6u, std::thread::hardware_concurrency() / 2)); }

    std::vector<std::string> InstallArguments(const Sandbox& box) const {
        return {"--destination=" + box.Target(), "--nopatchnotes"};
    }

    // The state before the run, saved as "old"; the whole run's, saved as "new". A rollback's new
    // state is its old one.
    void Prepare(const Sandbox& box, Scenario scenario, State& old, State& installed) const {
        box.Reset();
        const Outcome first = box.Run(InstallArguments(box), Faults());
        if (first.exitCode != 0)
            throw std::runtime_error("the first install failed: " + ReadWholeFile(box.root + "/output.txt"));
        if (scenario == Scenario::kFreshInstall) {
            RemoveInstall(box.Machine(), box.Target());
        } else {
            ChangeFirstVersion(box.Machine(), box.Target());
        }
        old = box.Take();
        box.Save("old");
        Faults faults;
        faults.failMark = scenario == Scenario::kRollback;
        const Outcome whole = box.Run(InstallArguments(box), faults);
        if (whole.exitCode != (scenario == Scenario::kRollback ? 1 : 0))
            throw std::runtime_error("the whole run ended with " + std::to_string(whole.exitCode) + ": " +
                                     ReadWholeFile(box.root + "/output.txt"));
        installed = box.Take();
        if (scenario == Scenario::kRollback && installed != old)
            throw std::runtime_error("the rollback left another state:\n" + Differences(installed, old));
    }

    // After the clean start: the state is the old one or the new one (its log aside), and the
    // installer's own folders hold nothing of the runs.
    static std::string Verdict(const Sandbox& box, const State& old, const State& installed, Scenario scenario) {
        const Outcome clean = box.Run(box.RecoveryArguments(), Faults());
        return CleanStartVerdict(clean.exitCode, box.Leftovers(), box.Take(), old, installed,
                                 scenario == Scenario::kRollback);
    }

    // For each stop n of the run (each key change and the one after it, every stride-th change
    // else), in parallel: the run stopped at n; then the start after it counted, and for some of
    // its stops m the start stopped at m, the next one at k, and a clean start. Power loss as
    // well, when asked, at every stop.
    void StopAnywhere(Scenario scenario, uint64_t stride, size_t recoveryStops, bool power) {
        const unsigned workers = Workers();
        std::vector<std::unique_ptr<Sandbox>> boxes;
        std::vector<State> olds(workers), news(workers);
        for (unsigned w = 0; w < workers; ++w) {
            boxes.push_back(std::make_unique<Sandbox>(temp.Join("box" + std::to_string(w)), medium));
            ASSERT_NO_THROW(Prepare(*boxes[w], scenario, olds[w], news[w]));
        }
        // The run's changes, traced in the first sandbox.
        Faults counting;
        counting.failMark = scenario == Scenario::kRollback;
        boxes[0]->Restore("old");
        const Outcome traced = boxes[0]->Run(InstallArguments(*boxes[0]), counting, true);
        ASSERT_GT(traced.changes.size(), 100u) << ReadWholeFile(boxes[0]->root + "/output.txt");
        std::vector<uint64_t> stops;
        const std::vector<uint64_t> all = StopsIn(traced.changes, stride);
        for (size_t i = 0; i < all.size(); i += kThinning)
            stops.push_back(all[i]);
        std::atomic<size_t> next{0};
        std::atomic<int> scenarios{0}, killed{0}, recoveriesKilled{0};
        std::mutex lock;
        std::vector<std::string> failures;
        const auto work = [&](unsigned w) {
            const Sandbox& box = *boxes[w];
            for (size_t index; (index = next++) < stops.size();) {
                const uint64_t n = stops[index];
                const auto fail = [&](const std::string& what) {
                    std::lock_guard<std::mutex> hold(lock);
                    failures.push_back(what);
                };
                try {
                    Faults install;
                    install.at = n;
                    install.power = power;
                    install.keep = n % 3;
                    install.failMark = scenario == Scenario::kRollback;
                    box.Restore("old");
                    const Outcome stopped = box.Run(InstallArguments(box), install);
                    killed += stopped.killed ? 1 : 0;
                    if (stopped.hung)
                        fail("run stopped at " + std::to_string(n) + " hung");
                    box.Save("stopped");
                    // The start after it, whole: its changes, then the verdict.
                    const Outcome recovery = box.Run(box.RecoveryArguments(), Faults(), true);
                    ++scenarios;
                    std::string verdict = Verdict(box, olds[w], news[w], scenario);
                    if (!verdict.empty())
                        fail("stopped at " + std::to_string(n) + ", then a whole start:\n" + verdict);
                    const std::vector<uint64_t> recoveryAll = StopsIn(recovery.changes, recovery.changes.size() / 4 + 1);
                    const uint64_t changes = recovery.changes.size();
                    for (const uint64_t m : Some(recoveryAll, recoveryStops, n)) {
                        const uint64_t k = 1 + (n + m) % std::max<uint64_t>(changes, 1);
                        box.Restore("stopped");
                        Faults first, second;
                        first.at = m;
                        second.at = k;
                        first.power = second.power = power;
                        first.keep = (n + m) % 2;
                        second.keep = 1;
                        recoveriesKilled += box.Run(box.RecoveryArguments(), first).killed ? 1 : 0;
                        (void)box.Run(box.RecoveryArguments(), second);
                        ++scenarios;
                        verdict = Verdict(box, olds[w], news[w], scenario);
                        if (!verdict.empty())
                            fail("stopped at " + std::to_string(n) + ", its recovery at " + std::to_string(m) + " of " +
                                 std::to_string(changes) + ", the next at " + std::to_string(k) + ":\n" + verdict);
                    }
                } catch (const std::exception& error) {
                    fail("stopped at " + std::to_string(n) + ": " + error.what());
                }
            }
        };
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < workers; ++w)
            threads.emplace_back(work, w);
        for (std::thread& thread : threads)
            thread.join();
        RecordProperty("stops", int(stops.size()));
        RecordProperty("scenarios", scenarios.load());
        std::sort(failures.begin(), failures.end());
        for (size_t i = 0; i < failures.size() && i < 20; ++i)
            ADD_FAILURE() << failures[i];
        EXPECT_EQ(failures.size(), 0u) << "of " << scenarios.load() << " scenarios";
        EXPECT_GT(killed.load(), int(stops.size()) * 9 / 10) << "the runs were not stopped where counted";
        EXPECT_GT(recoveriesKilled.load(), 0);
    }
};

}  // namespace InstallerFaults
