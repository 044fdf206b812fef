"""A tour of both encoders on a real text: the words of the interpreter's own
LICENSE.txt, which ships with every CPython.

Shows codes given in order of first sight (a repeated word gets its code
again), a vocabulary learnt chunk by chunk without renumbering, a round trip,
a pickled encoder used in another process, and the byte-string encoder giving
the same codes for the same words. Every claim it prints is checked; a wrong
one exits non-zero. Needs only NumPy besides brantel.
"""

from __future__ import annotations

import os
import pickle
import re
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np

from brantel import BytesLabelEncoder, StringLabelEncoder

# One tokenisation for both encoders: runs of ASCII letters, digits and
# apostrophes. The byte-string encoder gets the same words as UTF-8 bytes.
WORD = re.compile(r"[A-Za-z0-9']+")
CHUNKS = 4


def corpus_path() -> str:
    path = os.path.join(sysconfig.get_paths()["stdlib"], "LICENSE.txt")
    if not os.path.exists(path):  # some distributions keep it elsewhere
        import json

        path = json.__file__
    return path


def check(ok: bool, claim: str) -> None:
    if not ok:
        raise SystemExit(f"demo: wrong: {claim}")


def heading(title: str) -> None:
    print(f"\n{title}")


def first_sight(words: list[str]) -> StringLabelEncoder:
    """Codes of the opening words; a word met again gets its first code."""
    head = words[:40]
    encoder = StringLabelEncoder()
    encoder.partial_fit(head)
    codes = encoder.transform(head).tolist()
    seen: dict[str, int] = {}
    shown, again = [], []
    for word, code in zip(head, codes):
        if word in seen:
            check(seen[word] == code, f"{word!r} keeps code {seen[word]}")
            shown.append(f"[{word}:{code}]")
            again.append(f"{word}:{code}")
        else:
            check(code == len(seen), f"{word!r} gets the next free code {len(seen)}")
            seen[word] = code
            shown.append(f"{word}:{code}")
    heading(f"1. Codes in order of first sight (the first {len(head)} words, as word:code)")
    print(textwrap.fill(" ".join(shown), width=78, initial_indent="   ", subsequent_indent="   "))
    note = f"[word:code] was seen before and gets its first code again: {', '.join(dict.fromkeys(again))}"
    print(textwrap.fill(note, width=78, initial_indent="   ", subsequent_indent="   "))
    return encoder


def chunk_by_chunk(words: list[str]) -> StringLabelEncoder:
    """Learns the words in chunks: the vocabulary grows, earlier codes stay."""
    encoder = StringLabelEncoder()
    size = -(-len(words) // CHUNKS)
    heading(f"2. Learning the {len(words)} words in {CHUNKS} chunks with partial_fit")
    before: dict[str, int] = {}
    for start in range(0, len(words), size):
        chunk = words[start : start + size]
        encoder.partial_fit(chunk)
        labels = encoder.labels
        check(all(labels[w] == c for w, c in before.items()), "codes given before stay the same")
        new = len(labels) - len(before)
        print(f"   words {start + 1:>4}-{start + len(chunk):<4}: {len(labels):>3} labels (+{new:>3} new), "
              f"earlier codes unchanged, 'the' still {labels['the']}")
        before = labels
    encoder.finalize()
    print(f"   classes (labels in code order) begin: {' '.join(encoder.classes[:8])}")
    return encoder


def round_trip(encoder: StringLabelEncoder, words: list[str]) -> np.ndarray:
    codes = encoder.transform(words)
    decoded = encoder.inverse_transform(codes)
    check(decoded.tolist() == words, "inverse_transform gives back every word")
    part = slice(26, 34)
    heading("3. Round trip")
    print(f"   transform: {len(words)} words -> {len(codes)} {codes.dtype} codes")
    print(f"     words 27-34: {' '.join(words[part])}")
    print(f"     their codes: {codes[part].tolist()}")
    print(f"   inverse_transform: the {len(codes)} codes -> the {len(decoded)} words again, all equal")
    return codes


# Run in a new interpreter: loads the pickled encoder and encodes the words.
CHILD = """
import os, pickle, sys
encoder, words = pickle.load(sys.stdin.buffer)
pickle.dump((os.getpid(), encoder.transform(words)), sys.stdout.buffer)
"""


def elsewhere(encoder: StringLabelEncoder, words: list[str], codes: np.ndarray) -> None:
    blob = pickle.dumps(encoder)
    child = subprocess.run([sys.executable, "-c", CHILD], input=pickle.dumps((encoder, words)),
                           capture_output=True, check=True)
    pid, loaded_codes = pickle.loads(child.stdout)
    check(pid != os.getpid() and np.array_equal(loaded_codes, codes), "the loaded encoder gives the same codes")
    heading("4. Pickle")
    print(f"   the encoder pickles to {len(blob)} bytes; loaded in a new Python process (pid {pid}),")
    print(f"   it encodes the {len(words)} words to the same codes")


def same_for_bytes(words: list[str], codes: np.ndarray) -> None:
    byte_words = [w.encode("utf-8") for w in words]
    encoder = BytesLabelEncoder()
    for start in range(0, len(byte_words), 500):
        encoder.partial_fit(byte_words[start : start + 500])
    byte_codes = encoder.transform(byte_words)
    check(len(encoder.labels) == len(set(words)), "the same number of labels")
    check(np.array_equal(byte_codes, codes), "both encoders give the same codes")
    check(encoder.inverse_transform(byte_codes).tolist() == byte_words, "bytes round trip")
    heading("5. BytesLabelEncoder on the same words as UTF-8 bytes, 500 at a time")
    print(f"   {len(encoder.labels)} labels, the same code as above for each of the {len(words)} words,")
    print(f"   and decoding gives the bytes back: {encoder.inverse_transform(byte_codes[:3]).tolist()} ...")


def main() -> None:
    path = corpus_path()
    with open(path, encoding="utf-8", errors="replace") as f:
        words = WORD.findall(f.read())
    print(f"brantel demo: {path}")
    print(f"{len(words)} words, {len(set(words))} distinct (runs of letters, digits and apostrophes)")
    first_sight(words)
    encoder = chunk_by_chunk(words)
    codes = round_trip(encoder, words)
    elsewhere(encoder, words, codes)
    same_for_bytes(words, codes)
    print("\nEvery line above was checked.")


if __name__ == "__main__":
    main()
