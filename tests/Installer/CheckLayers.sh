#!/usr/bin/env bash
# The installer's layers point one way: the services under Application/Services include nothing
# of the script engine, patching or the program; the script engine includes the services and the
# core; patching includes those and the script engine; the program sits on top. Prints every
# include that points up and fails when there is one.
set -euo pipefail
source_root=${1:-$(dirname "$0")/../../Installer/Source}
cd "$source_root"

# folder: the installer folders whose headers it must not include (a name with a trailing slash
# stands for the whole folder, one without for Application's own files outside Services)
declare -A forbidden=(
  [Application/Services]="ScriptEngine/ Patching/ Application"
  [ScriptEngine]="Patching/ Application"
  [Patching]="Application"
)

status=0
for folder in "${!forbidden[@]}"; do
  [ -d "$folder" ] || { echo "no folder $folder under $source_root" >&2; exit 1; }
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")
    for layer in ${forbidden[$folder]}; do
      if [ "$layer" = Application ]; then
        [[ $target == Application/* && $target != Application/Services/* ]] || continue
      else
        [[ $target == "$layer"* ]] || continue
      fi
      echo "$folder/${file#"$folder"/}: includes $target, a higher layer"
      status=1
    done
  done < <(find "$folder" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \) -print0 |
           xargs -0 grep -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true)
done
exit $status
