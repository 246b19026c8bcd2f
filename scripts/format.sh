#!/usr/bin/env bash
# Formats every C and C++ source of the tree with the project's .clang-format.
cd "$(dirname "$0")/.." && git ls-files -z '*.c' '*.cpp' '*.h' '*.inl' ':!tests/data' | xargs -0 clang-format -i
