#!/usr/bin/env python3
"""An HTTP/1.0 server for the GET client's tests: one reply per connection, then it closes.

    http_server.py PORT

Paths:
    /body?n=N        200 with N bytes of a repeating pattern and their Content-Length
    /echo            200, the body is the request's head as received
    /chunked         200 chunked: "abcd", "efghi", then the last chunk
    /status/N        status N, empty body
    /redirect/N      N redirects (absolute http URLs), then 200 "arrived"
    /redirect-ftp    302 to an ftp:// location
    /redirect-none   302 without a Location
    /lie-length      announces 4,000,000,000 bytes, sends 10 and closes
    /endless?n=N     200 without a length: N bytes, then closes
    /stall           reads the request and never answers (until the client goes)
    /flood           200 without a length, bytes sent until the client goes (at most 300 s)
    /flood?length=1  the same, announcing 5 GiB
It ends by itself when the process that started it is gone.
"""
import os
import socket
import socketserver
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "System", "URL"))
from scripted_server import watch_parent  # noqa: E402


def pattern(n):
    block = bytes(range(256))
    return (block * (n // 256 + 1))[:n]


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(30)
        head = b""
        try:
            while b"\r\n\r\n" not in head:
                data = self.request.recv(65536)
                if not data:
                    return
                head += data
            self.answer(head.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n")
        except (ConnectionError, socket.timeout):
            pass

    def reply(self, status, body=b"", extra=()):
        lines = ["HTTP/1.0 %d Reason" % status] + list(extra)
        self.request.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)

    def answer(self, head):
        target = head.split(b" ")[1].decode("latin-1")
        url = urllib.parse.urlsplit(target)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        port = self.server.server_address[1]
        if path == "/body":
            body = pattern(int(query["n"][0]))
            self.reply(200, body, ["Content-Length: %d" % len(body)])
        elif path == "/echo":
            self.reply(200, head, ["Content-Length: %d" % len(head)])
        elif path == "/chunked":
            self.reply(200, b"4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n", ["Transfer-Encoding: chunked"])
        elif path.startswith("/status/"):
            self.reply(int(path.split("/")[2]))
        elif path.startswith("/redirect/"):
            left = int(path.split("/")[2])
            if left == 0:
                self.reply(200, b"arrived", ["Content-Length: 7"])
            else:
                self.reply(302, extra=["Location: http://127.0.0.1:%d/redirect/%d" % (port, left - 1)])
        elif path == "/redirect-ftp":
            self.reply(302, extra=["Location: ftp://127.0.0.1/file"])
        elif path == "/redirect-none":
            self.reply(302)
        elif path == "/lie-length":
            self.reply(200, b"0123456789", ["Content-Length: 4000000000"])
        elif path == "/endless":
            self.reply(200, pattern(int(query["n"][0])))
        elif path == "/flood":
            extra = ["Content-Length: %d" % (5 << 30)] if "length" in query else []
            self.reply(200, extra=extra)
            block = pattern(65536)
            end = time.monotonic() + 300
            while time.monotonic() < end:
                self.request.sendall(block)
        elif path == "/stall":
            while self.request.recv(65536):
                pass
        else:
            self.reply(404)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    watch_parent()
    Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
