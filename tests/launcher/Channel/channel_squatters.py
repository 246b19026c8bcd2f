#!/usr/bin/env python3
"""A local process that holds connections to the launcher's channel and keeps its handlers busy:
python3 channel_squatters.py PORT COUNT READY_COUNT READY_FILE STOP_FILE.

Opens COUNT connections with the smallest receive buffer; each says hello and then sends requests
that want an answer (progress reports, 0x8003) as fast as the launcher takes them, and never reads
the answers, so that the launcher's answers fill the connection and its handler waits to send. A
connection the launcher closes or refuses is opened again 5 s later. READY_FILE is written
once READY_COUNT connections have met a launcher that no longer reads them; the process ends when
STOP_FILE exists, or after 120 s."""
import os
import socket
import struct
import sys
import threading
import time

HELLO, PROGRESS = 0x7000, 0x8003
FLAG_REPLY_EXPECTED = 1
MAX_SECONDS = 120
REOPEN_PAUSE = 5.0  # a holder, not a flood: the flood test floods


def header(code, flags=0, words=(), msg_id=0, length=0):
    words = tuple(words) + (0,) * (7 - len(words))
    return struct.pack('<BBHHH7IIIII', 0, flags, 0, code, 0, *words, msg_id, 0, length, 0)


def frame(body):
    return struct.pack('<I', len(body)) + body


def read_exactly(sock, count):
    data = b''
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError('closed')
        data += chunk
    return data


class Squatters:
    def __init__(self, port, count, ready_count, stop_file):
        self.port = port
        self.stop_file = stop_file
        self.deadline = time.monotonic() + MAX_SECONDS
        self.lock = threading.Lock()
        self.filled = 0
        self.ready_count = ready_count

    def running(self):
        return time.monotonic() < self.deadline and not os.path.exists(self.stop_file)

    def connect(self):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        sock.settimeout(2)
        sock.connect(('127.0.0.1', self.port))
        sock.sendall(frame(header(HELLO)))
        (length,) = struct.unpack('<I', read_exactly(sock, 4))
        read_exactly(sock, length)
        return sock

    def one(self):
        counted = False
        batch = b''.join(frame(header(PROGRESS, FLAG_REPLY_EXPECTED, (1, 2), 1000 + n)) for n in range(64))
        while self.running():
            try:
                sock = self.connect()
            except (OSError, EOFError):
                time.sleep(REOPEN_PAUSE)
                continue
            sock.settimeout(0.5)
            try:
                while self.running():
                    try:
                        sock.sendall(batch)
                    except socket.timeout:
                        # The launcher no longer reads: its answers have nowhere to go.
                        if not counted:
                            counted = True
                            with self.lock:
                                self.filled += 1
            except OSError:
                pass
            sock.close()
            time.sleep(REOPEN_PAUSE)

    def ready(self):
        with self.lock:
            return self.filled >= self.ready_count


def main(port, count, ready_count, ready_file, stop_file):
    squatters = Squatters(port, count, ready_count, stop_file)
    workers = [threading.Thread(target=squatters.one, daemon=True) for _ in range(count)]
    for worker in workers:
        worker.start()
    written = False
    while squatters.running():
        if not written and squatters.ready():
            with open(ready_file, 'w') as out:
                out.write('ready\n')
            written = True
        time.sleep(0.02)
    return 0


if __name__ == '__main__':
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]))
