"""Dielectric constant plan on villin's TIP3P water against a NumPy
reference of the total-dipole fluctuation formula (molecules made whole with
MDAnalysis' minimum-image routine), on a small hand-made box, and the
class's option handling."""
import shutil
import warnings

import numpy as np
import pytest

E2_A2 = 2.56696996653557e-58
THREE_EPS0_KB = 3.6673576648663527e-34
DEBYE = 4.803206083390294
TIP3P = {"OW": -0.834, "HW1": 0.417, "HW2": 0.417}
KEYS = ["time", "rot_sq", "trans_sq", "rot_trans", "dielectric_rot", "dielectric_total", "mu_avg"]


def epsilon(m, vol, temp):
    f = np.sum(np.mean(m * m, axis=0) - np.mean(m, axis=0) ** 2)
    return 1.0 + f * E2_A2 / (vol * 1e-30 * (temp * THREE_EPS0_KB))


def test_villin_water_vs_numpy(vp, villin, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.distances import minimize_vectors
    warnings.filterwarnings("ignore")
    for name in ("vil.pdb", "vil.xtc"):
        shutil.copy(villin / name, tmp_path / name)
    pdb, xtc = tmp_path / "vil.pdb", tmp_path / "vil.xtc"
    u = mda.Universe(str(pdb), str(xtc))
    water = u.select_atoms("resname SOL")
    q_all = np.zeros(len(u.atoms))
    q_all[water.indices] = [TIP3P[n] for n in water.names]
    qw = q_all[water.indices].reshape(-1, 3)
    mass = water.masses.reshape(-1, 3).astype(np.float64)
    d_frames, vols, mags = [], [], []
    for ts in u.trajectory:
        pos = water.positions.reshape(-1, 3, 3).astype(np.float64)
        r0 = pos[:, :1, :]
        d = minimize_vectors((pos - r0).reshape(-1, 3).astype(np.float32), ts.dimensions).reshape(-1, 3, 3)
        whole = r0 + d
        centre = (pos * mass[..., None]).sum(axis=1) / mass.sum(axis=1)[:, None]  # plain centres
        mu = (qw[..., None] * whole).sum(axis=1) - qw.sum(axis=1)[:, None] * centre
        d_frames.append(mu.sum(axis=0))
        mags.append(np.linalg.norm(mu, axis=1).sum())
        vols.append(ts.volume)
    d_frames = np.array(d_frames)
    vol = np.mean(vols)

    system = vp.PySystem.from_pdb(str(pdb))
    plan = vp.PyDielectricPlan(system.select("resname SOL"), list(q_all))
    out = plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system, device="cpu")
    assert list(out) == KEYS
    assert out["time"].dtype == np.float32 and len(out["time"]) == len(d_frames)
    np.testing.assert_allclose(out["time"], 0.5 * np.arange(len(d_frames)), atol=1e-4)
    np.testing.assert_allclose(out["rot_sq"], np.sum(d_frames ** 2, axis=1), rtol=2e-3)
    np.testing.assert_allclose(out["trans_sq"], 0.0, atol=1e-3)  # neutral waters carry no J
    want = epsilon(d_frames, vol, 300.0)
    assert abs(out["dielectric_rot"] - want) < 2e-3 * abs(want)
    assert abs(out["dielectric_total"] - want) < 2e-3 * abs(want)
    n_w = len(qw)
    assert abs(out["mu_avg"] - np.sum(mags) / (n_w * len(d_frames)) * DEBYE) < 1e-4 * out["mu_avg"]
    # TIP3P's dipole is 2.35 D
    assert abs(out["mu_avg"] - 2.35) < 0.05


@pytest.fixture(scope="module")
def water_box(tmp_path_factory):
    """Two waters and a Na+ in a 10 A cube, three frames; the second water's
    hydrogen crosses the x face in the middle frame."""
    mda = pytest.importorskip("MDAnalysis")
    warnings.filterwarnings("ignore")
    tmp = tmp_path_factory.mktemp("diel")
    u = mda.Universe.empty(7, n_residues=3, atom_resindex=[0, 0, 0, 1, 1, 1, 2], trajectory=True)
    u.add_TopologyAttr("names", ["OW", "HW1", "HW2", "OW", "HW1", "HW2", "NA"])
    u.add_TopologyAttr("resnames", ["SOL", "SOL", "NA"])
    u.add_TopologyAttr("resids", [1, 2, 3])
    u.add_TopologyAttr("elements", ["O", "H", "H", "O", "H", "H", "Na"])
    u.dimensions = [10, 10, 10, 90, 90, 90]
    frames = []
    for f in range(3):
        a = 0.4 * f
        frames.append(np.array([[1, 1, 1], [1 + np.cos(a), 1 + np.sin(a), 1], [1, 1, 2],
                                [9.5, 5, 5], [9.8 + 0.3 * f, 5, 5], [9.5, 6, 5], [2 + f, 3, 3]], dtype=np.float32))
    pdb, xtc = tmp / "w.pdb", tmp / "w.xtc"
    u.atoms.positions = frames[0] % 10
    u.atoms.write(str(pdb))
    with mda.Writer(str(xtc), 7) as w:
        for f in range(3):
            u.atoms.positions = frames[f] % 10
            u.trajectory.ts.time = f * 1.0
            w.write(u.atoms)
    return pdb, xtc


def run_diel(vp, pdb, xtc, charges, **kw):
    system = vp.PySystem.from_pdb(str(pdb))
    plan = vp.PyDielectricPlan(system.select("all"), charges, **kw)
    return plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system)


def test_make_whole_and_options(vp, water_box):
    pdb, xtc = water_box
    q = [-0.834, 0.417, 0.417, -0.834, 0.417, 0.417, 1.0]
    whole = run_diel(vp, pdb, xtc, q)
    raw = run_diel(vp, pdb, xtc, q, make_whole=False)
    assert whole["rot_sq"][0] == pytest.approx(raw["rot_sq"][0], rel=1e-6)
    assert abs(whole["rot_sq"][1] - raw["rot_sq"][1]) > 1.0
    typed = run_diel(vp, pdb, xtc, q, group_types=[0, 0, 1])
    assert typed["mu_avg"] == pytest.approx(whole["mu_avg"] * 1.5, rel=1e-5)
    system = vp.PySystem.from_pdb(str(pdb))
    sel = system.select("all")
    for temp in (0.0, -5.0):
        plan = vp.PyDielectricPlan(sel, q, temperature=temp)
        with pytest.raises(RuntimeError, match=r"^mismatch: dielectric requires a positive temperature$"):
            plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
    with pytest.raises(RuntimeError, match=r"^mismatch: charges length does not match atom count$"):
        run_diel(vp, pdb, xtc, [1.0])
    with pytest.raises(RuntimeError, match=r"^parse error: invalid group_by 'Resid'"):
        vp.PyDielectricPlan(sel, q, group_by="Resid")
    for bad in ({"temperature": None}, {"make_whole": None}):
        with pytest.raises(TypeError):
            vp.PyDielectricPlan(sel, q, **bad)
    with pytest.raises(TypeError):
        vp.PyDielectricPlan(sel, "ab")
    assert vp.PyDielectricPlan.__text_signature__ == (
        '(selection, charges, group_by="resid", length_scale=None, group_types=None, temperature=300.0, '
        'make_whole=True)')
