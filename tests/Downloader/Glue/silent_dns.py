#!/usr/bin/env python3
"""A name server that never answers: every query's name is appended to the file, one a line, and
the asker waits for its resolver's time-out. Writes the file (empty) once it listens.
Usage: silent_dns.py QUERY_FILE"""
import socket
import sys


def query_name(packet):
    labels, at = [], 12
    while at < len(packet) and packet[at] != 0:
        length = packet[at]
        labels.append(packet[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    return ".".join(labels)


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 53))
    with open(sys.argv[1], "a", encoding="ascii") as queries:
        queries.flush()
        while True:
            packet, _ = server.recvfrom(4096)
            queries.write(query_name(packet) + "\n")
            queries.flush()


if __name__ == "__main__":
    main()
