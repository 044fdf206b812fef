"""Encode a pandas column to integer codes and decode it back.

The vocabulary is learnt chunk by chunk while a CSV file is read, as one would
for a file too big to load at once; the codes match ``pandas.factorize`` on
the whole column, because both number labels in order of first sight.
"""

from __future__ import annotations

import io

import numpy as np
import pandas as pd

from brantel import StringLabelEncoder

CITIES = ["Lyon", "Oslo", "Porto", "Kyoto", "Quito", "Accra", "Perth", "Turku"]


def make_csv(rows: int, seed: int = 7) -> str:
    """A small CSV with a text column, a few missing values among them."""
    rng = np.random.default_rng(seed)
    city = rng.choice(CITIES, size=rows, p=[0.3, 0.2, 0.15, 0.1, 0.1, 0.07, 0.05, 0.03]).astype(object)
    city[rng.choice(rows, size=rows // 50, replace=False)] = None
    frame = pd.DataFrame({"city": city, "amount": rng.integers(1, 500, size=rows)})
    return frame.to_csv(index=False)


def encode_column(column: pd.Series, encoder: StringLabelEncoder) -> pd.Series:
    """The codes of ``column`` as a uint64 Series on the same index.

    ``transform`` refuses an empty input with ValueError, so an empty chunk
    is handled here.
    """
    if len(column) == 0:
        return pd.Series(np.empty(0, dtype=np.uint64), index=column.index, name=column.name)
    return pd.Series(encoder.transform(column), index=column.index, name=column.name)


def main() -> None:
    text = make_csv(rows=5_000)
    missing = "<missing>"  # the encoder takes str only: give missing values a label of their own

    # Learn the vocabulary chunk by chunk; codes keep growing, never renumbered.
    encoder = StringLabelEncoder()
    for chunk in pd.read_csv(io.StringIO(text), chunksize=1_000):
        encoder.partial_fit(chunk["city"].fillna(missing))
    print(f"learnt {len(encoder.labels)} labels from the chunks")

    # Encode the whole column (in real use: each chunk as it is read).
    frame = pd.read_csv(io.StringIO(text))
    column = frame["city"].fillna(missing)
    codes = encode_column(column, encoder)
    print(f"codes: dtype {codes.dtype}, first rows {codes.head(6).tolist()}")

    # Same numbering as pandas.factorize, which also goes by first sight.
    factorized, _ = pd.factorize(column)
    if not np.array_equal(codes.to_numpy(), factorized):
        raise SystemExit("codes differ from pandas.factorize")
    print("codes equal pandas.factorize of the whole column: ok")

    # Decode: inverse_transform takes a writable uint64 array and gives the labels
    # back. pandas hands out read-only views of a Series' data (copy-on-write),
    # which inverse_transform refuses, hence the copy.
    decoded = pd.Series(encoder.inverse_transform(codes.to_numpy(copy=True)), index=codes.index, name="city")
    restored = decoded.where(decoded != missing, None)
    if not decoded.equals(column) or not restored.isna().equals(frame["city"].isna()):
        raise SystemExit("decoding did not give the column back")
    print(f"decoded {len(decoded)} rows back to the original labels: ok")

    # classes is in code order after finalize(), so the codes make a Categorical directly.
    encoder.finalize()
    categorical = pd.Categorical.from_codes(codes.to_numpy().astype(np.int64), categories=list(encoder.classes))
    if not (categorical.astype(object) == column.to_numpy(dtype=object)).all():
        raise SystemExit("categorical differs from the column")
    print(f"as a Categorical with categories in code order: {list(categorical.categories[:4])} ...: ok")

    # An empty chunk gives an empty code column instead of an error.
    print(f"empty chunk -> {len(encode_column(column.iloc[:0], encoder))} codes: ok")


if __name__ == "__main__":
    main()
