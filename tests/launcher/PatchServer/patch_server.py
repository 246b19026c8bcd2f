#!/usr/bin/env python3
"""The patch server of the launcher's tests and of the README's walkthrough.

    patch_server.py PORTFILE CONFIG

Answers the launcher's version report (POST /patch) and serves the update files (GET
/update/km2/NAME from the config's folder). CONFIG, read anew for each request, is JSON:

    {"updates": [{"program": "K2", "component": "Game", "from": "1.0.0.0", "to": "1.0.1.0",
                  "url": "...", "localPath": "Updates/patch-1.0.1.0.tnk", "md5": "..."}],
     "files": "/folder/of/update/files",
     "answer": "normal" | "garbage" | "error" | "close"}

A reported component whose version is an update's "from" gets that update's text
("url;localPath;md5;to") in a record element; a component at any other version gets none. "garbage"
answers an unparsable reply, "error" a status 500, "close" closes the connection without an answer.
Each request line goes to the log beside CONFIG (CONFIG + ".log"). Ends by itself when the process
that started it is gone.
"""
import http.server
import json
import os
import socketserver
import sys
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape, quoteattr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "System", "URL"))
from scripted_server import watch_parent  # noqa: E402

UPDATE_PREFIX = "/update/km2/"


def config():
    with open(sys.argv[2], encoding="utf-8") as source:
        return json.load(source)


def log(line):
    with open(sys.argv[2] + ".log", "a", encoding="utf-8") as out:
        out.write(line + "\n")


def reply_for(report, updates):
    """The reply's XML for the report's records (ElementTree raises on a broken report)."""
    root = ElementTree.fromstring(report)
    records = []
    for record in root.iter("record"):
        program, component, version = record.get("program"), record.get("component"), record.get("version")
        for update in updates:
            if (update["program"], update["component"], update["from"]) == (program, component, version):
                text = ";".join([update["url"], update["localPath"], update["md5"], update["to"]])
                records.append("<record program=%s component=%s>%s</record>"
                               % (quoteattr(program), quoteattr(component), escape(text)))
    return "<patch>" + "".join(records) + "</patch>"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def answer(self, status, body, kind="text/xml"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        report = self.rfile.read(length).decode("utf-8", "replace")
        log("POST %s %s" % (self.path, report))
        settings = config()
        mode = settings.get("answer", "normal")
        if mode == "close":
            self.close_connection = True
            return
        if mode == "error":
            self.answer(500, b"")
            return
        if mode == "garbage":
            self.answer(200, b"<patch><record program=")
            return
        try:
            reply = reply_for(report, settings.get("updates", []))
        except ElementTree.ParseError:
            self.answer(400, b"")
            return
        self.answer(200, reply.encode("utf-8"))

    def do_GET(self):
        log("GET %s" % self.path)
        folder = config().get("files", "")
        name = self.path[len(UPDATE_PREFIX):] if self.path.startswith(UPDATE_PREFIX) else ""
        path = os.path.realpath(os.path.join(folder, name))
        if not name or not folder or not path.startswith(os.path.realpath(folder) + os.sep) \
                or not os.path.isfile(path):
            self.answer(404, b"", "text/plain")
            return
        with open(path, "rb") as source:
            self.answer(200, source.read(), "application/octet-stream")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    watch_parent()
    server = Server(("127.0.0.1", 0), Handler)
    with open(sys.argv[1] + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
