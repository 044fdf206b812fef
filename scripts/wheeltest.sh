#!/usr/bin/env bash
# Tests the package as a user gets it:
#  1. `python -m build` makes the sdist, unpacks it and builds the wheel from
#     it, so a file that the build needs but the sdist lacks fails here;
#  2. both archives are checked for the files that must ship;
#  3. the wheel is installed into a new virtual environment outside the source
#     tree, and the test suite runs there from a copy of tests/ (with the
#     files it reads), so only the installed package can be imported.
# The sdist is made from the last commit (meson dist), not from uncommitted files.
# $PYTHON (default: the interpreter of .venv, else python3.12) makes the new
# environment; .venv (made when missing) runs the build frontend.
set -euo pipefail
. "$(dirname "$0")/common.sh"
ensure_venv
pip_install build
# The isolated build environment gets the pinned build tools as well.
export PIP_CONSTRAINT="$root/constraints.txt"

work="$(mktemp -d "${TMPDIR:-/tmp}/brantel-wheeltest.XXXXXX")"
trap 'rm -rf "$work"' EXIT

if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "warning: uncommitted changes are not in the sdist (it is made from the last commit)" >&2
fi

echo "== build sdist, then the wheel from the sdist"
"$py" -m build --outdir "$work/dist" "$root"
sdist="$(ls "$work"/dist/brantel-*.tar.gz)"
wheel="$(ls "$work"/dist/brantel-*.whl)"

echo "== contents"
"$py" - "$sdist" "$wheel" <<'EOF'
import sys
import tarfile
import zipfile

sdist, wheel = sys.argv[1:]
with tarfile.open(sdist) as tar:
    top = tar.getnames()[0].split("/")[0]
    in_sdist = {name.split("/", 1)[1] for name in tar.getnames() if "/" in name}
with zipfile.ZipFile(wheel) as whl:
    in_wheel = set(whl.namelist())

need_sdist = [
    "pyproject.toml", "meson.build", "README.md", "PKG-INFO",
    "src/brantel/meson.build", "src/brantel/__init__.py", "src/brantel/tarvik.pyi", "src/brantel/py.typed",
    "tests/conftest.py", "examples/demo.py",
]
problems = [f"sdist lacks {name}" for name in need_sdist if name not in in_sdist]
need_wheel = ["brantel/__init__.py", "brantel/tarvik.pyi", "brantel/py.typed"]
problems += [f"wheel lacks {name}" for name in need_wheel if name not in in_wheel]
modules = [name for name in in_wheel if name.startswith("brantel/tarvik.") and name.endswith(".so")]
if len(modules) != 1:
    problems.append(f"wheel should hold one native module brantel/tarvik.*.so, holds {modules}")
if problems:
    raise SystemExit("\n".join(problems))
print(f"{sdist.rsplit('/', 1)[1]}: {len(in_sdist)} files under {top}/")
print(f"{wheel.rsplit('/', 1)[1]}:")
for name in sorted(in_wheel):
    print(f"  {name}")
EOF

echo "== install the wheel into a new environment"
"${PYTHON:-$py}" -m venv "$work/venv"
py="$work/venv/bin/python" pip_install --upgrade pip
py="$work/venv/bin/python" pip_install "$wheel[test,examples]"

# The copy holds the tests, the examples they run, and the files that tests
# read without importing: the C++ sources (traceback entries name lines in
# them), the fuzz harness, and the documents whose blocks run with the project
# file that names their install line. No Python file of the package is copied.
mkdir -p "$work/suite/src/brantel"
cp -R "$root/tests" "$root/examples" "$root/docs" "$work/suite/"
cp "$root/README.md" "$root/pyproject.toml" "$work/suite/"
cp -R "$root/src/brantel/tarvik" "$work/suite/src/brantel/"
if [ -d "$root/fuzz" ]; then cp -R "$root/fuzz" "$work/suite/"; fi
find "$work/suite" -name __pycache__ -prune -exec rm -rf {} +
cd "$work/suite"
"$work/venv/bin/python" - "$work/venv" <<'EOF'
import pathlib
import sys

import brantel.tarvik

venv = pathlib.Path(sys.argv[1]).resolve()
where = pathlib.Path(brantel.tarvik.__file__).resolve()
if venv not in where.parents:
    raise SystemExit(f"brantel.tarvik comes from {where}, not from the new environment")
print(f"brantel {brantel.__version__} imported from {where.parent}")
EOF

echo "== test suite against the installed wheel"
"$work/venv/bin/python" -m pytest -ra -p no:cacheprovider tests
