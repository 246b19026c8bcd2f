#!/usr/bin/env python3
"""A local process that floods the launcher's channel with new connections that say hello and
never register: python3 channel_flood.py PORT COUNT_FILE STOP_FILE.

Two threads connect, send a hello and read its answer as fast as the launcher accepts, each
holding its last 40 connections. The number of answered hellos is written to COUNT_FILE about
every 20 ms. Ends when STOP_FILE exists, after 60 s or after 20,000 connections."""
import os
import socket
import struct
import sys
import threading
import time

HELLO = 0x7000
THREADS = 2
HELD_PER_THREAD = 40
MAX_CONNECTIONS = 20000
MAX_SECONDS = 60


def hello_frame():
    body = struct.pack('<BBHHH7IIIII', 0, 0, 0, HELLO, 0, *(0,) * 7, 0, 0, 0, 0)
    return struct.pack('<I', len(body)) + body


class Flood:
    def __init__(self, port, stop_file):
        self.port = port
        self.stop_file = stop_file
        self.deadline = time.monotonic() + MAX_SECONDS
        self.lock = threading.Lock()
        self.answered = 0
        self.started = 0

    def running(self):
        return (time.monotonic() < self.deadline and self.started < MAX_CONNECTIONS
                and not os.path.exists(self.stop_file))

    def one(self):
        with self.lock:
            self.started += 1
        sock = socket.create_connection(('127.0.0.1', self.port), timeout=2)
        sock.sendall(hello_frame())
        answer = b''
        while len(answer) < 56:
            chunk = sock.recv(56 - len(answer))
            if not chunk:
                break
            answer += chunk
        if len(answer) == 56:
            with self.lock:
                self.answered += 1
        return sock

    def worker(self):
        held = []
        while self.running():
            try:
                held.append(self.one())
            except OSError:
                pass
            if len(held) > HELD_PER_THREAD:
                held.pop(0).close()
        for sock in held:
            sock.close()


def main(port, count_file, stop_file):
    flood = Flood(port, stop_file)
    workers = [threading.Thread(target=flood.worker) for _ in range(THREADS)]
    for worker in workers:
        worker.start()
    while any(worker.is_alive() for worker in workers):
        with flood.lock:
            answered = flood.answered
        with open(count_file + '.new', 'w') as out:
            out.write('%d\n' % answered)
        os.replace(count_file + '.new', count_file)
        time.sleep(0.02)
    for worker in workers:
        worker.join()
    return 0


if __name__ == '__main__':
    sys.exit(main(int(sys.argv[1]), sys.argv[2], sys.argv[3]))
