"""Fixtures shared by the test files."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import numpy as np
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


@pytest.fixture
def assert_no_classes(encoder_type):
    """Asserts that a classes value is the current type's empty one, as before any finalize():
    an empty float64 array for StringLabelEncoder, an empty list for BytesLabelEncoder."""

    def check(classes):
        if encoder_type is StringLabelEncoder:
            assert isinstance(classes, np.ndarray) and classes.dtype == np.float64 and classes.shape == (0,)
        else:
            assert type(classes) is list and classes == []

    return check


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
