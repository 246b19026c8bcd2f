#!/usr/bin/env python3
"""Scripted BitTorrent peers for the swarm tests, speaking the peer wire protocol by hand.

    scripted_peer.py violate SCENARIO PORT INFOHASH PIECES PIECELEN [listen]
        connects to 127.0.0.1:PORT (with "listen": listens on PORT and takes one connection),
        breaks the protocol as SCENARIO says and prints "port N" (its port on the connection)
        and then "closed" or "open": whether the other side closed the connection within 20 s
        (for "choke-flood", or while it was still sending, which it does until then or for 150 s).
    scripted_peer.py late PORT INFOHASH GOFILE
        connects to 127.0.0.1:PORT, takes the other side's handshake and prints "connected", holds
        its own back until the file GOFILE exists (at most 120 s), prints "early N" (the bytes
        that came beyond the 68 of the handshake meanwhile, and within a second after), then
        sends it and prints "first ID", the id of the first message after it (-1 when none came
        within 20 s).
    scripted_peer.py burst PORT INFOHASH PIECES
        connects to 127.0.0.1:PORT as a seed that unchokes at once and prints "burst N": the
        requests that came in the same read as the first one (0 when none came within 20 s).
    scripted_peer.py swarm COUNT PORT INFOHASH PAYLOAD PIECELEN SECONDS
        COUNT peers that join 127.0.0.1:PORT, each with a random part of the file PAYLOAD,
        serve requests and ask for what they lack, and leave after a random while, again and
        again for SECONDS; prints "served N" (blocks sent) at the end.

INFOHASH is 40 hex digits. Every wait is bounded; the script ends by itself when the process
that started it is gone.
"""
import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "System", "URL"))
from scripted_server import watch_parent  # noqa: E402

BLOCK = 16384


def handshake(info_hash, peer_id):
    return bytes([19]) + b"BitTorrent protocol" + bytes(8) + info_hash + peer_id


def message(msg_id, payload=b""):
    return struct.pack(">IB", 1 + len(payload), msg_id) + payload


def bitfield(have):
    data = bytearray((len(have) + 7) // 8)
    for i, present in enumerate(have):
        if present:
            data[i // 8] |= 0x80 >> (i % 8)
    return message(5, bytes(data))


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def need(self, count, deadline):
        while len(self.buffer) < count:
            left = deadline - time.time()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return False
            if not data:
                return False
            self.buffer += data
        return True

    def take(self, count):
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def frame(self, deadline):
        """(id, payload), (None, b"") for a keep-alive, or None on close or time-out."""
        if not self.need(4, deadline):
            return None
        length = struct.unpack(">I", self.buffer[:4])[0]
        if not self.need(4 + length, deadline):
            return None
        self.take(4)
        body = self.take(length)
        return (body[0], body[1:]) if length else (None, b"")


def wait_for_close(sock, seconds):
    sock.settimeout(seconds)
    end = time.time() + seconds
    try:
        while time.time() < end:
            if not sock.recv(65536):
                return True
    except socket.timeout:
        return False
    except ConnectionError:
        return True
    return False


def wait_for(reader, wanted, seconds):
    end = time.time() + seconds
    while True:
        frame = reader.frame(end)
        if frame is None:
            return None
        if frame[0] == wanted:
            return frame


def violate(scenario, port, info_hash, pieces, piece_length, listen):
    if listen:
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(1)
        listener.settimeout(30)
        print("listening", flush=True)
        sock = listener.accept()[0]
        listener.close()
    else:
        sock = socket.socket()
        if scenario == "choke-flood":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # takes little before the other side queues
        sock.settimeout(20)
        sock.connect(("127.0.0.1", port))
    print("port %d" % sock.getsockname()[1], flush=True)
    peer_id = b"-PY0001-" + os.urandom(6).hex().encode()
    reader = Reader(sock)
    good = handshake(info_hash, peer_id)
    if scenario == "short-handshake":
        sock.sendall(good[:20])
    elif scenario == "handshake-first-byte":
        sock.sendall(bytes([18]) + good[1:])
    elif scenario == "handshake-other-hash":
        sock.sendall(good[:28] + bytes(20) + peer_id)
    else:
        sock.sendall(good)
        if not reader.need(68, time.time() + 20):
            print("no handshake", flush=True)
        reader.take(68)
        payloads = {
            "unknown-id": message(20),
            "huge-length": struct.pack(">I", 0xFFFFFFF0),
            "have-size": message(4, bytes(8)),
            "have-index": message(4, struct.pack(">I", pieces)),
            "bitfield-short": message(5, bytes((pieces + 7) // 8 - 1)),
            "request-size": message(6, bytes(8)),
            "request-index": message(6, struct.pack(">III", pieces, 0, BLOCK)),
            "cancel-index": message(8, struct.pack(">III", pieces, 0, BLOCK)),
            "piece-size": message(7, bytes(8)),
            "piece-index": message(7, struct.pack(">II", pieces, 0) + b"x"),
            "request-uninterested": message(6, struct.pack(">III", 0, 0, BLOCK)),
            "silent": b"",
        }
        if scenario in payloads:
            sock.sendall(payloads[scenario])
        elif scenario == "keep-alives":
            # Alive, but never a piece: a keep-alive every half second until the other side closes.
            try:
                for _ in range(40):
                    sock.sendall(bytes(4))
                    time.sleep(0.5)
            except ConnectionError:
                pass
        elif scenario == "choke-flood":
            # Has every piece, then chokes and unchokes again and again, reading nothing: each
            # unchoke draws a backlog of requests, which pile up on the other side. It goes on
            # until the other side closes, however slowly that side reads (a sanitizer's build
            # takes minutes where another takes seconds); 32 MB and 150 s at most.
            sock.sendall(bitfield([True] * pieces))
            burst = (message(0) + message(1)) * 1000
            end = time.time() + 150
            try:
                for _ in range(3200):
                    left = end - time.time()
                    if left <= 0:
                        break
                    sock.settimeout(left)  # a send cut short would break the messages' framing
                    sock.sendall(burst)
            except ConnectionError:
                print("closed", flush=True)
                return
            except socket.timeout:
                pass
            sock.settimeout(20)
        elif scenario == "request-too-long":
            sock.sendall(message(2))
            wait_for(reader, 1, 20)
            sock.sendall(message(6, struct.pack(">III", 0, 0, 131073)))
        elif scenario == "too-many-requests":
            sock.sendall(message(2))
            wait_for(reader, 1, 20)
            # Distinct small requests, never read: they pile up behind what the socket holds,
            # and beyond what is held pending they are a flood, many times that.
            requests = b""
            for i in range(1500):
                requests += message(6, struct.pack(">III", i % pieces, 0, BLOCK - i // pieces))
            sock.sendall(requests)
        elif scenario == "bad-blocks":
            # Every piece, with garbage in every block.
            sock.sendall(bitfield([True] * pieces) + message(1))
            end = time.time() + 20
            try:
                while time.time() < end:
                    frame = reader.frame(end)
                    if frame is None:
                        break
                    if frame[0] == 6:
                        index, begin, length = struct.unpack(">III", frame[1])
                        sock.sendall(message(7, struct.pack(">II", index, begin) + os.urandom(length)))
            except ConnectionError:
                print("closed", flush=True)
                return
    print("closed" if wait_for_close(sock, 20) else "open", flush=True)


class SwarmPeer(threading.Thread):
    def __init__(self, number, port, info_hash, payload, piece_length, until, counter):
        super().__init__(daemon=True)
        self.number, self.port, self.info_hash = number, port, info_hash
        self.payload, self.piece_length, self.until, self.counter = payload, piece_length, until, counter
        self.pieces = (len(payload) + piece_length - 1) // piece_length

    def run(self):
        while time.time() < self.until:
            try:
                self.visit()
            except (OSError, struct.error):
                pass
            time.sleep(random.uniform(0, 0.3))

    def visit(self):
        have = [random.random() < 0.5 for _ in range(self.pieces)]
        leave = time.time() + random.uniform(0.3, 2.5)
        peer_id = b"-PY0002-%012d" % (self.number * 1000000 + random.randrange(1000000))
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as sock:
            reader = Reader(sock)
            sock.sendall(handshake(self.info_hash, peer_id) + bitfield(have) + message(1) + message(2))
            if not reader.need(68, time.time() + 5):
                return
            reader.take(68)
            theirs = [False] * self.pieces
            asked = False
            while time.time() < min(leave, self.until):
                frame = reader.frame(min(leave, self.until))
                if frame is None:
                    return
                msg_id, body = frame
                if msg_id == 6:
                    index, begin, length = struct.unpack(">III", body)
                    if have[index]:
                        start = index * self.piece_length + begin
                        sock.sendall(message(7, body[:8] + self.payload[start:start + length]))
                        self.counter.append(1)
                elif msg_id == 5:
                    for i in range(self.pieces):
                        theirs[i] = bool(body[i // 8] & (0x80 >> (i % 8)))
                elif msg_id == 4:
                    theirs[struct.unpack(">I", body)[0]] = True
                elif msg_id == 1 and not asked:
                    # One block of each piece we lack and they have; the answers are read and dropped.
                    asked = True
                    wanted = [i for i in range(self.pieces) if theirs[i] and not have[i]][:8]
                    sock.sendall(b"".join(message(6, struct.pack(">III", i, 0, BLOCK)) for i in wanted))


def late(port, info_hash, go_file):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    reader = Reader(sock)
    if reader.need(68, time.time() + 20):
        print("connected", flush=True)
    end = time.time() + 120
    while not os.path.exists(go_file) and time.time() < end:
        time.sleep(0.02)
    reader.need(1 << 20, time.time() + 1)  # whatever else came meanwhile, or is on its way
    print("early %d" % (len(reader.buffer) - 68), flush=True)
    reader.take(68)
    sock.sendall(handshake(info_hash, b"-PY0001-" + os.urandom(6).hex().encode()))
    frame = None
    end = time.time() + 20
    while frame is None or frame[0] is None:  # past keep-alives
        frame = reader.frame(end)
        if frame is None:
            break
    print("first %d" % (-1 if frame is None else frame[0]), flush=True)
    sock.close()


def burst(port, info_hash, pieces):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    reader = Reader(sock)
    sock.sendall(handshake(info_hash, b"-PY0003-" + os.urandom(6).hex().encode()))
    end = time.time() + 20
    if reader.need(68, end):
        reader.take(68)
        sock.sendall(bitfield([True] * pieces) + message(1))
        frame = wait_for(reader, 6, 20)
        count = 0
        # The frames that are already here, without another read.
        while frame is not None and frame[0] == 6:
            count += 1
            length = struct.unpack(">I", reader.buffer[:4])[0] if len(reader.buffer) >= 4 else -1
            frame = reader.frame(end) if 0 <= length <= len(reader.buffer) - 4 else None
        print("burst %d" % count, flush=True)
    else:
        print("burst 0", flush=True)
    sock.close()


def swarm(count, port, info_hash, payload_path, piece_length, seconds):
    with open(payload_path, "rb") as f:
        payload = f.read()
    until = time.time() + seconds
    counter = []
    peers = [SwarmPeer(i, port, info_hash, payload, piece_length, until, counter) for i in range(count)]
    for peer in peers:
        peer.start()
    for peer in peers:
        peer.join(seconds + 10)
    print("served %d" % len(counter), flush=True)


if __name__ == "__main__":
    watch_parent()
    if sys.argv[1] == "violate":
        violate(sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]),
                len(sys.argv) > 7 and sys.argv[7] == "listen")
    elif sys.argv[1] == "late":
        late(int(sys.argv[2]), bytes.fromhex(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "burst":
        burst(int(sys.argv[2]), bytes.fromhex(sys.argv[3]), int(sys.argv[4]))
    else:
        swarm(int(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[4]), sys.argv[5], int(sys.argv[6]),
              float(sys.argv[7]))
