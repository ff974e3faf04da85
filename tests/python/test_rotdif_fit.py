"""rotdif_fit: the worked example, recovery of a known rotational diffusion
tensor from the second-rank correlation of an axially symmetric diffuser
(Woessner's three exponentials), the point selection and the argument
checks."""
import math

import numpy as np
import pytest


def woessner_p2(t, d_perp, d_par, theta):
    """C2(t) of a unit vector at angle theta to the symmetry axis."""
    c, s = math.cos(theta), math.sin(theta)
    amps = [(3 * c * c - 1) ** 2 / 4, 3 * s * s * c * c, 0.75 * s ** 4]
    rates = [6 * d_perp, 5 * d_perp + d_par, 2 * d_perp + 4 * d_par]
    return sum(a * np.exp(-r * t) for a, r in zip(amps, rates))


def test_worked_example(vp):
    t = np.array([0.0, 1.0, 2.0])
    y = np.array([1.0, math.exp(-0.6), math.exp(-1.2)])
    data = np.stack([np.zeros(3), y], axis=1)
    d, tau, slope, intercept, n = vp.rotdif_fit(t, data)
    assert (d, tau, slope, n) == pytest.approx((0.1, 1 / 0.6, -0.6, 2), rel=1e-12)
    assert intercept == pytest.approx(0.0, abs=1e-12)
    d1, *_ = vp.rotdif_fit(t, data[:, ::-1].copy(), fit_component="p1")
    assert d1 == pytest.approx(0.3, rel=1e-12)


def test_recovers_a_known_tensor(vp):
    d_perp, d_par = 0.02, 0.05  # 1/ps
    t = np.linspace(0.0, 10.0, 201)
    # a vector along the axis decays with 6 D_perp alone
    data = np.stack([np.zeros_like(t), woessner_p2(t, d_perp, d_par, 0.0)], axis=1)
    d, tau, *_ = vp.rotdif_fit(t, data)
    assert d == pytest.approx(d_perp, rel=1e-9) and tau == pytest.approx(1 / (6 * d_perp), rel=1e-9)
    # averaged over orientations the initial decay gives the mean of the
    # tensor's eigenvalues, (2 D_perp + D_par) / 3
    theta = np.arccos(np.linspace(-1, 1, 2001))
    avg = np.mean([woessner_p2(t, d_perp, d_par, th) for th in theta], axis=0)
    data = np.stack([np.zeros_like(t), avg], axis=1)
    d, *_ , n = vp.rotdif_fit(t, data, fit_window=(0.2, 0.0))
    assert n == 4
    assert d == pytest.approx((2 * d_perp + d_par) / 3, rel=2e-3)


def test_point_selection(vp):
    t = np.array([0.0, 1.0, 2.0, 3.0, np.nan, 5.0])
    y = np.exp(-0.6 * t)
    y[3] = -1.0
    data = np.stack([y, y], axis=1)
    d, tau, slope, intercept, n = vp.rotdif_fit(t, data, fit_window=(5, 2))
    assert n == 2 and slope == pytest.approx(-0.6)  # times 2 and 5; 3 is negative, NaN skipped
    assert vp.rotdif_fit(t, data, fit_window=(1.0, 1.0))[4] == 1
    # fewer than two points, or all at one time: the fallback
    for tt, yy in ((np.array([1.0]), np.array([0.5])), (np.array([1.0, 1.0]), np.array([0.5, 0.4])),
                   (np.zeros(0), np.zeros(0))):
        d, tau, slope, intercept, n = vp.rotdif_fit(tt, np.stack([yy, yy], axis=1).reshape(len(tt), 2))
        assert (d, tau, slope, intercept, n) == (0.0, math.inf, 0.0, 0.0, len(tt))
    # a rising curve: D 0 and an infinite correlation time
    d, tau, slope, _, _ = vp.rotdif_fit(np.array([1.0, 2.0]), np.array([[0.1, 0.1], [0.2, 0.2]]))
    assert d == 0.0 and tau == math.inf and slope > 0
    # strided arrays are read in place
    wide = np.stack([np.exp(-0.6 * np.arange(1.0, 5.0))] * 4, axis=1)
    assert vp.rotdif_fit(np.arange(1.0, 9.0)[::2], wide[:, ::2])[2] == pytest.approx(-0.3)


def test_argument_checks(vp):
    t, data = np.array([1.0, 2.0]), np.ones((2, 2))
    for args, kw, msg in (((t.reshape(2, 1), data), {}, "time must be a 1D array"),
                          ((t, np.ones(2)), {}, "data must be a 2D array"),
                          ((np.ones(3), data), {"fit_component": "p3"}, "time and data row counts must match"),
                          ((t, data), {"fit_component": "P2"}, "fit_component must be 'p1' or 'p2'"),
                          ((t, data), {"fit_component": "p"}, "fit_component must be 'p1' or 'p2'"),
                          ((t, np.ones((2, 1))), {}, "data must have at least 2 columns")):
        with pytest.raises(RuntimeError, match=f"^{msg}$"):
            vp.rotdif_fit(*args, **kw)
    vp.rotdif_fit(t, np.ones((2, 1)), fit_component="p1")
    with pytest.raises(TypeError):
        vp.rotdif_fit(t.astype(np.float32), data)
    with pytest.raises(TypeError):
        vp.rotdif_fit([1.0, 2.0], data)
    with pytest.raises(TypeError):
        vp.rotdif_fit(t, data, fit_component=None)
    with pytest.raises(TypeError):
        vp.rotdif_fit(t, data, fit_window=[1.0, 2.0])
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 3$"):
        vp.rotdif_fit(t, data, fit_window=(1.0, 2.0, 3.0))
    assert vp.rotdif_fit.__doc__ is None and vp.rotdif_fit.__text_signature__ == (
        '(time, data, fit_component="p2", fit_window=None)')
