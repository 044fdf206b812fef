"""Columns and helpers that several test files share: text of every width,
its bytes, every Arrow form of them, long columns that take every reading
path, the comparison of outcomes, and label subclasses."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest


class MyBytes(bytes):
    """A bytes subclass that changes nothing."""

# Text of every width: ASCII, Latin-1, two-byte (BMP) and four-byte
# (astral), empty, an inner NUL, a repeat, the same bytes in two widths
# ("a\x01" and "\u0161"), 16 and 18 bytes of characters, and text whose
# UTF-8 differs from a label seen before in one byte only, of up to 16 bytes
# and of 17 to 32, each after a repeat of that label.
TEXTS = ["a", "", "\xe9", "\xffa", "\u03b1", "\u4e2d\u6587", "\U0001f600", "a\x00b", "\U0010ffff",
         "\xe9\u4e2d\U0001f600", "x" * 20, "a", "\u4e2d\u6587", "a\x01", "\u0161", "y" * 16, "\u4e2d" * 8,
         "\u4e2d" * 9, "\U0001f600" * 4, "\u4e2d\u6588", "\xe9\u4e2e\U0001f600", "\u4e2d" * 8, "x" * 20,
         "\u4e2d" * 4 + "\u4e2e" + "\u4e2d" * 3, "x" * 19 + "y"]
BLOBS = [t.encode("utf-8") for t in TEXTS] + [b"\xff\x00\xfe", b"\x00", b"\xff\x00\xfe"]

TEXT_TYPES = {"string": pa.string(), "large_string": pa.large_string(), "string_view": pa.string_view()}
BINARY_TYPES = {"binary": pa.binary(), "large_binary": pa.large_binary(), "binary_view": pa.binary_view()}


def with_null(values, where):
    out = list(values)
    out.insert({"first": 0, "middle": len(out) // 2, "last": len(out)}[where], None)
    return out


def typed_labels(encoder):
    """The labels with their exact types, in code order."""
    return sorted(((code, type(label), label) for label, code in encoder.labels.items()), key=lambda e: e[0])


def outcome(call):
    try:
        result = call()
    except Exception as error:  # noqa: BLE001 - the error is what is compared
        return type(error), str(error)
    return "ok", None if result is None else result.tolist()


KERNEL_MISSING = (None, pd.NA, pd.NaT)


def arrow_cases(values, types):
    cases = []
    for name, arrow_type in types.items():
        cases += [
            pytest.param(pa.array(values, arrow_type), id=f"{name}"),
            pytest.param(pa.array(values, arrow_type)[3:9], id=f"{name}-sliced"),
            pytest.param(pa.chunked_array([values[:4], [], values[4:], []], arrow_type), id=f"{name}-chunked"),
            pytest.param(pa.chunked_array([], arrow_type), id=f"{name}-no-chunks"),
        ]
        for where in ("first", "middle", "last"):
            cases.append(pytest.param(pa.array(with_null(values, where), arrow_type), id=f"{name}-null-{where}"))
        cases.append(pytest.param(pa.array(with_null(values, "last"), arrow_type)[:-1], id=f"{name}-null-sliced-off"))
        dictionary = pa.array(values[5:] + values[:5] + ([values[0] * 3]), arrow_type)  # the last entry unused
        indices = list(range(len(values)))[::-1]
        cases += [
            pytest.param(pa.DictionaryArray.from_arrays(pa.array(indices, pa.int8()), dictionary),
                         id=f"{name}-dictionary"),
            pytest.param(pa.DictionaryArray.from_arrays(pa.array(indices, pa.int8()), dictionary)[2:7],
                         id=f"{name}-dictionary-sliced"),
            pytest.param(pa.DictionaryArray.from_arrays(pa.array(with_null(indices, "middle"), pa.int8()), dictionary),
                         id=f"{name}-dictionary-null-index"),
            pytest.param(pa.DictionaryArray.from_arrays(pa.array([0, 1, 0], pa.int8()), pa.array([values[0], None],
                                                                                                  arrow_type)),
                         id=f"{name}-dictionary-null-entry"),
            # Many more items than entries (encoding looks every entry up), a null entry unused.
            pytest.param(pa.DictionaryArray.from_arrays(pa.array(with_null(indices * 5, "middle"), pa.int16()),
                                                        pa.array(values[5:] + values[:5] + [None], arrow_type)),
                         id=f"{name}-dictionary-long"),
            pytest.param(pa.chunked_array([pa.DictionaryArray.from_arrays(pa.array([1, 0, 1], pa.int8()), dictionary),
                                           pa.DictionaryArray.from_arrays(pa.array([2, 1, 0], pa.int8()),
                                                                          dictionary[3:])]),
                         id=f"{name}-dictionary-chunks-own-entries"),
            pytest.param(pa.chunked_array([pa.DictionaryArray.from_arrays(pa.array(indices, pa.int8()), dictionary)[:4],
                                           pa.DictionaryArray.from_arrays(pa.array(indices, pa.int8()), dictionary)[4:]]),
                         id=f"{name}-dictionary-chunks-shared-entries"),
        ]
    return cases


def long_values(label):
    """Long enough for several reading sections: a first stretch of new
    labels, repeats, then a vocabulary that outgrows the caches (the reader
    looks labels up another way from there), then repeats of everything."""
    rng = np.random.default_rng(0)
    first = [label(f"w{i}") for i in range(5000)]
    later = [label(f"v{i}-\u00e9") for i in range(12000)]
    values = first + [first[k] for k in rng.integers(0, 5000, 80000)]
    values += [x for pair in zip(later, [first[k] for k in rng.integers(0, 5000, 12000)]) for x in pair]
    everything = first + later
    return values + [everything[k] for k in rng.integers(0, len(everything), 90000)]


LONG_TEXT = long_values(str)
LONG_BLOBS = long_values(lambda t: t.encode("utf-8"))
