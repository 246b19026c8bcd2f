#!/usr/bin/env bash
# The layer check against small trees: one upward include per row must fail it, naming the
# file, also from a subfolder, through a relative path and from the shared services; includes
# that point down or sideways within a layer must pass.
set -euo pipefail
check=$(dirname "$0")/CheckLayers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

put() {
  mkdir -p "$(dirname "$work/src/$1")"
  printf '%b' "$2" >>"$work/src/$1"
}

tree() {
  rm -rf "$work/src"
  put Source/Platform/P.h ''
  put Source/Platform/Area/Q.h '#include "../P.h"\n'
  put Source/System/File/H.h '#include "Platform/Area/Q.h"\n'
  put Source/packages/tarnok/K.h '#include "System/File/H.h"\n'
  put Shared/Shared/CommChannel/G.h '#include "packages/tarnok/K.h"\n'
  put Downloader/Source/Glue/I.h '#include "Shared/CommChannel/G.h"\n#include "../Glue/I.h"\n'
  put Installer/Source/Services/A.h '#include "Services/Sub/B.h"\n'
  put Installer/Source/Services/Sub/B.h '#include "System/File/H.h"\n#include "../A.h"\n'
  put Installer/Source/Services/B.cpp '#include "Shared/CommChannel/G.h"\n'
  put Installer/Source/ScriptEngine/C.h '#include "Services/A.h"\n'
  put Installer/Source/ScriptEngine/C.cpp '#include "C.h"\n#include "../Services/Sub/B.h"\n'
  put Installer/Source/ScriptEngine/Sub/F.cpp '#include "ScriptEngine/C.h"\n'
  put Installer/Source/Patching/D.h '#include "ScriptEngine/C.h"\n#include "Services/A.h"\n'
  put Installer/Source/Application/E.h '#include "Patching/D.h"\n#include "Glue/I.h"\n'
  put launcher/App/L.h '#include "Application/E.h"\n'
}

tree
"$check" "$work/src" >/dev/null || { echo "a tree whose includes point down failed the check" >&2; exit 1; }

status=0
# file to write | the include that points up
while IFS='|' read -r file include; do
  tree
  put "$file" "#include \"$include\"\n"
  if output=$("$check" "$work/src"); then
    echo "$file including $include passed the check" >&2
    status=1
  elif ! grep -qF "$file: includes $include," <<<"$output"; then
    echo "the check failed for $file without naming it: $output" >&2
    status=1
  fi
done <<'ROWS'
Installer/Source/Services/A.h|ScriptEngine/C.h
Installer/Source/Services/B.cpp|Patching/D.h
Installer/Source/Services/B.cpp|Application/E.h
Installer/Source/Services/B.cpp|Glue/I.h
Installer/Source/Services/Sub/B.h|../../ScriptEngine/C.h
Installer/Source/ScriptEngine/C.cpp|Patching/D.h
Installer/Source/ScriptEngine/C.cpp|../Patching/D.h
Installer/Source/ScriptEngine/Sub/F.cpp|Patching/D.h
Installer/Source/Patching/D.h|Application/E.h
Installer/Source/Application/E.h|App/L.h
Shared/Shared/CommChannel/G.h|Application/E.h
Shared/Shared/CommChannel/G.h|Services/A.h
Shared/Shared/CommChannel/G.h|Glue/I.h
Downloader/Source/Glue/I.h|Services/A.h
Source/packages/tarnok/K.h|Shared/CommChannel/G.h
Source/System/File/H.h|../../packages/tarnok/K.h
Source/Platform/Area/Q.h|System/File/H.h
ROWS
exit $status
