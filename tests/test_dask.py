"""brantel.dask on a cluster of worker processes: the codes of one pass over the whole data in this process.

The tables are made of pieces, one partition each, that bring new labels up
to the last one (a label first seen at a piece's last row among them), with
an empty piece and a piece of missing values only.
"""

from __future__ import annotations

import logging
import pickle
import pickletools
import re

import numpy as np
import pandas as pd
import pytest

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pytest.importorskip("sklearn")

import brantel.dask as bd  # noqa: E402
from brantel import ColumnEncoder, MissingValueError, UnknownLabelError  # noqa: E402
from brantel._arrow import ArrowLabels  # noqa: E402
from brantel._partitioned import combine, learn_partition, merge, transport  # noqa: E402
import pyarrow as pa  # noqa: E402
from brantel.sklearn import OrdinalEncoder  # noqa: E402

WORDS = np.array([f"w{i:02d}" for i in range(40)], dtype=object)
SIZES = (30, 30, 0, 20, 30, 25, 30, 30)  # piece 2 is empty
ALL_MISSING = 3  # the piece of missing values only
MISSING = -1  # the code of missing values
COLUMN_OPTIONS = {"missing": MISSING, "dtype": np.int64}
TABLE_OPTIONS = {"encoded_missing_value": MISSING, "dtype": np.int64}
KINDS = {"city": "str", "raw": "bytes", "n": "number"}


@pytest.fixture(scope="module", autouse=True)
def cluster(tmp_path_factory):
    """Two worker processes of one thread, scratch files in a temporary directory; the default scheduler."""
    scratch = str(tmp_path_factory.mktemp("dask"))
    with (
        dask.config.set({"temporary-directory": scratch}),
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            dashboard_address=":0",  # any free port: the scheduler serves HTTP even without a dashboard
            local_directory=scratch,
            silence_logs=logging.ERROR,
        ) as local,
        distributed.Client(local) as client,
    ):
        yield client


def make_pieces(sizes=SIZES, seed=7) -> list[pd.DataFrame]:
    """Piece k draws from the first 5(k+1) words (its last row the newest of them), a few of them missing."""
    rng = np.random.default_rng(seed)
    pieces, start = [], 0
    for k, size in enumerate(sizes):
        reach = 5 * (k + 1)
        picks = rng.integers(0, reach, size)
        if size:
            picks[-1] = reach - 1
        city = WORDS[picks].copy()
        numbers = picks.astype(float)
        missing = rng.random(size) < (1.0 if k == ALL_MISSING else 0.1)
        city[missing], numbers[missing] = None, np.nan
        raw = np.array([None if word is None else word.encode() for word in city], dtype=object)
        index = pd.RangeIndex(start, start + size)
        columns = {"city": pd.Series(city, index=index, dtype=object), "raw": pd.Series(raw, index=index, dtype=object)}
        pieces.append(pd.DataFrame({**columns, "n": pd.Series(numbers, index=index)}))
        start += size
    return pieces


def partitioned(pieces: list[pd.DataFrame], columns: list[str], convert_string: bool = True):
    """One Dask partition per piece; convert_string=False keeps object columns (bytes labels among them)."""
    with dask.config.set({"dataframe.convert-string": convert_string}):
        return dd.concat([dd.from_pandas(piece[columns], npartitions=1, sort=False) for piece in pieces])


# Pyarrow str columns (Dask's default), and object columns with bytes labels.
FLAVOURS = {"arrow": (["city", "n"], True), "object": (["city", "raw", "n"], False)}


def whole_and_partitioned(flavour: str) -> tuple[pd.DataFrame, dd.DataFrame]:
    """The whole table in this process, and the same table as a Dask DataFrame of the pieces."""
    columns, convert_string = FLAVOURS[flavour]
    frame = partitioned(make_pieces(), columns, convert_string)
    return frame.compute(), frame  # the rows as Dask gives them: its str columns hold NaN for missing values


def test_pieces_bring_new_labels_up_to_the_last():
    pieces = make_pieces()
    seen: set[str] = set()
    for k, piece in enumerate(pieces):
        labels = set(piece["city"].dropna())
        assert (k == 2 and len(piece) == 0) or (k == ALL_MISSING and not labels) or labels - seen
        seen |= labels


@pytest.mark.parametrize(
    ("flavour", "column"), [(flavour, column) for flavour in sorted(FLAVOURS) for column in FLAVOURS[flavour][0]]
)
def test_series_codes_equal_one_pass(flavour, column):
    whole, frame = whole_and_partitioned(flavour)
    expected = ColumnEncoder(KINDS[column], **COLUMN_OPTIONS).fit(whole[column])
    encoder = bd.ColumnEncoder(KINDS[column], **COLUMN_OPTIONS).fit(frame[column])
    np.testing.assert_array_equal(encoder.classes, expected.classes)
    codes = encoder.transform(frame[column])
    assert isinstance(codes, dd.Series)
    computed = codes.compute()
    one_pass = pd.Series(expected.transform(whole[column]), index=whole.index, name=column)
    pd.testing.assert_series_equal(computed, one_pass)
    labels = encoder.inverse_transform(codes).compute()
    assert labels.index.equals(whole.index) and labels.name == column
    assert list(labels) == list(expected.inverse_transform(computed.to_numpy()))


@pytest.mark.parametrize("options", [TABLE_OPTIONS, {}], ids=["int64", "defaults"])  # defaults: float64, NaN
@pytest.mark.parametrize("flavour", sorted(FLAVOURS))
def test_table_codes_equal_one_pass(flavour, options):
    whole, frame = whole_and_partitioned(flavour)
    expected = OrdinalEncoder(**options).fit(whole)
    encoder = pickle.loads(pickle.dumps(bd.OrdinalEncoder(**options).fit(frame)))
    assert [c.encoder.kind if c.encoder else "number" for c in encoder.encoder._columns] == [KINDS[c] for c in whole]
    for ours, theirs in zip(encoder.categories_, expected.categories_):
        assert pd.Series(ours, dtype=object).equals(pd.Series(theirs, dtype=object))
    codes = encoder.transform(frame)
    assert isinstance(codes, dd.DataFrame)
    computed = codes.compute()
    pd.testing.assert_frame_equal(
        computed, pd.DataFrame(expected.transform(whole), index=whole.index, columns=whole.columns)
    )
    labels = encoder.inverse_transform(codes).compute()
    decoded = expected.inverse_transform(computed.to_numpy(copy=True))  # scikit-learn writes into it
    one_pass = pd.DataFrame(decoded, index=whole.index, columns=whole.columns, dtype=object)
    pd.testing.assert_frame_equal(labels, one_pass)


@pytest.mark.parametrize("order", ["sorted", "frequency", "first_seen"])
def test_a_persisted_table_is_learnt_where_its_partitions_are(order):
    whole, frame = whole_and_partitioned("object")
    held = frame.persist()
    chains = bd._where(held)  # each worker's partitions, learnt there one after another
    assert len(chains) == 2 and sorted(n for chain in chains for n in chain) == list(range(held.npartitions))
    options = {**TABLE_OPTIONS, "order": order}
    expected = OrdinalEncoder(**options).fit(whole)
    encoder = bd.OrdinalEncoder(**options).fit(held)
    for ours, theirs in zip(encoder.categories_, expected.categories_):
        assert pd.Series(ours, dtype=object).equals(pd.Series(theirs, dtype=object))
    np.testing.assert_array_equal(encoder.transform(held).compute().to_numpy(), expected.transform(whole))


def test_a_persisted_table_refused_stops_where_one_pass_stops():
    with dask.config.set({"dataframe.convert-string": False}):
        pieces = [pd.DataFrame({"c": piece}, dtype=object) for piece in (["a"], ["b"], ["c"], ["d", 7], ["e"])]
        held = dd.concat([dd.from_pandas(piece, npartitions=1) for piece in pieces]).persist()
    chunked = OrdinalEncoder().fit(pieces[0]).partial_fit(pieces[1]).partial_fit(pieces[2])
    with pytest.raises(TypeError) as refused:
        chunked.partial_fit(pieces[3])
    encoder = bd.OrdinalEncoder()
    with pytest.raises(TypeError, match=f"^partition 3: {re.escape(str(refused.value))}$"):
        encoder.fit(held)
    # Learnt again in order, up to the refused label: one pass has learnt "d" too, and numbers it next time
    assert encoder.categories_[0].tolist() == ["a", "b", "c", "d"]
    assert chunked.partial_fit(pieces[4]).categories_[0].tolist() == ["a", "b", "c", "d", "e"]


def test_a_fitted_table_travels_without_a_str_per_label():
    encoder = OrdinalEncoder().fit(pd.DataFrame({"a": ["x1", "y2", "x1"], "n": [1.0, 2.0, 1.0]}))
    pickled = {arg for _, arg, _ in pickletools.genops(transport(encoder)) if isinstance(arg, str)}
    assert not {"x1", "y2"} & pickled
    loaded = pickle.loads(transport(encoder))
    assert [c.tolist() for c in loaded.categories_] == [["x1", "y2"], [1.0, 2.0]]
    assert all(ours is column.categories for ours, column in zip(loaded.categories_, loaded._columns))
    assert loaded.transform(pd.DataFrame({"a": ["y2"], "n": [2.0]})).tolist() == [[1.0, 1.0]]


@pytest.mark.parametrize("scheduler", ["threads", "sync"])
def test_other_schedulers_than_the_cluster(scheduler):
    pieces = make_pieces()
    whole = pd.concat(pieces)["city"]
    with dask.config.set(scheduler=scheduler):
        encoder = bd.ColumnEncoder(**COLUMN_OPTIONS).fit(partitioned(pieces[:4], ["city"])["city"])
        encoder.partial_fit(partitioned(pieces[4:], ["city"])["city"])
        codes = encoder.transform(partitioned(pieces, ["city"])["city"]).compute()
    expected = ColumnEncoder(**COLUMN_OPTIONS).fit(whole)
    np.testing.assert_array_equal(encoder.classes, expected.classes)
    np.testing.assert_array_equal(codes.to_numpy(), expected.transform(whole))


@pytest.mark.parametrize("split", [1, 4, 7])
def test_partial_fit_after_fit_equals_one_pass(split):
    pieces = make_pieces()
    expected = OrdinalEncoder(**TABLE_OPTIONS).fit(partitioned(pieces[:split], ["city", "n"]).compute())
    expected.partial_fit(partitioned(pieces[split:], ["city", "n"]).compute())
    encoder = bd.OrdinalEncoder(**TABLE_OPTIONS).fit(partitioned(pieces[:split], ["city", "n"]))
    encoder.partial_fit(partitioned(pieces[split:], ["city", "n"]))
    for ours, theirs in zip(encoder.categories_, expected.categories_):
        assert pd.Series(ours, dtype=object).equals(pd.Series(theirs, dtype=object))


@pytest.mark.parametrize("grouping", [{"min_frequency": 4}, {"max_categories": 6}])
def test_infrequent_categories_equal_one_pass(grouping):
    pieces = make_pieces()
    whole = partitioned(pieces, ["city", "n"]).compute()  # as Dask gives the rows: NaN for missing text
    expected = OrdinalEncoder(**TABLE_OPTIONS, **grouping).fit(partitioned(pieces[:5], ["city", "n"]).compute())
    expected.partial_fit(partitioned(pieces[5:], ["city", "n"]).compute())
    encoder = bd.OrdinalEncoder(**TABLE_OPTIONS, **grouping).fit(partitioned(pieces[:5], ["city", "n"]))
    encoder.partial_fit(partitioned(pieces[5:], ["city", "n"]))
    for ours, theirs in zip(encoder.encoder.infrequent_categories_, expected.infrequent_categories_):
        assert theirs is not None and len(theirs)
        assert pd.Series(ours, dtype=object).equals(pd.Series(theirs, dtype=object))
    codes = encoder.transform(partitioned(pieces, ["city", "n"])).compute().to_numpy()
    np.testing.assert_array_equal(codes, expected.transform(whole))


def test_a_partition_sends_only_the_labels_new_to_the_vocabulary():
    known = ColumnEncoder().fit(["b", "a"])
    learnt = learn_partition(pd.Series(["c", "a", "d", "b", "c"]), pickle.dumps(known), 3)
    assert learnt.skeleton is None and learnt.whole is None and learnt.error is None
    assert [type(labels) for labels in learnt.labels] == [ArrowLabels]  # exported, no str per label
    assert [pa.array(labels).to_pylist() for labels in learnt.labels] == [["c", "d"]]
    assert list(known.classes) == ["b", "a"]  # the template is not changed


def test_the_partitioned_learning_needs_no_dask(python):
    python(
        """
        import sys
        sys.modules["dask"] = None  # as if it were not installed
        import pandas as pd
        from brantel import ColumnEncoder
        from brantel._partitioned import learn_partition, merge, transport
        learnt = learn_partition(pd.Series(["b", "a"]), transport(ColumnEncoder()), 0)
        assert merge(ColumnEncoder(), learnt).classes.tolist() == ["b", "a"]
        """
    )


@pytest.mark.parametrize("order", ["first_seen", "frequency"])
def test_combined_table_encoders_merge_as_one_pass(order):
    pieces = [pd.DataFrame({"a": list(piece)}) for piece in ("ba", "ca", "", "dbee")]
    template = transport(OrdinalEncoder(order=order))
    parts = [learn_partition(piece, template, n) for n, piece in enumerate(pieces)]
    combined = combine(combine(parts[0], parts[1]), combine(parts[2], parts[3]))
    assert [learnt.number for learnt in combined] == [0]
    merged = OrdinalEncoder(order=order)
    for learnt in combined:
        merged = merge(merged, learnt)
    one_pass = OrdinalEncoder(order=order).fit(pd.concat(pieces))
    assert [c.tolist() for c in merged.categories_] == [c.tolist() for c in one_pass.categories_]
    assert [c.tolist() for c in merged.categories_] == [list("bacde" if order == "first_seen" else "abecd")]


def test_a_table_partition_sends_its_columns_unnumbered_as_arrow_buffers():
    piece = pd.DataFrame({"a": ["x1", "y2", "x1"], "n": [1.0, 2.0, 1.0]})
    learnt = learn_partition(piece, transport(OrdinalEncoder()), 0)
    assert [column.categories for column in learnt.whole.columns] == [None, None]
    assert not hasattr(learnt.whole.encoder, "categories_")
    pickled = {arg for _, arg, _ in pickletools.genops(pickle.dumps(learnt)) if isinstance(arg, str)}
    assert not {"x1", "y2"} & pickled  # the labels travel as the buffers of their vocabulary
    assert merge(OrdinalEncoder(), learnt).categories_[0].tolist() == ["x1", "y2"]


def test_table_encoders_that_do_not_merge_stay_as_they_are():
    template = transport(OrdinalEncoder())
    parts = [learn_partition(pd.DataFrame({name: ["x"]}), template, n) for n, name in enumerate("ab")]
    assert combine(*parts) == parts  # other features: update refuses
    later = learn_partition(pd.DataFrame({"a": ["y"]}), template, 1)
    failed = parts[0]._replace(error=ValueError("partition 0: no"))
    assert combine(failed, later) == [failed, later]  # the client stops at the error


def refusals(encoder, pieces) -> set[str]:
    """The messages of the pieces that encoder.transform refuses, with their partitions named."""
    messages = set()
    for number, piece in enumerate(pieces):
        try:
            encoder.transform(piece)
        except (ValueError, TypeError) as error:
            messages.add(f"partition {number}: {error}")
    return messages


def test_transform_is_not_computed_until_asked():
    pieces = [piece["city"] for piece in make_pieces()]
    encoder = bd.ColumnEncoder(**COLUMN_OPTIONS).fit(partitioned(make_pieces()[:5], ["city"])["city"])
    messages = refusals(encoder.encoder, pieces)
    assert len(messages) == 3
    later = partitioned(make_pieces(), ["city"])["city"]
    codes = encoder.transform(later)  # the last pieces hold labels not learnt: nothing is raised yet
    encoder.partial_fit(later)  # learning later does not change what the graph made before computes
    with pytest.raises(UnknownLabelError) as raised:
        codes.compute()
    assert str(raised.value) in messages  # partitions are encoded at once: any refused one may come first
    expected = ColumnEncoder(**COLUMN_OPTIONS).fit_transform(pd.concat(pieces))
    np.testing.assert_array_equal(encoder.transform(later).compute(), expected)


def test_unknown_learn_learns_then_encodes():
    pieces = make_pieces()
    column = pd.concat(pieces)["city"]
    options = {"unknown": "learn", "missing": MISSING, "dtype": np.int64}
    expected = ColumnEncoder(**options).fit(column.iloc[: sum(SIZES[:2])])
    encoder = bd.ColumnEncoder(**options).fit(partitioned(pieces[:2], ["city"])["city"])
    codes = encoder.transform(partitioned(pieces, ["city"])["city"])  # learns first, computing the column
    np.testing.assert_array_equal(encoder.classes, ColumnEncoder(**COLUMN_OPTIONS).fit(column).classes)
    np.testing.assert_array_equal(codes.compute().to_numpy(), expected.transform(column))
    np.testing.assert_array_equal(encoder.classes, expected.classes)


def test_a_missing_value_is_raised_after_the_partitions_before_it_are_learnt():
    pieces = make_pieces()
    column = pd.concat(pieces)["city"]
    one_pass = ColumnEncoder()
    with pytest.raises(MissingValueError):
        one_pass.fit(column)
    first = int(pieces[0]["city"].isna().to_numpy().argmax())
    assert first > 0
    encoder = bd.ColumnEncoder()
    with pytest.raises(MissingValueError, match=rf"^partition 0: missing value None at position {first}$"):
        encoder.fit(partitioned(pieces, ["city"], convert_string=False)["city"])
    np.testing.assert_array_equal(encoder.classes, one_pass.classes)



@pytest.mark.parametrize(
    ("pieces", "error", "message", "learnt"),
    [
        ([["a"], ["b"], ["c", 7]], TypeError, "partition 2: expected str, int found", ["a", "b", "c"]),
        ([["a"], ["c", None, "b"], [None]], MissingValueError, "partition 1: missing value None at position 1",
         ["a", "c"]),
        ([["a", "b"], [], ["b", "a"]], None, None, ["a", "b"]),
    ],
)
def test_learning_stops_where_one_pass_stops(pieces, error, message, learnt):
    with dask.config.set({"dataframe.convert-string": False}):
        column = dd.concat([dd.from_pandas(pd.Series(piece, dtype=object), npartitions=1) for piece in pieces])
    encoder = bd.ColumnEncoder()
    if error is None:
        encoder.fit(column)
    else:
        with pytest.raises(error, match=f"^{re.escape(message)}$"):
            encoder.fit(column)
    assert list(encoder.classes) == learnt


def test_encoding_errors_name_the_partition_and_column():
    pieces = [pd.DataFrame({"c": ["a", "b"]}), pd.DataFrame({"c": ["b", "q", "a", "r"]})]
    encoder = bd.OrdinalEncoder().fit(partitioned(pieces[:1], ["c"]))
    codes = encoder.transform(partitioned(pieces, ["c"]))
    with pytest.raises(ValueError, match=r"^partition 1: Found unknown categories \['q' 'r'\] in column 0 during transform$"):
        codes.compute()


def test_first_partitions_empty_or_all_missing():
    pieces = make_pieces()
    pieces = [pieces[2], pieces[ALL_MISSING], *pieces[:2], *pieces[4:]]  # the empty piece, then the missing values
    whole = pd.concat(pieces)
    expected = OrdinalEncoder(**TABLE_OPTIONS).fit(whole)
    encoder = bd.OrdinalEncoder(**TABLE_OPTIONS).fit(partitioned(pieces, list(whole), convert_string=False))
    assert [c.encoder.kind if c.encoder else "number" for c in encoder.encoder._columns] == ["str", "bytes", "number"]
    for ours, theirs in zip(encoder.categories_, expected.categories_):
        assert pd.Series(ours, dtype=object).equals(pd.Series(theirs, dtype=object))


def test_empty_partitions_and_empty_collections():
    empty = partitioned([piece.iloc[:0] for piece in make_pieces()[:3]], ["city", "n"])
    column = bd.ColumnEncoder().fit(empty["city"])
    assert len(column) == 0
    assert len(column.transform(empty["city"]).compute()) == 0
    with pytest.raises(ValueError, match=r"^Found array with 0 sample\(s\)"):
        bd.OrdinalEncoder().fit(empty)
    table = bd.OrdinalEncoder(**TABLE_OPTIONS).fit(partitioned(make_pieces(), ["city", "n"]))
    codes = table.transform(empty)
    assert codes.compute().shape == (0, 2)
    assert table.inverse_transform(codes).compute().shape == (0, 2)


def test_wrong_input_is_refused_when_called():
    pieces = make_pieces()
    frame = partitioned(pieces, ["city", "n"])
    with pytest.raises(TypeError, match=r"^ColumnEncoder takes a Dask Series, not dask DataFrame$"):
        bd.ColumnEncoder().fit(frame)
    with pytest.raises(TypeError, match=r"^OrdinalEncoder takes a Dask DataFrame, not pandas DataFrame$"):
        bd.OrdinalEncoder().fit(pieces[0])
    with pytest.raises(TypeError, match=r"^ColumnEncoder takes a Dask Series, not list$"):
        bd.ColumnEncoder().transform(["a"])
    unfitted = bd.OrdinalEncoder()
    with pytest.raises(ValueError, match="is not fitted yet"):
        unfitted.transform(frame)
    fitted = bd.OrdinalEncoder(**TABLE_OPTIONS).fit(frame)
    with pytest.raises(ValueError, match="feature names"):
        fitted.transform(frame.rename(columns={"n": "m"}))  # raised before anything is computed


@pytest.mark.parametrize("n_threads", [4, None])
def test_workers_get_the_options_set(n_threads):
    encoder = bd.ColumnEncoder(missing=MISSING, n_threads=n_threads).fit(dd.from_pandas(pd.Series(["b", "a"]), npartitions=1))
    sent = pickle.loads(bd._in_graph(encoder.encoder).result())  # what the workers load
    assert repr(sent) == repr(encoder.encoder) and list(sent.classes) == ["b", "a"]


def test_repr_names_the_options():
    assert repr(bd.ColumnEncoder("bytes", missing=-1, dtype=np.int8)) == (
        "brantel.dask.ColumnEncoder(kind='bytes', unknown='error', missing=-1, dtype='int8')"
    )
    assert repr(bd.OrdinalEncoder(encoded_missing_value=-1)) == "brantel.dask.OrdinalEncoder(encoded_missing_value=-1)"


def test_import_error_names_dask(python):
    result = python(
        """
        import sys
        sys.modules["dask"] = None
        try:
            import brantel.dask
        except ImportError as error:
            print(error)
        """
    )
    assert result.stdout.startswith("brantel.dask needs Dask with its DataFrames (pip install '.[dask]' from a checkout): ")
