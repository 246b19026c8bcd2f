#!/usr/bin/env python3
"""A local process that is not the tool the launcher started but knows its run's token and
process id: python3 foreign_tool.py PORT KIND PID TOKEN.

Registers on the launcher's channel with them, then sends an error text and a completion as a
tool would. Prints the registration's status and whether the launcher closed the connection;
exits 0 when it was refused and closed, 1 otherwise."""
import socket
import struct
import sys
import time

HELLO, REPLY, REGISTER, COMPLETE, STATUS_TEXT = 0x7000, 0x7001, 0x8001, 0x8002, 0x8004
FLAG_REPLY_EXPECTED = 1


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


def read_frame(sock):
    (count,) = struct.unpack('<I', read_exactly(sock, 4))
    return read_exactly(sock, count)


def closed_within(sock, seconds):
    sock.settimeout(seconds)
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            if not sock.recv(4096):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
    return False


def main(port, kind, pid, token):
    sock = socket.create_connection(('127.0.0.1', port), timeout=10)
    sock.sendall(frame(header(HELLO)))
    read_frame(sock)
    payload = token.encode() + b'\0'
    sock.sendall(frame(header(REGISTER, FLAG_REPLY_EXPECTED, (kind, pid), 1, len(payload))) + frame(payload))
    reply = struct.unpack('<BBHHH7IIIII', read_frame(sock))
    status = struct.unpack('<i', struct.pack('<I', reply[5]))[0]
    print('status %d' % status, flush=True)
    text = b'Patch failed\x01The launcher says so\0'
    try:
        sock.sendall(frame(header(STATUS_TEXT, 0, (2, 1, 1), 0, len(text))) + frame(text))
        sock.sendall(frame(header(COMPLETE, 0, (1,), 0)))
    except OSError:
        pass
    closed = closed_within(sock, 10)
    print('closed' if closed else 'open', flush=True)
    return 0 if status == -1 and closed else 1


if __name__ == '__main__':
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]))
