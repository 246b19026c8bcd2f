/*
 * Runs HTTP servers as child processes for tests and finds the loopback ports they need. A port is
 * drawn at random below the kernel's ephemeral range, reserved in this process and in a lock file
 * shared between processes, then probed with a trial bind. nginx is told its ports through a
 * generated configuration and counts as started once the process named in its pid file owns the
 * listening sockets. The scripted server works the other way round and reports its port through a
 * file. Both starts poll every 10 ms while the child lives, so the URL methods give usable
 * addresses only after a successful Start.
 */
#include "System/URL/HttpServers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "Platform/File/Path.h"
#include "Platform/Process/Sync.h"
#include "Platform/Net/Winsock.h"

namespace TestSupport {
namespace {

// Applies to each wait for a child, not to a whole Start: five failed nginx attempts can take
// about 50 seconds.
constexpr auto kStartLimit = std::chrono::seconds(10);

// The command goes through the shell with its output discarded, so the exit code is the only thing
// reported; 0 counts as success.
bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Keeps an argument with spaces in one piece on the command line. Nothing is escaped, so the
// argument must not contain a double quote itself.
std::string Quote(const std::string& argument) {
    return "\"" + argument + "\"";
}

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// Shows only that somebody answers on the port, not who; ListensOn() ties the listener to a
// process.
bool CanConnect(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(u_short(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    closesocket(s);
    return connected;
}

// A missing, empty or unparsable file leaves pid at 0, and a negative number is mapped to 0 too,
// so callers can poll while the server is still starting.
int ReadPidFile(const std::string& pidFile) {
    int pid = 0;
    std::ifstream(pidFile) >> pid;
    return pid > 0 ? pid : 0;
}

namespace {

// Socket inodes of the loopback listeners on the port, from the kernel's table.
std::vector<std::string> ListeningInodes(int port) {
    char local[8];
    // The kernel's table prints ports as four upper-case hex digits, so port 20000 becomes
    // ":4E20".
    std::snprintf(local, sizeof(local), ":%04X", port);
    std::vector<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The queue pair and the timer pair are each joined by a colon and read as one token,
        // which makes the inode the tenth field.
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // An IPv4 entry such as "0100007F:4E20" has 13 characters: 8 for the address, the colon
        // and 4 for the port. Only the last 5 are compared, so a listener on any local address
        // matches. State 0A is LISTEN, which leaves out connections that merely use the port.
        if (address.size() == 13 && address.compare(8, 5, local) == 0 && state == "0A") {
            // Written the way /proc/<pid>/fd links name a socket, so that ListensOn() can compare
            // the strings directly.
            inodes.push_back("socket:[" + inode + "]");
        }
    }
    return inodes;
}

}  // namespace

bool ListensOn(int pid, int port) {
    if (pid <= 0) {
        return false;
    }
    const std::vector<std::string> inodes = ListeningInodes(port);
    std::error_code error;
    // With the error code given, a process that has already gone yields an empty iteration, and so
    // false, instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        // A descriptor may be closed between listing and reading its link; such an entry is
        // skipped.
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        if (!linkError && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) {
            return true;
        }
    }
    return false;
}

namespace {

struct Winsock {
    Winsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};

}  // namespace

std::string FindProgram(const std::string& name) {
    // The system's own programs first (a python3 of the user's may lack what the script needs).
    std::string path = "/usr/sbin:/usr/bin:/sbin:/bin";
    if (const char* user = std::getenv("PATH")) {
        path += std::string(":") + user;
    }
    std::stringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        std::error_code error;
        // An empty entry, as in "/opt/bin::/bin", would otherwise turn into a path relative to the
        // current directory. The first match wins, and only the file type is checked, not whether
        // the file may be executed.
        if (!folder.empty() && std::filesystem::is_regular_file(candidate, error)) {
            return candidate.string();
        }
    }
    return std::string();
}

namespace {

// The first port handed out; those below are left to fixed servers (the launcher's channel
// ports among them).
constexpr int kFirstHandedOutPort = 20000;

// The lowest port of the kernel's ephemeral range, from which it picks the local port of every
// connect() and of every bind() to port 0 on the machine.
int EphemeralLow() {
    int low = 0;
    int high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // When the range cannot be read, low is still 0 and Linux's usual lower bound is taken.
    return low > 0 ? low : 32768;
}

// One file for every test process of the machine; a process holds the byte of each port it was
// handed with an open-file-description lock, which goes when the process ends.
int PortLockFile() {
    static const int fd = [] {
        // O_CLOEXEC keeps the descriptor out of started programs; a child that inherited it would
        // share the open file description and keep the port locks alive after this process ended.
        const int opened = open("/tmp/hx-loopback-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // The umask cuts the mode passed to open(), so the permissions are set again here. The
        // result is ignored because only the file's owner may change them.
        if (opened >= 0) {
            (void)fchmod(opened, 0666);  // others' test runs share it
        }
        return opened;
    }();
    return fd;
}

bool LockPortByte(int port) {
    // Zeroing the whole structure matters: open-file-description locks require l_pid to be 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The port number itself is the byte's offset. A lock may lie beyond the end of the file, so
    // nothing has to be written to it.
    lock.l_start = port;
    lock.l_len = 1;
    // Without a lock file the port counts as locked, which leaves only the process's own set to
    // prevent duplicates. F_OFD_SETLK does not wait: a byte held elsewhere fails at once.
    return PortLockFile() < 0 || fcntl(PortLockFile(), F_OFD_SETLK, &lock) == 0;
}

// Nothing holds the port, not even a connection that lingers after its close, on which a server
// that binds without reusing the address fails. The platform's sockets always reuse it, so the
// probe is a socket of the host's own, called by number: this file's socket names are the
// platform's. (SOCK_CLOEXEC is O_CLOEXEC: no child started meanwhile keeps the port.)
bool Unused(int port) {
    const long fd = syscall(SYS_socket, AF_INET, SOCK_STREAM | O_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};  // the host's layout
    address.sin_family = AF_INET;
    address.sin_port = htons(u_short(port));
    // The wildcard address makes the bind clash with a holder on any local address, not just on
    // loopback.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = syscall(SYS_bind, fd, &address, sizeof(address)) == 0;
    close(int(fd));
    return bound;
}

// Holds the port for this process; false when this or another test process holds it already.
bool ReservePort(int port) {
    // The set is needed beside the file lock, since locking the same byte again through the same
    // descriptor succeeds. Ports are never removed from it, so each is reserved at most once per
    // process; the mutex makes check and insert one step.
    static std::mutex lock;
    static std::set<int> held;
    std::lock_guard<std::mutex> guard(lock);
    if (held.count(port) != 0 || !LockPortByte(port)) {
        return false;
    }
    held.insert(port);
    return true;
}

}  // namespace

int FreeLoopbackPort() {
    static Winsock startup;  // its callers' sockets have long relied on it
    static const int end = EphemeralLow();
    // With the range starting at or below 20000 there is nothing to draw from, and the
    // distribution below would get reversed bounds.
    if (end <= kFirstHandedOutPort) {
        return 0;
    }
    static std::mt19937 random{std::random_device{}()};
    static std::mutex randomLock;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int port = 0;
        {
            std::lock_guard<std::mutex> guard(randomLock);
            // Both bounds are inclusive, hence end - 1. With an ephemeral range from 32768, the
            // draw covers 20000 to 32767, which is 12768 ports.
            port = std::uniform_int_distribution<int>(kFirstHandedOutPort, end - 1)(random);
        }
        // Reserving comes first so that two test processes do not probe the same port together and
        // make each other's bind fail. A port that is reserved but in use stays reserved, so it is
        // not probed again.
        if (ReservePort(port) && Unused(port)) {
            return port;
        }
    }
    return 0;
}

ChildProcess::~ChildProcess() {
    Stop();
}

// Call Stop() before starting the same object again: m_info has room for one process's handles and
// is overwritten here.
bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments) {
    std::string line = Quote(program);
    for (const std::string& argument : arguments) {
        line += " " + Quote(argument);
    }
    Platform::WideString application = Platform::HostToWindowsPath(program);
    Platform::WideString commandLine = Platform::ToWide(line);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // CreateProcessW may write to the command line, so it gets a pointer into a modifiable string
    // rather than c_str().
    m_started = CreateProcessW(application.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &m_info) != FALSE;
    return m_started;
}

bool ChildProcess::Running() const {
    // A wait of 0 ms only polls: the process handle is signalled once the process has ended, so a
    // timeout means it still runs.
    return m_started && WaitForSingleObject(m_info.hProcess, 0) == WAIT_TIMEOUT;
}

void ChildProcess::Stop() {
    if (!m_started) {
        return;
    }
    if (Running()) {
        TerminateProcess(m_info.hProcess, 1);
    }
    // TerminateProcess does not wait for the end, so this does, for at most 10 seconds. For a
    // process that had already exited it returns at once.
    WaitForSingleObject(m_info.hProcess, 10000);
    CloseHandle(m_info.hThread);
    CloseHandle(m_info.hProcess);
    // Makes a second Stop(), such as the destructor's after an explicit one, do nothing, so the
    // handles are closed once.
    m_started = false;
}

std::string ScriptedServerScript() {
    return HX_SCRIPTED_SERVER;
}

bool NginxServer::MakeCertificates(std::string& error) {
    const std::string openssl = FindProgram("openssl");
    if (openssl.empty()) {
        error = "openssl is not installed";
        return false;
    }
    const std::string& d = m_folder;
    Write(d + "/server.ext", "subjectAltName=DNS:localhost\n");
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The order is fixed: a self-signed authority, then the server's key and signing request, then
    // the certificate the authority signs from that request. The last step reads server.ext, since
    // the subject alternative name is what clients match the host against. The first failure skips
    // the rest.
    if (!Run(openssl + " req -x509" + key + " -keyout " + d + "/authority.key -out " + d +
             "/authority.pem -days 2 -subj /CN=Halvorix-Test-Authority") ||
        !Run(openssl + " req" + key + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost") ||
        !Run(openssl + " x509 -req -in " + d + "/server.csr -CA " + d + "/authority.pem -CAkey " + d +
             "/authority.key -CAcreateserial -days 2 -extfile " + d + "/server.ext -out " + d + "/server.pem")) {
        error = "openssl could not make the test certificates";
        return false;
    }
    return true;
}

void NginxServer::WriteConfiguration(bool https) {
    const std::string& d = m_folder;
    std::string tls;
    if (https) {
        tls = "        listen 127.0.0.1:" + std::to_string(m_securePort) + " ssl;\n" + "        ssl_certificate " + d +
              "/server.pem;\n" + "        ssl_certificate_key " + d + "/server.key;\n";
    }
    // Running in the foreground without a master makes the process in nginx.pid the very one that
    // holds the listening sockets, which Start() checks. The log format is a bare number per
    // request so that BytesSent() can add the lines up. All logs and temporary paths lie under the
    // folder, so nginx needs no write access to system directories.
    Write(d + "/nginx.conf",
          "daemon off;\n"
          "master_process off;\n"
          "worker_processes 1;\n"
          "pid " +
              d +
              "/nginx.pid;\n"
              "error_log " +
              d +
              "/error.log warn;\n"
              "events { worker_connections 1024; }\n"
              "http {\n"
              "    log_format sent $bytes_sent;\n"
              "    access_log " +
              d +
              "/access.log sent;\n"
              "    client_body_temp_path " +
              d +
              "/temp/body;\n"
              "    proxy_temp_path " +
              d +
              "/temp/proxy;\n"
              "    fastcgi_temp_path " +
              d +
              "/temp/fastcgi;\n"
              "    uwsgi_temp_path " +
              d +
              "/temp/uwsgi;\n"
              "    scgi_temp_path " +
              d +
              "/temp/scgi;\n"
              "    default_type application/octet-stream;\n"
              "    sendfile on;\n"
              "    keepalive_requests 100000;\n"
              "    if_modified_since exact;\n"
              "    server {\n"
              "        listen 127.0.0.1:" +
              std::to_string(m_port) + ";\n" + tls + "        root " + d +
              "/files;\n"
              "        location /forbidden/ { return 403; }\n"
              "        location /gone/ { return 404; }\n"
              "        location = /bad { return 400; }\n"
              "        location = /broken { return 500; }\n"
              "        location = /connection { return 200 \"$connection\"; }\n"
              "    }\n"
              "}\n");
}

bool NginxServer::Start(const std::string& folder, bool https, std::string& error) {
    const std::string nginx = FindProgram("nginx");
    if (nginx.empty()) {
        error = "nginx is not installed";
        return false;
    }
    m_folder = folder;
    std::filesystem::create_directories(folder + "/files/forbidden");
    // nginx creates the last level of its temporary paths itself, but not this parent.
    std::filesystem::create_directories(folder + "/temp");
    if (https && !MakeCertificates(error)) {
        return false;
    }
    // A port found free may be taken before nginx binds it: then try another.
    const std::string pidFile = folder + "/nginx.pid";
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = FreeLoopbackPort();
        m_securePort = https ? FreeLoopbackPort() : 0;
        // A pid file left by an earlier attempt could name a process that is gone or belongs to
        // something else.
        std::filesystem::remove(pidFile);
        WriteConfiguration(https);
        // The -e option gives nginx its error log before it has read the configuration. A failure
        // to launch returns at once, because another port would not help.
        if (!m_process.Start(FindProgram("python3"), {ScriptedServerScript(), "guard", "--", nginx, "-p", folder, "-e",
                                                      folder + "/error.log", "-c", folder + "/nginx.conf"})) {
            error = "nginx could not be started";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        // An nginx that cannot bind exits, which ends this loop early and moves on to the next
        // pair of ports without using up the time limit.
        while (m_process.Running() && std::chrono::steady_clock::now() < deadline) {
            const int pid = ReadPidFile(pidFile);
            // The pid comes from nginx's own file because m_process is the python3 guard, not
            // nginx. With HTTPS both listeners must be up.
            if (ListensOn(pid, m_port) && (!https || ListensOn(pid, m_securePort))) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_process.Stop();
    }
    error = "nginx did not start; see " + folder + "/error.log";
    return false;
}

uint64_t NginxServer::BytesSent() const {
    std::ifstream log(m_folder + "/access.log");
    uint64_t total = 0;
    // Lines of 200 and 350 give 550, and a missing log gives 0. nginx logs a request when it ends,
    // so one still in progress is not counted.
    for (uint64_t bytes = 0; log >> bytes;) {
        total += bytes;
    }
    return total;
}

std::string NginxServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string NginxServer::SecureUrl(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(m_securePort) + path;
}

bool ScriptedServer::Start(const std::string& folder, std::string& error) {
    const std::string portFile = folder + "/scripted.port";
    return StartPortFileScript(m_process, {ScriptedServerScript(), "serve", portFile}, portFile, m_port, error);
}

// The arguments must not be empty, as the first one names the script in error messages. When the
// wait fails the child is not stopped here; that is left to the owner of process.
bool StartPortFileScript(ChildProcess& process, const std::vector<std::string>& arguments, const std::string& portFile,
                         int& port, std::string& error) {
    const std::string python = FindProgram("python3");
    if (python.empty()) {
        error = "python3 is not installed";
        return false;
    }
    if (!process.Start(python, arguments)) {
        error = arguments.front() + " could not be started";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (process.Running() && std::chrono::steady_clock::now() < deadline) {
        // Opened afresh on each pass, so a file that appears or is filled later is noticed; until
        // then the read fails and the loop goes on.
        std::ifstream in(portFile);
        if (in >> port && port > 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error = arguments.front() + " did not start";
    return false;
}

std::string ScriptedServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

}  // namespace TestSupport
