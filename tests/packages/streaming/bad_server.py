#!/usr/bin/env python3
"""An HTTP/1.1 server that serves the files of a folder badly, for the streaming tests.

    bad_server.py serve PORTFILE FOLDER    serve on a free loopback port, written to PORTFILE

It ends by itself when the process that started it is gone. The first path component says how
the file named by the rest is served:
    /ignore-range/NAME   200 with the whole file, whatever Range asks
    /stall/NAME          reads the request and never answers
    /cut/NAME            206 for the asked range, sends half of it and closes
    /shifted-range/NAME  206 with as many bytes as asked, from one byte further on, and says so
                         in its Content-Range
    /no-content-range/NAME  the same bytes without a Content-Range
    /drip/NAME           206 for the asked range, one byte every fifth of a second
    /endless/NAME        200 without a length, the file again and again (96 MiB at most), then
                         closes
    /drip-once/NAME      200 with the file's length; the first request for NAME gets the file one
                         byte every half second, later ones at once; each request appends a line
                         to FOLDER/NAME.requests
"""
import os
import re
import socketserver
import sys
import threading
import time

FOLDER = "."
LOCK = threading.Lock()
DRIPPED = set()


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
        self.pending = b""

    def read_head(self):
        while b"\r\n\r\n" not in self.pending:
            data = self.request.recv(65536)
            if not data:
                return None
            self.pending += data
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        return head.decode("latin-1")

    def handle(self):
        try:
            while True:
                head = self.read_head()
                if head is None:
                    return
                if not self.answer(head):
                    return
        except OSError:
            return

    def answer(self, head):
        lines = head.split("\r\n")
        target = lines[0].split(" ")[1]
        mode, _, name = target.lstrip("/").partition("/")
        wanted = None
        for line in lines[1:]:
            match = re.match(r"(?i)range:\s*bytes=(\d+)-(\d+)", line)
            if match:
                wanted = (int(match.group(1)), int(match.group(2)))
        path = os.path.join(FOLDER, name)
        if not os.path.isfile(path):
            self.request.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return True
        with open(path, "rb") as f:
            content = f.read()
        if mode == "stall":
            time.sleep(60)
            return False
        if mode == "endless":
            self.request.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
            block = content * (65536 // max(len(content), 1) + 1)
            for _ in range(96 * 1024 * 1024 // len(block)):
                self.request.sendall(block)
            return False
        if mode == "drip-once":
            with LOCK:
                with open(path + ".requests", "a") as log:
                    log.write("request\n")
                first = name not in DRIPPED
                DRIPPED.add(name)
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(content))
            for at in range(len(content)):
                if first:
                    time.sleep(0.5)
                self.request.sendall(content[at:at + 1])
            return True
        if mode == "ignore-range" or wanted is None:
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(content) + content)
            return True
        first, last = wanted
        last = min(last, len(content) - 1)
        if mode in ("shifted-range", "no-content-range"):
            shift = 1 if last + 1 < len(content) else -1
            first, last = first + shift, last + shift
        body = content[first:last + 1]
        content_range = b"" if mode == "no-content-range" else b"Content-Range: bytes %d-%d/%d\r\n" % (
            first, last, len(content))
        header = (b"HTTP/1.1 206 Partial Content\r\n%sContent-Length: %d\r\n\r\n" % (content_range, len(body)))
        if mode == "cut":
            self.request.sendall(header + body[:len(body) // 2])
            return False
        if mode == "drip":
            self.request.sendall(header)
            for at in range(len(body)):
                time.sleep(0.2)
                self.request.sendall(body[at:at + 1])
            return True
        self.request.sendall(header + body)
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global FOLDER
    watch_parent()
    port_file, FOLDER = sys.argv[2], sys.argv[3]
    server = Server(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
