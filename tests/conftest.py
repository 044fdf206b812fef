"""Fixtures shared by the test files."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder


def _label(kind):
    return (lambda s: s) if kind is StringLabelEncoder else (lambda s: s.encode("utf-8"))


@pytest.fixture(params=[BytesLabelEncoder, StringLabelEncoder], ids=["bytes", "str"])
def encoder_type(request):
    """Each encoder type in turn, for behaviour that both share."""
    return request.param


@pytest.fixture
def label(encoder_type):
    """Makes a label of the current encoder's kind from a str: label("a")."""
    return _label(encoder_type)


def run_python(code: str, *, check: bool = True, timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter, so that a crash fails a test instead of the run."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if check and result.returncode != 0:
        raise AssertionError(
            f"subprocess exited with {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}"
        )
    return result


@pytest.fixture
def python():
    """run_python as a fixture."""
    return run_python
