"""crank_delta: element-wise difference, plain or wrapped into [-180, 180)."""
import numpy as np
import pytest


def angle_reference(a, b):
    d = np.asarray(b, dtype=np.float64) - np.asarray(a, dtype=np.float64)
    r = np.fmod(d + 180.0, 360.0)
    r = np.where(r < 0, r + 360.0, r)
    return r - 180.0


ANGLE_TABLE = [
    (180.0, -180.0), (-180.0, -180.0), (190.0, -170.0), (-190.0, 170.0), (540.0, -180.0),
    (-540.0, -180.0), (359.0, -1.0), (-0.0, 0.0), (-180.0 - 2.0**-45, 180.0),
]


def test_angle_table_matches_fmod_reference(vp):
    diffs = np.array([d for d, _ in ANGLE_TABLE])
    got = vp.crank_delta(np.zeros_like(diffs), diffs, "angle")
    want = np.array([w for _, w in ANGLE_TABLE])
    assert got.tolist() == want.tolist()
    assert np.array_equal(got, angle_reference(np.zeros_like(diffs), diffs))
    assert not np.signbit(got[7])  # -0.0 gives +0.0
    assert np.nextafter(-180.0, -np.inf) == -180.0 - 2.0**-45


def test_nan_and_infinity(vp):
    d = np.array([np.nan, np.inf, -np.inf, 1.0])
    zero = np.zeros(4)
    ang = vp.crank_delta(zero, d, "angle")
    assert np.isnan(ang[:3]).all() and ang[3] == 1.0
    dist = vp.crank_delta(zero, d)
    assert np.isnan(dist[0]) and dist[1] == np.inf and dist[2] == -np.inf
    # inf - inf is NaN in both modes
    assert np.isnan(vp.crank_delta(np.array([np.inf]), np.array([np.inf]))[0])


def test_random_values_match_numpy(vp):
    rng = np.random.default_rng(7)
    a = rng.uniform(-1000, 1000, (7, 5, 3))
    b = rng.uniform(-1000, 1000, (7, 5, 3))
    assert np.array_equal(vp.crank_delta(a, b), b - a)
    assert np.array_equal(vp.crank_delta(a, b, mode="angle"), angle_reference(a, b))


def test_layouts_pair_by_index(vp):
    rng = np.random.default_rng(1)
    a = np.asfortranarray(rng.normal(size=(4, 6)))
    b = rng.normal(size=(4, 6))
    out = vp.crank_delta(a, b)
    assert out.flags.c_contiguous and out.flags.writeable and out.dtype == np.float64
    assert np.array_equal(out, b - a)
    big = rng.normal(size=(8, 18))
    strided = big[::2, ::-3]  # non-contiguous, negative stride
    out = vp.crank_delta(strided, b, "angle")
    assert np.array_equal(out, angle_reference(strided, b))
    # inputs are only read
    before = big.copy()
    vp.crank_delta(strided, b)
    assert np.array_equal(big, before)
    # read-only inputs are fine
    ro = b.copy()
    ro.flags.writeable = False
    assert np.array_equal(vp.crank_delta(ro, ro), np.zeros_like(b))


@pytest.mark.parametrize("shape", [(0,), (3, 0), (), (2, 1, 3)])
def test_shapes(vp, shape):
    a = np.ones(shape)
    b = np.full(shape, 4.0)
    out = vp.crank_delta(a, b)
    assert out.shape == shape and out.dtype == np.float64
    assert np.array_equal(out, b - a)


@pytest.mark.parametrize("s0,s1", [((2, 3), (3, 2)), ((6,), (2, 3)), ((), (1,))])
def test_shape_mismatch(vp, s0, s1):
    with pytest.raises(RuntimeError) as ei:
        vp.crank_delta(np.zeros(s0), np.zeros(s1), "bogus")  # shape is checked before mode
    assert type(ei.value) is RuntimeError
    assert ei.value.args == ("crank requires data0 and data1 with the same shape",)


@pytest.mark.parametrize("mode,ok", [
    ("ANGLE", True), ("Distance", True), ("distance\n", True), (" Angle ", True), ("\u00a0angle\u2003", True),
    ("angles", False), ("", False), ("dist", False), ("\u0130ngle", False),
])
def test_mode_text(vp, mode, ok):
    a = np.array([0.0])
    b = np.array([190.0])
    if ok:
        expected = -170.0 if "ngle" in mode.lower() else 190.0
        assert vp.crank_delta(a, b, mode).tolist() == [expected]
    else:
        with pytest.raises(RuntimeError) as ei:
            vp.crank_delta(a, b, mode)
        assert ei.value.args == ("crank mode must be 'distance' or 'angle'",)


@pytest.mark.parametrize("bad", [[1.0, 2.0], np.array([1, 2]), np.array([1.0, 2.0], np.float32), 3.0])
def test_refused_inputs(vp, bad):
    with pytest.raises(TypeError, match="^argument 'data0': "):
        vp.crank_delta(bad, np.zeros(2))
    with pytest.raises(TypeError, match="^argument 'data1': "):
        vp.crank_delta(np.zeros(2), bad)


def test_mode_none_and_signature(vp):
    import inspect

    with pytest.raises(TypeError, match="^argument 'mode': "):
        vp.crank_delta(np.zeros(1), np.zeros(1), None)
    assert str(inspect.signature(vp.crank_delta)) == "(data0, data1, mode='distance')"
    assert vp.crank_delta.__doc__ is None
    # big-endian float64 is not equivalent to the native dtype
    with pytest.raises(TypeError):
        vp.crank_delta(np.zeros(1, ">f8"), np.zeros(1))
    assert vp.crank_delta(np.zeros(1, "<f8"), np.ones(1, "=f8")).tolist() == [1.0]
