#!/usr/bin/env bash
# Checks the type information that ships with the package:
#  1. mypy's stubtest compares the stubs (src/brantel/tarvik.pyi, and
#     src/brantel/_kernels.pyi of the layer's native paths) with the built modules;
#  2. mypy checks the examples against the stubs.
# Runs in the virtual environment (.venv by default) where `make stubtest` has
# installed the package and its example extra, adds mypy, and runs both checks
# from outside the source tree, so that they see the installed package with
# its py.typed marker.
set -euo pipefail
. "$(dirname "$0")/common.sh"
ensure_venv
pip_install mypy

work="$(mktemp -d "${TMPDIR:-/tmp}/brantel-stubtest.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

"$py" - <<'EOF'
import pathlib
import brantel

here = pathlib.Path(brantel.__file__).parent
missing = [name for name in ("tarvik.pyi", "py.typed") if not (here / name).is_file()]
if missing:
    raise SystemExit(f"installed package at {here} lacks {', '.join(missing)}")
print(f"checking the installed package at {here}")
EOF

# Runtime signatures that stubtest reads differently from how the module behaves.
cat > allowlist.txt <<'EOF'
# The constructor refuses every argument, but the runtime signature stubtest
# sees is the generic one of the type's init slot, (self, /, *args, **kwargs).
brantel.tarvik.StringLabelEncoder.__init__
brantel.tarvik.BytesLabelEncoder.__init__
# functools.lru_cache's wrapper has the generic signature (*args, **kwargs).
brantel._partitioned.loaded
EOF
echo "== stubtest brantel"
"$py" -m mypy.stubtest brantel --allowlist allowlist.txt

# The methods carry no text signatures, so stubtest cannot compare their
# parameters. Check them by calling: every parameter of a stub method must be
# accepted by position and by its keyword name, one argument more must be
# refused, and so must any argument to the constructor.
echo "== stub parameters against the module's argument binding"
"$py" - <<'PY'
import ast
import pathlib
import re

import brantel
from brantel import tarvik

BINDING = re.compile(r"positional argument|unexpected keyword argument|multiple values for keyword")


def binding_error(call):
    """The message of an argument-binding TypeError that call() raises, else None."""
    try:
        call()
    except TypeError as error:
        return str(error) if BINDING.search(str(error)) else None
    except Exception:
        pass
    return None


stub = ast.parse((pathlib.Path(brantel.__file__).parent / "tarvik.pyi").read_text())
problems, checked = [], 0
for cls in (node for node in stub.body if isinstance(node, ast.ClassDef) and hasattr(tarvik, node.name)):
    kind = getattr(tarvik, cls.name)
    for fn in (node for node in cls.body if isinstance(node, ast.FunctionDef)):
        if any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list):
            continue
        args = fn.args
        if args.vararg or args.kwarg or args.kwonlyargs or args.posonlyargs:
            problems.append(f"{cls.name}.{fn.name}: the module has no such parameters")
            continue
        names = [a.arg for a in args.args[1:]]
        values = [None] * len(names)
        if fn.name == "__init__":
            call = kind
        else:
            call = lambda *a, _name=fn.name, **k: getattr(kind(), _name)(*a, **k)
        for how, attempt in [
            ("by position", lambda: call(*values)),
            ("by keyword", lambda: call(**dict(zip(names, values)))),
        ]:
            if message := binding_error(attempt):
                problems.append(f"{cls.name}.{fn.name}({', '.join(names)}) {how}: {message}")
        if not binding_error(lambda: call(*values, None)):
            problems.append(f"{cls.name}.{fn.name}: accepts more than {len(names)} argument(s)")
        checked += 1
if problems:
    raise SystemExit("\n".join(problems))
print(f"{checked} methods bind their arguments as the stubs say")
PY

# pandas and scikit-learn ship no type information; dask and distributed do.
cat > mypy.ini <<'EOF'
[mypy]
python_version = 3.12
check_untyped_defs = True
warn_unused_ignores = True
warn_redundant_casts = True
cache_dir = mypy-cache

[mypy-pandas.*]
ignore_missing_imports = True

[mypy-sklearn.*]
ignore_missing_imports = True
EOF
echo "== mypy examples"
"$py" -m mypy --config-file mypy.ini "$root"/examples/*.py
