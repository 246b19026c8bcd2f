#!/usr/bin/env python3
"""A patch server for the launcher's tests: answers each version report by the rules of a file.

    patch_reply_server.py PORTFILE LOGFILE RULEFILE

Every request's body is appended to LOGFILE as one line (flushed before the answer). RULEFILE,
read anew for each request, holds blocks:

    === TEXT [STATUS]
    body lines...

The first block whose TEXT occurs in the request body ("*" matches every body) is the answer, with
STATUS (default 200) and the block's lines as the body (their line ends kept, the last one
dropped). STATUS "close" closes the connection without an answer. STATUS "endless" answers 200
without a length and sends the body again and again (64 MiB at most), then closes. STATUS "drip"
answers 200 with the body's length, and the first request it answers gets the body one byte every
half second, later ones at once. Without a matching block the answer is 200 with an empty body.
Ends by itself when the process that started it is gone.
"""
import os
import socketserver
import sys
import threading
import time

ENDLESS_BYTES = 64 * 1024 * 1024

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "System", "URL"))
from scripted_server import watch_parent  # noqa: E402


def rules(path):
    blocks = []
    if not os.path.exists(path):
        return blocks
    with open(path, "rb") as source:
        text = source.read()
    for chunk in text.split(b"=== ")[1:]:
        header, _, body = chunk.partition(b"\n")
        parts = header.split(b" ")
        status = parts[1] if len(parts) > 1 else b"200"
        blocks.append((parts[0], status.strip(), body[:-1] if body.endswith(b"\n") else body))
    return blocks


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        self.request.settimeout(30)
        try:
            self.answer()
        except OSError:
            return  # the launcher went

    def answer(self):
        while True:
            line = self.rfile.readline()
            if not line:
                return
            length = 0
            while True:
                header = self.rfile.readline()
                if header in (b"\r\n", b"\n", b""):
                    break
                name, _, value = header.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            body = self.rfile.read(length) if length else b""
            with self.server.log_lock:
                self.server.log.write(body.replace(b"\n", b" ") + b"\n")
                self.server.log.flush()
            status, reply = b"200", b""
            for text, block_status, block_body in rules(self.server.rule_file):
                if text == b"*" or text in body:
                    status, reply = block_status, block_body
                    break
            if status == b"close":
                return
            if status == b"endless":
                self.wfile.write(b"HTTP/1.1 200 X\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n")
                block = (reply or b"x") * (65536 // max(len(reply), 1) + 1)
                for _ in range(ENDLESS_BYTES // len(block)):
                    self.wfile.write(block)
                return
            if status == b"drip":
                self.wfile.write(b"HTTP/1.1 200 X\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                                 % len(reply))
                self.wfile.flush()
                with self.server.log_lock:
                    first = reply not in self.server.dripped
                    self.server.dripped.add(reply)
                for at in range(len(reply)):
                    if first:
                        time.sleep(0.5)
                    self.wfile.write(reply[at:at + 1])
                    self.wfile.flush()
                continue
            self.wfile.write(b"HTTP/1.1 %s X\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n%s"
                             % (status, len(reply), reply))
            self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    watch_parent()
    port_file, log_file, rule_file = sys.argv[1], sys.argv[2], sys.argv[3]
    server = Server(("127.0.0.1", 0), Handler)
    server.log = open(log_file, "ab")
    server.log_lock = threading.Lock()
    server.dripped = set()
    server.rule_file = rule_file
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
