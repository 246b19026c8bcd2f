#pragma once
// Real BitTorrent clients for the interop tests: transmission-cli, aria2c and python3-libtorrent's
// session, each started to seed or to download one torrent with encryption tolerated (never
// required) and DHT, PEX, local discovery and uTP off, listening on a given loopback port. A
// multi-file torrent made by mktorrent from random files goes with them, and a transmission-cli
// seed that is started again whenever it ends before it is stopped.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BitTorrent/TorrentInfo.h"

namespace RealClients {

inline bool HaveTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool HaveLibtorrent() {
    return std::system("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1") == 0;
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A client's program and its commands. data: the folder that holds (or receives) the torrent's
// top folder; folder: the test's folder, with the torrent at folder/t.torrent.
struct Client {
    const char* program;
    std::string (*seed)(const std::string& folder, const std::string& data, int port);
    std::string (*download)(const std::string& folder, const std::string& data, int port);
};

// transmission-cli ends by itself, its torrent removed, when its status poll falls in a pause
// around its first check of the data (the torrent is stopped for the check and started after it),
// which a loaded machine widens; then no attempt count is safe. So it runs under a shell that starts
// it again afresh whenever it ends, until the shell is ended itself, and the log (its status line
// unbuffered) says "Seeding" once it serves. The shell ends the client with it, since the client
// leaves its parent's process group. Written to config/run.sh.
inline const char* const kTransmissionRunner = R"(config=$1; shift
trap 'kill $client 2>/dev/null; exit 143' TERM INT HUP
while :; do
  rm -rf "$config/resume" "$config/torrents"
  stdbuf -o0 transmission-cli "$@" & client=$!
  wait $client
  echo
  echo "--- transmission-cli ended; started again"
  sleep 0.2
done
)";

// transmission-cli under its runner, with its settings written to config; uploadKb: its upload
// limit in KiB per second (0: none).
inline std::string TransmissionLine(const std::string& config, const std::string& data, int port,
                                    const std::string& torrent, int uploadKb = 0) {
    std::filesystem::create_directories(config);
    std::ofstream(config + "/settings.json")
        << R"({"dht-enabled": false, "lpd-enabled": false, "pex-enabled": false, "utp-enabled": false,
              "port-forwarding-enabled": false, "rpc-enabled": false, "encryption": 0})";
    std::ofstream(config + "/run.sh") << kTransmissionRunner;
    return "sh '" + config + "/run.sh' '" + config + "' -g '" + config + "' -w '" + data + "' -p " +
           std::to_string(port) + " -et -M -D " + (uploadKb ? "-u " + std::to_string(uploadKb) : std::string("-U")) +
           " '" + torrent + "'";
}

inline std::string TransmissionCommand(const std::string& folder, const std::string& data, int port) {
    return TransmissionLine(folder + "/config", data, port, folder + "/t.torrent");
}

// The session without its default plugins (so no PEX), plain connections only; it seeds, or
// downloads until it seeds, for 90 s. A fourth argument names the loopback address it works from,
// a fifth how many seconds it lives. When its port is taken meanwhile, libtorrent listens on a
// port after it instead, without a word: it prints the port it listens on ("listening port N")
// and each state of the torrent ("state S"), line by line, so that a log cut short by a kill
// still tells them.
inline std::string LibtorrentCommand(const std::string& folder, const std::string& data, int port) {
    std::ofstream(folder + "/session.py") << R"(import sys, time
import libtorrent as lt
address = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
settings = {"listen_interfaces": address + ":" + sys.argv[1], "outgoing_interfaces": address,
            "enable_dht": False, "enable_lsd": False,
            "enable_upnp": False, "enable_natpmp": False, "enable_outgoing_utp": False,
            "enable_incoming_utp": False, "in_enc_policy": 2, "out_enc_policy": 2}
session = lt.session(settings, 0)
handle = session.add_torrent({"ti": lt.torrent_info(sys.argv[2]), "save_path": sys.argv[3]})
told = {}
def tell(what, value):
    if value and told.get(what) != value:
        told[what] = value
        print(what, value, flush=True)
for _ in range(int(float(sys.argv[5]) * 10) if len(sys.argv) > 5 else 900):
    tell("listening port", session.listen_port())
    tell("state", str(handle.status().state))
    time.sleep(0.1)
)";
    return "/usr/bin/python3 " + folder + "/session.py " + std::to_string(port) + " " + folder + "/t.torrent " + data;
}

// The port the client listens on: the one asked for, but for python3-libtorrent the one it
// says, 0 until it says one.
inline int ListenPort(const std::string& program, const std::string& log, int asked) {
    if (program != "python3-libtorrent")
        return asked;
    const std::string said = "listening port ";
    const size_t at = log.rfind(said);
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + said.size());
}

inline std::string Aria2Seed(const std::string& folder, const std::string& data, int port) {
    return "aria2c -q --dir=" + data + " --listen-port=" + std::to_string(port) +
           " --check-integrity=true --seed-ratio=0.0 --enable-dht=false --enable-dht6=false --bt-enable-lpd=false"
           " --enable-peer-exchange=false --bt-require-crypto=false --file-allocation=none " +
           folder + "/t.torrent";
}

inline std::string Aria2Download(const std::string& folder, const std::string& data, int port) {
    return "aria2c -q --dir=" + data + " --listen-port=" + std::to_string(port) +
           " --seed-time=0 --enable-dht=false --enable-dht6=false --bt-enable-lpd=false"
           " --enable-peer-exchange=false --bt-require-crypto=false --file-allocation=none " +
           folder + "/t.torrent";
}

inline const std::vector<Client>& All() {
    static const std::vector<Client> clients = {
        {"transmission-cli", TransmissionCommand, TransmissionCommand},
        {"aria2c", Aria2Seed, Aria2Download},
        {"python3-libtorrent", LibtorrentCommand, LibtorrentCommand},
    };
    return clients;
}

inline bool Present(const Client& client) {
    const std::string program = client.program;
    return HaveTool("mktorrent") && (program == "python3-libtorrent" ? HaveLibtorrent() : HaveTool(program));
}

// Random files below folder/data/multi (a.bin firstSize bytes, 300,000 by default; sub/b.bin
// 70,000) and the torrent folder/t.torrent of them, in 32 KiB pieces. The bytes of the files in
// order, or empty on failure.
inline std::string MakeTorrent(const std::string& folder, uint32_t seed, size_t firstSize = 300000) {
    const std::string data = folder + "/data";
    if (std::system(("mkdir -p " + data + "/multi/sub " + folder + "/config").c_str()) != 0)
        return std::string();
    std::string source;
    std::srand(seed);
    for (const auto& [name, size] :
         {std::pair<const char*, size_t>{"multi/a.bin", firstSize}, {"multi/sub/b.bin", 70000}}) {
        std::string bytes(size, '\0');
        for (char& byte : bytes)
            byte = char(std::rand());
        std::ofstream(data + "/" + name, std::ios::binary) << bytes;
        source += bytes;
    }
    if (std::system(("cd " + folder + " && mktorrent -l 15 -o t.torrent data/multi >/dev/null").c_str()) != 0)
        return std::string();
    return source;
}

// True while the process runs (not a zombie: the seeds' parent shell is gone, and whoever
// inherits them may never reap them).
inline bool Running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line) || line.rfind(')') == std::string::npos) {
        return false;
    }
    const size_t state = line.rfind(')') + 2;
    return state < line.size() && line[state] != 'Z';
}

// Starts command in the background for at most seconds; killed when the object goes.
class Background {
public:
    Background(const std::string& command, const std::string& folder, int seconds) : m_pidFile(folder + "/pid") {
        m_log = folder + "/client.log";
        m_started = std::system(("timeout " + std::to_string(seconds) + " " + command + " >" + m_log +
                                 " 2>&1 & echo $! >" + m_pidFile)
                                    .c_str()) == 0;
    }
    ~Background() { (void)std::system(("kill $(cat " + m_pidFile + ") 2>/dev/null").c_str()); }  // gone is fine
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool Started() const { return m_started; }
    bool Running() const {
        int pid = 0;
        std::ifstream(m_pidFile) >> pid;
        return RealClients::Running(pid);
    }
    std::string Log() const { return ReadAll(m_log); }

private:
    std::string m_pidFile;
    std::string m_log;
    bool m_started = false;
};

// ListenPort once the client names it, within seconds while it runs; 0 when it never does.
inline int AwaitListenPort(const std::string& program, const Background& client, int asked, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int port = ListenPort(program, client.Log(), asked);
    while (port == 0 && client.Running() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port = ListenPort(program, client.Log(), asked);
    }
    return port;
}

// transmission-cli seeding a torrent, under its runner, ended with the object.
class TransmissionSeed {
public:
    TransmissionSeed() = default;
    ~TransmissionSeed() { Stop(); }
    TransmissionSeed(const TransmissionSeed&) = delete;
    TransmissionSeed& operator=(const TransmissionSeed&) = delete;

    // Its config, log and pid file go to folder; data holds the torrent's files; uploadKb is its
    // upload limit in KiB per second (0: none). True once its log says it seeds, within patience.
    // The caller has made sure transmission-cli is there.
    bool Start(const std::string& folder, const std::string& torrent, const std::string& data, int port,
               int uploadKb = 0, std::chrono::seconds patience = std::chrono::minutes(3)) {
        Stop();
        m_folder = folder;
        m_port = port;
        std::filesystem::create_directories(folder);
        const std::string pidFile = folder + "/transmission.pid";
        const std::string command = "timeout 300 " + TransmissionLine(folder + "/config", data, port, torrent, uploadKb) +
                                    " >'" + LogFile() + "' 2>&1 & echo $! >'" + pidFile + "'";
        if (std::system(command.c_str()) != 0) {
            return false;
        }
        m_pidFile = pidFile;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!Seeding() && Running(Pid()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return Seeding();
    }
    void Stop() {
        if (!m_pidFile.empty()) {
            (void)std::system(("kill $(cat '" + m_pidFile + "') 2>/dev/null").c_str());  // gone already: fine
            m_pidFile.clear();
        }
    }

    int Port() const { return m_port; }
    // The log of every run of the client.
    std::string Log() const { return ReadAll(LogFile()); }

private:
    bool Seeding() const { return Log().find("Seeding") != std::string::npos; }
    int Pid() const {
        int pid = 0;
        std::ifstream(m_pidFile) >> pid;
        return pid;
    }
    std::string LogFile() const { return m_folder + "/transmission.log"; }

    std::string m_folder;
    std::string m_pidFile;
    int m_port = 0;
};

}  // namespace RealClients
