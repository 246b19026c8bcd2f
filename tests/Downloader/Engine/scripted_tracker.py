#!/usr/bin/env python3
"""A scripted HTTP tracker for the replies a real tracker will not give on demand.

    scripted_tracker.py PORTFILE                   serve on a free loopback port, written to PORTFILE
    scripted_tracker.py guard PIDFILE -- PROGRAM   run PROGRAM, its process id written to PIDFILE

Ends by itself when the process that started it is gone, and a guarded program with it (also one
that changed its user, which loses a parent-death signal). The announce path picks the reply:

    /compact         two compact peers (12 bytes)
    /compact-13      a compact peer list of 13 bytes
    /dictionary      two peers as dictionaries, one list element that is no dictionary
    /no-peers        a dictionary without "peers"
    /not-bencode     a text that is no dictionary
    /failure-text/T  "failure reason" T (T url-quoted)
    /failure-code/N  "failure reason" the integer N
    /warning         a warning and one compact peer
    /interval        "interval" 1800 and no peers
    /direct          "direct" with a threshold and an http and an ftp server url
    /server-list     "server list" with good, ftp and malformed entries
    /echo-ip         "ip" is the query's ip value
    /many-servers    "direct" naming 45,000 servers (http://10.3.X.Y/p) and a "server list" of one
                     more, http://10.4.0.1/q (just below the client's reply limit of 1 MiB)
    /status/N        status N, empty body
    /silent          reads the request and never answers
    /huge            announces 5 GiB and sends until the client goes (at most 64 MiB)
    /many-peers      174,000 compact peers, each its own loopback address at port 9 (just below
                     the client's reply limit of 1 MiB)
    /same-peer       one compact peer, 127.0.0.2:9, 174,000 times
    /named/N/P       N peers named by host name (peer1.silent.test to peerN.silent.test, port
                     6881), then 127.0.0.1 at port P
"""
import os
import socket
import socketserver
import subprocess
import sys
import threading
import time
import urllib.parse


def watch_parent():
    parent = os.getppid()

    def check():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=check, daemon=True).start()


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode("latin-1")
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b"e"


def compact(*peers):
    return b"".join(socket.inet_aton(a) + p.to_bytes(2, "big") for a, p in peers)


MANY_PEERS = 174000
MANY_SERVERS = 45000


def reply(path, query):
    if path == "/compact":
        return bencode({"peers": compact(("10.0.0.1", 6881), ("10.0.0.2", 51413))})
    if path == "/compact-13":
        return bencode({"peers": compact(("10.0.0.1", 6881), ("10.0.0.2", 51413)) + b"x"})
    if path == "/dictionary":
        return bencode({"peers": [{"ip": "10.0.0.3", "port": 7000, "peer id": "A" * 20}, 5,
                                  {"ip": "10.0.0.4", "port": 7001}]})
    if path == "/no-peers":
        return bencode({"interval": 1800})
    if path == "/not-bencode":
        return b"hello tracker"
    if path.startswith("/failure-text/"):
        return bencode({"failure reason": urllib.parse.unquote(path[len("/failure-text/"):])})
    if path.startswith("/failure-code/"):
        return bencode({"failure reason": int(path[len("/failure-code/"):])})
    if path == "/warning":
        return bencode({"warning": "slow down", "peers": compact(("10.0.0.5", 6000))})
    if path == "/interval":
        return bencode({"interval": 1800, "peers": b""})
    if path == "/direct":
        return bencode({"direct": {"threshold": 5000, "url": "http://10.1.1.[1-2]/pieces|ftp://10.1.1.3/pieces"},
                        "peers": b""})
    if path == "/server-list":
        return bencode({"server list": [
            {"begin": 0, "end": 9, "url": "http://10.2.2.1/a"},
            {"begin": 10, "end": 19, "url": "ftp://10.2.2.2/b"},
            {"begin": "0", "end": 9, "url": "http://10.2.2.3/c"},
            {"begin": 20, "end": 29},
            7,
            {"begin": 30, "end": 39, "url": "https://10.2.2.4/d"}], "peers": b""})
    if path == "/many-servers":
        urls = "|".join("http://10.3.%d.%d/p" % (i >> 8, i & 255) for i in range(MANY_SERVERS))
        return bencode({"direct": {"url": urls}, "server list": [{"begin": 0, "end": 9, "url": "http://10.4.0.1/q"}],
                        "peers": b""})
    if path == "/many-peers":
        return bencode({"peers": b"".join(bytes([127, i >> 16, (i >> 8) & 255, i & 255]) + b"\0\x09"
                                          for i in range(1, MANY_PEERS + 1))})
    if path == "/same-peer":
        return bencode({"peers": compact(("127.0.0.2", 9)) * MANY_PEERS})
    if path.startswith("/named/"):
        count, port = path[len("/named/"):].split("/")
        peers = [{"ip": "peer%d.silent.test" % i, "port": 6881} for i in range(1, int(count) + 1)]
        return bencode({"peers": peers + [{"ip": "127.0.0.1", "port": int(port)}]})
    if path == "/echo-ip":
        return bencode({"ip": query.get("ip", [""])[0], "peers": b""})
    return None


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.request.settimeout(60)

    def read_head(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(4096)
            if not chunk:
                return None
            data += chunk
        return data.split(b"\r\n", 1)[0].decode("latin-1")

    def send(self, status, body):
        self.request.sendall(b"HTTP/1.0 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                             % (status, len(body), body))

    def handle(self):
        line = self.read_head()
        if not line:
            return
        target = line.split(" ")[1]
        parts = urllib.parse.urlsplit(target)
        path = parts.path
        query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        try:
            if path == "/silent":
                while self.request.recv(4096):
                    pass
                return
            if path == "/huge":
                self.request.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % (5 * 1024 ** 3))
                block = b"d" * 65536
                for _ in range(1024):
                    self.request.sendall(block)
                return
            if path.startswith("/status/"):
                self.send(int(path[len("/status/"):]), b"")
                return
            body = reply(path, query)
            self.send(200 if body is not None else 404, body or b"")
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def guard(pid_file, program):
    child = subprocess.Popen(program)
    with open(pid_file + ".tmp", "w") as out:
        out.write(str(child.pid))
    os.rename(pid_file + ".tmp", pid_file)
    parent = os.getppid()
    while child.poll() is None:
        if os.getppid() != parent:
            child.kill()
            break
        time.sleep(0.1)


def main():
    if sys.argv[1] == "guard":
        guard(sys.argv[2], sys.argv[sys.argv.index("--") + 1:])
        return
    watch_parent()
    server = Server(("127.0.0.1", 0), Handler)
    port_file = sys.argv[1]
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
