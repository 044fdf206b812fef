"""Encoders saved as Arrow IPC files: ``save`` and ``brantel.load``.

A file is an Arrow IPC file (Feather version 2) that any Arrow reader opens
as plain columns: the labels of each vocabulary in code order (a shorter
column ends in nulls), and with the scikit-learn classes that count their
categories, each column's counts. The schema's metadata holds, under
``brantel``, a JSON text: the format's version, the class, its options, each
column's role, kind and length, the fitted attributes; and under
``brantel.crc32`` a checksum of that text and of every column's values.

Nothing in a file is code, and nothing it names is imported: ``load`` reads
the JSON and the columns, checks all of them, builds each vocabulary with
the bulk load and hands the whole to the class's own checks before anything
is returned; every refusal is a ``ValueError`` naming the problem.
"""

from __future__ import annotations

import json
import math
import os
import zlib
from typing import Any

import numpy as np

from brantel._arrow import arrow_kind, pyarrow
from brantel._column import ColumnEncoder

__all__ = ["load", "save"]

FORMAT = 1
_META = b"brantel"
_CHECKSUM = b"brantel.crc32"
_ENCODER_OPTIONS = ("kind", "unknown", "missing", "dtype", "n_threads")
_ARROW_TYPES = {"str": "large_string", "bytes": "large_binary"}


# -- values as JSON ----------------------------------------------------------------


def _json_value(value: Any) -> Any:
    """An option as JSON: NaN as the text "nan", dtypes and number types by name."""
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    if isinstance(value, np.generic):
        return _json_value(value.item())
    if isinstance(value, np.dtype) or (isinstance(value, type) and issubclass(value, np.generic)):
        return np.dtype(value).str
    return value


def _option(value: Any) -> Any:
    return math.nan if value == "nan" else value


def _digest(array: Any, crc: int) -> int:
    """The checksum of an array's values (no nulls): its offsets from 0 and its bytes, or its numbers."""
    pa = pyarrow()
    if pa.types.is_large_string(array.type) or pa.types.is_large_binary(array.type):
        offsets = np.frombuffer(array.buffers()[1], dtype=np.int64, count=len(array) + 1, offset=8 * array.offset)
        begin, end = int(offsets[0]), int(offsets[-1])
        crc = zlib.crc32(offsets - begin, crc)
        return zlib.crc32(memoryview(array.buffers()[2])[begin:end], crc)
    return zlib.crc32(np.ascontiguousarray(array.to_numpy(zero_copy_only=False)), crc)


# -- what each class saves -------------------------------------------------------------


def _encoder_options(encoder: ColumnEncoder) -> dict[str, Any]:
    return {
        "kind": encoder.kind,
        "unknown": _json_value(encoder.unknown),
        "missing": _json_value(encoder.missing),
        "dtype": encoder.dtype.str,
        "n_threads": encoder.n_threads,
    }


def _sklearn_classes() -> dict[str, Any]:
    from brantel.sklearn import OrdinalEncoder

    return {"OrdinalEncoder": OrdinalEncoder}


def _parts(encoder: Any) -> tuple[dict[str, Any], list[tuple[dict[str, Any], Any]]]:
    """The JSON document of an encoder and its columns, each with its entry for the document."""
    if type(encoder) is ColumnEncoder:
        return {"class": "ColumnEncoder", "options": _encoder_options(encoder)}, [
            ({"role": "labels", "kind": encoder.kind, "name": "labels"}, encoder._vocabulary.exported())
        ]
    name = type(encoder).__name__
    if _sklearn_classes().get(name) is not type(encoder):
        raise TypeError(f"cannot save a {name}: ColumnEncoder and brantel.sklearn's OrdinalEncoder are saved")
    params = encoder.get_params(deep=False)
    if not isinstance(params["categories"], str):
        raise ValueError("an OrdinalEncoder with given categories is not saved: give them again to a new one")
    # The dtype by name, loaded as NumPy's type of it: np.float64, the default, is given back as itself.
    params["dtype"] = np.dtype(params["dtype"]).name
    document: dict[str, Any] = {"class": name, "options": {key: _json_value(value) for key, value in params.items()}}
    if not hasattr(encoder, "_columns"):
        return document, []
    names = getattr(encoder, "feature_names_in_", None)
    fitted: dict[str, Any] = {"n_features_in_": encoder.n_features_in_}
    fitted["feature_names_in_"] = None if names is None else [str(name) for name in names]
    fitted["missing"] = [[column.none, column.nan] for column in encoder._columns]
    fitted["dtypes"] = [column.dtype.str for column in encoder._columns]  # of the categories
    columns: list[tuple[dict[str, Any], Any]] = []
    for j, column in enumerate(encoder._columns):  # each column's categories in code order, missing ones apart
        label = f"x{j}" if names is None else str(names[j])
        if column.encoder is not None:
            kind = column.encoder.kind
            labels: Any = pyarrow().array(column.encoder._vocabulary.exported()).take(np.argsort(column.index))
        else:
            kind, labels = "number", np.array(column.categories[: column.size].tolist())
            if labels.dtype.kind not in "biuf":
                raise ValueError(f"column {label!r} holds objects that are neither text nor numbers: it is not saved")
        columns.append(({"role": "labels", "kind": kind, "name": label}, labels))
    fitted["rows"] = encoder._rows
    if _counted(encoder):
        for j, column in enumerate(encoder._columns):
            counts = column.category_counts()[: column.size]
            columns.append(({"role": "counts", "kind": "counts", "name": f"{columns[j][0]['name']} counts"}, counts))
    document["fitted"] = fitted
    return document, columns


def _counted(encoder: Any) -> bool:
    """Whether an OrdinalEncoder's file holds its counts: it groups infrequent categories or orders by frequency."""
    grouped = encoder.min_frequency is not None or encoder.max_categories is not None
    return grouped or encoder.order == "frequency"


def save(encoder: Any, path: str | os.PathLike[str]) -> None:
    """Writes an encoder to `path` as an Arrow IPC file (see the module's text). Needs pyarrow."""
    pa = pyarrow()
    document, parts = _parts(encoder)
    arrays = [pa.array(values) for _, values in parts]
    document["format"] = FORMAT
    document["columns"] = [{**entry, "length": len(array)} for (entry, _), array in zip(parts, arrays)]
    _write(path, document, arrays)


def _write(path: str | os.PathLike[str], document: dict[str, Any], arrays: list[Any]) -> None:
    """Writes the document and its columns (named by it), shorter ones padded with nulls, with their checksum."""
    pa = pyarrow()
    text = json.dumps(document, allow_nan=False, sort_keys=True).encode()
    crc = zlib.crc32(text)
    for array in arrays:
        crc = _digest(array, crc)
    height = max((len(array) for array in arrays), default=0)
    padded = [
        array if len(array) == height else pa.concat_arrays([array, pa.nulls(height - len(array), array.type)])
        for array in arrays
    ]
    schema = pa.schema(
        [pa.field(entry["name"], array.type) for entry, array in zip(document["columns"], padded)],
        metadata={_META: text, _CHECKSUM: str(crc).encode()},
    )
    with pa.OSFile(os.fspath(path), "wb") as sink, pa.ipc.new_file(sink, schema) as writer:
        writer.write_table(pa.Table.from_arrays(padded, schema=schema))


# -- loading -------------------------------------------------------------------------


class _Refused(ValueError):
    pass


def _expect_keys(what: str, found: Any, wanted: tuple[str, ...] | list[str], optional: tuple[str, ...] = ()) -> None:
    if not isinstance(found, dict):
        raise _Refused(f"{what} must be a JSON object, not {type(found).__name__}")
    unknown = [key for key in found if key not in wanted and key not in optional]
    if unknown:
        raise _Refused(f"unknown {what} {unknown[0]!r}")
    missing = [key for key in wanted if key not in found]
    if missing:
        raise _Refused(f"missing {what} {missing[0]!r}")


def _read(path: str | os.PathLike[str]) -> tuple[dict[str, Any], Any]:
    """The document and the table of a file, checked against each other and the checksum."""
    pa = pyarrow()
    try:
        with pa.memory_map(os.fspath(path)) as source:
            table = pa.ipc.open_file(source).read_all()
    except (pa.ArrowInvalid, pa.ArrowIOError) as error:
        raise _Refused(f"not an Arrow IPC file, or a truncated one ({error})") from None
    metadata = table.schema.metadata or {}
    if _META not in metadata or _CHECKSUM not in metadata:
        raise _Refused("the file holds no brantel encoder (its schema has no brantel metadata)")
    text = metadata[_META]
    try:
        document = json.loads(text, parse_constant=lambda constant: _refuse_constant(constant))
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
        raise _Refused(f"the brantel metadata is no JSON text ({error})") from None
    _expect_keys("key", document, ["format", "class", "options", "columns"], ("fitted",))
    if document["format"] != FORMAT:
        raise _Refused(f"format version {document['format']!r} is not one this brantel reads ({FORMAT})")
    entries = document["columns"]
    if not isinstance(entries, list) or len(entries) != table.num_columns:
        raise _Refused(f"the metadata describes {_count(entries)} columns, the file holds {table.num_columns}")
    crc = zlib.crc32(text)
    columns = []
    for j, entry in enumerate(entries):
        columns.append(_column(table, j, entry))
        crc = _digest(columns[-1], crc)
    if metadata[_CHECKSUM] != str(crc).encode():
        raise _Refused("the checksum does not match: the file was altered or damaged")
    return document, columns


def _refuse_constant(constant: str) -> Any:
    raise _Refused(f"the brantel metadata holds {constant}, which JSON does not")


def _count(entries: Any) -> Any:
    return len(entries) if isinstance(entries, list) else entries


def _column(table: Any, j: int, entry: Any) -> Any:
    """Column j, cut to its length, checked against its entry: its type, its nulls (only after its end)."""
    pa = pyarrow()
    _expect_keys(f"key of column {j}", entry, ["role", "kind", "name", "length"])
    name, kind, length = entry["name"], entry["kind"], entry["length"]
    if table.schema.field(j).name != name:
        raise _Refused(f"column {j} is named {table.schema.field(j).name!r}, not {name!r}")
    column = table.column(j).combine_chunks()
    if not (isinstance(length, int) and 0 <= length <= len(column)):
        raise _Refused(f"column {name!r} has length {length!r} in a table of {len(column)} rows")
    wanted = {"labels": ("str", "bytes", "number"), "counts": ("counts",)}.get(entry["role"], ())
    if kind not in wanted:
        raise _Refused(f"column {name!r} has role {entry['role']!r} and kind {kind!r}")
    found = "counts" if pa.types.is_int64(column.type) and kind == "counts" else _kind_of(column.type)
    if found != kind or (kind in _ARROW_TYPES and str(column.type) != _ARROW_TYPES[kind]):
        raise _Refused(f"column {name!r} is of type {column.type}, not of {kind} labels")
    values, rest = column.slice(0, length), column.slice(length)
    if values.null_count:
        position = pa.compute.index(values.is_null(), True).as_py()
        raise _Refused(f"label {position} of column {name!r} is null, a missing value")
    if rest.null_count != len(rest):
        raise _Refused(f"column {name!r} holds values past its length {length}")
    return values


def _kind_of(type_: Any) -> str | None:
    try:
        return arrow_kind(type_)
    except TypeError:
        return None


def _encoder(kind: str, options: dict[str, Any], labels: Any, name: str) -> ColumnEncoder:
    encoder = ColumnEncoder(kind, **options)
    try:
        encoder._vocabulary.load(labels.to_numpy(zero_copy_only=False) if kind == "number" else labels)
        encoder._check_capacity()
    except ValueError as error:
        raise _Refused(f"column {name!r}: {error}") from None
    return encoder


def load(path: str | os.PathLike[str]) -> Any:
    """The encoder saved in `path` by ``save``; ValueError for a file that is not one, naming the problem.

    Reads ColumnEncoder and ``brantel.sklearn.OrdinalEncoder`` files. Runs no
    code from the file. Needs pyarrow.
    """
    try:
        return _load(path)
    except (TypeError, ValueError) as error:
        raise ValueError(f"cannot load {os.fspath(path)!r}: {error}") from None


def _load(path: str | os.PathLike[str]) -> Any:
    document, columns = _read(path)
    name, options, entries = document["class"], document["options"], document["columns"]
    if name == "ColumnEncoder":
        _expect_keys("option", options, _ENCODER_OPTIONS)
        if "fitted" in document or len(entries) != 1 or entries[0]["role"] != "labels":
            raise _Refused("a ColumnEncoder file holds one column of labels")
        if entries[0]["kind"] != options["kind"]:
            raise _Refused(f"the labels are {entries[0]['kind']}, not {options['kind']}")
        given = {key: _option(value) for key, value in options.items() if key != "kind"}
        return _encoder(options["kind"], given, columns[0], entries[0]["name"])
    classes = _sklearn_classes() if name in ("OrdinalEncoder",) else {}
    if name not in classes:
        raise _Refused(f"class {name!r} is not one brantel saves")
    cls = classes[name]
    _expect_keys("parameter", options, sorted(cls._get_param_names()))
    params = {key: _option(value) for key, value in options.items()}
    try:
        params["dtype"] = np.dtype(params["dtype"]).type
    except TypeError:
        raise _Refused(f"dtype {params['dtype']!r} is no NumPy type") from None
    made = cls(**params)
    state: dict[str, Any] = dict(params)
    if "fitted" not in document:
        if entries:
            raise _Refused(f"an {name} not fitted holds no columns")
    else:
        state.update(_fitted(made, document["fitted"], entries, columns))
    fresh = cls.__new__(cls)
    fresh.__setstate__(state)  # the class's own checks of the whole
    return fresh


def _fitted(made: Any, fitted: Any, entries: list[dict[str, Any]], columns: list[Any]) -> dict[str, Any]:
    """The fitted attributes of a scikit-learn class's state, from the file's."""
    from brantel.sklearn._columns import saved_column

    counted = _counted(made)
    wanted = ["n_features_in_", "feature_names_in_", "missing", "rows", "dtypes"]
    _expect_keys("fitted attribute", fitted, wanted)
    count, names, missing = fitted["n_features_in_"], fitted["feature_names_in_"], fitted["missing"]
    if not isinstance(count, int) or isinstance(count, bool) or count < 1:
        raise _Refused(f"n_features_in_ is {count!r}, not a count of columns")
    roles = ["labels"] * count + (["counts"] * count if counted else [])
    if [entry["role"] for entry in entries] != roles:
        raise _Refused(f"the columns' roles are {[entry['role'] for entry in entries]}, not {roles}")
    if names is not None and (not isinstance(names, list) or len(names) != count
                              or not all(isinstance(name, str) for name in names)):
        raise _Refused(f"feature_names_in_ is {names!r}, not {count} names")
    if not (isinstance(missing, list) and len(missing) == count and all(
            isinstance(pair, list) and len(pair) == 2 and all(type(n) is int and n >= 0 for n in pair)
            for pair in missing)):
        raise _Refused(f"missing is {missing!r}, not {count} pairs of counts")
    dtypes = fitted["dtypes"]
    try:
        dtypes = [np.dtype(dtype) for dtype in dtypes if isinstance(dtype, str)]
    except TypeError:
        dtypes = []
    if len(dtypes) != count or any(dtype.kind not in "OUSbiuf" for dtype in dtypes):
        raise _Refused(f"dtypes is {fitted['dtypes']!r}, not {count} dtypes of categories")
    learnt = []
    for j, (entry, column) in enumerate(zip(entries, columns[:count])):
        if entry["kind"] == "number":
            labels: Any = column.to_numpy(zero_copy_only=False)
        else:
            labels = _encoder(entry["kind"], {"unknown": -2, "missing": -1}, column, entry["name"])
        counts = np.array(columns[count + j].to_numpy()) if counted else None
        try:
            none, nan = missing[j]
            learnt.append(saved_column(labels, counts, none, nan, dtypes[j]))
        except ValueError as error:
            raise _Refused(f"column {entry['name']!r}: {error}") from None
    state: dict[str, Any] = {"_columns": learnt, "n_features_in_": count, "_rows": fitted["rows"]}
    if names is not None:
        state["feature_names_in_"] = np.array(names, dtype=object)
    return state
