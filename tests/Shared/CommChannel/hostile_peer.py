#!/usr/bin/env python3
"""A hostile or broken peer of the message channel: python3 hostile_peer.py CASE PORT.

Connects to the channel server on 127.0.0.1:PORT, misbehaves as CASE says and checks how the
server answers. Exits 0 when the server did what a careful server does, 1 otherwise."""
import socket
import struct
import sys
import time

HELLO, REPLY, REGISTER, PROGRESS, STATUS_TEXT = 0x7000, 0x7001, 0x8001, 0x8003, 0x8004
FLAG_REPLY_EXPECTED, FLAG_IS_REPLY = 1, 2


def header(code, flags=0, words=(), msg_id=0, length=0):
    words = tuple(words) + (0,) * (7 - len(words))
    return struct.pack('<BBHHH7IIIII', 0, flags, 0, code, 0, *words, msg_id, 0, length, 0)


def frame(body):
    return struct.pack('<I', len(body)) + body


def connect(port):
    sock = socket.create_connection(('127.0.0.1', port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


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


def decode(body):
    fields = struct.unpack('<BBHHH7IIIII', body)
    return {'flags': fields[1], 'code': fields[3], 'words': fields[5:12], 'id': fields[12]}


def hello(sock):
    sock.sendall(frame(header(HELLO)))
    answer = decode(read_frame(sock))
    if answer['code'] != 0:
        fail('hello answered with code 0x%04x' % answer['code'])


def closed_by_server(sock, seconds):
    """Whether the server closes the connection within the time (replies before that are read)."""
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


def expect_reply(sock, msg_id, status=0):
    reply = decode(read_frame(sock))
    if reply['code'] != REPLY or reply['id'] != msg_id or not reply['flags'] & FLAG_IS_REPLY:
        fail('unexpected answer %r to request %d' % (reply, msg_id))
    if struct.unpack('<i', struct.pack('<I', reply['words'][0]))[0] != status:
        fail('status %d' % reply['words'][0])


def fail(text):
    print('hostile peer: ' + text, file=sys.stderr)
    sys.exit(1)


def expect_closed(sock, what):
    if not closed_by_server(sock, 8):
        fail('the server kept a connection that sent ' + what)


def short_header(port):
    sock = connect(port)
    hello(sock)
    sock.sendall(frame(header(PROGRESS)[:20]))
    expect_closed(sock, 'a short header frame')


def long_header(port):
    sock = connect(port)
    hello(sock)
    sock.sendall(frame(header(PROGRESS) + b'\0' * 8))
    expect_closed(sock, 'a long header frame')


def huge_payload(port):
    sock = connect(port)
    hello(sock)
    sock.sendall(frame(header(PROGRESS, length=0xFFFFFFFF)))
    expect_closed(sock, 'a payload length of 4 GiB')


def payload_mismatch(port):
    sock = connect(port)
    hello(sock)
    sock.sendall(frame(header(PROGRESS, length=10)) + frame(b'x' * 20))
    expect_closed(sock, 'a payload frame longer than its header says')


def unterminated_text(port):
    sock = connect(port)
    hello(sock)
    sock.sendall(frame(header(STATUS_TEXT, words=(0, 0, 1), length=3)) + frame(b'abc'))
    expect_closed(sock, 'a status text without its zero byte')


def bad_hello(port):
    sock = connect(port)
    sock.sendall(frame(header(REGISTER, FLAG_REPLY_EXPECTED, (1001,), 5)))
    expect_closed(sock, 'no hello')


def silent(port):
    sock = connect(port)
    expect_closed(sock, 'nothing at all')


def byte_at_a_time(port):
    sock = connect(port)
    data = frame(header(HELLO)) + frame(header(REGISTER, FLAG_REPLY_EXPECTED, (1001,), 4711))
    for i in range(len(data)):
        sock.sendall(data[i:i + 1])
        time.sleep(0.002)
    if decode(read_frame(sock))['code'] != 0:
        fail('no hello answer')
    expect_reply(sock, 4711)


def abrupt_close(port):
    sock = connect(port)
    hello(sock)
    sock.sendall(frame(header(REGISTER, FLAG_REPLY_EXPECTED, (1001,), 9))[:24])
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    sock.close()


def flood_unread(port):
    sock = connect(port)
    hello(sock)
    for msg_id in range(1, 201):
        sock.sendall(frame(header(REGISTER, FLAG_REPLY_EXPECTED, (1001,), msg_id)))
    time.sleep(1)
    sock.close()


def foreign_replies(port):
    sock = connect(port)
    hello(sock)
    for msg_id in list(range(0, 101)) + [101, 102, 0x7FFFFFFF, 0xFFFFFFFF]:
        sock.sendall(frame(header(REPLY, FLAG_IS_REPLY, (0,), msg_id)))
    sock.sendall(frame(header(REGISTER, FLAG_REPLY_EXPECTED, (1001,), 7777)))
    expect_reply(sock, 7777)


CASES = {f.__name__: f for f in (short_header, long_header, huge_payload, payload_mismatch, unterminated_text,
                                  bad_hello, silent, byte_at_a_time, abrupt_close, flood_unread, foreign_replies)}

if __name__ == '__main__':
    if len(sys.argv) != 3 or sys.argv[1] not in CASES:
        fail('usage: hostile_peer.py {%s} PORT' % ','.join(CASES))
    try:
        CASES[sys.argv[1]](int(sys.argv[2]))
    except (OSError, EOFError) as error:
        fail('%s: %s' % (sys.argv[1], error))
    sys.exit(0)
