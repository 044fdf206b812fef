"""Encode a partitioned Dask dataset on worker processes with ``brantel.dask``.

1. ``brantel.dask.ColumnEncoder`` learns a Series on the workers: each worker
   finds the labels of its partition that are new, in order of first sight,
   and only those travel to this process, where they are learnt in partition
   order. The codes are the ones that one pass over the whole column gives.
2. ``transform`` returns a Dask Series, not computed; computing it encodes
   every partition on the workers (the encoder enters the task graph once).
3. ``brantel.dask.OrdinalEncoder`` does the same for each column of a frame,
   with codes for missing values and for labels it has not learnt.
4. Every result is checked against the same work in this process, and a
   filter that leaves empty partitions goes through as well.

The local cluster is small (two worker processes), keeps its scratch files in
a temporary directory, and is shut down on exit.
"""

from __future__ import annotations

import logging
import tempfile

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
from dask.distributed import Client, LocalCluster, get_task_stream

import brantel.dask
from brantel import ColumnEncoder
from brantel.sklearn import OrdinalEncoder


def make_frame(rows: int, seed: int = 3) -> pd.DataFrame:
    """Words drawn from a skewed vocabulary, so that later partitions still bring new words; some tags missing."""
    rng = np.random.default_rng(seed)
    vocabulary = np.array([f"word-{i:04d}" for i in range(3_000)], dtype=object)
    ranks = np.minimum(rng.zipf(1.3, size=rows), len(vocabulary)) - 1
    tags = rng.choice(np.array(["noun", "verb", "adj", None], dtype=object), size=rows, p=[0.5, 0.3, 0.15, 0.05])
    return pd.DataFrame({"word": vocabulary[ranks], "tag": tags, "value": rng.random(rows)})


def check(ok: bool, what: str) -> None:
    if not ok:
        raise SystemExit(f"failed: {what}")
    print(f"{what}: ok")


def main() -> None:
    frame = make_frame(rows=40_000)
    partitioned = dd.from_pandas(frame, npartitions=8, sort=False)
    later = make_frame(rows=5_000, seed=4)  # brings words not learnt

    with (
        tempfile.TemporaryDirectory(prefix="brantel-dask-") as scratch,
        dask.config.set({"temporary-directory": scratch}),
        LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            dashboard_address=":0",  # any free port: the scheduler serves HTTP even without a dashboard
            local_directory=scratch,
            silence_logs=logging.ERROR,
        ) as cluster,
        Client(cluster) as client,
    ):
        print(f"cluster: {len(client.scheduler_info()['workers'])} worker processes")

        # 1. One column: learnt on the workers, merged here in partition order.
        words = brantel.dask.ColumnEncoder().fit(partitioned["word"])
        print(f"learnt {len(words)} words from {partitioned.npartitions} partitions")

        # 2. Encoding gives a Dask Series; computing it runs on the workers.
        codes = words.transform(partitioned["word"])
        with get_task_stream(client) as stream:
            word_codes = codes.compute()
        encoded_by = {task["worker"] for task in stream.data}

        # 3. A table, with codes for missing tags and for words not learnt.
        table = brantel.dask.OrdinalEncoder(
            handle_unknown="use_encoded_value", unknown_value=-1, encoded_missing_value=-2, dtype=np.int32
        ).fit(partitioned[["word", "tag"]])
        later_codes = table.transform(dd.from_pandas(later[["word", "tag"]], npartitions=3)).compute()
        decoded = table.inverse_transform(table.transform(partitioned[["word", "tag"]])).compute()

        # An empty partition goes through as well.
        empty = partitioned[partitioned["value"] > 2.0]
        nothing = table.transform(empty[["word", "tag"]]).compute()

    print("cluster shut down")

    # 4. The same work in this process, with no cluster.
    one_pass = ColumnEncoder().fit(frame["word"])
    check(list(words.classes) == list(one_pass.classes), "words learnt by partitions equal one pass in this process")
    check(
        np.array_equal(word_codes.to_numpy(), one_pass.transform(frame["word"]))
        and word_codes.index.equals(frame.index),
        f"codes of all {len(word_codes)} rows from the workers equal the one-process codes",
    )
    check(len(encoded_by) == 2, f"partitions encoded by the worker processes {sorted(encoded_by)}")

    in_process = OrdinalEncoder(
        handle_unknown="use_encoded_value", unknown_value=-1, encoded_missing_value=-2, dtype=np.int32
    ).fit(frame[["word", "tag"]])
    check(
        all(list(a) == list(b) for a, b in zip(table.categories_, in_process.categories_)),
        "categories of each column equal one pass in this process",
    )
    check(
        np.array_equal(later_codes.to_numpy(), in_process.transform(later[["word", "tag"]])),
        f"new data: {int((later_codes['word'] == -1).sum())} unseen words and "
        f"{int((later_codes['tag'] == -2).sum())} missing tags get their codes, as in this process",
    )
    check(
        decoded.fillna("?").to_numpy().tolist() == frame[["word", "tag"]].fillna("?").to_numpy().tolist(),
        "decoding the codes gives the words and tags back (None for a missing tag)",
    )
    check(len(nothing) == 0 and list(nothing.columns) == ["word", "tag"], "empty partitions encode to empty results")


if __name__ == "__main__":
    main()
