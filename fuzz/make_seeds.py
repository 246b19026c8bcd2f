#!/usr/bin/env python3
"""Writes the seeds of the fuzz targets whose inputs are small texts, pictures or sounds into
fuzz/corpus/<target>. Run it from anywhere; it replaces the seeds it makes and leaves the others.
The archive and storage seeds come from the library's own writers: seeds/MakeSeeds.cpp, built in
the fuzz build as make_fuzz_seeds and run as make_fuzz_seeds fuzz/corpus."""
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile
import zlib

FUZZ = pathlib.Path(__file__).resolve().parent
ROOT = FUZZ.parent


def write(target, name, data):
    folder = FUZZ / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))


def chunk(kind, data, claimed=None):
    length = len(data) if claimed is None else claimed
    return struct.pack(">I", length) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png(width, height, colour_type, rows, extra=b""):
    header = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
    raw = b"".join(b"\x00" + row for row in rows)
    return PNG_SIGNATURE + header + extra + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


# The 41-byte file whose text chunk claims 1.9 GB: signature, a 1x1 header, then only the text
# chunk's length and type.
OVERLONG_PNG = PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)) + \
    struct.pack(">I", 1900000000) + b"tEXt"


def icon_file(image, width):
    """An icon file of one image held as PNG bytes."""
    entry = struct.pack("<BBBBHHII", width % 256, width % 256, 0, 0, 1, 32, len(image), 6 + 16)
    return struct.pack("<HHH", 0, 1, 1) + entry + image


def pictures():
    assert len(OVERLONG_PNG) == 41
    rgba = png(2, 2, 6, [b"\xff\x00\x00\xff\x00\x80\x00\x80", b"\x00\x00\x00\x00\x32\x19\x0c\x40"],
               extra=chunk(b"gAMA", struct.pack(">I", 45455)) + chunk(b"tEXt", b"Comment\x00skin"))
    write("fuzz_skin_image", "overlong-text-chunk.png", OVERLONG_PNG)
    write("fuzz_skin_image", "rgba-gamma-text.png", rgba)
    for name in ["palette-trns.png", "grey4.png", "rgba16.png"]:
        write("fuzz_skin_image", name, (ROOT / "tests/data/skin/png" / name).read_bytes())
    write("fuzz_icon_file", "png-icon-overlong-text-chunk", icon_file(OVERLONG_PNG, 1))
    write("fuzz_icon_file", "png-icon", icon_file(rgba, 2))


def texts():
    write("fuzz_installer_command_line", "options",
          "\0".join(["--destination=D:\\Games\\Kelmspire II", "--errors=C:\\log.txt", "-locale", "deDE",
                     "--hiddenPort", "9200", "--nopatchnotes"]))
    write("fuzz_installer_command_line", "patchlists",
          "\0".join(["--patchlist=a", "--patchlist=b", "--hiddenProcessing=1",
                     "--channelToken=0123456789abcdef0123456789abcdef"]))
    write("fuzz_driver_rules", "table",
          "WIN32:VIDEO:10DE:8.15.11.8+|OK|\r\n"
          "WIN32:VIDEO:10DE:8.15-|WARN|http://drivers.example.com/nvidia\n"
          "WIN32:VIDEO:1002:6.14.10.6_6.14.10.9|BAD|https://example.com/ati?x=1\n"
          "\n"
          "WIN32:VIDEO:8086:*|ARG|-nohw\n"
          "WIN32:VIDEO:10DE:8.15.12.0")
    write("fuzz_update_lines", "reply",
          "http://h/fr.torrent;Updates/fr.tnk;0123456789abcdef0123456789abcdef;1.0.0.3\n"
          "http://h/base.tnk;Updates/../base.tnk;0;2.0.0.1\n"
          ";;;\n")
    write("fuzz_code_page", "utf8", b"\x01" + "Grüße, 世界 😀 \xff".encode("utf-8", "surrogatepass") +
          b"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82")
    write("fuzz_code_page", "ansi", b"\x08" + "Caf\u00e9 \u20ac".encode("cp1252") + b"\x81\x8d\x00\xd8\x00\xdc")
    write("fuzz_wininet_reply", "ok-with-length",
          "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n"
          "Content-Type: text/plain\r\n\r\nhello")
    write("fuzz_wininet_reply", "partial-chunked",
          "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/10\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\nhello\r\n0\r\n\r\n")
    write("fuzz_wininet_reply", "continue-then-404", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 404 Not Found\r\n\r\n")
    write("fuzz_upnp_texts", "description",
          '<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
          "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
          "<manufacturer>Example Networks</manufacturer><modelName>Gateway 9</modelName>"
          "<modelNumber>G9-2</modelNumber></device></root>")
    write("fuzz_upnp_texts", "error-reply",
          '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>'
          "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError>"
          "<errorCode>718</errorCode><errorDescription>ConflictInMappingEntry</errorDescription>"
          "</UPnPError></detail></s:Fault></s:Body></s:Envelope>")
    write("fuzz_product_locale", "ansi", "deDE\r\n")
    write("fuzz_product_locale", "utf16", "\ufeffenSG\r\n".encode("utf-16-le"))
    write("fuzz_launcher_command_line", "options",
          "\0".join(["--patchpath=C:\\Patch", "--forceshowui", "--launchtarget=Kelmspire II.exe", "--stream=1"]))
    write("fuzz_launcher_command_line", "game-file", "Replays\\last game.km2replay")
    write("fuzz_launcher_command_line", "quotes", "\0".join(['--dmlpath=C:\\a "b"\\\\', "--stream", "x"]))
    torrent = "d4:infod6:lengthi1234e4:name8:game.tnk12:piece lengthi16384eee"
    write("fuzz_payload_description", "torrent", torrent)
    response = "d5:filesld6:lengthi99e4:pathl7:Updates8:base.tnkeeee"
    write("fuzz_payload_description", "response", "0123456789abcdef" + response + "PSER" +
          struct.pack("<i", -len(response)).decode("latin-1"))
    # class byte (its index in the target's list), then name and value pairs
    write("fuzz_script_attributes", "create-shortcut", "\x1a" + "\0".join(
        ["name", "Kelmspire II", "target", "{InstallPath}\\Game.exe", "origin", "user", "arguments", "-x"]))
    write("fuzz_script_attributes", "registry-key", "\x1b" + "\0".join(
        ["where", "machine", "key", "SOFTWARE\\Halvorix", "value", "InstallPath", "data", "42"]))
    write("fuzz_script_attributes", "repack", "\x1f" + "\0".join(
        ["source", "Data\\a.tnk", "target", "Data\\b.tnk", "optional", "1", "weight", "-17"]))
    # selector (tool in bit 0, code in the bits above), seven words of four bytes, payload length
    def message(selector, words, payload=b""):
        return bytes([selector]) + b"".join(struct.pack("<I", w) for w in words) + bytes([len(payload)]) + payload
    write("fuzz_channel_messages", "downloader-run",
          message(2, [10, 100, 5, 0, 0, 0, 0]) + message(4, [0, 0, 0, 0, 0, 0, 0], b"Fetching\x01Part 1 of 2") +
          message(0, [1, 0, 0, 0, 0, 0, 0]))
    write("fuzz_channel_messages", "updater-run",
          message(3, [50, 100, 0, 0, 0, 0, 0]) + message(5, [2, 0, 0, 0, 0, 0, 0], b"Disk||almost full") +
          message(1, [1, 0, 0, 0, 0, 0, 0]))
    reply = "d8:intervali1800e5:peers12:\x7f\x00\x00\x01\x1a\xe1\x7f\x00\x00\x02\x1a\xe26:direct9:threshold2:40e"
    write("fuzz_tracker_announce", "started-compact",
          "\x40" + "-HX0102-abcdefghijkl" + "0A1B2C3D" + "\xe1\x1a\x00\x10\x00\x00" + reply)
    write("fuzz_tracker_announce", "failure", "\x00" + "p" * 20 + "k" * 8 + "\x00" * 6 + "d14:failure reason4:nopee")
    write("fuzz_tracker_announce", "server-error", "\x10\xfa" + "p" * 20 + "k" * 8 + "\x00" * 6 + "oops")
    write("fuzz_redirects", "moved", "HTTP/1.0 302 Found\r\nLocation: http://tracker.test:81/announce?x=1\r\n\r\n")
    write("fuzz_redirects", "to-https", "HTTP/1.1 301 Moved\r\nlocation: https://tracker.test/a\r\n\r\n")
    write("fuzz_redirects", "bare-url", "http://a.test/one")
    # mode (bit 0 the digest layout, bit 3 a manifest fetch after the range), offset, length - 1,
    # then the server's whole reply
    def ranged(mode, offset, length, reply):
        return bytes([mode]) + struct.pack("<HH", offset, length - 1) + reply
    write("fuzz_streaming_ranges", "partial", ranged(0, 0, 10, b"HTTP/1.1 206 Partial Content\r\n"
          b"Content-Range: bytes 0-9/100\r\nContent-Length: 10\r\n\r\n0123456789"))
    write("fuzz_streaming_ranges", "whole-instead-of-part",
          ranged(0, 5, 10, b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"))
    write("fuzz_streaming_ranges", "not-found-then-manifest", ranged(8, 0, 10, b"HTTP/1.0 404 Not Found\r\n\r\n"))
    manifest = b"file=data.bin\nserver=http://127.0.0.1/\nserverpath=game\n"
    write("fuzz_streaming_ranges", "manifest", ranged(8, 0, 1, b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n"
          % len(manifest) + manifest))
    # the engine (0 the seed, 1 the leech), then the peer's frames after its handshake
    def frame(kind, body=b""):
        return struct.pack(">I", len(body) + 1) + bytes([kind]) + body
    write("fuzz_peer_messages", "seed-requests", b"\x00" + frame(2) + frame(6, struct.pack(">III", 0, 0, 16384)) +
          frame(6, struct.pack(">III", 5, 0, 7616)) + frame(8, struct.pack(">III", 0, 0, 16384)))
    write("fuzz_peer_messages", "leech-bitfield-unchoke", b"\x01" + frame(5, b"\xfc") + frame(1) +
          frame(4, struct.pack(">I", 3)) + frame(7, struct.pack(">II", 0, 0) + b"x" * 64))
    write("fuzz_peer_messages", "keepalive-choke", b"\x01" + bytes(4) + frame(0) + frame(3))
    # mode (bit 0 chunk files of two pieces), then the web seed's whole reply
    piece = b"p" * 16384
    write("fuzz_web_seed", "piece", b"\x00HTTP/1.1 200 OK\r\nContent-Length: 16384\r\n\r\n" + piece)
    write("fuzz_web_seed", "chunk-range", b"\x01HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-16383/37768\r\n"
          b"Content-Length: 16384\r\n\r\n" + piece)
    write("fuzz_web_seed", "chunked-short", b"\x00HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n"
          + b"p" * 16 + b"\r\n0\r\n\r\n")
    # the registration's, browse's and resolves' errors at their start, then per step the reference
    # that answers (0 registration, 1 browse, 2 resolve) and its reply
    found = (b"\x00\x00\x00" + b"\x00\x40HXDN305419896-abc\x00" +
             b"\x01\x60" + struct.pack("<HH", 0x5678, 0x1234) + b"-HX0102-otherpeer123\x00" +
             b"\x02\x40HXDN.local.\x00192.168.1.5\x00" + struct.pack("<H", 6881))
    write("fuzz_dnssd_replies", "found-and-resolved", found)
    write("fuzz_dnssd_replies", "gone", found + b"\x01\x20" + struct.pack("<HH", 0x5678, 0x1234) +
          b"-HX0102-otherpeer123\x00")
    write("fuzz_dnssd_replies", "refused", b"\xff")
    write("fuzz_kcf_settings", "config",
          'SET locale "enUS"\r\nSET gxResolution "800x600"\n// a comment\nSET  showToolsUI "1"\n'
          'SET shadowLevel "2\nSET "Sound_NumChannels" 64\nSET name "value with \\"quotes\\""')


def ogg_crc(data):
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def second_link(stream):
    """The stream's first page under another serial number: a chained link that ends after its
    identification header (libvorbisfile loses 8 bytes on it; the fuzz step's suppression)."""
    segments = stream[26]
    page = bytearray(stream[:27 + segments + sum(stream[27:27 + segments])])
    page[14:18] = struct.pack("<I", 0x12345678)
    page[22:26] = bytes(4)
    page[22:26] = struct.pack("<I", ogg_crc(page))
    return bytes(page)


def sound():
    """A short tone through oggenc, as the decoder's tests make theirs."""
    if not shutil.which("sox") or not shutil.which("oggenc"):
        raise SystemExit("sox and oggenc are needed for the Ogg seed")
    with tempfile.TemporaryDirectory() as folder:
        wav, ogg = os.path.join(folder, "tone.wav"), os.path.join(folder, "tone.ogg")
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "2", "-b", "16", wav, "synth", "0.2", "sine", "440"],
                       check=True)
        subprocess.run(["oggenc", "-Q", "-q", "0", "-o", ogg, wav], check=True)
        tone = pathlib.Path(ogg).read_bytes()
        write("fuzz_ogg_input", "stereo-tone.ogg", tone)
        write("fuzz_ogg_input", "second-link-without-headers.ogg", tone + second_link(tone))


if __name__ == "__main__":
    pictures()
    texts()
    sound()
