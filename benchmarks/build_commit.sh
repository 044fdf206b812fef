#!/usr/bin/env bash
# Builds an earlier commit's package (release build) for A/B runs and prints
# the directory to put on PYTHONPATH:
#   PYTHONPATH="$(benchmarks/build_commit.sh f8f5611)" .venv/bin/python ...
# The commit's own sources and build script, from this repository's history,
# built with this tree's environment (its meson and ninja); kept under
# $BENCH_BUILDS (default /tmp/brantel-bench-builds), built once per commit.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
commit="$(git -C "$root" rev-parse --short "$1^{commit}")"
dir="${BENCH_BUILDS:-/tmp/brantel-bench-builds}/$commit"
if [ ! -f "$dir/.built" ]; then
  rm -rf "$dir"
  mkdir -p "$dir/src"
  git -C "$root" archive "$commit" | tar -x -C "$dir/src"
  venv="${VENV:-.venv}"
  case "$venv" in /*) ;; *) venv="$root/$venv" ;; esac
  VENV="$venv" bash "$dir/src/scripts/devpkg.sh" "$dir" --buildtype=release >&2
  touch "$dir/.built"
fi
echo "$dir/pkg"
