#!/usr/bin/env python3
"""Started by the launcher in the downloader program's place: it never registers on the channel,
and ends by itself after a while."""
import time

time.sleep(30)
