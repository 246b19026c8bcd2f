#!/usr/bin/env python3
"""Idle local processes that hold many descriptors, as on a busy machine:
python3 idle_strangers.py COUNT DESCRIPTORS READY_FILE STOP_FILE.

Opens DESCRIPTORS descriptors and forks COUNT processes that inherit them and sleep. READY_FILE is
written once all are started; they all end when STOP_FILE exists, or after 120 s."""
import os
import signal
import sys
import time

MAX_SECONDS = 120


def main(count, descriptors, ready_file, stop_file):
    held = [os.open(os.devnull, os.O_RDONLY) for _ in range(descriptors)]
    children = []
    for _ in range(count):
        pid = os.fork()
        if pid == 0:
            time.sleep(MAX_SECONDS)  # ended by the parent
            os._exit(0)
        children.append(pid)
    with open(ready_file, 'w') as out:
        out.write('ready\n')
    deadline = time.monotonic() + MAX_SECONDS
    while time.monotonic() < deadline and not os.path.exists(stop_file):
        time.sleep(0.05)
    for pid in children:
        os.kill(pid, signal.SIGKILL)
    for pid in children:
        os.waitpid(pid, 0)
    for descriptor in held:
        os.close(descriptor)
    return 0


if __name__ == '__main__':
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]))
