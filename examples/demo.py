"""End-to-end tour: learn the vocabulary of a real text file, encode, decode,
and carry the encoders to another process with pickle.

The text is the interpreter's own LICENSE.txt, which ships with every CPython.
"""

from __future__ import annotations

import os
import pickle
import re
import subprocess
import sys
import sysconfig
from typing import Any

import numpy as np

from brantel import BytesLabelEncoder, StringLabelEncoder


def corpus_path() -> str:
    path = os.path.join(sysconfig.get_paths()["stdlib"], "LICENSE.txt")
    if not os.path.exists(path):  # some distributions keep it elsewhere
        import json

        path = json.__file__
    return path


def tour(name: str, encoder, words: list) -> None:
    encoder.partial_fit(words)
    encoder.finalize()
    codes = encoder.transform(words)
    decoded = encoder.inverse_transform(codes)
    assert list(decoded) == [bytes(w) if isinstance(w, (bytes, bytearray)) else w for w in words]
    print(f"[{name}] {len(words)} words, vocabulary of {len(encoder.labels)} labels")
    first = list(encoder.classes[:5])
    print(f"[{name}] first labels in code order: {first}")
    print(f"[{name}] codes of the first 8 words: {codes[:8].tolist()} (dtype {codes.dtype})")
    print(f"[{name}] round trip of all {len(words)} words: ok")


# Run in a fresh interpreter: loads the pickled encoders and encodes the words.
CHILD = """
import pickle, sys
encoders, words = pickle.load(sys.stdin.buffer)
pickle.dump([enc.transform(w) for enc, w in zip(encoders, words)], sys.stdout.buffer)
"""


def main() -> None:
    path = corpus_path()
    with open(path, "rb") as f:
        raw = f.read()
    byte_words = re.findall(rb"[A-Za-z0-9']+", raw)
    text_words = re.findall(r"\w+", raw.decode("utf-8", "replace"))
    print(f"corpus: {path} ({len(raw)} bytes)")

    bytes_encoder = BytesLabelEncoder()
    tour("bytes", bytes_encoder, byte_words)
    string_encoder = StringLabelEncoder()
    tour("str", string_encoder, text_words)

    # Save both encoders, load them in a new process, and compare codes.
    payload = pickle.dumps(([bytes_encoder, string_encoder], [byte_words, text_words]))
    child = subprocess.run([sys.executable, "-c", CHILD], input=payload, capture_output=True, check=True)
    loaded_codes = pickle.loads(child.stdout)
    encoders: tuple[Any, ...] = (bytes_encoder, string_encoder)
    for name, encoder, words, codes in zip(("bytes", "str"), encoders, (byte_words, text_words), loaded_codes):
        assert np.array_equal(codes, encoder.transform(words)), name
        print(f"[{name}] pickled encoder loaded in a new process gives the same codes: ok")


if __name__ == "__main__":
    main()
