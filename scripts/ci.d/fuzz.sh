#!/usr/bin/env bash
# Every fuzz target for a short time: the targets share HX_FUZZ_SECONDS of wall time (default
# 180) on HX_FUZZ_JOBS cores (default all); see scripts/fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec bash scripts/fuzz.sh
