"""The binding layer: argument binder texts, conversions, classes, arrays and
error paths, through crank_delta and the test-only module _vorn_binding_test."""
import gc
import sys
import threading
import types
import weakref

import numpy as np
import pytest


@pytest.fixture(scope="module")
def bt(vp):
    try:
        import _vorn_binding_test
    except ImportError:
        pytest.skip("_vorn_binding_test is built only in the build tree (VORN_BUILD_TESTS)")
    return _vorn_binding_test


A = np.zeros(2)

# (callable name, args, kwargs, exception type, exact message)
BINDER_CASES = [
    ("crank_delta", (A,), {}, TypeError, "crank_delta() missing 1 required positional argument: 'data1'"),
    ("crank_delta", (), {}, TypeError,
     "crank_delta() missing 2 required positional arguments: 'data0' and 'data1'"),
    ("three", (), {}, TypeError, "three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    ("three", (1, 2, 3, 4), {}, TypeError, "three() takes 3 positional arguments but 4 were given"),
    ("crank_delta", (A, A, "angle", 1), {}, TypeError,
     "crank_delta() takes from 2 to 3 positional arguments but 4 were given"),
    ("crank_delta", (A, A), {"foo": 1}, TypeError, "crank_delta() got an unexpected keyword argument 'foo'"),
    ("crank_delta", (A, A), {"data0": A}, TypeError, "crank_delta() got multiple values for argument 'data0'"),
    ("crank_delta", (A,), {"data1": A, "mode": "angle"}, None, None),
    ("sample_ctor", (), {}, TypeError, "PySample.__new__() missing 1 required positional argument: 'count'"),
    ("sample_ctor", (1,), {"count": 2}, TypeError, "PySample.__new__() got multiple values for argument 'count'"),
    ("describe", (), {}, TypeError, "PySample.describe() missing 1 required positional argument: 'prefix'"),
    ("make", (1, 2), {}, TypeError, "PySample.make() takes 1 positional arguments but 2 were given"),
    ("ping", (1,), {}, TypeError, "PyBound.ping() takes 0 positional arguments but 1 was given"),
]


def _resolve(vp, bt, name):
    if name == "crank_delta":
        return vp.crank_delta
    if name == "sample_ctor":
        return bt.PySample
    if name == "describe":
        return bt.PySample(1).describe
    if name == "make":
        return bt.PySample.make
    if name == "ping":
        return bt.PyBound.open("t").ping
    return getattr(bt, name)


@pytest.mark.parametrize("name,args,kwargs,exc,msg", BINDER_CASES)
def test_binder_messages(vp, bt, name, args, kwargs, exc, msg):
    fn = _resolve(vp, bt, name)
    if exc is None:
        fn(*args, **kwargs)
        return
    with pytest.raises(exc) as ei:
        fn(*args, **kwargs)
    assert type(ei.value) is exc
    assert str(ei.value) == msg


# (kwargs of bt.kinds, exception type or None, message, wrapped with argument prefix)
CONVERSION_CASES = [
    ({"flag": 1}, TypeError, "argument 'flag': 'int' object cannot be converted to 'PyBool'", True),
    ({"flag": "yes"}, TypeError, "argument 'flag': 'str' object cannot be converted to 'PyBool'", True),
    ({"u64": 1.5}, TypeError, "argument 'u64': 'float' object cannot be interpreted as an integer", True),
    ({"u64": -1}, OverflowError, "can't convert negative int to unsigned", False),
    ({"u64": 2**64}, OverflowError, "int too big to convert", False),
    ({"u32": 2**32}, OverflowError, "out of range integral type conversion attempted", False),
    ({"i32": -(2**31) - 1}, OverflowError, "out of range integral type conversion attempted", False),
    ({"i64": 2**63}, OverflowError, "int too big to convert", False),
    ({"text": 3}, TypeError, "argument 'text': 'int' object cannot be converted to 'PyString'", True),
    ({"items": "abc"}, TypeError, "argument 'items': Can't extract `str` to `Vec`", True),
    ({"items": 5}, TypeError, "argument 'items': 'int' object cannot be converted to 'Sequence'", True),
    ({"items": [1, "x"]}, TypeError, "argument 'items': 'str' object cannot be interpreted as an integer", True),
    ({"point": [1, 2, 3]}, TypeError, "argument 'point': 'list' object cannot be converted to 'PyTuple'", True),
    ({"point": (1, 2)}, ValueError, "expected tuple of length 3, but got tuple of length 2", False),
    ({"f32": "x"}, TypeError, "argument 'f32': must be real number, not str", True),
]


@pytest.mark.parametrize("kwargs,exc,msg,wrapped", CONVERSION_CASES)
def test_conversion_failures(bt, kwargs, exc, msg, wrapped):
    with pytest.raises(exc) as ei:
        bt.kinds(**kwargs)
    assert type(ei.value) is exc
    assert str(ei.value) == msg
    if wrapped:
        cause = ei.value.__cause__
        assert type(cause) is TypeError
        assert msg == f"argument '{next(iter(kwargs))}': {cause}"
    else:
        assert ei.value.__cause__ is None


class Indexable:
    def __index__(self):
        return 7


def test_conversion_successes(bt):
    s = bt.PySample(4)
    got = bt.kinds(u64=np.uint64(2**64 - 1), u32=Indexable(), i32=-(2**31), i64=-(2**63), flag=np.bool_(True),
                   f32=0.1, text="h\u00e9", items=np.array([3, -1]), point=(1, 2.5, 3), sample=s)
    assert got == (2**64 - 1, 7, -(2**31), -(2**63), True, float(np.float32(0.1)), "h\u00e9", [3, -1],
                   [1.0, 2.5, 3.0], 4)
    assert bt.kinds(flag=False)[4] is False
    assert bt.kinds(items=(1, 2))[7] == [1, 2]
    assert bt.kinds(items=[])[7] == []
    # None where the default is None means "not given".
    assert bt.kinds(u64=None, sample=None) == (None,) * 10


def test_none_where_default_is_a_value(bt):
    assert bt.defaults() == ("auto", None)
    assert bt.defaults(chunk_frames=None) == ("auto", None)
    with pytest.raises(TypeError) as ei:
        bt.defaults(device=None)
    assert str(ei.value) == "argument 'device': 'NoneType' object cannot be converted to 'PyString'"


def test_path_arguments(bt):
    import pathlib

    assert bt.path("a/b.pdb") == "a/b.pdb"
    assert bt.path(pathlib.Path("a") / "b.pdb") == "a/b.pdb"
    assert bt.path(b"raw") == "raw"
    with pytest.raises(TypeError) as ei:
        bt.path(3)
    assert str(ei.value).startswith("argument 'path': ")


def test_class_arguments(bt):
    b = bt.PyBound.open("x")
    with pytest.raises(TypeError) as ei:
        bt.kinds(sample=b)
    assert str(ei.value) == "argument 'sample': 'PyBound' object cannot be converted to 'PySample'"


def test_array_argument_messages(vp, bt):
    cases = [
        ((([1.0], A), {}), "argument 'data0': 'list' object cannot be converted to 'PyArray<float64, Dyn>'"),
        (((A, np.zeros(2, np.int64)), {}), "argument 'data1': type mismatch:\n from=int64, to=float64"),
        (((A, A.astype(np.float32)), {}), "argument 'data1': type mismatch:\n from=float32, to=float64"),
        (((A, A, None), {}), "argument 'mode': 'NoneType' object cannot be converted to 'PyString'"),
    ]
    for (args, kwargs), msg in cases:
        with pytest.raises(TypeError) as ei:
            vp.crank_delta(*args, **kwargs)
        assert str(ei.value) == msg
        assert type(ei.value.__cause__) is TypeError
    with pytest.raises(TypeError, match="dimensionality mismatch"):
        bt.fill(np.zeros((2, 2), np.float32))


def test_read_only_array_is_refused_not_written(bt):
    ro = np.full(4, 9.0, np.float32)
    ro.flags.writeable = False
    with pytest.raises(TypeError) as ei:
        bt.fill(ro)
    assert str(ei.value) == "argument 'out': array is read-only; a writable array is required"
    assert (ro == 9.0).all()
    # A broadcast view is read-only as well.
    with pytest.raises(TypeError):
        bt.fill(np.broadcast_to(np.float32(1), (3,)))
    # Writable strided views are written through their strides.
    base = np.full(6, -1.0, np.float32)
    assert bt.fill(base[::2]) == 3
    assert base.tolist() == [0, -1, 1, -1, 2, -1]


def test_classes_are_final_without_dict_or_weakref(bt):
    S = bt.PySample
    s = S(2, 0.5, "lab", True)
    assert s.describe("p") == "p:2:lab:T"
    assert s.describe(prefix="ab", repeat=2) == "abab:2:lab:T"
    assert s.count == 2
    assert s.same(s) is True and s.same(S(2)) is False
    assert S.__name__ == "PySample"
    with pytest.raises(TypeError):
        type("Sub", (S,), {})
    with pytest.raises(AttributeError):
        s.other = 1
    with pytest.raises(AttributeError):
        s.count = 3
    with pytest.raises(TypeError):
        weakref.ref(s)
    assert not hasattr(s, "__dict__")
    # Constructor failures raise their own error and make no object.
    with pytest.raises(RuntimeError, match="scale must be >= 0"):
        S(1, -1.0)


def test_text_signatures_and_docs(vp, bt):
    import inspect

    assert str(inspect.signature(vp.crank_delta)) == "(data0, data1, mode='distance')"
    assert vp.crank_delta.__doc__ is None
    S = bt.PySample
    assert S.__text_signature__ == "(count, scale=1.0, label=None, flag=False)"
    assert not S.__doc__
    assert str(inspect.signature(S.make)) == "(count)"
    assert S.make.__doc__ is None
    assert S.describe.__text_signature__ == "($self, prefix, repeat=1)"
    assert str(inspect.signature(S(1).describe)) == "(prefix, repeat=1)"
    # Classes without a constructor have no docstring and refuse to be called.
    assert bt.PyBound.__doc__ is None
    with pytest.raises(TypeError) as ei:
        bt.PyBound()
    assert str(ei.value) == "No constructor defined"


def test_text_signature_must_match_parameters(bt):
    with pytest.raises(ValueError, match="bad: text signature"):
        bt.add_bad_function(types.ModuleType("m"))
    m = types.ModuleType("m")
    m.as_class = True
    with pytest.raises(RuntimeError) as ei:
        bt.add_bad_function(m)
    assert ei.value.args == ("An error occurred while initializing class PyBadClass",)
    assert type(ei.value.__cause__) is ValueError
    assert "PyBadClass" in str(ei.value.__cause__)


def _run_in_thread(fn):
    out = {}

    def target():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - the point of the test
            out["error"] = e

    t = threading.Thread(target=target)
    t.start()
    t.join()
    return out


def test_thread_bound_objects(bt):
    b = bt.PyBound.open("here")
    assert b.ping() == "here"
    out = _run_in_thread(b.ping)
    err = out["error"]
    assert isinstance(err, BaseException) and not isinstance(err, Exception)
    assert "vorn_py::PyBound is unsendable, but sent to another thread" in str(err)
    assert "thread identities differ" in str(err)
    # The object stays usable on its own thread.
    assert b.ping() == "here"

    # Released on another thread: reported through the unraisable hook.
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u)
    try:
        holder = [bt.PyBound.open("gone")]

        def drop():
            del holder[0]

        _run_in_thread(drop)
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1
    assert type(seen[0].exc_value) is RuntimeError
    assert str(seen[0].exc_value) == "vorn_py::PyBound is unsendable, but is being dropped on another thread"
    # Objects of other classes may be used from any thread.
    s = bt.PySample(3)
    assert _run_in_thread(lambda: s.count)["value"] == 3


ENGINE_ERRORS = [
    ("parse", "step must be >= 1", "parse error: step must be >= 1"),
    ("mismatch", "trajectory atom count does not match system",
     "mismatch: trajectory atom count does not match system"),
    ("unsupported", "unknown device spec 'gpu'", "unsupported: unknown device spec 'gpu'"),
    ("invalid", "x", "invalid: x"),
    ("invalid_selection", "y", "invalid selection: y"),
    ("io", "", "io error: No such file or directory (os error 2)"),
]


@pytest.mark.parametrize("kind,detail,text", ENGINE_ERRORS)
def test_engine_errors_become_runtime_error(bt, kind, detail, text):
    with pytest.raises(RuntimeError) as ei:
        bt.fail(kind, detail)
    assert type(ei.value) is RuntimeError
    assert ei.value.args == (text,)


def test_no_cpp_exception_escapes(bt):
    with pytest.raises(MemoryError):
        bt.fail("bad_alloc")
    for how in ("throw", "internal", "use_conflict"):
        with pytest.raises(BaseException) as ei:
            bt.fail(how, "broken invariant")
        assert not isinstance(ei.value, Exception), how
        assert type(ei.value).__name__ == "InternalFailure"
    with pytest.raises(BaseException) as ei:
        bt.fail("throw", "broken invariant")
    assert str(ei.value) == "broken invariant"
    assert bt.fail("use_ok") == 5
    # The interpreter and the module stay usable.
    assert bt.three(1, 2, 3) == 6


@pytest.mark.parametrize("kind,dtype", [("f32", np.float32), ("f64", np.float64), ("u8", np.uint8),
                                        ("u32", np.uint32), ("u64", np.uint64), ("i32", np.int32),
                                        ("i64", np.int64)])
def test_zero_copy_arrays(bt, kind, dtype):
    a = bt.arrays(kind)
    assert a.dtype == dtype and a.shape == (2, 3)
    assert a.flags.c_contiguous and a.flags.writeable and not a.flags.owndata
    assert a.base is not None
    assert a.tolist() == [[0, 1, 2], [3, 4, 5]]
    a[0, 0] = 1
    del a
    gc.collect()


def test_array_shapes_and_strides(bt):
    b = bt.arrays("bool")
    assert b.dtype == np.bool_ and b.tolist() == [[True, False, True], [False, False, True]]
    s = bt.arrays("scalar")
    assert s.shape == () and s.dtype == np.float64 and float(s) == 0.0
    assert bt.arrays("empty2").shape == (3, 0)
    t = bt.arrays("transposed")
    assert t.shape == (3, 2) and not t.flags.c_contiguous
    assert (t == np.arange(6, dtype=np.float32).reshape(2, 3).T).all()
    view = t[1:]
    del t
    gc.collect()
    assert view.tolist() == [[1.0, 4.0], [2.0, 5.0]]  # the owner outlives the first array
    for bad in ("bad_shape", "bad_strides"):
        with pytest.raises(RuntimeError, match="invalid array shape"):
            bt.arrays(bad)


# ---- shared value conversions ------------------------------------------------


def test_coords_to_vec(bt):
    for shape in [(5, 4), (4, 3)]:
        with pytest.raises(RuntimeError) as ei:
            bt.coords_to_vec(np.zeros(shape, np.float32), 5)
        assert ei.value.args == ("coords must have shape (5, 3)",)
    src = np.arange(12, dtype=np.float32).reshape(3, 4)
    view = src.T  # (4, 3), transposed strides
    assert np.array_equal(bt.coords_to_vec(view, 4), np.ascontiguousarray(view))
    assert bt.coords_to_vec(np.zeros((0, 3), np.float32), 0).shape == (0, 3)
    with pytest.raises(TypeError, match="^argument 'coords': type mismatch"):
        bt.coords_to_vec(np.zeros((5, 3)), 5)


def test_py_box_to_box3(bt):
    f32 = np.float32
    m = np.arange(9, dtype=f32).reshape(3, 3)
    assert bt.py_box_to_box3(np.ones(2, f32), m) == ("triclinic", list(range(9)))
    # rows of a transposed view are read through strides
    assert bt.py_box_to_box3(None, m.T)[1] == m.T.ravel().tolist()
    with pytest.raises(RuntimeError) as ei:
        bt.py_box_to_box3(np.ones(3, f32), np.zeros((3, 2), f32))
    assert ei.value.args == ("box_matrix must have shape (3, 3)",)
    with pytest.raises(RuntimeError) as ei:
        bt.py_box_to_box3(np.ones(2, f32))
    assert ei.value.args == ("box_lengths must have shape (3,)",)
    assert bt.py_box_to_box3() == ("none", [0.0] * 9)
    assert bt.py_box_to_box3(np.zeros(3, f32)) == ("orthorhombic", [0.0] * 9)
    assert bt.py_box_to_box3(np.array([1, -2, np.inf], f32))[1][:3] == [1.0, -2.0, np.inf]


@pytest.mark.parametrize("obj", [[1, 2, 3], (1.0, 2.0, 3.0), np.array([1.0, 2.0, 3.0]), range(1, 4)])
def test_extract_box_accepts(bt, obj):
    assert bt.extract_box(obj) == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("obj", ["abc", [1, 2], None, [1, 2, "x"], {1: 1, 2: 2, 3: 3}, 5, np.zeros((3, 1, 2))])
def test_extract_box_refuses(bt, obj):
    with pytest.raises(RuntimeError) as ei:
        bt.extract_box(obj)
    assert ei.value.args == ("box must be a 3-length sequence",)


def test_attr_or_item(bt):
    x = object()
    assert bt.get_attr_or_item({"coords": x}, "coords") is x

    class Both(dict):
        coords = "attribute"

    assert bt.get_attr_or_item(Both(coords="item"), "coords") == "attribute"
    with pytest.raises(RuntimeError) as ei:
        bt.get_attr_or_item({}, "coords")
    assert ei.value.args == ("pack result missing 'coords'",)
    assert bt.get_attr_or_item(5, "coords", optional=True) == "<absent>"
    assert bt.get_attr_or_item({"coords": None}, "coords", optional=True) == "<absent>"
    assert bt.get_attr_or_item({"coords": 0}, "coords", optional=True) == 0


def test_json_string_to_py(bt):
    import json

    got = bt.json_string_to_py('{"b": 1, "a": {"d": 2.0, "c": null}, "u": 18446744073709551615}')
    assert got == {"b": 1, "a": {"d": 2.0, "c": None}, "u": 2**64 - 1}
    assert type(got["a"]["d"]) is float and type(got["b"]) is int
    with pytest.raises(json.JSONDecodeError):
        bt.json_string_to_py("{not json")


def test_json_value_to_py(bt):
    got = bt.json_value_to_py()
    assert list(got) == ["a", "b", "l", "s", "u"]
    assert list(got["a"]) == ["c", "d"]
    assert got["a"] == {"c": None, "d": 2.0} and type(got["a"]["d"]) is float
    assert got["b"] == 1 and type(got["b"]) is int
    assert got["u"] == 2**64 - 1
    assert got["s"] == 'h\u00e9 "q"\n'
    assert got["l"] == [True, -5, 0.1]
