#!/usr/bin/env bash
# The layer check against small trees: one upward include per rule must fail it, naming the
# file; includes that point down or sideways within a layer must pass.
set -euo pipefail
check=$(dirname "$0")/CheckLayers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree() {
  rm -rf "$work/src"
  mkdir -p "$work/src/Application/Services" "$work/src/ScriptEngine" "$work/src/Patching"
  echo '#include "Application/Services/InstallerStatus.h"' >"$work/src/Application/Services/A.h"
  echo '#include "System/File/File.h"' >"$work/src/Application/Services/B.cpp"
  printf '#include "Application/Services/A.h"\n#include "ScriptEngine/C.h"\n' >"$work/src/ScriptEngine/C.cpp"
  printf '#include "ScriptEngine/C.h"\n#include "Application/Services/A.h"\n' >"$work/src/Patching/D.h"
  echo '#include "Patching/D.h"' >"$work/src/Application/E.cpp"
}

tree
"$check" "$work/src" >/dev/null || { echo "a tree whose includes point down failed the check" >&2; exit 1; }

status=0
# file to write | the include that points up
while IFS='|' read -r file include; do
  tree
  echo "#include \"$include\"" >>"$work/src/$file"
  if output=$("$check" "$work/src"); then
    echo "$file including $include passed the check" >&2
    status=1
  elif ! grep -qF "$file: includes $include" <<<"$output"; then
    echo "the check failed for $file without naming it: $output" >&2
    status=1
  fi
done <<'ROWS'
Application/Services/A.h|ScriptEngine/C.h
Application/Services/B.cpp|Patching/D.h
Application/Services/B.cpp|Application/InstallerWindow.h
ScriptEngine/C.cpp|Patching/D.h
ScriptEngine/C.cpp|Application/StartUp.h
Patching/D.h|Application/InstallEngine.h
ROWS
exit $status
