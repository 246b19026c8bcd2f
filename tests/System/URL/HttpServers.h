#pragma once
// Real HTTP servers for the URL engine's tests and benchmarks, on loopback ports chosen at run
// time: Debian's nginx with a configuration written here, and the scripted server beside this
// file for what nginx will not do. Each ends with its object (and by itself when the process
// that started it dies).
#include <cstdint>
#include <string>

#include "Platform/Process/Process.h"

namespace TestSupport {

// The host path of a program in the system's folders or PATH; empty when there is none.
std::string FindProgram(const std::string& name);

// A free TCP port, held for this process until it ends: it lies below the kernel's ephemeral
// range, so no connection made on the machine is given it as its local port, and no other test
// process is handed it meanwhile. Whoever it is handed to may bind it later. 0 when none is free.
int FreeLoopbackPort();

// True when something accepts a connection on the loopback port.
bool CanConnect(int port);

// The process id written in pidFile; 0 when there is none yet.
int ReadPidFile(const std::string& pidFile);

// True when the process itself listens on the port, on any local address: a server that lost
// the port to another test's server must not pass for started because that one answers.
bool ListensOn(int pid, int port);

// A child process, killed on destruction.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(const std::string& program, const std::vector<std::string>& arguments);
    bool Running() const;
    void Stop();

private:
    PROCESS_INFORMATION m_info{};
    bool m_started = false;
};

// nginx serving the folder Files() on Port(), with:
//   /forbidden/...  403          /bad         400
//   /broken         500          /connection  the connection's serial number
//   /gone/...       404          a missing file  404
//   If-Modified-Since equal to a file's date: 304
// and, when started with HTTPS, the same on SecurePort() with a certificate for "localhost"
// only, signed by the test authority in AuthorityPem() (trusted by nobody until a test adds it).
class NginxServer {
public:
    // Under `folder`, which must outlive the server. error tells why it failed.
    bool Start(const std::string& folder, bool https, std::string& error);

    int Port() const { return m_port; }
    int SecurePort() const { return m_securePort; }
    std::string Files() const { return m_folder + "/files"; }
    std::string AuthorityPem() const { return m_folder + "/authority.pem"; }
    std::string Url(const std::string& path) const;
    // Every byte it has sent (headers and bodies), from its access log.
    uint64_t BytesSent() const;
    std::string SecureUrl(const std::string& host, const std::string& path) const;

private:
    bool MakeCertificates(std::string& error);
    void WriteConfiguration(bool https);

    std::string m_folder;
    int m_port = 0;
    int m_securePort = 0;
    ChildProcess m_process;
};

// The scripted server (scripted_server.py); its paths are listed there.
class ScriptedServer {
public:
    bool Start(const std::string& folder, std::string& error);

    int Port() const { return m_port; }
    std::string Url(const std::string& path) const;

private:
    int m_port = 0;
    ChildProcess m_process;
};

// Starts python3 with the arguments (the script first) and waits until the script has written
// its port number to portFile.
bool StartPortFileScript(ChildProcess& process, const std::vector<std::string>& arguments, const std::string& portFile,
                         int& port, std::string& error);

// Where the scripted server's script lies.
std::string ScriptedServerScript();

}  // namespace TestSupport
