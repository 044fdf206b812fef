"""``brantel.load``: the encoder of a saved file, rebuilt by its own class.

A file names its class; only the classes of the table below are read, each
imported when a file names it, and each rebuilds itself from the parts that
``brantel._saved`` has checked. Nothing a file names is imported.
"""

from __future__ import annotations

import os
from typing import Any

from brantel._column import ColumnEncoder
from brantel._saved import Refused, read

__all__ = ["load"]


def _column_encoder() -> Any:
    return ColumnEncoder


def _scikit_learn(name: str) -> Any:
    def imported() -> Any:
        import brantel.sklearn

        return getattr(brantel.sklearn, name)

    return imported


# The classes a file may name, each imported only when a file names it; a name not here is refused.
_SAVED_CLASSES = {
    "ColumnEncoder": _column_encoder,
    **{name: _scikit_learn(name) for name in ("OrdinalEncoder", "OneHotEncoder", "LabelEncoder")},
}


def load(path: str | os.PathLike[str]) -> Any:
    """The encoder saved in `path` by its ``save``; ValueError for a file that is not one, naming the problem.

    Reads the files of ColumnEncoder and of ``brantel.sklearn``'s
    OrdinalEncoder, OneHotEncoder and LabelEncoder. Runs no code from the
    file. Needs pyarrow.
    """
    try:
        document, columns = read(path)
        name = document["class"]
        if name not in _SAVED_CLASSES:
            raise Refused(f"class {name!r} is not one brantel saves")
        return _SAVED_CLASSES[name]()._from_saved(document, columns)
    except (TypeError, ValueError) as error:
        raise ValueError(f"cannot load {os.fspath(path)!r}: {error}") from None
