# Sourced by the scripts in this folder: the project root, its virtual
# environment, and builds of the extension laid out as an importable package.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VENV:-$root/.venv}"
case "$venv" in /*) ;; *) venv="$root/$venv" ;; esac
py="${PY:-$venv/bin/python}"

# pip install with the versions pinned in constraints.txt.
pip_install() {
  "$py" -m pip install --quiet -c "$root/constraints.txt" "$@"
}

# Makes the virtual environment when it is missing.
ensure_venv() {
  if [ ! -x "$py" ]; then
    "${PYTHON:-python3.12}" -m venv "$venv"
    pip_install --upgrade pip
  fi
}

# apt_install PACKAGE...: installs the Debian packages without their
# recommendations. An install that would upgrade or remove a package already
# on the machine is refused.
apt_install() {
  apt-get update -qq
  local options=(--no-install-recommends --no-upgrade)
  local changes
  changes="$(apt-get install --simulate "${options[@]}" "$@" | awk '/^Inst [^ ]+ \[|^Remv /{print $2}' | xargs)"
  if [ -n "$changes" ]; then
    echo "installing $* would upgrade or remove installed packages ($changes): install them by hand" >&2
    return 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${options[@]}" "$@" </dev/null
}

# ensure_command COMMAND PACKAGE...: installs the Debian packages when COMMAND
# is missing, and only then (apt_install).
ensure_command() {
  local command="$1"
  shift
  command -v "$command" >/dev/null 2>&1 && return 0
  echo "$command is missing: installing $* from Debian" >&2
  apt_install "$@"
}

# ensure_packages PACKAGE...: installs those of the Debian packages that are
# missing, and only those (apt_install).
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "${missing[*]} missing: installing from Debian" >&2
  apt_install "${missing[@]}"
}

# build_module DIR [meson options...]: builds the extension into DIR/build
# (applying the options to an existing build too) and lays out an importable
# package in DIR/pkg. Compilers come from CC and CXX. Nothing may be preloaded
# while compiling: it would leak into the compiler, ninja and their children.
build_module() {
  local dir="$1"
  shift
  unset LD_PRELOAD
  ensure_venv
  pip_install meson ninja
  # meson looks for ninja on PATH unless NINJA names it: use the pinned one.
  local ninja
  ninja="$(dirname "$py")/ninja"
  local again=()
  [ -f "$dir/build/build.ninja" ] && again=(--reconfigure)
  NINJA="$ninja" "$py" -m mesonbuild.mesonmain setup "${again[@]}" "$dir/build" "$root" "$@"
  "$ninja" -C "$dir/build"
  rm -rf "$dir/pkg"
  mkdir -p "$dir/pkg/brantel"
  # The Python sources of every subpackage, beside the built module.
  (cd "$root/src/brantel" && find . -path ./tarvik -prune -o \( -name '*.py' -o -name '*.pyi' -o -name py.typed \) \
    -exec cp --parents {} "$dir/pkg/brantel/" \;)
  cp "$dir"/build/src/brantel/tarvik*.so "$dir/pkg/brantel/"
}

# stage_result NAME REPORTS STATUS: prints the sanitizer reports in REPORTS, if
# any; returns 1 when there are reports or STATUS (a test run's exit) is not 0.
stage_result() {
  local name="$1" reports="$2" status="$3"
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitize: $name reports were written:" >&2
    for report in "$reports"/*; do
      echo "--- $report" >&2
      cat "$report" >&2
    done
    return 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "sanitize: the tests failed under $name (exit $status)" >&2
    return 1
  fi
  echo "sanitize: no $name report"
}
