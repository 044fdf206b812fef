#!/usr/bin/env bash
# Builds the extension into DIR/build and lays out an importable package in
# DIR/pkg, for quick runs without reinstalling:
#   scripts/devpkg.sh /tmp/dev && PYTHONPATH=/tmp/dev/pkg .venv/bin/python -m pytest
# Extra meson options may follow DIR (the default build type is debugoptimized).
set -euo pipefail
. "$(dirname "$0")/common.sh"
dir="$1"
shift
build_module "$dir" --buildtype=debugoptimized "$@" >/dev/null
