"""NMR bond-vector class: villin backbone N-H unit vectors against vectors
formed from MDAnalysis positions; the IRED tensor and the Legendre time
correlations against NumPy on random unit vectors; the minimum image across
a cell face; option and argument checks."""
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"
PDB, XTC = DATA / "plans_villin_protein.pdb", DATA / "plans_villin_protein.xtc"


def test_villin_nh_vectors(vp):
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe(str(PDB), str(XTC))
    pairs = []
    for res in u.residues:
        n, h = res.atoms.select_atoms("name N"), res.atoms.select_atoms("name H")
        if len(n) == 1 and len(h) == 1:
            pairs.append((int(n[0].index), int(h[0].index)))
    assert len(pairs) > 20
    idx = np.array(pairs)
    ref = []
    for _ in u.trajectory:
        d = u.atoms.positions[idx[:, 1]].astype(np.float64) - u.atoms.positions[idx[:, 0]]
        ref.append(d / np.linalg.norm(d, axis=1, keepdims=True))
    system = vp.PySystem.from_pdb(str(PDB))
    vec = vp.PyNmrIredPlan(pairs, return_corr=False).run(vp.PyTrajectory.open_xtc(str(XTC), system), system)
    assert vec.dtype == np.float32 and vec.shape == (len(u.trajectory), len(pairs), 3)
    np.testing.assert_allclose(vec, np.array(ref), atol=2e-6)


@pytest.fixture(scope="module")
def random_bonds():
    """Frames of P bonds whose vectors are random unit vectors; the second
    bond's x component is always 0."""
    rng = np.random.default_rng(3)
    F, P = 17, 4
    u = rng.normal(size=(F, P, 3))
    u[:, 1, 0] = 0.0
    u /= np.linalg.norm(u, axis=2, keepdims=True)
    origin = rng.uniform(-5, 5, size=(1, P, 3)).repeat(F, axis=0)
    coords = np.empty((F, 2 * P, 3))
    coords[:, 0::2] = origin
    coords[:, 1::2] = origin + 10.0 * u  # length_scale 0.1: bonds of length 1
    coords = coords.astype(np.float32)
    return coords, [(2 * p, 2 * p + 1) for p in range(P)]


def run(vp, coords, pairs, box=None, **kw):
    system = vp.PySystem.from_arrays({"name": ["X"] * coords.shape[1]})
    return vp.PyNmrIredPlan(pairs, **kw).run(vp.PyTrajectory.from_numpy(coords, box=box), system)


@pytest.mark.parametrize("order", [1, 2])
def test_tensor_and_time_correlation_against_numpy(vp, random_bonds, order):
    coords, pairs = random_bonds
    vec, tensor = run(vp, coords, pairs, order=order)
    v = vec.astype(np.float64)
    F, P = v.shape[:2]
    flat = v.reshape(F, 3 * P)
    m = flat.T @ flat / F
    if order == 2:
        m = m / m[0, 0]
    assert tensor.dtype == np.float32 and tensor.shape == (3 * P, 3 * P)
    np.testing.assert_allclose(tensor, m, rtol=1e-5, atol=1e-6)
    if order == 1:
        assert np.trace(tensor[:3, :3]) == pytest.approx(1.0, abs=1e-5)

    _, corr = run(vp, coords, pairs, order=order, corr_mode="timecorr")
    leg = (lambda x: 1.5 * x * x - 0.5) if order == 2 else (lambda x: x)
    ref = np.array([[leg(np.einsum("tk,tk->t", v[: F - L, j], v[L:, j])).mean() for j in range(P)]
                    for L in range(F)])
    assert corr.shape == (F, P)
    np.testing.assert_allclose(corr, ref, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(corr[0], 1.0, atol=1e-6)

    # the first bond lying in the y-z plane: M[0, 0] is 0 and M stays undivided
    _, t2 = run(vp, coords[:, 2:], [(0, 1)], order=2)
    w = v[:, 1]
    np.testing.assert_allclose(t2, w.T @ w / F, rtol=1e-5, atol=1e-6)


def test_minimum_image_and_small_cases(vp):
    # a bond across the face of a 20 A box points the short way, whatever the scale
    coords = np.array([[[19.5, 0, 0], [0.5, 0, 0], [3, 3, 3], [3, 3, 3]]], np.float32)
    box = np.array([[20, 20, 20]], np.float32)
    for scale in (0.1, 1.0, 7.0):
        vec = run(vp, coords, [(0, 1), (2, 3)], box=box, pbc="orthorhombic", length_scale=scale, return_corr=False)
        np.testing.assert_array_equal(vec[0], [[1, 0, 0], [0, 0, 0]])
    assert run(vp, coords, [(0, 1)], box=box, return_corr=False)[0, 0, 0] == -1.0
    with pytest.raises(RuntimeError, match="^mismatch: orthorhombic box required for PBC$"):
        run(vp, coords, [(0, 1)], pbc="orthorhombic")
    # coinciding atoms: a zero vector, -0.5 at every lag with order 2
    _, corr = run(vp, np.repeat(coords, 3, axis=0), [(2, 3)], corr_mode="timecorr")
    np.testing.assert_array_equal(corr, [[-0.5]] * 3)
    # no pairs, no frames
    vec, corr = run(vp, coords, [])
    assert vec.shape == (1, 0, 3) and corr.shape == (0, 0)
    system = vp.PySystem.from_arrays({"name": ["X"] * 4})
    vec, corr = vp.PyNmrIredPlan([(0, 1)], corr_mode="timecorr").run(
        vp.PyTrajectory.from_numpy(coords), system, frame_indices=[])
    assert vec.shape == (0, 1, 3) and corr.shape == (0, 1)
    with pytest.raises(RuntimeError, match="^parse error: nmr pair index out of bounds for frame chunk$"):
        run(vp, coords, [(0, 4)])


def test_options(vp):
    for kw, msg in (({"order": 3, "corr_mode": "x", "pbc": "x"}, "order must be 1 or 2"),
                    ({"order": 0}, "order must be 1 or 2"),
                    ({"corr_mode": "TENSOR"}, "corr_mode must be 'tensor' or 'timecorr'"),
                    ({"pbc": "Orthorhombic"}, "pbc must be 'orthorhombic' or 'none'")):
        with pytest.raises(RuntimeError, match=f"^{msg}$".replace("(", r"\(").replace(")", r"\)")):
            vp.PyNmrIredPlan([(0, 1)], **kw)
    with pytest.raises(TypeError):
        vp.PyNmrIredPlan([[0, 1]])
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 3$"):
        vp.PyNmrIredPlan([(0, 1, 2)])
    with pytest.raises(OverflowError):
        vp.PyNmrIredPlan([(0, -1)])
    with pytest.raises(TypeError):
        vp.PyNmrIredPlan([(0, 1)], length_scale=None)
