"""Input data for the benchmarks: vocabularies, Zipf-distributed draws, and
the two kinds of input lists.

- "shared" input: a list holding repeated references to the vocabulary's own
  label objects (their hashes get cached after the first probe).
- "fresh" input: a list of equal-but-distinct objects, made the way a file
  reader makes them (splitting one big text or bytes blob at newlines), so no
  object has its hash cached yet.  A new list is made for every single run,
  outside the timed region.
"""

from __future__ import annotations

import numpy as np

ALPHABET = np.frombuffer(
    b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", dtype=np.uint8
)
ZIPF_EXPONENT = 1.0


def make_vocab_rows(vocab: int, length: int, rng: np.random.Generator) -> np.ndarray:
    """Returns a (vocab, length) uint8 array of distinct random alphanumeric labels."""
    rows = np.empty((0, length), dtype=np.uint8)
    want = vocab
    while True:
        extra = int(want * 1.05) + 64
        cand = ALPHABET[rng.integers(0, len(ALPHABET), size=(extra, length))]
        rows = np.concatenate([rows, cand])
        keys = rows.view(f"S{length}").ravel()
        _, first = np.unique(keys, return_index=True)
        first.sort()
        if len(first) >= vocab:
            return np.ascontiguousarray(rows[first[:vocab]])
        rows = rows[first]


# The first of 62 consecutive characters that stand for ASCII's letters and digits.
SCRIPTS = {"Latin-1": 0xC0, "Cyrillic": 0x410, "CJK": 0x4E00}


def in_script(rows: np.ndarray, first: int) -> np.ndarray:
    """Labels given as rows of ASCII letters and digits, as a U array of another script's characters."""
    moved = np.zeros(256, dtype=np.uint32)
    moved[ALPHABET] = first + np.arange(len(ALPHABET), dtype=np.uint32)
    return np.ascontiguousarray(moved[rows]).view(f"U{rows.shape[1]}").ravel()


def zipf_draws(n: int, vocab: int, rng: np.random.Generator) -> np.ndarray:
    """n label indices in [0, vocab) with P(rank k) proportional to 1/k**s."""
    weights = 1.0 / np.arange(1, vocab + 1, dtype=np.float64) ** ZIPF_EXPONENT
    weights /= weights.sum()
    return rng.choice(vocab, size=n, p=weights)


class Dataset:
    """One input configuration: the label objects and ways to build input lists."""

    def __init__(self, kind: str, n: int, vocab: int, length: int, seed: int):
        self.kind = kind
        self.n = n
        self.vocab = vocab
        self.length = length
        rng = np.random.default_rng(seed)
        rows = make_vocab_rows(vocab, length, rng)
        idx = zipf_draws(n, vocab, rng)
        raw = [r.tobytes() for r in rows]
        self.vocab_objects = [b.decode("ascii") for b in raw] if kind == "str" else raw
        # Shared input: references to the vocabulary's own objects.
        self.shared = list(map(self.vocab_objects.__getitem__, idx.tolist()))
        # Fresh input: one newline-separated blob, split anew for every run.
        lines = np.empty((n, length + 1), dtype=np.uint8)
        lines[:, :length] = rows[idx]
        lines[:, length] = ord("\n")
        blob = lines.tobytes()
        del lines
        self._blob = blob.decode("ascii") if kind == "str" else blob
        self._sep = "\n" if kind == "str" else b"\n"
        del idx, rows

    def fresh(self) -> list:
        """A new list of equal-but-distinct label objects with uncached hashes."""
        out = self._blob.split(self._sep)
        out.pop()  # the empty piece after the last newline
        return out

    def input_factory(self, objects: str):
        if objects == "shared":
            shared = self.shared
            return lambda: shared
        return self.fresh

    def release_fresh(self) -> None:
        self._blob = None
