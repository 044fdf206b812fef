"""Every script under examples/ runs to completion against the installed package.

Each example checks its own results and exits non-zero when one is wrong, so
a zero exit status here means its checks passed.
"""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# Examples that need packages beyond the test requirements: skipped without them.
OPTIONAL = {"dask_partitions.py": ("dask", "distributed")}


def _examples() -> list[str]:
    return sorted(path.name for path in EXAMPLES.glob("*.py"))


def test_examples_are_found():
    assert {"demo.py", "pandas_column.py", "sklearn_pipeline.py", "dask_partitions.py"} <= set(_examples())


@pytest.mark.parametrize("name", _examples())
def test_example_runs(name, tmp_path):
    missing = [module for module in OPTIONAL.get(name, ()) if importlib.util.find_spec(module) is None]
    if missing:
        pytest.skip(f"{name} needs {', '.join(missing)}, not installed")
    # Run from an empty directory, so that only the installed package is importable.
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / name)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, (
        f"{name} exited with {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}"
    )
    assert result.stdout.strip(), f"{name} printed nothing"
