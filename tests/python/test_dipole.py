"""Dipole alignment plan: villin's water molecules with point charges and
small hand-made groups, against a NumPy reference of the per-frame mean
unit dipole and mean squared components; plus the class's options."""
import shutil
import warnings

import numpy as np
import pytest

Q_O, Q_H = -0.834, 0.417


def reference(pos, groups, charges, types):
    """(F, 6 (T + 1)) rows: mean directions per type and overall, then the
    squared means in the same order."""
    T = max(types) + 1
    out = []
    for p in pos:
        mu = np.array([(charges[g, None] * p[g]).sum(0) for g in groups])
        n = np.linalg.norm(mu, axis=1, keepdims=True)
        u = np.where(n > 0, mu / np.where(n > 0, n, 1), 0.0)
        d, s = [], []
        for t in range(T):
            m = np.array(types) == t
            d.append(u[m].mean(0))
            s.append((u[m] ** 2).mean(0))
        d.append(u.mean(0))
        s.append((u ** 2).mean(0))
        out.append(np.concatenate(d + s))
    return np.array(out)


def test_villin_water_vs_numpy(vp, villin, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    warnings.filterwarnings("ignore")
    for name in ("vil.pdb", "vil.xtc"):
        shutil.copy(villin / name, tmp_path / name)
    pdb, xtc = tmp_path / "vil.pdb", tmp_path / "vil.xtc"
    u = mda.Universe(str(pdb), str(xtc))
    water = u.select_atoms("resname SOL and resid 1000 to 1090")
    n_w = len(water) // 3
    types = [i % 2 for i in range(n_w)]
    system = vp.PySystem.from_pdb(str(pdb))
    charges = np.zeros(system.n_atoms())
    charges[water.indices] = np.tile([Q_O, Q_H, Q_H], n_w)
    plan = vp.PyDipoleAlignmentPlan(system.select("resname SOL and resid 1000:1090"), list(charges),
                                    group_types=types)
    time, data = plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system, device="cpu")
    pos = np.array([water.positions.astype(np.float64) for _ in u.trajectory])
    groups = [np.arange(3 * i, 3 * i + 3) for i in range(n_w)]
    ref = reference(pos, groups, np.tile([Q_O, Q_H, Q_H], n_w), types)
    assert data.shape == (u.trajectory.n_frames, 18) and data.dtype == np.float32
    np.testing.assert_allclose(time, [ts.time for ts in u.trajectory], rtol=1e-6)
    np.testing.assert_allclose(data, ref, atol=2e-6)


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    """Two residues of two atoms: residue 1 a +z dipole, residue 2 neutral."""
    mda = pytest.importorskip("MDAnalysis")
    warnings.filterwarnings("ignore")
    tmp = tmp_path_factory.mktemp("dipole")
    u = mda.Universe.empty(4, n_residues=2, atom_resindex=[0, 0, 1, 1], trajectory=True)
    u.add_TopologyAttr("names", ["N", "C", "N", "C"])
    u.add_TopologyAttr("resnames", ["MOL"] * 2)
    u.add_TopologyAttr("resids", [1, 2])
    u.dimensions = [50, 50, 50, 90, 90, 90]
    pdb, xtc = tmp / "p.pdb", tmp / "p.xtc"
    base = np.array([[10, 10, 10], [10, 10, 11.5], [20, 20, 20], [21, 20, 20]], dtype=np.float32)
    u.atoms.positions = base
    u.atoms.write(str(pdb))
    with mda.Writer(str(xtc), 4) as w:
        for f in range(3):
            u.atoms.positions = base + f
            w.write(u.atoms)
    return pdb, xtc


def run_pair(vp, pair, charges, **kw):
    pdb, xtc = pair
    system = vp.PySystem.from_pdb(str(pdb))
    plan = vp.PyDipoleAlignmentPlan(system.select("all"), charges, **kw)
    return plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system, device="cpu")


def test_aligned_and_zero_dipoles(vp, pair):
    _, data = run_pair(vp, pair, [-1.0, 1.0, 0.0, 0.0], group_by="chain_resid")
    # residue 1 along +z, residue 2 zero: the mean halves, both in the type and overall
    np.testing.assert_allclose(data, np.tile([0, 0, 0.5, 0, 0, 0.5, 0, 0, 0.5, 0, 0, 0.5], (3, 1)), atol=1e-6)
    _, flipped = run_pair(vp, pair, [-1.0, 1.0, 0.0, 0.0], length_scale=-2.0)
    np.testing.assert_allclose(flipped[:, :6], -data[:, :6], atol=1e-6)
    np.testing.assert_allclose(flipped[:, 6:], data[:, 6:], atol=1e-6)
    # a type no group carries reports 0
    _, typed = run_pair(vp, pair, [-1.0, 1.0, 0.0, 0.0], group_types=[0, 2])
    assert typed.shape == (3, 24)
    assert np.all(typed[:, 3:6] == 0)


def test_errors(vp, pair):
    pdb, xtc = pair
    system = vp.PySystem.from_pdb(str(pdb))
    with pytest.raises(RuntimeError, match="charges length does not match atom count"):
        run_pair(vp, pair, [0.0] * 3)
    with pytest.raises(RuntimeError, match="invalid group_by 'Resid'"):
        vp.PyDipoleAlignmentPlan(system.select("all"), [0.0] * 4, group_by="Resid")
    with pytest.raises(TypeError, match="group_types"):
        vp.PyDipoleAlignmentPlan(system.select("all"), [0.0] * 4, group_types="01")
    assert vp.PyDipoleAlignmentPlan.__text_signature__ == \
        '(selection, charges, group_by="resid", length_scale=None, group_types=None)'
