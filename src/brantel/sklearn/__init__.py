"""scikit-learn transformers over brantel's encoders: ``OrdinalEncoder``.

Needs scikit-learn (from a checkout: ``pip install ".[sklearn]"``). One
``ColumnEncoder`` per column. Every parameter of scikit-learn's
``OrdinalEncoder`` has its name, default and meaning here; the differences
that remain are listed in the class's docstring.
"""

try:
    import sklearn.base  # noqa: F401 - refuses a missing scikit-learn in one line
except ImportError as _missing:
    raise ImportError(
        f"brantel.sklearn needs scikit-learn 1.6 or later (pip install '.[sklearn]' from a checkout): {_missing}"
    ) from _missing

from brantel.sklearn._ordinal import OrdinalEncoder

__all__ = ["OrdinalEncoder"]

# The public names are the package's: what tracebacks, help() and pickles show.
OrdinalEncoder.__module__ = "brantel.sklearn"
