#!/usr/bin/env python3
"""Writes the sample medium's source files: the game's files (a few hundred, of several kinds and
sizes, the same bytes on every run), the installer's data (symbol tables in several languages,
the install script, the install-log templates) and the medium's check file.

    make_medium.py GAME_FOLDER DATA_FOLDER MEDIUM_FOLDER

The build turns GAME_FOLDER into the signed archive Data/Game.tnk of the medium and DATA_FOLDER
into the signed data archive appended to the Installer program."""
import os
import random
import re
import sys
from xml.sax.saxutils import escape

game, data, medium = sys.argv[1:4]
rng = random.Random(20261219)


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mode = "wb" if isinstance(content, bytes) else "w"
    with open(path, mode, **({} if mode == "wb" else {"newline": "\n", "encoding": "utf-8"})) as out:
        out.write(content)


# The game: maps (text), textures (bytes that do not compress), sounds, settings, documents.
folders = {
    "Data/Maps": (120, lambda i: "".join(f"tile {x} {y} {rng.randint(0, 15)}\n"
                                          for x in range(8 + i % 9) for y in range(10))),
    "Data/Textures": (80, lambda i: rng.randbytes(512 + (i * 977) % 24000)),
    "Data/Sounds": (40, lambda i: b"RIFF" + rng.randbytes(2048 + (i * 131) % 9000)),
    "Config": (30, lambda i: "".join(f"setting_{k} = {rng.randint(0, 99)}\n" for k in range(5 + i))),
    "Docs": (20, lambda i: f"Kelmspire II, chapter {i + 1}\n" + "The road goes on. " * (50 + 13 * i) + "\n"),
}
files = []
for folder, (count, make) in folders.items():
    for i in range(count):
        extension = {"Data/Maps": "map", "Data/Textures": "tex", "Data/Sounds": "snd",
                     "Config": "cfg", "Docs": "txt"}[folder]
        name = f"{folder}/{folder.split('/')[-1].lower()}{i:03d}.{extension}"
        write(os.path.join(game, name), make(i))
        files.append(name)


# The medium's programs are small scripts the machine's stand-in can start: each notes that it
# ran, with its arguments one a line, in the folder HX_SAMPLE_RECORDS names, and does nothing
# when none is named.
def program(name):
    return ("#!/bin/sh\n"
            f"# {name}, as the project's sample medium has it: no real program.\n"
            "[ -n \"$HX_SAMPLE_RECORDS\" ] || exit 0\n"
            f"exec > \"$HX_SAMPLE_RECORDS/{name} ran.txt\"\n"
            "for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done\n")


write(os.path.join(game, "Kelmspire II.exe"), program("Kelmspire II"))
write(os.path.join(game, "Repair.exe"), program("Repair"))
files += ["Kelmspire II.exe", "Repair.exe"]
# The C runtime package that the installer starts from its own data as a run begins.
write(os.path.join(data, "vcredist_x86.exe"), program("vcredist_x86"))
# Scaled for the benchmarks: HX_SAMPLE_BULK_MIB adds that many files of 1 MiB that do not compress.
for i in range(int(os.environ.get("HX_SAMPLE_BULK_MIB", "0"))):
    name = f"Data/Bulk/bulk{i:04d}.bin"
    write(os.path.join(game, name), rng.randbytes(1 << 20))
    files.append(name)


# HX_SAMPLE_REAL_MIB adds real bytes instead, which pack as a game's do (zlib to about a third):
# the system's own libraries and documents in name order, taken in turns, until that many MiB.
# Files that are packed already are left out, and names the script would have to quote;
# HX_SAMPLE_REAL_SMALL=N also cuts the same bytes into N files of 16 KiB in one folder.
def system_files():
    packed = (".gz", ".xz", ".bz2", ".zst", ".zip", ".png", ".jpg", ".jpeg", ".lz4")
    plain = re.compile(r"[A-Za-z0-9._+-]+")
    for root in ("/usr/lib/x86_64-linux-gnu", "/usr/share/doc"):
        found = []
        for folder, subfolders, names in os.walk(root):
            subfolders.sort()
            for name in sorted(names):
                path = os.path.join(folder, name)
                if (os.path.isfile(path) and not os.path.islink(path) and not name.endswith(packed)
                        and plain.fullmatch(os.path.relpath(path, root).replace("/", "")) and os.access(path, os.R_OK)):
                    found.append(path)
        yield found


def real_files(total):
    lists = list(system_files())
    taken = 0
    for turn in range(max(len(each) for each in lists)):
        for each in lists:
            if turn < len(each) and taken < total:
                with open(each[turn], "rb") as source:
                    content = source.read(total - taken)
                taken += len(content)
                yield os.path.relpath(each[turn], "/usr"), content


small = int(os.environ.get("HX_SAMPLE_REAL_SMALL", "0"))
if small:
    stream = b"".join(content for _, content in real_files(small << 14))
    for i in range(small):
        name = f"Data/Small/small{i:05d}.dat"
        write(os.path.join(game, name), stream[i << 14:(i + 1) << 14])
        files.append(name)
for relative, content in real_files(int(os.environ.get("HX_SAMPLE_REAL_MIB", "0")) << 20):
    name = "Data/System/" + relative
    write(os.path.join(game, name), content)
    files.append(name)


def table(root, rows):
    width = max(len(key) for key, _ in rows) + 2
    body = "".join(f"{key.ljust(width)}{escape(value)}\n" for key, value in rows)
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<{root}>\n{body}</{root}>\n'


# The installer's texts, one file a language in texts/: a line holds the key, a blank and the
# text (the table's own convention). Every language has the keys of the American English file,
# in its order. The locales without texts of their own read those of the language they show, as
# the launcher has them: English for Britain and Singapore, Chinese for the Chinese regions.
texts_folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "texts")


def read_texts(locale):
    rows = []
    with open(os.path.join(texts_folder, locale + ".txt"), encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            if line.strip():
                key, _, value = line.rstrip("\n").partition(" ")
                if not value:
                    sys.exit(f"texts/{locale}.txt:{number}: {key} has no text")
                rows.append((key, value))
    return rows


languages = ("enUS", "deDE", "esES", "esMX", "frFR", "itIT", "jaJP", "koKR", "plPL", "ptBR", "ruRU",
             "zhCN", "zhTW")
aliases = {"enGB": "enUS", "enSG": "enUS", "enCN": "zhCN", "enTW": "zhTW"}
texts = {locale: read_texts(locale) for locale in languages}
keys = [key for key, _ in texts["enUS"]]
for locale, rows in texts.items():
    if [key for key, _ in rows] != keys:
        missing = sorted(set(keys) - {key for key, _ in rows})
        extra = sorted({key for key, _ in rows} - set(keys))
        sys.exit(f"texts/{locale}.txt: its keys are not those of texts/enUS.txt in that order "
                 f"(missing {missing}, not in enUS {extra})")
texts.update({locale: texts[language] for locale, language in aliases.items()})
for locale, rows in sorted(texts.items()):
    write(os.path.join(data, locale, "InstallCD", "Unpack", "Localization.xml"), table("localization", rows))
    write(os.path.join(data, locale, "InstallCD", "Unpack", "PageLocalization.xml"),
          table("localization", [("Welcome", dict(rows)["Installer"])]))
write(os.path.join(data, "InstallCD", "Global", "Unpack", "Localization.xml"), table("localization", texts["enUS"]))
write(os.path.join(data, "InstallCD", "Global", "Unpack", "PageLocalization.xml"),
      table("localization", [("Welcome", "Kelmspire II Setup")]))
write(os.path.join(data, "InstallCD", "Global", "Unpack", "ProductVariant.xml"),
      table("product_data", [("ProductVariant", "Retail"), ("ProductCodeName", "KM2")]))
write(os.path.join(data, "InstallCD", "Global", "Unpack", "ProductData.xml"),
      table("product_data", [("ProductName", "Kelmspire II"), ("DisplayProductName", "Kelmspire II"),
                             ("ApplicationName", "Kelmspire II"), ("LogFileName", "Kelmspire II Install Log"),
                             ("AddRemoveProgramsKey", "Kelmspire II"), ("AppendToInstallLocation", "Kelmspire II"),
                             ("ProductLocaleCode", "enUS"), ("UIRequiredSpace", "0x100000"),
                             # Started from the disc, as by a double-click, it installs at once,
                             # into the product's own folder.
                             ("AutostartInstall", "1")]))
write(os.path.join(data, "InstallCD", "Global", "Unpack", "PageVisuals.xml"),
      table("metrics", [("ProgressBarHeight", "12"), ("ButtonWidth", "76")]))

# The install script: the medium and its signed game archive, every game file copied out of it,
# the folder for saved games, the registry values, the Add/Remove Programs entry and a shortcut,
# and the uninstall record that the install root writes.
sizes = {name: os.path.getsize(os.path.join(game, name)) for name in files}
lines = ['<?xml version="1.0" encoding="UTF-8"?>',
         "<!-- The project's sample install: no file of any existing product. -->",
         "<install>",
         '  <log message="{SampleLog}"/>',
         '  <warn message="{SampleNotice}"/>',
         '  <pad_install_size megabytes="1"/>',
         '  <disc with_file="Setup.txt" name="Kelmspire II Disc 1">',
         '    <archive path="Data\\Game.tnk" signature="1">',
         '      <target location="user">',
         '        <progress message="{CopyingFiles}"/>',
         '        <create_folder path="Data" uninstall="recursive"/>',
         '        <repack_into type="file" conflict="replace">']
for name in files:
    windows = name.replace("/", "\\")
    lines.append(f'          <repack from="{windows}" size="{sizes[name]}"/>')
lines += ['        </repack_into>',
          '      </target>',
          '    </archive>',
          '  </disc>',
          '  <target location="user">',
          '    <create_folder path="Saves" uninstall="recursive" option_message="{RemoveSavedGames}"/>',
          '    <delete path="old.cfg" optional="1"/>',
          '    <registry_key key_name="Kelmspire II" value_name="InstallPath" where="user" target_path=""/>',
          '    <registry_key key_name="Kelmspire II" value_name="GamePath" where="user" target_path="Kelmspire II.exe"/>',
          '    <add_remove_programs product="{AddRemoveProgramsKey}" icon_path="Kelmspire II.exe" '
          'uninstaller_path="Kelmspire II.exe"/>',
          '  </target>',
          '  <target location="start_menu">',
          '    <create_shortcut origin="user" path="Kelmspire II.exe" shortcut_name="Kelmspire II" '
          'tooltip="Play Kelmspire II"/>',
          '  </target>',
          '  <target location="user">',
          '    <launch_on_shutdown path="Kelmspire II.exe"/>',
          '  </target>',
          "</install>", ""]
write(os.path.join(data, "InstallCD", "InstallerFileList", "InstallerFileList.xml"), "\n".join(lines))
write(os.path.join(medium, "Setup.txt"), "Kelmspire II Disc 1\n")
