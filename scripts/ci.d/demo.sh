#!/usr/bin/env bash
# The README's walkthrough keeps working: it runs here as a newcomer would run it.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/demo.sh
