#!/usr/bin/env python3
"""A scripted HTTP/1.1 server for what a plain file server will not do.

    scripted_server.py serve PORTFILE       serve on a free loopback port, written to PORTFILE
    scripted_server.py guard -- PROGRAM...  run PROGRAM and end it when this process ends

Both end by themselves when the process that started them is gone.

Paths:
    /echo              200, the body is the request's head (request line and header block, as
                       received) followed by its body
    /stall-headers     reads the request and never answers
    /stall-body        announces 1000 bytes, sends 100, then nothing (also /stall-body/ANYTHING)
    /cut               announces 1000 bytes, sends 500 and closes
    /cut-chunked       chunked: one chunk of 500 bytes, then closes
    /drip?n=N          chunked: N bytes, one per chunk, 20 ms apart
    /loop              redirects to itself
    /redirect/N        N redirects, then 200 "arrived"
    /redirect-ftp      redirects to an ftp:// location
    /huge              announces 5 GiB; a GET sends bytes until the client goes (at most 64 MiB)
    /cookies           200, the body is the Cookie header's value
    /set-cookie?a=b    200 with "Set-Cookie: a=b; Path=/"
    /connection        200, the body is the number of this connection (1 for the first)
    /status/N          status N, empty body
    http://...         a request in proxy form: 200 "proxied " and the request line
"""
import ctypes
import itertools
import os
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import urllib.parse

CONNECTIONS = itertools.count(1)
HUGE = 5 * 1024 ** 3


def watch_parent():
    parent = os.getppid()

    def check():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=check, daemon=True).start()


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.request.settimeout(30)
        self.number = next(CONNECTIONS)
        self.pending = b""

    def read_head(self):
        while b"\r\n\r\n" not in self.pending:
            data = self.request.recv(65536)
            if not data:
                return None
            self.pending += data
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        return head + b"\r\n\r\n"

    def read_body(self, length):
        while len(self.pending) < length:
            data = self.request.recv(65536)
            if not data:
                break
            self.pending += data
        body, self.pending = self.pending[:length], self.pending[length:]
        return body

    def handle(self):
        try:
            while True:
                head = self.read_head()
                if head is None:
                    return
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        name, value = line.split(":", 1)
                        headers[name.strip().lower()] = value.strip()
                body = self.read_body(int(headers.get("content-length", "0")))
                if not self.answer(method, target, head, body, headers):
                    return
        except (ConnectionError, socket.timeout):
            return

    def send(self, status, body=b"", extra=(), method="GET"):
        reason = {200: "OK", 204: "No Content", 302: "Found"}.get(status, "Status")
        lines = ["HTTP/1.1 %d %s" % (status, reason), "Content-Length: %d" % len(body)]
        lines += list(extra)
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        self.request.sendall(data + (b"" if method == "HEAD" else body))
        return True

    def stall(self):
        while self.request.recv(65536):
            pass
        return False

    def chunk(self, data):
        self.request.sendall(b"%x\r\n%s\r\n" % (len(data), data))

    def answer(self, method, target, head, body, headers):
        if target.startswith("http://"):
            return self.send(200, b"proxied " + head.split(b"\r\n")[0])
        url = urllib.parse.urlsplit(target)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        if path == "/echo":
            return self.send(200, head + body)
        if path == "/stall-headers":
            return self.stall()
        if path == "/stall-body" or path.startswith("/stall-body/"):
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"s" * 100)
            return self.stall()
        if path == "/cut":
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"c" * 500)
            return False
        if path == "/cut-chunked":
            self.request.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            self.chunk(b"c" * 500)
            return False
        if path == "/drip":
            self.request.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            for i in range(int(query.get("n", ["20"])[0])):
                self.chunk(bytes([ord("a") + i % 26]))
                time.sleep(0.02)
            self.request.sendall(b"0\r\n\r\n")
            return True
        if path == "/loop":
            return self.send(302, extra=["Location: /loop"])
        if path.startswith("/redirect/"):
            left = int(path.rsplit("/", 1)[1])
            if left == 0:
                return self.send(200, b"arrived")
            return self.send(302, extra=["Location: /redirect/%d" % (left - 1)])
        if path == "/redirect-ftp":
            return self.send(302, extra=["Location: ftp://127.0.0.1:1/file"])
        if path == "/huge":
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % HUGE)
            if method == "HEAD":
                return True
            for _ in range(1024):
                self.request.sendall(b"h" * 65536)
            return False
        if path == "/cookies":
            return self.send(200, headers.get("cookie", "").encode("latin-1"))
        if path == "/set-cookie":
            name, value = url.query.split("=", 1)
            return self.send(200, b"set", ["Set-Cookie: %s=%s; Path=/" % (name, value)])
        if path == "/connection":
            return self.send(200, b"%d" % self.number)
        if path.startswith("/status/"):
            return self.send(int(path.rsplit("/", 1)[1]))
        return self.send(404, b"unknown", method=method)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(port_file):
    server = Server(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


def guard(program):
    # The program gets SIGKILL when this process ends, however it ends.
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1

    def bind_to_guard():
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)

    child = subprocess.Popen(program, preexec_fn=bind_to_guard)
    sys.exit(child.wait())


def main():
    watch_parent()
    if sys.argv[1] == "serve":
        serve(sys.argv[2])
    elif sys.argv[1] == "guard":
        guard(sys.argv[sys.argv.index("--") + 1:])


if __name__ == "__main__":
    main()
