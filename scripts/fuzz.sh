#!/usr/bin/env bash
# Coverage-guided fuzzing of both encoders for SECONDS (default 600): builds
# the extension with clang, AddressSanitizer, UndefinedBehaviorSanitizer and
# libFuzzer coverage into build-fuzz/, then runs fuzz/fuzz_encoders.py under
# atheris with its own sanitizer runtime preloaded. The seed corpus is
# tests/fuzz_corpus/ (read only); new inputs go to build-fuzz/corpus/, any
# crashing input to build-fuzz/artifacts/. The normal install is not touched.
#
#   bash scripts/fuzz.sh [SECONDS]
#   FUZZ_JOBS=8 bash scripts/fuzz.sh 600     # 8 fuzzers side by side
# Exits non-zero on a crash, a sanitizer report or a broken invariant.
set -euo pipefail
. "$(dirname "$0")/common.sh"
cd "$root"
seconds="${1:-600}"
jobs="${FUZZ_JOBS:-1}"
out="$root/build-fuzz"
pkg="$out/pkg"

# clang builds the module. atheris's wheel brings its own sanitizer and
# libFuzzer runtimes; only where there is no wheel (for this interpreter or
# index) is atheris built, linking clang's libFuzzer and runtimes.
ensure_command clang++ clang
if ! pip_install --only-binary=atheris atheris; then
  ensure_packages libfuzzer-14-dev libclang-rt-14-dev
  CLANG_BIN=clang pip_install atheris
fi

# vptr and function checks need UBSan's C++ runtime, which atheris's lacks; the
# gcc sanitizer build (scripts/sanitize.sh) covers them.
flags="-fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=vptr,function -fno-sanitize-recover=undefined"
# The module is linked without clang's runtimes: atheris's, preloaded, resolve
# its sanitizer symbols. meson's compiler check links a program, which would
# need them, so it is skipped.
mkdir -p "$out"
printf '[properties]\nskip_sanity_check = true\n' >"$out/native.ini"
CC=clang CXX=clang++ build_module "$out" --buildtype=debug -Doptimization=1 -Db_lundef=false \
  --native-file="$out/native.ini" -Dcpp_args="$flags"
mkdir -p "$out/corpus" "$out/artifacts" "$out/logs"

# atheris's runtime holds ASan, UBSan and libFuzzer together; with a plain
# ASan runtime the fuzzer would get no coverage from the module.
runtime="$("$py" -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')"
run_one() {
  LD_PRELOAD="$runtime" PYTHONPATH="$pkg" \
  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    "$py" fuzz/fuzz_encoders.py -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -max_len=512 -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
      "$out/corpus" "$root/tests/fuzz_corpus"
}

rm -f "$out"/logs/*.log
pids=()
for ((i = 0; i < jobs; i++)); do
  run_one >"$out/logs/fuzz-$i.log" 2>&1 &
  pids+=("$!")
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done

runs=0
for log in "$out"/logs/fuzz-*.log; do
  done_line="$(grep -E '^Done [0-9]+ runs' "$log" | tail -1 || true)"
  if [ -n "$done_line" ]; then
    runs=$((runs + $(echo "$done_line" | awk '{print $2}')))
  else
    status=1
  fi
  grep -E '^#[0-9]+.*(pulse|DONE)' "$log" | tail -1 || true
done
echo "fuzz: $jobs job(s), ${seconds}s each, $runs executions in total"
if [ "$status" -ne 0 ]; then
  for log in "$out"/logs/fuzz-*.log; do
    if ! grep -qE '^Done [0-9]+ runs' "$log"; then
      echo "--- $log" >&2
      tail -60 "$log" >&2
    fi
  done
  echo "fuzz: a crash or a broken invariant was found; inputs are in $out/artifacts/" >&2
  exit 1
fi
