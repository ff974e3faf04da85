"""Centre-distance wavelet class: the distance between two selection centres
(MDAnalysis centres of the villin protein halves) decomposed level by level,
against PyWavelets' Haar transform (whose coefficients carry a factor
sqrt(2) per level where ours halve); option handling and the small cases."""
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"
PDB, XTC = DATA / "plans_villin_protein.pdb", DATA / "plans_villin_protein.xtc"
SEL_A, SEL_B = "resid 42:55", "resid 60:76"


def run(vp, coords, sel_a=(0,), sel_b=(1,), box=None, **kw):
    system = vp.PySystem.from_arrays({"name": ["X"] * coords.shape[1]})
    plan = vp.PyWaveletPlan(system.select_indices(list(sel_a)), system.select_indices(list(sel_b)), **kw)
    return plan.run(vp.PyTrajectory.from_numpy(np.asarray(coords, np.float32), box=box), system)


@pytest.mark.parametrize("mass_weighted", [False, True])
def test_villin_centre_distance_against_pywavelets(vp, mass_weighted):
    mda = pytest.importorskip("MDAnalysis")
    pywt = pytest.importorskip("pywt")
    system = vp.PySystem.from_pdb(str(PDB))
    plan = vp.PyWaveletPlan(system.select(SEL_A), system.select(SEL_B), mass_weighted=mass_weighted)
    out = plan.run(vp.PyTrajectory.open_xtc(str(XTC), system), system)

    u = mda.Universe(str(PDB), str(XTC))
    a, b = u.select_atoms(SEL_A), u.select_atoms(SEL_B)
    centre = (lambda g: g.center_of_mass()) if mass_weighted else (lambda g: g.center_of_geometry())
    # our masses are the element masses of the topology; MDAnalysis guesses the same
    dist = np.array([np.linalg.norm(centre(b) - centre(a)) for _ in u.trajectory])
    F = len(dist)
    levels = int(np.floor(np.log2(F)))
    assert out.dtype == np.float32 and out.shape == (levels, F // 2)

    n = 2 ** levels  # PyWavelets pads a series of other lengths; ours drops the odd value
    coeffs = pywt.wavedec(dist[:n], "haar", level=levels)[1:][::-1]  # finest first
    for k in range(levels):
        expected = coeffs[k] / np.sqrt(2.0) ** (k + 1)
        # only the first F / 2^(k+1) values of a row are details (all frames count there)
        m = F // 2 ** (k + 1)
        got = out[k, :m]
        np.testing.assert_allclose(got[: len(expected)], expected, rtol=1e-4, atol=2e-5)
        assert not out[k, m:].any()


def test_small_cases_and_options(vp):
    one = np.zeros((1, 2, 3))
    assert run(vp, one).shape == (0, 0)
    two = np.array([[[0, 0, 0], [3, 0, 0]], [[0, 0, 0], [1, 0, 0]]])
    np.testing.assert_array_equal(run(vp, two), [[1.0]])
    five = np.zeros((5, 2, 3))
    five[:, 1, 0] = [1, 2, 4, 8, 16]
    # the fifth value takes no part; level 1 holds one detail then a zero
    np.testing.assert_allclose(run(vp, five), [[-0.5, -2.0], [-2.25, 0.0]])
    # an empty first selection puts its centre at the origin
    np.testing.assert_allclose(run(vp, two, sel_a=()), [[1.0]])
    with pytest.raises(RuntimeError, match=r"^pbc must be 'orthorhombic' or 'none'$"):
        run(vp, two, pbc="Orthorhombic")


def test_pbc_takes_the_short_way_across_the_face(vp):
    coords = np.array([[[0.5, 0, 0], [19.5, 0, 0]], [[0.5, 0, 0], [17.5, 0, 0]]])
    box = np.array([[20, 20, 20]] * 2, np.float32)
    np.testing.assert_allclose(run(vp, coords, box=box, pbc="orthorhombic"), [[(1.0 - 3.0) / 2]])
    np.testing.assert_allclose(run(vp, coords, box=box), [[(19.0 - 17.0) / 2]])
    # a zero edge is not imaged; a frame without a box fails with imaging on
    flat = np.array([[0, 20, 20]] * 2, np.float32)
    np.testing.assert_allclose(run(vp, coords, box=flat, pbc="orthorhombic"), [[(19.0 - 17.0) / 2]])
    with pytest.raises(RuntimeError, match="orthorhombic box required for PBC"):
        run(vp, coords, pbc="orthorhombic")
