"""The keyed hash of labels: every byte and every key word reaches it, and
labels chosen to collide under a fixed constant do not collide.

The hash is reached through a private hook of brantel._kernels, which hashes
bytes under the process's key or under a key the test gives."""

from __future__ import annotations

import random

import pytest

from brantel._native import kernels

_rng = random.Random(20)
KEY = tuple(_rng.getrandbits(64) for _ in range(4))  # as a drawn key looks
LENGTHS = [*range(0, 70), 95, 96, 97, 127, 128, 129, 1000]

# The constants an earlier form of the hash XORed with input words before a
# multiply: a word equal to one of them zeroed the product, seed and all.
OLD_CONSTANTS = (0x9E3779B97F4A7C15, 0xD6E8FEB86659FD93, 0xA0761D6478BD642F)


def word(constant: int) -> bytes:
    return constant.to_bytes(8, "little")


def family(constant: int, place: str, count: int) -> list[bytes]:
    """`count` distinct labels sharing the word `constant` where a multiply lane reads it."""
    tails = [b"%08d" % i for i in range(count)]
    if place == "first word":  # 9 to 16 bytes: the first word of a short label
        return [word(constant) + tail for tail in tails]
    if place == "before the last word":  # bytes [n-16, n-8) of a label beyond 16 bytes
        return [tail + word(constant) + b"01234567" for tail in tails]
    if place == "both halves":  # 32 bytes whose first and last 16 are the same, each read with its own key words
        return [(word(constant) + tail) * 2 for tail in tails]
    if place == "first lane":  # bytes [0, 8) of each 32-byte step
        return [word(constant) + tail + bytes(32) for tail in tails]
    assert place == "second lane"  # bytes [16, 24) of each 32-byte step
    return [tail + bytes(8) + word(constant) + bytes(16) for tail in tails]


PLACES = ["first word", "before the last word", "both halves", "first lane", "second lane"]


@pytest.mark.parametrize("n", LENGTHS)
def test_every_byte_reaches_the_hash(n):
    rng = random.Random(n)
    label = bytes(rng.randrange(256) for _ in range(n))
    hashes = {kernels.hash_bytes(label, KEY)}
    for i in range(n):
        for bit in (0x01, 0x80):
            changed = bytearray(label)
            changed[i] ^= bit
            hashes.add(kernels.hash_bytes(bytes(changed), KEY))
    # Labels one bit apart, and the label one byte shorter or longer.
    hashes |= {kernels.hash_bytes(label[:-1], KEY) if n else None, kernels.hash_bytes(label + b"\0", KEY)}
    assert len(hashes - {None}) == 2 * n + 1 + (2 if n else 1)


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 49, 64, 65, 200])
def test_every_key_word_reaches_the_hash(n):
    label = bytes(range(n))
    hashes = {kernels.hash_bytes(label, KEY)}
    for w in range(4):
        for bit in (1, 1 << 63):
            key = list(KEY)
            key[w] ^= bit
            hashes.add(kernels.hash_bytes(label, tuple(key)))
    assert len(hashes) == 9


def test_the_process_key_is_drawn_per_process(python):
    code = "from brantel._native import kernels; print(kernels.hash_bytes(b'label'), kernels.hash_bytes(b''))"
    first, second = python(code).stdout, python(code).stdout
    assert first != second


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("constant", OLD_CONSTANTS, ids=["k0", "k1", "k2"])
def test_labels_aimed_at_a_constant_do_not_collide(constant, place):
    labels = family(constant, place, 1 << 16)
    assert len(set(labels)) == len(labels)
    for key in (KEY, None):
        hashes = {kernels.hash_bytes(label) if key is None else kernels.hash_bytes(label, key) for label in labels}
        # 2**16 random 32-bit hashes share one about once in two draws.
        assert len(hashes) > len(labels) - 8


def test_hook_refuses_a_bad_key():
    with pytest.raises(TypeError, match="^key must be a tuple of 4 ints$"):
        kernels.hash_bytes(b"a", (1, 2, 3))
    with pytest.raises(OverflowError):
        kernels.hash_bytes(b"a", (1, 2, 3, 2**64))


# Learning and encoding such labels stays linear, through every reader: a
# table whose hash they collapsed would probe quadratically (minutes for
# 2**18 labels). Each input runs in a child with a time limit.
_FLOOD = """
import numpy as np, pyarrow as pa
from brantel import BytesLabelEncoder, ColumnEncoder, StringLabelEncoder
from test_hash import family, OLD_CONSTANTS
labels = family(OLD_CONSTANTS[{constant}], {place!r}, 1 << 18)
text = [label.decode("latin-1") for label in labels]
inputs = {{
    "bytes list": (BytesLabelEncoder, labels),
    "str list": (StringLabelEncoder, text),
    "arrow binary": (BytesLabelEncoder, pa.array(labels, pa.binary())),
    "arrow string": (StringLabelEncoder, pa.array(text, pa.string())),
    "numpy S": (BytesLabelEncoder, np.array(labels)),
}}
for name, (kind, column) in inputs.items():
    encoder = kind()
    encoder.partial_fit(column)
    assert len(encoder.labels) == len(labels), name
    assert encoder.transform(column).tolist() == list(range(len(labels))), name
layer = ColumnEncoder("bytes")
assert layer.fit_transform(labels).tolist() == list(range(len(labels)))
"""


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("constant", [1, 2], ids=["k1", "k2"])
def test_colliding_families_learn_in_linear_time(python, constant, place):
    here = __import__("os").path.dirname(__file__)
    python(f"import sys; sys.path.insert(0, {here!r})\n" + _FLOOD.format(constant=constant, place=place), timeout=240)
