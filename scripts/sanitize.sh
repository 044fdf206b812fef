#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-asan/ and runs the whole test suite against it, on the release
# interpreter of .venv with the sanitizer runtime preloaded for the test
# command only. Any sanitizer report fails the run, also one written by a
# child interpreter that a test starts. The normal install is not touched.
#
# A second stage builds a ThreadSanitizer module into build-tsan/ and runs the
# thread tests against it (SANITIZE_TSAN=0 skips it): columns are learnt and
# encoded without the interpreter lock, on many threads, behind the gate, and
# only TSan sees a race that does no visible harm yet.
#
#   bash scripts/sanitize.sh [extra pytest arguments for the ASan stage]
set -euo pipefail
. "$(dirname "$0")/common.sh"
cd "$root"
out="$root/build-asan"
pkg="$out/pkg"
reports="$out/reports"

ensure_command g++ g++
san_flags="-fno-omit-frame-pointer -fno-sanitize-recover=undefined"
CC=gcc CXX=g++ build_module "$out" --buildtype=debug -Doptimization=1 \
  -Db_sanitize=address,undefined -Db_lundef=false \
  -Dcpp_args="$san_flags" -Dcpp_link_args="$san_flags"
module="$(echo "$pkg"/brantel/tarvik*.so)"

# Preload the runtime that the module was linked with, and nothing else.
runtime="$(g++ -print-file-name=libasan.so)"
if ! ldd "$module" | grep -q "libasan.so"; then
  echo "sanitize: $module is not linked with libasan" >&2
  exit 1
fi

rm -rf "$reports"
mkdir -p "$reports"
run_sanitized() {
  LD_PRELOAD="$runtime" PYTHONMALLOC=malloc PYTHONPATH="$pkg" \
  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:strict_init_order=true:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    "$@"
}

# The suite must exercise the instrumented module, not an installed one.
run_sanitized "$py" -c "
import sys, brantel.tarvik as t
assert t.__file__.startswith('$pkg'), t.__file__
print('sanitize: testing', t.__file__)
"

failed=0
status=0
# No pytest-xdist: a crashed worker would be replaced and the abort go unseen.
run_sanitized "$py" -m pytest -p no:xdist -p no:cacheprovider -q tests "$@" || status=$?
stage_result "ASan/UBSan" "$reports" "$status" || failed=1

[ "${SANITIZE_TSAN:-1}" = 0 ] && exit "$failed"
tout="$root/build-tsan"
CC=gcc CXX=g++ build_module "$tout" --buildtype=debug -Doptimization=1 -Db_sanitize=thread -Db_lundef=false
rm -rf "$tout/reports"
mkdir -p "$tout/reports"
# glibc frees a finished thread's TLS block in a way TSan cannot follow, and
# pyarrow's own mimalloc sets up a thread's heap (when an export first
# allocates on that thread) with atomics in code TSan does not instrument.
printf 'race:_dl_deallocate_tls\nrace:_mi_theap_init\nrace:_mi_meta_zalloc\n' >"$tout/suppressions"
thread_tests=(tests/test_stress.py tests/test_bytes_threads.py tests/test_threads.py)
status=0
# clang's TSan runtime crashes when preloaded here: the module is built with
# gcc and gets gcc's runtime. A race exits with 66.
LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" PYTHONPATH="$tout/pkg" BRANTEL_STRESS_REPEAT="${TSAN_REPEAT:-5}" \
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$tout/suppressions:log_path=$tout/reports/tsan" \
  "$py" -m pytest -p no:xdist -p no:cacheprovider -q "${thread_tests[@]}" || status=$?
stage_result "ThreadSanitizer" "$tout/reports" "$status" || failed=1
exit "$failed"
