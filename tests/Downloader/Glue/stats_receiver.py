#!/usr/bin/env python3
"""A stats tracker for the tests: records every request and answers with an empty reply.

    stats_receiver.py PORTFILE LOGFILE

Each request's target, exactly as received, is appended to LOGFILE as one line and flushed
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
            while True:
                header = self.rfile.readline()
                if header in (b"\r\n", b"\n", b""):
                    break
            target = line.split(b" ")[1] if line.count(b" ") >= 2 else line.strip()
            with self.server.log_lock:
                self.server.log.write(target + b"\n")
                self.server.log.flush()
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(REPLY), REPLY))
            self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    watch_parent()
    port_file, log_file = sys.argv[1], sys.argv[2]
    server = Server(("127.0.0.1", 0), Handler)
    server.log = open(log_file, "ab")
    server.log_lock = threading.Lock()
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
