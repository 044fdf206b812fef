"""Argument binding of every method and of __init__, and the traceback entries of failures."""

from __future__ import annotations

import traceback
from pathlib import Path

import numpy as np
import pytest

import brantel.tarvik as tarvik

SOURCE_ROOT = Path(__file__).resolve().parents[1] / "src"

ONE_PARAMETER = [
    ("partial_fit", "seq"),
    ("fit", "seq"),
    ("transform", "seq"),
    ("inverse_transform", "seq"),
    ("__setstate__", "state"),
    ("_setstate_stub", "state"),
]
ZERO_PARAMETER = ["finalize", "__getstate__", "_reduce_stub"]
STUB_MESSAGE = "no default __reduce__ due to non-trivial __cinit__"


class Name(str):
    """A keyword name equal to a parameter's name, but never the same object."""


def entry(encoder_type, member):
    return f"brantel.tarvik.{encoder_type.__name__}.{member}"


def added_entries(error):
    """The names of the traceback entries below the frames of this file."""
    return [f.name for f in traceback.extract_tb(error.__traceback__) if f.filename != __file__]


# -- one-parameter methods -------------------------------------------------

# (call, message): `call(method, parameter_name)`; the message is filled
# with the method name m and the parameter name p. The argument values are
# ones no method accepts, so a binding that wrongly succeeds fails otherwise.
ONE_PARAMETER_ERRORS = [
    pytest.param(
        lambda f, p: f(),
        "{m}() takes exactly 1 positional argument (0 given)",
        id="nothing",
    ),
    pytest.param(
        lambda f, p: f(1, 2),
        "{m}() takes exactly 1 positional argument (2 given)",
        id="two positional",
    ),
    pytest.param(
        lambda f, p: f(1, 2, 3),
        "{m}() takes exactly 1 positional argument (3 given)",
        id="three positional",
    ),
    pytest.param(
        lambda f, p: f(1, 2, **{p: 3}),
        "{m}() takes exactly 1 positional argument (2 given)",
        id="two positional and the keyword",
    ),
    pytest.param(
        lambda f, p: f(1, 2, foo=3),
        "{m}() takes exactly 1 positional argument (2 given)",
        id="two positional and another keyword",
    ),
    pytest.param(
        lambda f, p: f(1, **{p: 2}),
        "{m}() got multiple values for keyword argument '{p}'",
        id="positional and the keyword",
    ),
    pytest.param(
        lambda f, p: f(1, **{Name(p): 2}),
        "{m}() got multiple values for keyword argument '{p}'",
        id="positional and an equal keyword name",
    ),
    pytest.param(
        lambda f, p: f(1, **{p: 2, "foo": 3}),
        "{m}() got multiple values for keyword argument '{p}'",
        id="positional, the keyword first",
    ),
    pytest.param(
        lambda f, p: f(1, foo=2),
        "{m}() got an unexpected keyword argument 'foo'",
        id="positional and another keyword",
    ),
    pytest.param(
        lambda f, p: f(1, **{"foo": 2, p: 3}),
        "{m}() got an unexpected keyword argument 'foo'",
        id="positional, another keyword first",
    ),
    pytest.param(
        lambda f, p: f(**{p: 1, "foo": 2}),
        "{m}() got an unexpected keyword argument 'foo'",
        id="the keyword, then another",
    ),
    pytest.param(
        lambda f, p: f(**{"foo": 1, p: 2}),
        "{m}() got an unexpected keyword argument 'foo'",
        id="another keyword, then the keyword",
    ),
    pytest.param(
        lambda f, p: f(**{Name(p): 1, "foo": 2}),
        "{m}() got an unexpected keyword argument 'foo'",
        id="an equal keyword name, then another",
    ),
    pytest.param(
        lambda f, p: f(foo=1),
        "{m}() takes exactly 1 positional argument (0 given)",
        id="another keyword only",
    ),
    pytest.param(
        lambda f, p: f(foo=1, bar=2),
        "{m}() takes exactly 1 positional argument (0 given)",
        id="other keywords only",
    ),
    pytest.param(
        lambda f, p: f(**{{"seq": "state", "state": "seq"}[p]: 1}),
        "{m}() takes exactly 1 positional argument (0 given)",
        id="the other methods' keyword",
    ),
]


@pytest.mark.parametrize("call, message", ONE_PARAMETER_ERRORS)
@pytest.mark.parametrize("method, param", ONE_PARAMETER)
def test_one_parameter_binding_errors(encoder_type, method, param, call, message):
    with pytest.raises(TypeError) as caught:
        call(getattr(encoder_type(), method), param)
    assert str(caught.value) == message.format(m=method, p=param)
    assert added_entries(caught.value) == [entry(encoder_type, method)]


def prepared_call(encoder_type, label, method):
    """A fresh encoder made ready for `method`, and an argument it accepts."""
    enc = encoder_type()
    a, b = label("a"), label("b")
    if method in ("transform", "inverse_transform"):
        enc.fit([a, b])
    argument = {
        "partial_fit": [a, b],
        "fit": [a, b],
        "transform": [b, a],
        "inverse_transform": np.array([1, 0], dtype=np.uintp),
        "__setstate__": ({a: 0, b: 1},),
        "_setstate_stub": ({a: 0, b: 1},),
    }[method]
    return enc, argument


@pytest.mark.parametrize(
    "binding",
    [
        pytest.param(lambda f, p, x: f(x), id="positional"),
        pytest.param(lambda f, p, x: f(**{p: x}), id="keyword"),
        pytest.param(lambda f, p, x: f(**{Name(p): x}), id="equal keyword name"),
    ],
)
@pytest.mark.parametrize("method, param", ONE_PARAMETER)
def test_one_parameter_binds_its_argument(encoder_type, label, method, param, binding):
    enc, argument = prepared_call(encoder_type, label, method)
    bound = getattr(enc, method)
    if method == "_setstate_stub":
        with pytest.raises(TypeError) as caught:
            binding(bound, param, argument)
        assert str(caught.value) == STUB_MESSAGE
        assert added_entries(caught.value) == [entry(encoder_type, method)]
        return
    result = binding(bound, param, argument)
    expected = {"transform": [1, 0], "inverse_transform": [label("b"), label("a")]}.get(method)
    assert (result if result is None else result.tolist()) == expected
    assert enc.labels == {label("a"): 0, label("b"): 1}


# -- zero-parameter methods ------------------------------------------------

ZERO_PARAMETER_ERRORS = [
    pytest.param(lambda f: f(1), "{m}() takes exactly 0 positional arguments (1 given)", id="one positional"),
    pytest.param(lambda f: f(1, 2), "{m}() takes exactly 0 positional arguments (2 given)", id="two positional"),
    # The count is checked before the keywords.
    pytest.param(lambda f: f(1, x=2), "{m}() takes exactly 0 positional arguments (1 given)", id="both"),
    pytest.param(lambda f: f(x=1), "{m}() got an unexpected keyword argument 'x'", id="keyword"),
    pytest.param(lambda f: f(x=1, y=2), "{m}() got an unexpected keyword argument 'x'", id="keywords"),
    pytest.param(lambda f: f(y=1, x=2), "{m}() got an unexpected keyword argument 'y'", id="keywords reversed"),
    pytest.param(lambda f: f(seq=1), "{m}() got an unexpected keyword argument 'seq'", id="seq"),
]


@pytest.mark.parametrize("call, message", ZERO_PARAMETER_ERRORS)
@pytest.mark.parametrize("method", ZERO_PARAMETER)
def test_zero_parameter_argument_errors(encoder_type, method, call, message):
    with pytest.raises(TypeError) as caught:
        call(getattr(encoder_type(), method))
    assert str(caught.value) == message.format(m=method)
    assert added_entries(caught.value) == []


def test_zero_parameter_methods_run_without_arguments(encoder_type, label):
    enc = encoder_type()
    enc.fit([label("a")])
    assert enc.finalize() is None
    assert list(enc.classes) == [label("a")]
    assert enc.__getstate__()[0] == {label("a"): 0}
    with pytest.raises(TypeError) as caught:
        enc._reduce_stub()
    assert str(caught.value) == STUB_MESSAGE
    assert added_entries(caught.value) == [entry(encoder_type, "_reduce_stub")]


# -- __init__ ----------------------------------------------------------------

INIT_ERRORS = [
    pytest.param(lambda f: f(1), "__init__() takes exactly 0 positional arguments (1 given)", id="one positional"),
    pytest.param(lambda f: f(1, 2), "__init__() takes exactly 0 positional arguments (2 given)", id="two positional"),
    pytest.param(lambda f: f(1, a=2), "__init__() takes exactly 0 positional arguments (1 given)", id="both"),
    pytest.param(lambda f: f(a=1), "__init__() got an unexpected keyword argument 'a'", id="keyword"),
    # Every keyword is visited; the last one is named.
    pytest.param(lambda f: f(a=1, b=2), "__init__() got an unexpected keyword argument 'b'", id="keywords"),
    pytest.param(lambda f: f(b=1, a=2), "__init__() got an unexpected keyword argument 'a'", id="keywords reversed"),
]


@pytest.mark.parametrize("call, message", INIT_ERRORS)
@pytest.mark.parametrize(
    "initialiser",
    [pytest.param(lambda t: t, id="constructor"), pytest.param(lambda t: t().__init__, id="__init__")],
)
def test_init_argument_errors(encoder_type, initialiser, call, message):
    with pytest.raises(TypeError) as caught:
        call(initialiser(encoder_type))
    assert str(caught.value) == message
    assert added_entries(caught.value) == []


def test_init_takes_nothing(encoder_type):
    enc = encoder_type()
    assert type(enc) is encoder_type
    assert enc.__init__() is None


# -- traceback entries -------------------------------------------------------


def last_frame(error):
    tb = error.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


@pytest.mark.parametrize("method, param", ONE_PARAMETER)
def test_entry_of_a_binding_failure(encoder_type, method, param):
    frames = []
    for _ in range(2):
        with pytest.raises(TypeError) as caught:
            getattr(encoder_type(), method)()
        frames.append(last_frame(caught.value))
    tb = frames[0]
    code = tb.tb_frame.f_code
    assert code.co_name == entry(encoder_type, method)
    assert code.co_filename.startswith("brantel/tarvik/")
    source = SOURCE_ROOT / code.co_filename
    assert source.is_file(), source
    assert 1 <= tb.tb_lineno <= len(source.read_text().splitlines())
    assert tb.tb_frame.f_globals is vars(tarvik)
    # One code object per failing line, made once.
    assert frames[1].tb_frame.f_code is code
    assert frames[1].tb_lineno == tb.tb_lineno


@pytest.mark.parametrize(
    "call, error_type, message, entries",
    [
        pytest.param(
            lambda e, label: e.partial_fit(1),
            TypeError,
            "'int' object is not iterable",
            ["partial_fit"],
            id="partial_fit",
        ),
        # fit runs partial_fit by attribute lookup: both add their entry.
        pytest.param(
            lambda e, label: e.fit(1),
            TypeError,
            "'int' object is not iterable",
            ["fit", "partial_fit"],
            id="fit",
        ),
        pytest.param(
            lambda e, label: e.transform([label("never learnt")]),
            IndexError,
            {"BytesLabelEncoder": "map::at", "StringLabelEncoder": "_Map_base::at"},
            ["transform"],
            id="transform",
        ),
        pytest.param(
            lambda e, label: e.__setstate__(None),
            TypeError,
            "'NoneType' object is not subscriptable",
            ["__setstate__"],
            id="__setstate__",
        ),
    ],
)
def test_failures_after_binding_add_the_method_entry(encoder_type, label, call, error_type, message, entries):
    with pytest.raises(error_type) as caught:
        call(encoder_type(), label)
    if isinstance(message, dict):
        message = message[encoder_type.__name__]
    assert str(caught.value) == message
    assert added_entries(caught.value) == [entry(encoder_type, name) for name in entries]


# -- keyword names the language cannot pass ------------------------------------

# Vector calls with keyword-name tuples built by hand: names that are not str,
# an empty tuple, and the same name twice. Python syntax passes none of these,
# so they go through the C API, in a fresh interpreter. Each script collects
# its mismatches and fails with all of them at the end.
NATIVE_HELPERS = r"""
import ctypes, traceback
import brantel.tarvik
Encoder = getattr(brantel.tarvik, TYPE_NAME)

vectorcall = ctypes.pythonapi.PyObject_Vectorcall
vectorcall.restype = ctypes.py_object
vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
call_object = ctypes.pythonapi.PyObject_Call
call_object.restype = ctypes.py_object
call_object.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]

def call(function, positional, names, values=None):
    values = list(values if values is not None else range(len(names)))
    vector = (ctypes.py_object * (len(positional) + len(values)))(*positional, *values)
    return vectorcall(function, vector, len(positional), names)

class Name(str):
    pass

def label(text):
    return text if Encoder.__name__ == "StringLabelEncoder" else text.encode()

failures = []

def expect_error(description, thunk, message, entries):
    try:
        thunk()
    except TypeError as error:
        got = (str(error), [f.name for f in traceback.extract_tb(error.__traceback__) if f.filename != "<string>"])
        if got != (message, entries):
            failures.append(f"{description}: {got!r} != {(message, entries)!r}")
    else:
        failures.append(f"{description}: no error")

def expect(description, got, wanted):
    if got != wanted:
        failures.append(f"{description}: {got!r} != {wanted!r}")
"""

ONE_PARAMETER_AND_INIT = r"""
for method, param in [("partial_fit", "seq"), ("fit", "seq"), ("transform", "seq"),
                      ("inverse_transform", "seq"), ("__setstate__", "state"), ("_setstate_stub", "state")]:
    bound = getattr(Encoder(), method)
    entries = [f"brantel.tarvik.{Encoder.__name__}.{method}"]
    keywords = f"{method}() keywords must be strings"
    def count(given):
        return f"{method}() takes exactly 1 positional argument ({given} given)"
    cases = [
        ([1], (1,), keywords),
        ([1], (b"seq",), keywords),
        ([1], ("foo", 1), f"{method}() got an unexpected keyword argument 'foo'"),
        ([], (1,), keywords),
        ([], (param, 1), keywords),
        ([], (1, param), keywords),
        ([], ("foo", 1), keywords),
        ([], (), count(0)),
        ([1, 2], (), count(2)),
        ([1, 2], (1,), count(2)),
    ]
    for positional, names, message in cases:
        expect_error(f"{method}{positional} names={names!r}", lambda: call(bound, positional, names), message, entries)

# An empty name tuple, and a name given twice: the name identical to the
# parameter's wins over one that is only equal to it.
a, b = label("a"), label("b")
for positional, names, values, learnt in [
    ([[a]], (), [], {a: 0}),
    ([], ("seq", Name("seq")), [[a], [b]], {a: 0}),
    ([], (Name("seq"), "seq"), [[a], [b]], {b: 0}),
    ([], (Name("seq"), Name("seq")), [[a], [b]], {a: 0}),
]:
    enc = Encoder()
    expect(f"fit{positional} names={names!r}", call(enc.fit, positional, names, values), None)
    expect(f"labels after fit{positional} names={names!r}", enc.labels, learnt)

for method in ("finalize", "__getstate__", "_reduce_stub"):
    expect_error(f"{method}(1) names=(1,)", lambda: call(getattr(Encoder(), method), [1], (1,)),
                 f"{method}() takes exactly 0 positional arguments (1 given)", [])
expect("finalize() names=()", call(Encoder().finalize, [], ()), None)

for kwargs in ({1: 2}, {"a": 1, 2: 3}, {2: 3, "a": 1}):
    message = "__init__() keywords must be strings"
    expect_error(f"constructor {kwargs!r}", lambda: call_object(Encoder, (), kwargs), message, [])
    expect_error(f"__init__ {kwargs!r}", lambda: call_object(Encoder().__init__, (), kwargs), message, [])

assert not failures, "\n".join(failures)
"""

# A zero-parameter method names its first keyword in the message, which
# must not be done with a name that is not a str.
ZERO_PARAMETER_NON_STR = r"""
for method in ("finalize", "__getstate__", "_reduce_stub"):
    for names in [(1,), (b"x",), (1, "x")]:
        expect_error(f"{method}() names={names!r}", lambda: call(getattr(Encoder(), method), [], names),
                     f"{method}() keywords must be strings", [])

assert not failures, "\n".join(failures)
"""


@pytest.mark.parametrize(
    "body", [ONE_PARAMETER_AND_INIT, ZERO_PARAMETER_NON_STR], ids=["one-parameter", "zero-parameter"]
)
def test_keyword_names_from_native_callers(python, encoder_type, body):
    python(f"TYPE_NAME = {encoder_type.__name__!r}\n" + NATIVE_HELPERS + body)
