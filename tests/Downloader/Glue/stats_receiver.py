#!/usr/bin/env python3
"""A tracker for the tests: records every request and answers each with the same reply.

    stats_receiver.py PORTFILE LOGFILE [REPLYFILE]

The reply is REPLYFILE's bytes as they are when the request comes, or an empty announce reply
while there is no such file.
A request that asks for it (HTTP/1.0 or "Connection: close") has its connection closed after the
answer. Each request's target, exactly as received, is appended to LOGFILE as one line and flushed
before the answer goes out, so a client that waited for its answer finds its line there. Ends
by itself when the process that started it is gone.
"""
import os
import socketserver
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "System", "URL"))
from scripted_server import watch_parent  # noqa: E402

REPLY = b"d8:intervali1800e5:peers0:e"


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        self.request.settimeout(30)
        while True:
            line = self.rfile.readline()
            if not line:
                return
            closes = line.rstrip().endswith(b"HTTP/1.0")
            while True:
                header = self.rfile.readline()
                if header in (b"\r\n", b"\n", b""):
                    break
                if header.lower().replace(b" ", b"").startswith(b"connection:close"):
                    closes = True
            target = line.split(b" ")[1] if line.count(b" ") >= 2 else line.strip()
            with self.server.log_lock:
                self.server.log.write(target + b"\n")
                self.server.log.flush()
            reply = REPLY
            if self.server.reply_file and os.path.exists(self.server.reply_file):
                with open(self.server.reply_file, "rb") as source:
                    reply = source.read()
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(reply), reply))
            self.wfile.flush()
            if closes:  # the client waits for the close to end its exchange
                return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    watch_parent()
    port_file, log_file = sys.argv[1], sys.argv[2]
    server = Server(("127.0.0.1", 0), Handler)
    server.log = open(log_file, "ab")
    server.log_lock = threading.Lock()
    server.reply_file = sys.argv[3] if len(sys.argv) > 3 else None
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
