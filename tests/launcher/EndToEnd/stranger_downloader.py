#!/usr/bin/env python3
"""Started by the launcher in the downloader program's place: it registers on the launcher's
channel as a downloader with a token of its own making, and writes the launcher's answer to
stderr. The launcher must refuse it and close the connection."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "Shared", "CommChannel"))
from hostile_peer import FLAG_REPLY_EXPECTED, REGISTER, connect, decode, frame, header, hello, read_frame  # noqa: E402

port = next(int(a.split("=", 1)[1]) for a in sys.argv[1:] if a.startswith("--hiddenPort="))
sock = connect(port)
hello(sock)
token = b"0123456789abcdef0123456789abcdef\0"
sock.sendall(frame(header(REGISTER, FLAG_REPLY_EXPECTED, (1000, os.getpid()), 1, len(token))) + frame(token))
try:
    status = struct.unpack("<i", struct.pack("<I", decode(read_frame(sock))["words"][0]))[0]
    sys.stderr.write("stranger answered with status %d\n" % status)
except (EOFError, ConnectionResetError):
    sys.stderr.write("stranger closed\n")
