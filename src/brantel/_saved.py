"""The file format of saved encoders: Arrow IPC columns and the metadata that describes them.

A file is an Arrow IPC file (Feather version 2) that any Arrow reader opens
as plain columns: the labels of each vocabulary in code order (a shorter
column ends in nulls), and with the scikit-learn classes that count their
categories, each column's counts. The schema's metadata holds, under
``brantel``, a JSON text: the format's version, the class, its options, each
column's role, kind and length, the fitted attributes; and under
``brantel.crc32`` a checksum of that text and of every column's values.

This module knows the format alone: ``save`` writes the parts that an
encoder's class gives, ``read`` checks a file's text, columns and checksum
and hands them back. Each class rebuilds itself from checked parts, and
``brantel.load`` chooses the class from a fixed table of brantel's own:
nothing in a file is code, and nothing it names is imported. Every refusal
is a ``ValueError`` naming the problem.
"""

from __future__ import annotations

import json
import math
import os
import zlib
from typing import Any

import numpy as np

from brantel._arrow import arrow_kind, pyarrow

__all__ = ["Refused", "expect_keys", "json_value", "option", "read", "save"]

FORMAT = 1
_META = b"brantel"
_CHECKSUM = b"brantel.crc32"
_ARROW_TYPES = {"str": "large_string", "bytes": "large_binary"}


# -- values as JSON ----------------------------------------------------------------


def json_value(value: Any) -> Any:
    """An option as JSON: NaN as the text "nan", dtypes and number types by name."""
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    if isinstance(value, np.generic):
        return json_value(value.item())
    if isinstance(value, np.dtype) or (isinstance(value, type) and issubclass(value, np.generic)):
        return np.dtype(value).str
    return value


def option(value: Any) -> Any:
    return math.nan if value == "nan" else value


def _digest(array: Any, crc: int) -> int:
    """The checksum of an array's values (no nulls): its offsets from 0 and its bytes, or its numbers."""
    pa = pyarrow()
    if pa.types.is_large_string(array.type) or pa.types.is_large_binary(array.type):
        offsets = np.frombuffer(array.buffers()[1], dtype=np.int64, count=len(array) + 1, offset=8 * array.offset)
        begin, end = int(offsets[0]), int(offsets[-1])
        crc = zlib.crc32(offsets if begin == 0 else offsets - begin, crc)  # from 0, as most are: no copy
        return zlib.crc32(memoryview(array.buffers()[2])[begin:end], crc)
    return zlib.crc32(np.ascontiguousarray(array.to_numpy(zero_copy_only=False)), crc)


# -- writing -------------------------------------------------------------------------


def save(encoder: Any, path: str | os.PathLike[str]) -> None:
    """Writes an encoder to `path` as an Arrow IPC file (see the module's text). Needs pyarrow.

    The encoder's class gives its parts (``_saved_parts``: the JSON document and its columns, each with its
    entry for the document); a class that does not define ``save`` itself (a subclass) is not saved.
    """
    if "save" not in vars(type(encoder)) or not hasattr(encoder, "_saved_parts"):
        raise TypeError(
            f"cannot save a {type(encoder).__name__}: ColumnEncoder and brantel.sklearn's OrdinalEncoder, "
            "OneHotEncoder and LabelEncoder are saved"
        )
    pa = pyarrow()
    document, parts = encoder._saved_parts()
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


class Refused(ValueError):
    pass


def expect_keys(what: str, found: Any, wanted: tuple[str, ...] | list[str], optional: tuple[str, ...] = ()) -> None:
    if not isinstance(found, dict):
        raise Refused(f"{what} must be a JSON object, not {type(found).__name__}")
    unknown = [key for key in found if key not in wanted and key not in optional]
    if unknown:
        raise Refused(f"unknown {what} {unknown[0]!r}")
    missing = [key for key in wanted if key not in found]
    if missing:
        raise Refused(f"missing {what} {missing[0]!r}")


def read(path: str | os.PathLike[str]) -> tuple[dict[str, Any], Any]:
    """The document and the table of a file, checked against each other and the checksum."""
    pa = pyarrow()
    try:
        with pa.memory_map(os.fspath(path)) as source:
            table = pa.ipc.open_file(source).read_all()
    except (pa.ArrowInvalid, pa.ArrowIOError) as error:
        raise Refused(f"not an Arrow IPC file, or a truncated one ({error})") from None
    metadata = table.schema.metadata or {}
    if _META not in metadata or _CHECKSUM not in metadata:
        raise Refused("the file holds no brantel encoder (its schema has no brantel metadata)")
    text = metadata[_META]
    try:
        document = json.loads(text, parse_constant=lambda constant: _refuse_constant(constant))
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
        raise Refused(f"the brantel metadata is no JSON text ({error})") from None
    expect_keys("key", document, ["format", "class", "options", "columns"], ("fitted",))
    if document["format"] != FORMAT:
        raise Refused(f"format version {document['format']!r} is not one this brantel reads ({FORMAT})")
    entries = document["columns"]
    if not isinstance(entries, list) or len(entries) != table.num_columns:
        raise Refused(f"the metadata describes {_count(entries)} columns, the file holds {table.num_columns}")
    crc = zlib.crc32(text)
    columns = []
    for j, entry in enumerate(entries):
        columns.append(_column(table, j, entry))
        crc = _digest(columns[-1], crc)
    if metadata[_CHECKSUM] != str(crc).encode():
        raise Refused("the checksum does not match: the file was altered or damaged")
    return document, columns


def _refuse_constant(constant: str) -> Any:
    raise Refused(f"the brantel metadata holds {constant}, which JSON does not")


def _count(entries: Any) -> Any:
    return len(entries) if isinstance(entries, list) else entries


def _column(table: Any, j: int, entry: Any) -> Any:
    """Column j, cut to its length, checked against its entry: its type, its nulls (only after its end)."""
    pa = pyarrow()
    expect_keys(f"key of column {j}", entry, ["role", "kind", "name", "length"])
    name, kind, length = entry["name"], entry["kind"], entry["length"]
    if table.schema.field(j).name != name:
        raise Refused(f"column {j} is named {table.schema.field(j).name!r}, not {name!r}")
    column = table.column(j).combine_chunks()
    if not (isinstance(length, int) and 0 <= length <= len(column)):
        raise Refused(f"column {name!r} has length {length!r} in a table of {len(column)} rows")
    wanted = {"labels": ("str", "bytes", "number"), "counts": ("counts",)}.get(entry["role"], ())
    if kind not in wanted:
        raise Refused(f"column {name!r} has role {entry['role']!r} and kind {kind!r}")
    found = "counts" if pa.types.is_int64(column.type) and kind == "counts" else _kind_of(column.type)
    if found != kind or (kind in _ARROW_TYPES and str(column.type) != _ARROW_TYPES[kind]):
        raise Refused(f"column {name!r} is of type {column.type}, not of {kind} labels")
    values, rest = column.slice(0, length), column.slice(length)
    if values.null_count:
        position = pa.compute.index(values.is_null(), True).as_py()
        raise Refused(f"label {position} of column {name!r} is null, a missing value")
    if rest.null_count != len(rest):
        raise Refused(f"column {name!r} holds values past its length {length}")
    return values


def _kind_of(type_: Any) -> str | None:
    try:
        return arrow_kind(type_)
    except TypeError:
        return None
