"""One column read on many threads gives what one thread gives: codes, labels
in code order, missing-value counts, and the first failing item in row order.

Every column form of the column tests is read with a private hook that lets
a thread take a range of a single item, so that short columns split too, on
threads whose ranges begin and end anywhere; then columns built so that
labels are new to several ranges at once, first seen at a range's last row,
or refused in a later range as well as an earlier one."""

from __future__ import annotations

import numpy as np
import pyarrow as pa
import pytest

import cases as columns
from brantel._native import kernels
from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder

MISSING = columns.KERNEL_MISSING


@pytest.fixture(autouse=True)
def ranges_of_one_item():
    before = kernels.items_per_thread(1)
    yield
    kernels.items_per_thread(before)


def calls(seq, known):
    """Every kernel call on `seq`, each into an encoder that knows `known` first."""
    return {
        "learn": lambda e, t: kernels.learn(e, seq, MISSING, False, t),
        "learn, stopping": lambda e, t: kernels.learn(e, seq, MISSING, True, t),
        "encode": lambda e, t: kernels.encode(e, seq, MISSING, 2**63, 2**62, t),
        "encode, no missing values": lambda e, t: kernels.encode(e, seq, (), 2**63, 2**62, t),
        "learn_encode": lambda e, t: kernels.learn_encode(e, seq, MISSING, False, 2**62, t),
        # Learning stops at a missing item: the codes are not the point then.
        "learn_encode, stopping": lambda e, t: kernels.learn_encode(e, seq, MISSING, True, 2**62, t)[1:],
    }


def plain(result):
    """A kernel's result as comparable values: arrays as lists."""
    return [part.tolist() if isinstance(part, np.ndarray) else part for part in result]


def run(encoder_type, seq, known, threads):
    results = {}
    for name, call in calls(seq, known).items():
        encoder = encoder_type()
        encoder.partial_fit(known)
        try:
            outcome = ("ok", plain(call(encoder, threads)))
        except Exception as error:  # noqa: BLE001 - the error is what is compared
            outcome = (type(error), str(error))
        results[name] = (outcome, columns.typed_labels(encoder))
    return results


def check_threads(encoder_type, seq, known=()):
    one = run(encoder_type, seq, list(known), 1)
    for threads in (2, 3, 7):
        assert run(encoder_type, seq, list(known), threads) == one, threads


TEXT_CASES = [c for c in columns.arrow_cases(columns.TEXTS, columns.TEXT_TYPES) if "dictionary" not in c.id]
BINARY_CASES = [c for c in columns.arrow_cases(columns.BLOBS, columns.BINARY_TYPES) if "dictionary" not in c.id]


@pytest.mark.parametrize("column", TEXT_CASES)
def test_text_columns(column):
    check_threads(StringLabelEncoder, column, known=columns.TEXTS[3:5])


@pytest.mark.parametrize("column", BINARY_CASES)
def test_binary_columns(column):
    check_threads(BytesLabelEncoder, column, known=columns.BLOBS[3:5])


@pytest.mark.parametrize(
    "encoder_type, make",
    [
        (StringLabelEncoder, lambda: np.array(columns.TEXTS)),
        (StringLabelEncoder, lambda: np.array(columns.TEXTS + ["\ud800", "a\udfff"])),
        (BytesLabelEncoder, lambda: np.array(columns.BLOBS)),
        (StringLabelEncoder, lambda: pa.chunked_array([columns.LONG_TEXT[:70001], columns.LONG_TEXT[70001:]])),
        (BytesLabelEncoder, lambda: pa.array(columns.LONG_BLOBS, pa.binary_view())),
    ],
    ids=["numpy-U", "numpy-U-surrogates", "numpy-S", "long-chunked", "long-view"],
)
def test_other_forms(encoder_type, make):
    check_threads(encoder_type, make())


def with_labels(n, where):
    """n repeats of a few labels, with the label "new" put at each position of `where`."""
    values = [f"r{i % 3}" for i in range(n)]
    for position in where:
        values[position] = "new"
    return values


@pytest.mark.parametrize(
    "values",
    [
        pytest.param(["a", "b"] * 30, id="the same labels new to every range"),
        pytest.param(with_labels(21, [6, 13, 20]), id="first seen at ranges' last rows"),
        pytest.param(with_labels(21, [7, 14]), id="first seen at ranges' first rows"),
        pytest.param([f"x{i}" for i in range(40)], id="every label new"),
        pytest.param(with_labels(30, []) + ["late"], id="one label new at the very end"),
    ],
)
def test_first_sight_across_ranges(values):
    for make in (pa.array, np.array):
        check_threads(StringLabelEncoder, make(values))
        check_threads(StringLabelEncoder, make(values), known=["r1"])


@pytest.mark.parametrize(
    "data, nulls",
    [
        pytest.param([b"ok", b"\xff", b"no", b"\xfe"], [], id="invalid text in two ranges"),
        pytest.param([b"ok", b"a", b"\xff", b"b", b"c"], [4], id="invalid text before a null"),
        pytest.param([b"ok", b"a", b"b", b"c", b"\xff"], [1], id="a null before invalid text"),
        pytest.param([b"a", b"b", b"c", b"d", b"e", b"f"], [2, 5], id="nulls in two ranges"),
    ],
)
def test_the_first_refused_item_in_row_order_is_reported(data, nulls):
    offsets = np.cumsum([0] + [len(b) for b in data], dtype=np.int32)
    validity = np.ones(len(data), dtype=bool)
    validity[nulls] = False
    bits = pa.py_buffer(np.packbits(validity, bitorder="little").tobytes())
    column = pa.Array.from_buffers(pa.string(), len(data), [bits, pa.py_buffer(offsets), pa.py_buffer(b"".join(data))])
    check_threads(StringLabelEncoder, column)
    check_threads(StringLabelEncoder, column, known=["ok"])


@pytest.mark.parametrize(
    "encoder_type, arrow_type",
    [(StringLabelEncoder, pa.string()), (StringLabelEncoder, pa.large_string()), (BytesLabelEncoder, pa.binary())],
    ids=["string", "large_string", "binary"],
)
def test_a_range_whose_first_offset_lies_before_the_data(encoder_type, arrow_type):
    # Item 4's offset points before the data: the range that ends there fails
    # (its offsets decrease), while another thread reads the range that
    # begins there, whose own offsets are in order. It must not read before
    # the data (its own NumPy allocation, so AddressSanitizer sees it).
    offsets = np.arange(9, dtype=np.int64 if arrow_type == pa.large_string() else np.int32)
    offsets[4] = -8
    data = np.frombuffer(b"abcdefgh", np.uint8).copy()
    column = pa.Array.from_buffers(arrow_type, 8, [None, pa.py_buffer(offsets), pa.py_buffer(data)])
    check_threads(encoder_type, column)
    assert run(encoder_type, column, [], 1)["learn"][0] == (ValueError, "invalid Arrow array: offsets of item 3 are out of order or range")


def test_threads_are_checked():
    with pytest.raises(ValueError, match="^threads must be 1 to 1024, not 0$"):
        kernels.learn(StringLabelEncoder(), ["a"], MISSING, False, 0)
    with pytest.raises(ValueError, match="^items_per_thread must be at least 1$"):
        kernels.items_per_thread(0)
