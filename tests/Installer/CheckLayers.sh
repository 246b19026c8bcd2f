#!/usr/bin/env bash
# The tree's layers point one way: each layer includes only its own files and those of the
# layers it stands on, as the libraries link. Every quoted include of every file below a layer's
# folder, subfolders too, is found as the compiler finds it (beside the file first, then in the
# include folders) and the file it reaches gives its layer. Prints every include that points up
# or sideways into a layer not below, and fails when there is one.
set -euo pipefail
root=${1:-$(dirname "$0")/../..}
exec python3 - "$root" <<'PY'
import os
import re
import sys

root = os.path.realpath(sys.argv[1])

# layer: its folder, and the layers below it that it may include.
LAYERS = [
    ("Platform", "Source/Platform", []),
    ("System", "Source/System", ["Platform"]),
    ("packages", "Source/packages", ["System", "Platform"]),
    ("Shared", "Shared/Shared", ["packages", "System", "Platform"]),
    ("Downloader", "Downloader/Source", ["Shared", "packages", "System", "Platform"]),
    ("Services", "Installer/Source/Services", ["Shared", "packages", "System", "Platform"]),
    ("ScriptEngine", "Installer/Source/ScriptEngine", ["Services", "Shared", "packages", "System", "Platform"]),
    ("Patching", "Installer/Source/Patching", ["ScriptEngine", "Services", "Shared", "packages", "System", "Platform"]),
    ("Application", "Installer/Source/Application",
     ["Patching", "ScriptEngine", "Services", "Downloader", "Shared", "packages", "System", "Platform"]),
    ("launcher", "launcher",
     ["Application", "Patching", "ScriptEngine", "Services", "Downloader", "Shared", "packages", "System", "Platform"]),
]
# The folders the build searches for quoted includes, in its order.
INCLUDE_ROOTS = ["Source", "Shared", "Installer/Source", "Downloader/Source", "launcher"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)

for name, folder, _ in LAYERS:
    if not os.path.isdir(os.path.join(root, folder)):
        sys.exit(f"no folder {folder} under {root}")


def layer_of(path):
    relative = os.path.relpath(path, root)
    best = None
    for name, folder, below in LAYERS:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best[1]):
                best = (name, folder, below)
    return best


def resolve(including, target):
    for folder in [os.path.dirname(including)] + [os.path.join(root, r) for r in INCLUDE_ROOTS]:
        candidate = os.path.normpath(os.path.join(folder, target))
        if os.path.isfile(candidate):
            return candidate
    return None


found = []
for name, folder, below in LAYERS:
    for directory, _, files in os.walk(os.path.join(root, folder)):
        for file in sorted(files):
            if not file.endswith((".h", ".hpp", ".c", ".cpp")):
                continue
            path = os.path.join(directory, file)
            own = layer_of(path)
            if own is None or own[0] != name:
                continue  # a folder of a layer nested in this one's
            with open(path, encoding="utf-8", errors="replace") as source:
                text = source.read()
            for target in INCLUDE.findall(text):
                reached = resolve(path, target)
                if reached is None:
                    continue
                other = layer_of(reached)
                if other is None or other[0] == name or other[0] in below:
                    continue
                found.append(f"{os.path.relpath(path, root)}: includes {target}, of {other[0]}, "
                             f"a layer {name} does not stand on")
for line in sorted(set(found)):
    print(line)
sys.exit(1 if found else 0)
PY
