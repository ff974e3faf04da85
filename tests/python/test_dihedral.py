"""Dihedral classes: groups of four centres measured per frame, their RMS
deviation from references, and the edits that turn atoms about a dihedral
axis. Backbone and side-chain angles agree with MDTraj and MDAnalysis on the
villin run; edited coordinates are re-measured with MDTraj."""
import shutil
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"


@pytest.fixture(params=["trimmed", "villin"])
def peer_files(request, tmp_path):
    """(topology PDB, XTC), copied so that peers' caches stay out of the tree."""
    if request.param == "trimmed":
        names = ("plans_villin_protein.pdb", "plans_villin_protein.xtc")
        src = [DATA / n for n in names]
    else:
        d = request.getfixturevalue("villin")
        src = [d / "vil.pdb", d / "vil.xtc"]
    for s in src:
        shutil.copy(s, tmp_path / s.name)
    return tmp_path / src[0].name, tmp_path / src[1].name


def chain_frames(phis):
    """Five atoms: a chain whose dihedral (0, 1, 2, 3) is phi, atom 4 beyond atom 3."""
    out = []
    for phi in phis:
        r = np.radians(phi)
        c, s = np.cos(r), np.sin(r)
        out.append([[1, 0, 0], [0, 0, 0], [0, 0, 1.5], [c, s, 1.5], [2 * c, 2 * s, 2.0]])
    return np.array(out, np.float32)


def small(vp, phis=(60.0, -100.0, 179.0)):
    system = vp.PySystem.from_arrays({"name": ["X"] * 5})
    one = [system.select_indices([i]) for i in range(5)]
    return system, one, chain_frames(phis)


def test_constructor_checks(vp):
    system, s, _ = small(vp)
    g = (s[0], s[1], s[2], s[3])
    for cls in (vp.PyMultiDihedralPlan, vp.PyPermuteDihedralsPlan, vp.PyDihedralRmsPlan):
        with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
            cls("abcd")
        with pytest.raises(TypeError, match="groups"):
            cls([list(g)])
        with pytest.raises(ValueError, match=r"^expected tuple of length 4, but got tuple of length 3$"):
            cls([g[:3]])
        for bad in ("Orthorhombic", " none", "none "):
            with pytest.raises(RuntimeError, match=r"^pbc must be 'orthorhombic' or 'none'$"):
                cls([g], pbc=bad)
    with pytest.raises(RuntimeError, match=r"^reference must be 'topology' or 'frame0'$"):
        vp.PyDihedralRmsPlan([g], reference="Frame0", pbc="bad")
    with pytest.raises(RuntimeError, match=r"^pbc must be 'orthorhombic' or 'none'$"):
        vp.PySetDihedralPlan(*s[:5], 10.0, pbc="NONE")
    assert vp.PyRotateDihedralPlan(*s[:5], 3) is not None  # an int angle is a float
    with pytest.raises(TypeError, match="sel_d"):
        vp.PyRotateDihedralPlan(*s[:3], [s[3]], s[4], 1.0)


def test_measurement_small(vp):
    system, s, coords = small(vp)
    traj = lambda: vp.PyTrajectory.from_numpy(coords)
    groups = [(s[0], s[1], s[2], s[3]), (s[4], s[3], s[2], s[1]), (s[0], s[1], s[1], s[3])]
    plan = vp.PyMultiDihedralPlan(groups)
    first = plan.run(traj(), system)
    assert first.dtype == np.float32 and first.shape == (3, 3)
    np.testing.assert_allclose(first[:, 0], [60, -100, 179], atol=1e-4)
    assert first[:, 2].tolist() == [0, 0, 0]  # middle arm of zero length
    np.testing.assert_array_equal(plan.run(traj(), system), first)  # second run reads the atom list only
    rad = vp.PyPermuteDihedralsPlan(groups, degrees=False, range360=True).run(traj(), system)
    assert rad.min() >= 0 and rad.max() < 2 * np.pi
    np.testing.assert_allclose(rad, np.radians(np.mod(first, 360)), atol=1e-5)
    with pytest.raises(TypeError):
        vp.PyPermuteDihedralsPlan(groups).run(traj(), system, frame_indices=[0])
    got = vp.PyMultiDihedralPlan(groups).run(traj(), system, frame_indices=[2, 0, 2])
    np.testing.assert_array_equal(got, first[[2, 0, 2]])
    assert vp.PyMultiDihedralPlan([]).run(traj(), system).shape == (3, 0)
    assert vp.PyDihedralRmsPlan([], reference="frame0").run(traj(), system).tolist() == [0, 0, 0]
    # frame0: 60 -> -100 is 160 away, 60 -> 179 is 119 away.
    rms = vp.PyDihedralRmsPlan(groups[:1], reference="frame0").run(traj(), system)
    np.testing.assert_allclose(rms, [0, 160, 119], atol=1e-3)
    rms = vp.PyDihedralRmsPlan(groups[:1], reference="frame0", range360=True).run(traj(), system, frame_indices=[2, 1])
    np.testing.assert_allclose(rms, [0, 81], atol=1e-3)  # 179 -> -100 across the seam
    with pytest.raises(RuntimeError, match="^mismatch: no topology reference coords$"):
        vp.PyDihedralRmsPlan(groups).run(traj(), system)
    with pytest.raises(RuntimeError, match="^mismatch: orthorhombic box required for PBC$"):
        vp.PyMultiDihedralPlan(groups, pbc="orthorhombic").run(traj(), system)


def test_editing_small(vp):
    system, s, coords = small(vp)
    n = 5
    traj = lambda: vp.PyTrajectory.from_numpy(coords)
    move = system.select_indices([3, 4])
    empty = system.select_indices([])
    flat = coords.reshape(-1)
    assert vp.PySetDihedralPlan(*s[:4], empty, 30.0).run(traj(), system).tolist() == flat.tolist()
    np.testing.assert_allclose(vp.PyRotateDihedralPlan(*s[:4], move, 360.0).run(traj(), system), flat, atol=1e-6)
    assert vp.PyRotateDihedralPlan(*s[:4], move, 0.0).run(traj(), system).tolist() == flat.tolist()
    # Same centre for sel_b and sel_c: nothing moves.
    assert vp.PySetDihedralPlan(s[0], s[1], s[1], s[3], move, 30.0).run(traj(), system).tolist() == flat.tolist()
    a = vp.PySetDihedralPlan(*s[:4], move, 190.0).run(traj(), system, frame_indices=[1, 1, 0])
    b = vp.PySetDihedralPlan(*s[:4], move, -170.0, range360=True).run(traj(), system, frame_indices=[1, 1, 0])
    assert a.shape == (3 * n * 3,)
    np.testing.assert_allclose(a, b, atol=1e-5)
    out = a.reshape(3, n, 3)
    again = vp.PyMultiDihedralPlan([tuple(s[:4])]).run(vp.PyTrajectory.from_numpy(out), system)
    np.testing.assert_allclose(again[:, 0], [-170] * 3, atol=1e-4)
    # Target already reached: unchanged (up to rounding).
    same = vp.PySetDihedralPlan(*s[:4], move, 60.0).run(traj(), system, frame_indices=[0])
    np.testing.assert_allclose(same, coords[0].reshape(-1), atol=1e-6)


def residue_atoms(top, resid_index, names):
    r = top.residue(resid_index)
    return [a.index for a in r.atoms if a.name in names]


def test_backbone_sidechain_vs_peers(vp, peer_files):
    md = pytest.importorskip("mdtraj")
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis.dihedrals import Janin, Ramachandran

    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    t = md.load(str(xtc), top=str(pdb))
    one = lambda i: system.select_indices([int(i)])
    quads = {}
    for kind, fn in (("phi", md.compute_phi), ("psi", md.compute_psi), ("chi1", md.compute_chi1)):
        idx, ang = fn(t, periodic=False)
        quads[kind] = (idx, np.degrees(ang))
    groups = [tuple(one(i) for i in q) for kind in ("phi", "psi", "chi1") for q in quads[kind][0]]
    ref = np.hstack([quads[k][1] for k in ("phi", "psi", "chi1")])
    got = vp.PyMultiDihedralPlan(groups).run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
    assert got.shape == ref.shape
    diff = np.abs((got - ref + 180) % 360 - 180)
    print("max |vorn - mdtraj| phi/psi/chi1 (deg):", diff.max())
    assert diff.max() < 2e-3

    u = mda.Universe(str(pdb), str(xtc))
    protein = u.select_atoms("protein")
    rama = Ramachandran(protein).run().results.angles  # (F, residues, 2)
    nphi = len(quads["phi"][0])
    # Ramachandran skips the terminal residues: phi and psi of residues 2 .. n-1.
    ours = np.stack([got[:, :nphi][:, :-1], got[:, nphi:2 * nphi][:, 1:]], axis=2)
    d = np.abs((ours - rama + 180) % 360 - 180)
    print("max |vorn - MDAnalysis Ramachandran| (deg):", d.max())
    assert d.max() < 2e-3
    # Janin's chi1 (N-CA-CB-CG, in [0, 360)) from its own atom groups.
    jan = Janin(protein)
    jgroups = [tuple(one(ag[k].index) for ag in (jan.ag1, jan.ag2, jan.ag3, jan.ag4)) for k in range(len(jan.ag1))]
    chi1 = jan.run().results.angles[:, :, 0]
    ours = vp.PyMultiDihedralPlan(jgroups, range360=True).run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
    d = np.abs((ours - chi1 + 180) % 360 - 180)
    print("max |vorn - MDAnalysis Janin chi1| (deg):", d.max())
    assert ours.min() >= 0 and ours.max() < 360
    assert d.max() < 2e-3


def test_rms_and_edits_vs_mdtraj(vp, peer_files):
    md = pytest.importorskip("mdtraj")
    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    t = md.load(str(xtc), top=str(pdb))
    top = t.topology
    one = lambda i: system.select_indices([int(i)])
    traj = lambda: vp.PyTrajectory.open_xtc(str(xtc), system)
    idx, phi = md.compute_phi(t, periodic=False)
    phi = np.degrees(phi)
    groups = [tuple(one(i) for i in q) for q in idx]
    ref = np.sqrt(np.mean(((phi - phi[0] + 180) % 360 - 180) ** 2, axis=1))
    got = vp.PyDihedralRmsPlan(groups, reference="frame0").run(traj(), system)
    np.testing.assert_allclose(got, ref, atol=2e-3)
    p0 = md.load(str(pdb))
    phi_top = np.degrees(md.compute_phi(p0, periodic=False)[1][0])
    ref = np.sqrt(np.mean(((phi - phi_top + 180) % 360 - 180) ** 2, axis=1))
    got = vp.PyDihedralRmsPlan(groups, reference="topology").run(traj(), system)
    print("max |vorn - mdtraj| dihedral RMS (deg):", np.abs(got - ref).max())
    np.testing.assert_allclose(got, ref, atol=2e-3)

    # chi1 of the first PHE set to -65 degrees by turning its ring about CA-CB.
    cidx, _ = md.compute_chi1(t, periodic=False)
    res = next(r for r in top.residues if r.name == "PHE")
    q = next(q for q in cidx if top.atom(int(q[1])).residue.index == res.index)
    fixed = {"N", "CA", "C", "O", "H", "HA", "CB", "HB1", "HB2", "HB3"}
    moving = [a.index for a in res.atoms if a.name not in fixed]
    sels = [one(i) for i in q]
    move = system.select_indices(moving)
    n = t.n_atoms
    out = vp.PySetDihedralPlan(*sels, move, -65.0).run(traj(), system).reshape(-1, n, 3)
    edited = md.Trajectory(out / 10.0, top)
    chi = np.degrees(md.compute_dihedrals(edited, [q], periodic=False)[:, 0])
    print("max |chi1 - target| after edit (deg):", np.abs(chi + 65).max())
    np.testing.assert_allclose(chi, -65.0, atol=2e-3)
    still = np.setdiff1d(np.arange(n), moving)
    np.testing.assert_allclose(out[:, still], t.xyz[:, still] * 10.0, atol=1e-4)
    # Bond lengths inside the ring are kept.
    ring = [a.index for a in res.atoms if a.name in ("CG", "CD1", "CE1", "CZ", "CE2", "CD2")]
    before = np.linalg.norm(t.xyz[:, ring[0]] - t.xyz[:, ring[1]], axis=1) * 10
    np.testing.assert_allclose(np.linalg.norm(out[:, ring[0]] - out[:, ring[1]], axis=1), before, atol=1e-4)
    # A fixed turn of the same atoms moves chi1 by the same angle.
    chi0 = np.degrees(md.compute_dihedrals(t, [q], periodic=False)[:, 0])
    out = vp.PyRotateDihedralPlan(*sels, move, 25.0).run(traj(), system).reshape(-1, n, 3)
    chi = np.degrees(md.compute_dihedrals(md.Trajectory(out / 10.0, top), [q], periodic=False)[:, 0])
    np.testing.assert_allclose((chi - chi0 - 25 + 180) % 360 - 180, 0, atol=2e-3)


def test_periodic_vs_mdanalysis(vp):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib import distances

    rng = np.random.default_rng(3)
    n, frames = 16, 6
    boxes = np.array([[14 + f, 16, 15 - 0.5 * f] for f in range(frames)], np.float32)
    coords = (rng.random((frames, n, 3)) * boxes[:, None] * 1.4 - boxes[:, None] * 0.2).astype(np.float32)
    system = vp.PySystem.from_arrays({"name": ["X"] * n})
    quads = [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 10, 11], [3, 7, 11, 15]]
    groups = [tuple(system.select_indices([i]) for i in q) for q in quads]
    traj = lambda: vp.PyTrajectory.from_numpy(coords, box=boxes)
    ref = np.array([[np.degrees(distances.calc_dihedrals(*(c[q[k]][None] for k in range(4)),
                                                         box=np.r_[bx, 90, 90, 90].astype(np.float32))[0])
                     for q in quads] for c, bx in zip(coords, boxes)])
    got = vp.PyMultiDihedralPlan(groups, pbc="orthorhombic").run(traj(), system)
    d = np.abs((got - ref + 180) % 360 - 180)
    print("max |vorn - MDAnalysis| periodic dihedrals (deg):", d.max())
    assert d.max() < 2e-3
    # The turn itself is never imaged: a chain lying whole in the cell, its
    # first atom given by a far image, reaches the target.
    system5, s5, chain = small(vp, phis=(60.0, -100.0))
    chain = chain + 3.0
    chain[:, 0, 1] += 10.0
    box = np.float32([[10, 10, 10]] * 2)
    out = vp.PySetDihedralPlan(*s5[:4], system5.select_indices([3, 4]), 45.0, pbc="orthorhombic").run(
        vp.PyTrajectory.from_numpy(chain, box=box), system5)
    again = vp.PyMultiDihedralPlan([tuple(s5[:4])], pbc="orthorhombic").run(
        vp.PyTrajectory.from_numpy(out.reshape(2, 5, 3), box=box), system5)
    np.testing.assert_allclose(again[:, 0], 45.0, atol=2e-3)
    # Without imaging the far image gives another dihedral.
    plain = vp.PyMultiDihedralPlan([tuple(s5[:4])]).run(vp.PyTrajectory.from_numpy(chain), system5)
    assert np.abs(plain[:, 0] - [60, -100]).max() > 1
