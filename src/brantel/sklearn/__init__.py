"""scikit-learn's encoders, learnt and encoded by brantel: ``OrdinalEncoder``, ``OneHotEncoder``, ``LabelEncoder``.

Needs scikit-learn (from a checkout: ``pip install ".[sklearn]"``). Each is
scikit-learn's class, whose output it gives value for value by default, with
its columns of ``str`` and ``bytes`` learnt and encoded by brantel's native
encoders; ``OrdinalEncoder`` also learns chunk by chunk and numbers its
categories in other orders.
"""

try:
    import sklearn.base  # type: ignore[import-untyped]  # noqa: F401 - refuses a missing scikit-learn in one line
except ImportError as _missing:
    raise ImportError(
        f"brantel.sklearn needs scikit-learn 1.6 or later (pip install '.[sklearn]' from a checkout): {_missing}"
    ) from _missing

from brantel.sklearn._label import LabelEncoder
from brantel.sklearn._onehot import OneHotEncoder
from brantel.sklearn._ordinal import OrdinalEncoder

__all__ = ["LabelEncoder", "OneHotEncoder", "OrdinalEncoder"]

# The public names are the package's: what tracebacks, help() and pickles show.
for _public in (LabelEncoder, OneHotEncoder, OrdinalEncoder):
    _public.__module__ = "brantel.sklearn"
