"""Polymer chain plans: end-to-end distance, contour length, chain radius of
gyration, bond length and angle histograms and the persistence length, on a
synthetic two-chain polymer written with MDAnalysis and on villin's C-alpha
trace, against MDAnalysis and NumPy."""
import shutil
import warnings
from pathlib import Path

import numpy as np
import pytest
from ties import assert_histogram_within

DATA = Path(__file__).resolve().parents[1] / "data"
LENGTH, FRAMES = 14, 9


def worm_coords(n_chain, length, frames, seed=5, stiffness=2.5):
    """Chains of 1.5 A bonds whose directions drift slowly along the chain."""
    rng = np.random.default_rng(seed)
    out = np.empty((frames, n_chain * length, 3), np.float32)
    for f in range(frames):
        for c in range(n_chain):
            p = np.array([12.0 * c + 5, 5, 5])
            d = rng.normal(size=3)
            d /= np.linalg.norm(d)
            for i in range(length):
                out[f, c * length + i] = p
                d = d * stiffness + rng.normal(size=3)
                d /= np.linalg.norm(d)
                p = p + 1.5 * d
    return out


@pytest.fixture(scope="module")
def polymer(tmp_path_factory):
    """(pdb, xtc, coords as MDAnalysis reads them): chains "A" and "B", each
    residue one carbon atom; chain B's atoms are written first and in
    reverse residue order, so that the chain order comes from the chain
    names and residue numbers only."""
    mda = pytest.importorskip("MDAnalysis")
    warnings.filterwarnings("ignore")
    tmp = tmp_path_factory.mktemp("polymer")
    n = 2 * LENGTH
    coords = worm_coords(2, LENGTH, FRAMES)
    # file order: B residues LENGTH..1, then A residues 1..LENGTH
    order = np.r_[np.arange(2 * LENGTH - 1, LENGTH - 1, -1), np.arange(LENGTH)]
    u = mda.Universe.empty(n, n_residues=n, atom_resindex=np.arange(n), trajectory=True)
    u.add_TopologyAttr("names", ["C"] * n)
    u.add_TopologyAttr("resnames", ["MON"] * n)
    u.add_TopologyAttr("resids", [int(i % LENGTH) + 1 for i in order])
    u.add_TopologyAttr("chainIDs", ["A" if i < LENGTH else "B" for i in order])
    u.add_TopologyAttr("elements", ["C"] * n)
    u.dimensions = [60, 60, 60, 90, 90, 90]
    pdb, xtc = tmp / "poly.pdb", tmp / "poly.xtc"
    u.atoms.positions = coords[0][order]
    u.atoms.write(str(pdb))
    with mda.Writer(str(xtc), n) as w:
        for f in range(FRAMES):
            u.atoms.positions = coords[f][order]
            w.write(u.atoms)
    r = mda.Universe(str(pdb), str(xtc))
    read = np.array([r.atoms.positions.copy() for _ in r.trajectory])
    # back to chain order: "B" (interned first, as it comes first in the
    # file) 1..L, then "A" 1..L
    inv = np.argsort(order)
    chains = read[:, inv].reshape(FRAMES, 2, LENGTH, 3)[:, ::-1]
    return pdb, xtc, np.ascontiguousarray(chains), r


def run(vp, plan, pdb, xtc, **kw):
    system = vp.PySystem.from_pdb(str(pdb))
    return plan(system).run(vp.PyTrajectory.open_xtc(str(xtc), system), system, **kw)


def test_chain_sizes_vs_mdanalysis(vp, polymer):
    from MDAnalysis.lib.distances import calc_bonds
    pdb, xtc, chains, u = polymer
    e2e = run(vp, lambda s: vp.PyEndToEndPlan(s.select("all")), pdb, xtc)
    contour = run(vp, lambda s: vp.PyContourLengthPlan(s.select("all")), pdb, xtc)
    rg = run(vp, lambda s: vp.PyChainRgPlan(s.select("all")), pdb, xtc)
    for out in (e2e, contour, rg):
        assert out.shape == (FRAMES, 2) and out.dtype == np.float32
    np.testing.assert_allclose(e2e, np.linalg.norm(chains[:, :, -1] - chains[:, :, 0], axis=-1), atol=1e-4)
    ref_contour = [[calc_bonds(c[:-1], c[1:]).sum() for c in fr] for fr in chains]
    np.testing.assert_allclose(contour, ref_contour, atol=1e-4)
    # equal masses: MDAnalysis' radius of gyration is the unweighted one
    ref_rg = []
    for _ in u.trajectory:
        ref_rg.append([u.select_atoms(f"chainID {c}").radius_of_gyration() for c in "BA"])
    np.testing.assert_allclose(rg, ref_rg, atol=1e-4)


def ref_hist(values, bins, top):
    w = np.float32(top) / np.float32(bins)
    v = np.asarray(values, np.float32)
    v = v[v < np.float32(top)]
    k = (v / w).astype(np.int64)
    return np.bincount(k[k < bins], minlength=bins)


def test_histograms_vs_mdanalysis(vp, polymer):
    from MDAnalysis.lib.distances import calc_angles, calc_bonds
    pdb, xtc, chains, _ = polymer
    lengths = np.concatenate([calc_bonds(c[:-1], c[1:]) for fr in chains for c in fr])
    angles = np.degrees(np.concatenate([calc_angles(c[:-2], c[1:-1], c[2:]) for fr in chains for c in fr]))
    centers, counts = run(vp, lambda s: vp.PyBondLengthDistributionPlan(s.select("all"), 20, 2.0), pdb, xtc)
    assert centers.dtype == np.float32 and counts.dtype == np.uint64
    np.testing.assert_allclose(centers, (np.arange(20) + 0.5) * 0.1, rtol=1e-6)
    assert counts.sum() == FRAMES * 2 * (LENGTH - 1)
    np.testing.assert_array_equal(counts, np.histogram(lengths, 20, (0, 2.0))[0])
    centers, counts = run(vp, lambda s: vp.PyBondAngleDistributionPlan(s.select("all"), 18), pdb, xtc)
    np.testing.assert_allclose(centers, np.arange(5, 180, 10), rtol=1e-6)
    assert counts.sum() == FRAMES * 2 * (LENGTH - 2)
    # a value within rounding of a bin edge may fall on either side
    assert np.abs(counts.astype(int) - np.histogram(angles, 18, (0, 180))[0]).sum() <= 2
    _, rad = run(vp, lambda s: vp.PyBondAngleDistributionPlan(s.select("all"), 18, degrees=False), pdb, xtc)
    assert np.abs(rad.astype(int) - counts.astype(int)).sum() <= 2


def persistence_reference(chains):
    """The estimate from its definition, in double precision."""
    b = np.diff(chains.astype(np.float64), axis=2)
    lens = np.linalg.norm(b, axis=-1)
    u = b / lens[..., None]
    n = b.shape[2]
    corr = np.array([np.mean(np.sum(u[:, :, : n - k] * u[:, :, k:], axis=-1)) for k in range(n)])
    lb = lens.mean()
    x = np.arange(n) * lb
    keep = corr > 0
    slope = np.polyfit(x[keep], np.log(corr[keep]), 1)[0]
    lp = -1 / slope if slope < 0 else 0.0
    return corr, lb, lp


def test_persistence_vs_numpy(vp, polymer):
    pdb, xtc, chains, _ = polymer
    out = run(vp, lambda s: vp.PyPersistenceLengthPlan(s.select("all")), pdb, xtc)
    assert list(out) == ["bond_autocorrelation", "lb", "lp", "fit", "kuhn_length"]
    corr, lb, lp = persistence_reference(chains)
    np.testing.assert_allclose(out["bond_autocorrelation"], corr, atol=2e-6)
    assert out["lb"] == pytest.approx(lb, rel=1e-6)
    assert lp > 1.0 and out["lp"] == pytest.approx(lp, rel=1e-4)
    assert out["kuhn_length"] == pytest.approx(2 * out["lp"])
    np.testing.assert_allclose(out["fit"], np.exp(-np.arange(LENGTH - 1) * lb / lp), rtol=1e-4)


def straight_system(vp, lengths, chain_names=None):
    names = chain_names or [chr(65 + c) for c in range(len(lengths))]
    chain = [names[c] for c, n in enumerate(lengths) for _ in range(n)]
    resid = [i + 1 for n in lengths for i in range(n)]
    coords = np.array([[[i * 1.5, 3.0 * c, 0] for c, n in enumerate(lengths) for i in range(n)]], np.float32)
    system = vp.PySystem.from_arrays({"name": ["C"] * len(chain), "chain": chain, "resid": resid,
                                      "mass": [12.0] * len(chain)})
    return system, coords


def test_straight_chains_and_edges(vp):
    system, coords = straight_system(vp, [6, 6])
    sel = system.select_indices(list(range(12)))
    out = vp.PyPersistenceLengthPlan(sel).run(vp.PyTrajectory.from_numpy(coords), system)
    np.testing.assert_allclose(out["bond_autocorrelation"], np.ones(5), rtol=1e-6)
    assert (out["lb"], out["lp"], out["kuhn_length"]) == (pytest.approx(1.5), 0.0, 0.0)
    assert out["fit"].tolist() == [0.0] * 5
    # three collinear atoms: 180 degrees equals the upper limit and is not counted
    centers, counts = vp.PyBondAngleDistributionPlan(sel, 0).run(vp.PyTrajectory.from_numpy(coords), system)
    assert centers.tolist() == [90.0] and counts.tolist() == [0]
    # bins of 0 -> one bin; a bond of exactly r_max is not counted
    plan = vp.PyBondLengthDistributionPlan(sel, 0, 1.5)
    centers, counts = plan.run(vp.PyTrajectory.from_numpy(coords), system)
    assert centers.tolist() == [0.75] and counts.tolist() == [0]
    plan = vp.PyBondLengthDistributionPlan(sel, 4, 2.0)
    first = plan.run(vp.PyTrajectory.from_numpy(coords), system)
    second = plan.run(vp.PyTrajectory.from_numpy(coords), system)
    assert first[1].tolist() == second[1].tolist() == [0, 0, 0, 10]
    # zero frames
    spent = vp.PyTrajectory.from_numpy(coords)
    vp.PyContourLengthPlan(sel).run(spent, system)
    assert vp.PyContourLengthPlan(sel).run(spent, system).shape == (0, 2)
    out = vp.PyPersistenceLengthPlan(sel).run(spent, system)
    assert out["bond_autocorrelation"].tolist() == [0.0] * 5 and out["lp"] == 0.0 and out["lb"] == 0.0


def test_errors(vp):
    system, coords = straight_system(vp, [5, 4])
    traj = vp.PyTrajectory.from_numpy(coords)
    everything = system.select_indices(list(range(9)))
    assert vp.PyContourLengthPlan(everything).run(traj, system).shape == (1, 2)
    cases = [
        (vp.PyPersistenceLengthPlan(everything), "mismatch: all polymer chains must have same length"),
        (vp.PyEndToEndPlan(system.select_indices([])), "mismatch: empty selection for polymer analysis"),
        (vp.PyChainRgPlan(system.select_indices([])), "mismatch: empty selection for polymer analysis"),
        (vp.PyBondLengthDistributionPlan(system.select_indices([0, 5]), 4, 2.0), "mismatch: no bonds in selection"),
        (vp.PyBondAngleDistributionPlan(system.select_indices([0, 1, 5, 6]), 4), "mismatch: no angles in selection"),
        (vp.PyPersistenceLengthPlan(system.select_indices([0, 1, 2, 5])),
         "mismatch: polymer chain must have at least 2 atoms"),
    ]
    for plan, text in cases:
        traj.reset()
        with pytest.raises(RuntimeError) as e:
            plan.run(traj, system)
        assert str(e.value) == text
    with pytest.raises(TypeError):
        vp.PyBondLengthDistributionPlan(everything, 4, None)
    with pytest.raises(OverflowError):
        vp.PyBondLengthDistributionPlan(everything, -1, 2.0)
    with pytest.raises(ValueError, match="bins is too large"):
        vp.PyBondAngleDistributionPlan(everything, 2**40)


def test_chain_order_and_one_atom_chain(vp):
    # atoms of chain "B" named first get the smaller interned id, residues out of order
    system = vp.PySystem.from_arrays({"name": ["C"] * 5, "chain": ["B", "A", "B", "B", "A"],
                                      "resid": [5, 1, 3, -2, 2], "mass": [1.0] * 5})
    coords = np.array([[[0, 0, 0], [1, 0, 0], [0, 4, 0], [0, 0, 7], [1, 2, 0]]], np.float32)
    e2e = vp.PyEndToEndPlan(system.select_indices([0, 1, 2, 3, 4])).run(vp.PyTrajectory.from_numpy(coords), system)
    # chain B: residues -2, 3, 5 -> atoms 3 .. 0; chain A: atoms 1 .. 4
    np.testing.assert_allclose(e2e, [[7.0, 2.0]])
    one = vp.PyChainRgPlan(system.select_indices([0, 1, 4])).run(vp.PyTrajectory.from_numpy(coords), system)
    np.testing.assert_allclose(one, [[0.0, 1.0]])


@pytest.fixture(params=["trimmed", "villin"])
def villin_files(request, tmp_path):
    if request.param == "trimmed":
        for name in ("plans_villin_protein.pdb", "plans_villin_protein.xtc"):
            shutil.copy(DATA / name, tmp_path / name)
        return tmp_path / "plans_villin_protein.pdb", tmp_path / "plans_villin_protein.xtc"
    d = request.getfixturevalue("villin")
    return d / "vil.pdb", d / "vil.xtc"


def test_villin_backbone_vs_mdanalysis(vp, villin_files):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.distances import calc_angles, calc_bonds
    pdb, xtc = villin_files
    warnings.filterwarnings("ignore")
    u = mda.Universe(str(pdb), str(xtc))
    ca = u.select_atoms("protein and name CA")
    assert len(set(ca.segids)) == 1 and np.all(np.diff(ca.resids) > 0)
    pos = np.array([ca.positions.copy() for _ in u.trajectory])
    system = vp.PySystem.from_pdb(str(pdb))

    def go(plan):
        return plan(system.select("protein and name CA")).run(vp.PyTrajectory.open_xtc(str(xtc), system), system)

    e2e = go(vp.PyEndToEndPlan)
    np.testing.assert_allclose(e2e[:, 0], np.linalg.norm(pos[:, -1] - pos[:, 0], axis=1), atol=1e-4)
    contour = go(vp.PyContourLengthPlan)
    np.testing.assert_allclose(contour[:, 0], [calc_bonds(p[:-1], p[1:]).sum() for p in pos], rtol=1e-5)
    rg = go(vp.PyChainRgPlan)
    np.testing.assert_allclose(rg[:, 0], [np.sqrt(((p - p.mean(0)) ** 2).sum(1).mean()) for p in pos], atol=1e-4)
    _, counts = go(lambda s: vp.PyBondLengthDistributionPlan(s, 30, 4.5))
    bonds = np.concatenate([calc_bonds(p[:-1], p[1:]) for p in pos])
    assert_histogram_within(counts, bonds, np.linspace(0.0, 4.5, 31))
    _, counts = go(lambda s: vp.PyBondAngleDistributionPlan(s, 36))
    ang = np.degrees(np.concatenate([calc_angles(p[:-2], p[1:-1], p[2:]) for p in pos]))
    assert counts.sum() == len(ang)
    assert np.abs(counts.astype(int) - ref_hist(ang, 36, 180.0)).sum() <= 2
    out = go(vp.PyPersistenceLengthPlan)
    corr, lb, lp = persistence_reference(pos[:, None])
    np.testing.assert_allclose(out["bond_autocorrelation"], corr, atol=2e-6)
    assert out["lb"] == pytest.approx(lb, rel=1e-6) and out["lp"] == pytest.approx(lp, rel=1e-4)
