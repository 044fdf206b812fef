#!/usr/bin/env bash
# Builds the extension into DIR/build and lays out an importable package in
# DIR/pkg, for quick runs without reinstalling:
#   scripts/devpkg.sh /tmp/dev && PYTHONPATH=/tmp/dev/pkg .venv/bin/python -m pytest
# Extra meson options may follow DIR (for instance -Db_sanitize=address,undefined).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
mkdir -p "$dir"
if [ ! -f "$dir/build/build.ninja" ]; then
  "$root/.venv/bin/meson" setup "$dir/build" "$root" --buildtype=debugoptimized "$@" >/dev/null
fi
"$root/.venv/bin/ninja" -C "$dir/build" >/dev/null
mkdir -p "$dir/pkg/brantel"
cp "$root"/src/brantel/*.py "$dir/pkg/brantel/"
cp "$dir"/build/src/brantel/tarvik*.so "$dir/pkg/brantel/"
