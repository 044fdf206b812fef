"""The way most users come in: a pandas frame of orders, with missing values
and labels unseen at fit time, through brantel.

1. one column through ``ColumnEncoder``: codes of your choosing for unseen
   labels and missing values, and the labels back;
2. the same column with the defaults, which refuse both and say where;
3. learning chunk by chunk, and merging encoders learnt in parallel: the
   codes stay what one pass gives;
4. the whole frame through ``brantel.sklearn.OrdinalEncoder``, scikit-learn's
   parameters and defaults (when scikit-learn is installed);
5. the encoders pickled and loaded in a new Python process, giving the same codes.

Every claim it prints is checked; a wrong one exits non-zero. Needs pandas
(``make demo`` installs it), and scikit-learn for step 4.
"""

from __future__ import annotations

import os
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd

from brantel import ColumnEncoder, MissingValueError, UnknownLabelError

CITIES = ["Oslo", "Lima", "Pune", "Kyoto", "Accra", "Turku", "Quito", "Perth", "Cusco", "Izmir", "Hanoi", "Leeds"]
PLANS = ["free", "pro", "team"]
CHUNKS = 4


def check(ok: bool, claim: str) -> None:
    if not ok:
        raise SystemExit(f"demo: wrong: {claim}")


def heading(title: str) -> None:
    print(f"\n{title}")


def orders(rows: int, seed: int, cities: list[str]) -> pd.DataFrame:
    """Orders with a city (the first ones most often) and a plan, as pandas str columns, 3% of
    them missing, and an amount."""
    rng = np.random.default_rng(seed)
    often = 1 / np.arange(1, len(cities) + 1) ** 1.5
    city = rng.choice(cities, size=rows, p=often / often.sum()).astype(object)
    plan = rng.choice(PLANS, size=rows, p=[0.6, 0.3, 0.1]).astype(object)
    city[rng.random(rows) < 0.03] = None
    plan[rng.random(rows) < 0.03] = None
    frame = pd.DataFrame({"city": city, "plan": plan, "amount": rng.integers(1, 500, size=rows)})
    return frame.astype({"city": "str", "plan": "str"})


def shown_rows(test: pd.DataFrame) -> list[int]:
    """The test orders shown: the first with the unseen city, the first with a missing one, four others."""
    unseen, missing = test["city"].eq("Kyiv").to_numpy(), test["city"].isna().to_numpy()
    return [int(np.argmax(unseen)), int(np.argmax(missing)), *np.flatnonzero(~unseen & ~missing)[:4].tolist()]


def one_column(train: pd.DataFrame, test: pd.DataFrame) -> ColumnEncoder:
    city = ColumnEncoder(unknown=-1, missing=-2).fit(train["city"])
    codes = city.transform(test["city"])
    check(codes.dtype == np.int64, "codes are int64 by default")
    labels = city.inverse_transform(codes)
    heading("1. One column through ColumnEncoder(unknown=-1, missing=-2)")
    print(f"   fit on {len(train)} orders: {len(city)} cities, in order of first sight: {', '.join(city.classes)}")
    rows = shown_rows(test)
    print("   test orders, city -> code -> decoded:")
    for value, code, label in zip(test["city"].iloc[rows], codes[rows], labels[rows]):
        known = isinstance(value, str) and value in set(city.classes)
        expected = city.classes.tolist().index(value) if known else (-1 if isinstance(value, str) else -2)
        check(code == expected, f"{value!r} gets code {expected}")
        check(label == (value if known else None), "decoding gives the label back, None for the chosen codes")
        note = "" if known else ("  (not seen in fit)" if isinstance(value, str) else "  (missing)")
        print(f"     {value!s:>6} -> {code:>2} -> {label}{note}")
    return city


def refused(train: pd.DataFrame, test: pd.DataFrame) -> None:
    heading("2. The defaults refuse unseen labels and missing values, and say where")
    strict = ColumnEncoder().fit(train["city"].dropna())
    try:
        strict.transform(test["city"].dropna())
    except UnknownLabelError as error:
        check("'Kyiv'" in str(error), "the unseen city is named")
        print(f"   transform: UnknownLabelError: {error}")
    else:
        check(False, "an unseen label is refused")
    try:
        ColumnEncoder().fit(train["city"])
    except MissingValueError as error:
        check(str(error).startswith("missing value "), "the missing value's position is given")
        print(f"   fit:       MissingValueError: {error}")
    else:
        check(False, "a missing value is refused")


def in_chunks(train: pd.DataFrame, whole: ColumnEncoder) -> None:
    heading(f"3. Learning in {CHUNKS} chunks, and merging encoders learnt apart")
    size = -(-len(train) // CHUNKS)
    chunks = [train["city"].iloc[start : start + size] for start in range(0, len(train), size)]
    in_turn = ColumnEncoder(unknown=-1, missing=-2)
    before: list[str] = []
    for number, chunk in enumerate(chunks, 1):
        in_turn.partial_fit(chunk)
        check(in_turn.classes.tolist()[: len(before)] == before, "codes given before stay the same")
        new = in_turn.classes.tolist()[len(before) :]
        print(f"   after chunk {number}: {len(in_turn):>2} cities, new: {', '.join(new) or '-'}; earlier codes unchanged")
        before = in_turn.classes.tolist()
    merged = ColumnEncoder(unknown=-1, missing=-2)
    for part in [ColumnEncoder(missing=-2).fit(chunk) for chunk in chunks]:  # as workers would learn them
        merged.update(part)
    check(in_turn.classes.tolist() == merged.classes.tolist() == whole.classes.tolist(), "one pass's codes")
    print("   partial_fit chunk by chunk, and update() with one encoder per chunk, give the codes of one fit")


def whole_frame(train: pd.DataFrame, test: pd.DataFrame) -> object | None:
    heading("4. The whole frame through brantel.sklearn.OrdinalEncoder")
    try:
        from brantel.sklearn import OrdinalEncoder
    except ImportError:
        print("   (scikit-learn is not installed: pip install '.[sklearn]' to see this step)")
        return None
    encoder = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1)
    encoder.fit(train[["city", "plan"]])
    codes = encoder.transform(test[["city", "plan"]])
    check(codes.dtype == np.float64, "float64 codes, scikit-learn's default")
    check(bool(np.isnan(codes[test["city"].isna().to_numpy(), 0]).all()), "missing values pass through as NaN")
    print("   OrdinalEncoder(handle_unknown='use_encoded_value', unknown_value=-1): scikit-learn's defaults,")
    print("   float64 codes, NaN for missing values:")
    for row in shown_rows(test):
        print(f"     {test['city'].iloc[row]!s:>6} {test['plan'].iloc[row]!s:>5} -> {codes[row].tolist()}")
    print(f"   categories_ in order of first sight: {[c.tolist() for c in encoder.categories_]}")
    return encoder


# Run in a new interpreter: loads the pickled encoders and encodes the test orders.
CHILD = """
import os, pickle, sys
city, table, test = pickle.load(sys.stdin.buffer)
codes = table.transform(test[["city", "plan"]]) if table is not None else None
pickle.dump((os.getpid(), city.transform(test["city"]), codes), sys.stdout.buffer)
"""


def elsewhere(city: ColumnEncoder, table: object | None, test: pd.DataFrame) -> None:
    child = subprocess.run([sys.executable, "-c", CHILD], input=pickle.dumps((city, table, test)),
                           capture_output=True, check=True)
    pid, city_codes, table_codes = pickle.loads(child.stdout)
    check(pid != os.getpid() and np.array_equal(city_codes, city.transform(test["city"])), "the same city codes")
    if table is not None:
        mine = table.transform(test[["city", "plan"]])  # type: ignore[attr-defined]
        check(np.array_equal(table_codes, mine, equal_nan=True), "the same table codes")
    heading("5. Pickle")
    print(f"   the ColumnEncoder pickles to {len(pickle.dumps(city))} bytes"
          + (f", the OrdinalEncoder to {len(pickle.dumps(table))}" if table is not None else ""))
    print(f"   loaded in a new Python process (pid {pid}), they encode the {len(test)} test orders to the same codes")


def main() -> None:
    train = orders(600, seed=1, cities=CITIES)
    test = orders(200, seed=2, cities=CITIES[:5] + ["Kyiv"])  # Kyiv is never seen in fit
    print(f"brantel demo: {len(train)} orders to learn from, {len(test)} to encode")
    print(train.head(3).to_string(index=False))
    city = one_column(train, test)
    refused(train, test)
    in_chunks(train, city)
    table = whole_frame(train, test)
    elsewhere(city, table, test)
    print("\nEvery line above was checked.")


if __name__ == "__main__":
    main()
