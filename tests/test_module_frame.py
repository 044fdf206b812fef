"""The module frame: import, namespace, the two type objects, and the import steps.

Whatever replays or disturbs an import step runs in a fresh interpreter.
"""

from __future__ import annotations

import builtins
import gc
import sys
import textwrap
import types
import typing
import weakref

import numpy
import pytest

import brantel.tarvik as tarvik
from brantel.tarvik import BytesLabelEncoder, StringLabelEncoder

TYPES = [BytesLabelEncoder, StringLabelEncoder]
METHODS = [
    "partial_fit",
    "fit",
    "transform",
    "finalize",
    "inverse_transform",
    "__getstate__",
    "__setstate__",
    "_reduce_stub",
    "_setstate_stub",
]
PROPERTIES = ["labels", "classes"]

# Type flags, from CPython's object.h.
MANAGED_WEAKREF = 1 << 3
MANAGED_DICT = 1 << 4
IMMUTABLETYPE = 1 << 8
HEAPTYPE = 1 << 9
BASETYPE = 1 << 10
READY = 1 << 12
HAVE_GC = 1 << 14
HAVE_VERSION_TAG = 1 << 18

REINIT_MESSAGE = "Module 'tarvik' has already been imported. Re-initialisation is not supported."

# ctypes bindings for calling the import steps directly; prefixed to the code
# run in a fresh interpreter.
CAPI = """
import ctypes
api = ctypes.pythonapi
api.PyModule_GetDef.restype = ctypes.c_void_p
api.PyModule_GetDef.argtypes = [ctypes.py_object]
api.PyModule_ExecDef.restype = ctypes.c_int
api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
"""


def with_capi(code: str) -> str:
    return CAPI + textwrap.dedent(code)


# -- namespace -------------------------------------------------------------


def test_namespace():
    assert set(vars(tarvik)) == {
        "__name__",
        "__doc__",
        "__package__",
        "__loader__",
        "__spec__",
        "__file__",
        "__builtins__",
        "BytesLabelEncoder",
        "StringLabelEncoder",
        "Iterable",
        "np",
        "__test__",
    }
    assert tarvik.np is numpy
    assert tarvik.Iterable is typing.Iterable
    assert type(tarvik.__test__) is dict and tarvik.__test__ == {}
    assert tarvik.__builtins__ is builtins
    assert tarvik.BytesLabelEncoder is BytesLabelEncoder
    assert tarvik.StringLabelEncoder is StringLabelEncoder


def test_attributes_from_the_import_spec():
    spec = tarvik.__spec__
    assert tarvik.__name__ == spec.name == "brantel.tarvik"
    assert tarvik.__package__ == "brantel"
    assert tarvik.__loader__ is spec.loader
    assert tarvik.__file__ == spec.origin
    # An extension module is no package: its spec has no search locations.
    assert spec.submodule_search_locations is None
    assert not hasattr(tarvik, "__path__")


@pytest.mark.parametrize("encoder_type", TYPES, ids=["bytes", "str"])
def test_no_docs(encoder_type):
    assert tarvik.__doc__ is None
    assert encoder_type.__doc__ is None
    for name in METHODS + PROPERTIES:
        assert getattr(encoder_type, name).__doc__ is None, name


# -- the type objects ------------------------------------------------------


@pytest.mark.parametrize("encoder_type", TYPES, ids=["bytes", "str"])
def test_type_object(encoder_type):
    name = encoder_type.__name__
    assert name in ("BytesLabelEncoder", "StringLabelEncoder")
    assert encoder_type.__qualname__ == name
    assert encoder_type.__module__ == "brantel.tarvik"
    assert repr(encoder_type) == f"<class 'brantel.tarvik.{name}'>"
    assert type(encoder_type) is type
    assert encoder_type.__mro__ == (encoder_type, object)
    # Only the constructor, the initialiser and the two tables, in table order.
    assert list(vars(encoder_type)) == ["__new__", "__init__", *METHODS, *PROPERTIES, "__doc__"]
    for method in METHODS:
        descriptor = vars(encoder_type)[method]
        assert type(descriptor) is types.MethodDescriptorType
        assert descriptor.__qualname__ == f"{name}.{method}"
        assert descriptor.__objclass__ is encoder_type
    for prop in PROPERTIES:
        assert type(vars(encoder_type)[prop]) is types.GetSetDescriptorType
        assert vars(encoder_type)[prop].__qualname__ == f"{name}.{prop}"


@pytest.mark.parametrize("encoder_type", TYPES, ids=["bytes", "str"])
def test_static_immutable_type_without_gc(encoder_type):
    flags = encoder_type.__flags__
    for flag in (IMMUTABLETYPE, BASETYPE, READY, HAVE_VERSION_TAG):
        assert flags & flag, hex(flag)
    for flag in (HEAPTYPE, HAVE_GC, MANAGED_DICT, MANAGED_WEAKREF):
        assert not flags & flag, hex(flag)
    assert encoder_type.__itemsize__ == 0
    assert encoder_type.__dictoffset__ == 0
    assert encoder_type.__weakrefoffset__ == 0
    assert not gc.is_tracked(encoder_type())


@pytest.mark.parametrize(
    "change, name",
    [
        pytest.param(lambda t: setattr(t, "extra", 1), "extra", id="set new"),
        pytest.param(lambda t: setattr(t, "fit", None), "fit", id="set method"),
        pytest.param(lambda t: setattr(t, "labels", None), "labels", id="set property"),
        pytest.param(lambda t: setattr(t, "__doc__", "text"), "__doc__", id="set doc"),
        pytest.param(lambda t: delattr(t, "fit"), "fit", id="delete method"),
        pytest.param(lambda t: delattr(t, "classes"), "classes", id="delete property"),
    ],
)
@pytest.mark.parametrize("encoder_type", TYPES, ids=["bytes", "str"])
def test_type_attributes_cannot_change(encoder_type, change, name):
    before = dict(vars(encoder_type))
    with pytest.raises(TypeError) as caught:
        change(encoder_type)
    assert str(caught.value) == (
        f"cannot set '{name}' attribute of immutable type 'brantel.tarvik.{encoder_type.__name__}'"
    )
    assert dict(vars(encoder_type)) == before


@pytest.mark.parametrize("prop", PROPERTIES)
def test_properties_are_read_only(encoder_type, prop):
    enc = encoder_type()
    message = f"attribute '{prop}' of 'brantel.tarvik.{encoder_type.__name__}' objects is not writable"
    with pytest.raises(AttributeError) as caught:
        setattr(enc, prop, {})
    assert str(caught.value) == message
    with pytest.raises(AttributeError) as caught:
        delattr(enc, prop)
    assert str(caught.value) == message


def test_instances_have_no_dict_and_no_weakrefs(encoder_type):
    enc = encoder_type()
    qualified = f"brantel.tarvik.{encoder_type.__name__}"
    with pytest.raises(AttributeError) as caught:
        enc.extra = 1
    # 3.13 adds why the attribute cannot be set.
    why = " and no __dict__ for setting new attributes" if sys.version_info >= (3, 13) else ""
    assert str(caught.value) == f"'{qualified}' object has no attribute 'extra'{why}"
    with pytest.raises(AttributeError):
        enc.__dict__
    with pytest.raises(TypeError) as caught:
        weakref.ref(enc)
    assert str(caught.value) == f"cannot create weak reference to '{qualified}' object"


def test_subclass_gets_methods_and_properties(encoder_type, label):
    class Derived(encoder_type):
        pass

    enc = Derived()
    assert isinstance(enc, encoder_type)
    enc.fit([label("x"), label("y"), label("x")])
    enc.finalize()
    assert enc.labels == {label("x"): 0, label("y"): 1}
    assert list(enc.classes) == [label("x"), label("y")]
    assert enc.transform([label("y")]).tolist() == [1]
    # A Python subclass is an ordinary heap type, with a dict and weakrefs.
    enc.note = "kept"
    assert weakref.ref(enc)() is enc
    Derived.extra = 1


# -- the import steps, each in a fresh interpreter ---------------------------


def test_import_again_gives_the_same_module(python):
    python(
        """
        import importlib, sys
        import brantel.tarvik as first
        string_type, bytes_type = first.StringLabelEncoder, first.BytesLabelEncoder
        first.__test__["marker"] = 1

        del sys.modules["brantel.tarvik"]
        again = importlib.import_module("brantel.tarvik")
        assert again is first
        for name in ("brantel", "brantel.tarvik"):
            del sys.modules[name]
        import brantel.tarvik as third
        assert third is first
        assert third.StringLabelEncoder is string_type and third.BytesLabelEncoder is bytes_type
        # The namespace was not built again.
        assert third.__test__ == {"marker": 1}
        enc = third.BytesLabelEncoder()
        enc.fit([b"a"])
        assert enc.labels == {b"a": 0}
        """
    )


def test_no_version_warning_under_this_interpreter(python):
    python(
        """
        import warnings
        warnings.simplefilter("error", RuntimeWarning)
        import brantel.tarvik
        """
    )


def test_second_interpreter_is_refused(python):
    # A subinterpreter sharing the main interpreter's GIL, so that the import
    # reaches the module's own check.
    python(
        """
        import sys
        import brantel.tarvik as tarvik

        # The failure of a script in the other interpreter, as text, or None.
        if sys.version_info >= (3, 13):
            import _interpreters as interpreters

            other = interpreters.create("legacy")
            prefix = "ImportError: "

            def failure(script):
                snapshot = interpreters.run_string(other, script)
                return None if snapshot is None else snapshot.formatted
        else:
            import _xxsubinterpreters as interpreters

            other = interpreters.create(isolated=False)
            prefix = "<class 'ImportError'>: "

            def failure(script):
                try:
                    interpreters.run_string(other, script)
                except interpreters.RunFailedError as error:
                    return str(error)
                return None

        message = failure("import brantel.tarvik")
        assert message == (
            prefix + "Interpreter change detected - this module can only be "
            "loaded into one interpreter per process."
        ), message
        # Refused again, not half-loaded.
        message = failure("import brantel.tarvik")
        assert message is not None and "Interpreter change detected" in message, message
        interpreters.destroy(other)

        enc = tarvik.StringLabelEncoder()
        enc.fit(["a", "b"])
        assert enc.transform(["b"]).tolist() == [1]
        """
    )


def test_execution_step_again_on_the_loaded_module_does_nothing(python):
    python(
        with_capi(
            """
            import brantel.tarvik as tarvik
            definition = api.PyModule_GetDef(tarvik)
            del tarvik.__test__
            tarvik.np = "replaced"
            assert api.PyModule_ExecDef(tarvik, definition) == 0
            assert not hasattr(tarvik, "__test__")
            assert tarvik.np == "replaced"
            """
        )
    )


def test_execution_step_on_another_module_is_refused(python):
    python(
        with_capi(
            f"""
            import importlib, sys, types
            import brantel.tarvik as tarvik
            definition = api.PyModule_GetDef(tarvik)
            other = types.ModuleType("other")
            before = dict(vars(other))
            try:
                api.PyModule_ExecDef(other, definition)
            except RuntimeError as error:
                assert str(error) == {REINIT_MESSAGE!r}, str(error)
            else:
                raise AssertionError("the execution step accepted another module")
            assert vars(other) == before

            # The loaded module is still the recorded one, and still works.
            del sys.modules["brantel.tarvik"]
            assert importlib.import_module("brantel.tarvik") is tarvik
            enc = tarvik.BytesLabelEncoder()
            enc.fit([b"a", b"b"])
            assert enc.inverse_transform(enc.transform([b"b", b"a"])).tolist() == [b"b", b"a"]
            """
        )
    )


@pytest.mark.parametrize(
    "block, unblock, error_type, message",
    [
        pytest.param(
            "sys.modules['numpy'] = None",
            "del sys.modules['numpy']",
            "ModuleNotFoundError",
            "import of numpy halted; None in sys.modules",
            id="numpy",
        ),
        pytest.param(
            "sys.modules['typing'] = None",
            "del sys.modules['typing']",
            "ModuleNotFoundError",
            "import of typing halted; None in sys.modules",
            id="typing",
        ),
        pytest.param(
            "import typing; saved = typing.Iterable; del typing.Iterable",
            "typing.Iterable = saved",
            "ImportError",
            "cannot import name Iterable",
            id="Iterable",
        ),
    ],
)
def test_failed_import_can_be_retried(python, block, unblock, error_type, message):
    python(
        f"""
        import sys, traceback
        {block}
        try:
            import brantel.tarvik
        except ImportError as error:
            assert type(error).__name__ == {error_type!r}, repr(error)
            assert str(error) == {message!r}, str(error)
            entries = [f for f in traceback.extract_tb(error.__traceback__) if f.name == "init brantel.tarvik"]
            assert len(entries) == 1, traceback.format_tb(error.__traceback__)
            assert entries[0].filename.startswith("brantel/tarvik/"), entries[0].filename
        else:
            raise AssertionError("the import succeeded")
        assert "brantel.tarvik" not in sys.modules

        {unblock}
        import numpy, typing
        import brantel.tarvik as tarvik
        assert tarvik.np is numpy and tarvik.Iterable is typing.Iterable
        assert tarvik.__test__ == {{}}
        enc = tarvik.StringLabelEncoder()
        enc.fit(["a", "b"])
        assert enc.transform(["b", "a"]).tolist() == [1, 0]
        """
    )


def test_creation_step_copies_the_spec(python):
    # The creation step run by hand on the loaded definition, with specs the
    # import system would never build; nothing is imported the usual way.
    python(
        with_capi(
            f"""
            import types
            library = ctypes.PyDLL({tarvik.__file__!r})
            library.PyInit_tarvik.restype = ctypes.c_void_p
            definition = library.PyInit_tarvik()

            def create(spec):
                return api.PyModule_FromDefAndSpec2(definition, spec, 1013)

            bare = create(types.SimpleNamespace(name="brantel.tarvik"))
            assert vars(bare) == {{
                "__name__": "brantel.tarvik", "__doc__": None, "__package__": None,
                "__loader__": None, "__spec__": None,
            }}, vars(bare)

            nones = create(types.SimpleNamespace(
                name="brantel.tarvik", loader=None, origin=None, parent=None, submodule_search_locations=None,
            ))
            assert "__file__" in vars(nones) and nones.__file__ is None
            assert nones.__loader__ is None and nones.__package__ is None
            assert not hasattr(nones, "__path__")

            loader, locations = object(), ["/somewhere"]
            full = create(types.SimpleNamespace(
                name="pkg.mod", loader=loader, origin="/somewhere/mod.so", parent="pkg",
                submodule_search_locations=locations,
            ))
            assert full.__name__ == "pkg.mod"
            assert full.__loader__ is loader
            assert full.__file__ == "/somewhere/mod.so"
            assert full.__package__ == "pkg"
            assert full.__path__ is locations

            try:
                create(types.SimpleNamespace(origin="/x"))
            except AttributeError as error:
                assert str(error) == "'types.SimpleNamespace' object has no attribute 'name'", str(error)
            else:
                raise AssertionError("a spec without a name was accepted")

            class Failing:
                name = "brantel.tarvik"
                loader = None
                @property
                def origin(self):
                    raise KeyError("origin")
            try:
                create(Failing())
            except KeyError as error:
                assert error.args == ("origin",)
            else:
                raise AssertionError("the error of the module spec's attribute was swallowed")

            # Creating records nothing; the execution step makes `bare` the
            # module, and a plain import then hands that one back.
            assert api.PyModule_ExecDef(bare, definition) == 0
            assert bare.StringLabelEncoder.__name__ == "StringLabelEncoder"
            import brantel.tarvik
            assert brantel.tarvik is bare
            """
        )
    )
