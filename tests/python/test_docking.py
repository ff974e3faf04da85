"""Receptor-ligand docking class on hand-built fixtures: the atom typing
from element texts and names, the event kinds in priority order with their
distances and scores, the hydrogen-bond angle score, the charge-centre, ring
and stacking events, the per-frame event limit, frame numbering over frame
lists, and the option errors at construction and at the start of a run."""
import math

import numpy as np
import pytest

KINDS = {"hbond": 1, "hydrophobic": 2, "close": 3, "clash": 4, "salt": 5, "halogen": 6, "metal": 7,
         "cation_pi": 8, "pi_pi": 9}


def build(vp, atoms, frames=None):
    """atoms: (side "R"/"L", name, resname, resid, element, xyz); each side a
    chain of its own. Returns (system, receptor, ligand, trajectory)."""
    system = vp.PySystem.from_arrays({
        "name": [a[1] for a in atoms], "resname": [a[2] for a in atoms], "resid": [a[3] for a in atoms],
        "element": [a[4] for a in atoms], "chain": [a[0] for a in atoms]})
    rec = system.select_indices([i for i, a in enumerate(atoms) if a[0] == "R"])
    lig = system.select_indices([i for i, a in enumerate(atoms) if a[0] == "L"])
    coords = np.array([[a[5] for a in atoms]] if frames is None else frames, np.float32)
    return system, rec, lig, vp.PyTrajectory.from_numpy(coords)


def events(vp, atoms, frames=None, frame_indices=None, **kw):
    system, rec, lig, traj = build(vp, atoms, frames)
    return vp.PyDockingPlan(rec, lig, **kw).run(traj, system, frame_indices=frame_indices)


def one(vp, a, b, **kw):
    """The single event of a receptor atom a and a ligand atom b (or None)."""
    out = events(vp, [("R",) + a, ("L",) + b], **kw)
    assert out.dtype == np.float32 and out.shape[1] == 6
    return None if len(out) == 0 else out[0]


@pytest.mark.parametrize("rec,lig,dist,kind,score", [
    # two carbons at 3.8: hydrophobic, 1 - 3.8/4
    (("C1", "LIG", 1, "C"), ("C2", "LIG", 2, "C"), 3.8, "hydrophobic", 1 - 3.8 / 4),
    # nitrogen and carbon at 3.8: a close contact
    (("N1", "LIG", 1, "N"), ("C2", "LIG", 2, "C"), 3.8, "close", 1 - 3.8 / 4),
    # any pair at 2.0 is a clash
    (("N1", "LIG", 1, "N"), ("O2", "LIG", 2, "O"), 2.0, "clash", 1 - 2.0 / 2.5),
    # the name CA without an element text is a carbon; with the text Ca calcium
    (("CA", "LIG", 1, ""), ("C2", "LIG", 2, "C"), 3.0, "hydrophobic", 1 - 3.0 / 4),
    (("CA", "LIG", 1, "Ca"), ("O2", "LIG", 2, "O"), 3.0, "metal", 1 - 3.0 / 3.5),
    # a zinc ion coordinating a sulphur
    (("ZN", "ZN", 1, "ZN"), ("SG", "CYS", 2, "S"), 3.2, "metal", 1 - 3.2 / 3.5),
    # halogens: the name CL1 without element text, and C1 with the text Cl
    (("CL1", "LIG", 1, ""), ("O2", "LIG", 2, "O"), 4.2, "halogen", 1 - 4.2 / 5.5),
    (("C1", "LIG", 1, "Cl"), ("N2", "LIG", 2, "N"), 3.6, "halogen", 1 - 3.6 / 5.5),
    # a name without letters is a carbon
    (("11", "LIG", 1, ""), ("C2", "LIG", 2, "C"), 3.0, "hydrophobic", 1 - 3.0 / 4),
    # carbon-hydrogen: nothing (HG without an element text is a hydrogen);
    # mercury carries no flag and makes a close contact
    (("C1", "LIG", 1, "C"), ("HG", "LIG", 2, ""), 3.8, None, None),
    (("C1", "LIG", 1, "C"), ("HG", "LIG", 2, "Hg"), 3.8, "close", 1 - 3.8 / 4),
    # a hydrogen still clashes
    (("H1", "LIG", 1, "H"), ("C2", "LIG", 2, "C"), 1.0, "clash", 1 - 1.0 / 2.5),
])
def test_atom_pair_kinds(vp, rec, lig, dist, kind, score):
    ev = one(vp, rec + ((0, 0, 0),), lig + ((dist, 0, 0),))
    if kind is None:
        assert ev is None
        return
    assert ev is not None
    assert ev[:4].tolist() == [0, 0, 1, KINDS[kind]]
    assert ev[4] == pytest.approx(dist, rel=1e-6) and ev[5] == pytest.approx(score, abs=1e-6)


def test_hydrogen_bonds(vp):
    n, o = ("N", "ALA", 1, "N", (0, 0, 0)), ("O", "LIG", 2, "O", (3.0, 0, 0))
    # no hydrogen in the donor's residue: 0.5 when allowed, else a close contact
    ev = one(vp, n, o, allow_missing_hydrogen=True)
    assert ev[3] == KINDS["hbond"] and ev[5] == pytest.approx(0.5)
    ev = one(vp, n, o)
    assert ev[3] == KINDS["close"] and ev[5] == pytest.approx(0.25)

    def with_h(hpos, **kw):
        atoms = [("R",) + n, ("R", "H", "ALA", 1, "H", hpos), ("L",) + o]
        return events(vp, atoms, **kw)

    # a hydrogen on the donor-acceptor line scores 1; at 120 degrees 0
    assert with_h((1.0, 0, 0))[0, 3:].tolist() == [KINDS["hbond"], 3.0, 1.0]
    # donor-acceptor 3, N-H 1 at angle a from the line: H-N-O angle a
    a = math.radians(60)
    h = (math.cos(a), math.sin(a), 0)
    to_n, to_o = -np.array(h), np.array([3.0, 0, 0]) - h
    dha = math.degrees(math.acos(to_n @ to_o / (np.linalg.norm(to_n) * np.linalg.norm(to_o))))
    ev = with_h(h, hbond_min_angle_deg=100.0)[0]
    assert ev[3] == KINDS["hbond"] and ev[5] == pytest.approx((dha - 100) / 80, abs=1e-6)
    # below the minimum angle the pair is no hydrogen bond, and the missing-
    # hydrogen rule does not rescue it; a hydrogen too far from the donor is ignored
    assert with_h(h, hbond_min_angle_deg=dha + 1, allow_missing_hydrogen=True)[0, 3] == KINDS["close"]
    assert with_h((0, 1.3, 0), allow_missing_hydrogen=True)[0, 3:].tolist() == [KINDS["hbond"], 3.0, 0.5]
    # the hydrogen itself meets the acceptor only in a clash (here 2.0 apart),
    # and 2.6 apart in nothing at all
    ev = with_h((1.0, 0, 0))
    assert ev[1, 1:4].tolist() == [1, 2, KINDS["clash"]]
    assert len(with_h((0.4, 0, 0))) == 1


def test_group_events(vp):
    # receptor ASP carboxylate and ligand LYS amine 4 apart: a salt bridge
    atoms = [("R", "OD1", "ASP", 1, "O", (0, 1, 0)), ("R", "OD2", "ASP", 1, "O", (0, -1, 0)),
             ("L", "NZ", "LYS", 2, "N", (4.0, 0, 0))]
    ev = events(vp, atoms)
    salt = ev[ev[:, 3] == KINDS["salt"]]
    assert salt.shape == (1, 6) and salt[0, 1:3].tolist() == [0, 2]
    assert salt[0, 4] == pytest.approx(4.0) and salt[0, 5] == pytest.approx(1 - 4.0 / 5.5)
    # a carboxy terminus of any residue: one centre of O then OXT (O listed first)
    atoms = [("R", "OXT", "ALA", 1, "O", (0, 1, 0)), ("R", "O", "ALA", 1, "O", (0, -1, 0)),
             ("L", "NZ", "LYS", 2, "N", (5.0, 0, 0))]
    salt = events(vp, atoms)
    salt = salt[salt[:, 3] == KINDS["salt"]]
    assert salt.shape == (1, 6) and salt[0, 1] == 1 and salt[0, 4] == pytest.approx(5.0)

    ring = [(math.cos(t) * 1.39, math.sin(t) * 1.39, 0.0) for t in np.radians(np.arange(0, 360, 60))]
    phe = [("R", nm, "PHE", 1, "C", p) for nm, p in zip(["CG", "CD1", "CE1", "CZ", "CE2", "CD2"], ring)]
    # a sodium ion 3.5 above the ring centre: cation-pi; moved sideways past
    # radius + 0.75 it is not
    ev = events(vp, phe + [("L", "NA", "NA", 2, "NA", (0, 0, 3.5))])
    cp = ev[ev[:, 3] == KINDS["cation_pi"]]
    assert cp.shape == (1, 6) and cp[0, 1:3].tolist() == [0, 6] and cp[0, 4] == pytest.approx(3.5, rel=1e-6)
    ev = events(vp, phe + [("L", "NA", "NA", 2, "NA", (1.39 + 0.8, 0, 3.5))])
    assert not (ev[:, 3] == KINDS["cation_pi"]).any()
    # a second ring 4 above: stacking, ring's first atoms named
    lig = [("L", nm, "TYR", 2, "C", (x, y, 4.0)) for nm, (x, y, _) in
           zip(["CG", "CD1", "CE1", "CZ", "CE2", "CD2"], ring)]
    ev = events(vp, phe + lig)
    pp = ev[ev[:, 3] == KINDS["pi_pi"]]
    assert pp.shape == (1, 6) and pp[0, 1:3].tolist() == [0, 6]
    assert pp[0, 4] == pytest.approx(4.0, rel=1e-6) and pp[0, 5] == pytest.approx(1 - 4.0 / 7.5, abs=1e-6)
    # a histidine's ring nitrogens are cationic centres: ring and cation on
    # the same side give nothing, a ligand ring meets them
    his = [("R", nm, "HIS", 1, "C" if nm[0] == "C" else "N", p) for nm, p in
           zip(["CG", "ND1", "CD2", "CE1", "NE2"], ring[:5])]
    ev = events(vp, his + lig[:1] + [("L", "C9", "LIG", 2, "C", (20, 20, 20))])
    assert not (ev[:, 3] == KINDS["cation_pi"]).any()


def test_event_limit_frames_and_scale(vp):
    atoms = [("R", "C1", "LIG", 1, "C", (0, 0, 0)), ("L", "C2", "LIG", 2, "C", (3.0, 0, 0)),
             ("L", "C3", "LIG", 2, "C", (0, 3.0, 0))]
    with pytest.raises(RuntimeError, match="^mismatch: docking event count exceeded max_events_per_frame$"):
        events(vp, atoms, max_events_per_frame=1)
    frames = [[a[5] for a in atoms]] * 2 + [[(0, 0, 0), (30, 0, 0), (0, 30, 0)]] * 2
    ev = events(vp, atoms, frames=frames, frame_indices=[3, 1, 1])
    # frame 3 has nothing; the two copies of frame 1 are numbered 1 and 2
    assert ev[:, 0].tolist() == [1, 1, 2, 2]
    # coordinates in nm with length_scale 10: distances in Angstrom
    nm = [(a[0], a[1], a[2], a[3], a[4], tuple(x / 10 for x in a[5])) for a in atoms]
    ev = events(vp, nm, length_scale=10.0)
    assert ev[:, 4].tolist() == pytest.approx([3.0, 3.0])
    # an atom in both selections meets itself: a clash of score 1; without
    # clashes nothing, and a clash cutoff of 0 is accepted
    system = vp.PySystem.from_arrays({"name": ["C1"], "element": ["C"]})
    both = system.select("all")
    t = lambda: vp.PyTrajectory.from_numpy(np.zeros((1, 1, 3), np.float32))  # noqa: E731
    assert vp.PyDockingPlan(both, both).run(t(), system).tolist() == [[0, 0, 0, 4, 0, 1]]
    assert vp.PyDockingPlan(both, both, clash_cutoff=0.0).run(t(), system)[0, 3] == KINDS["hydrophobic"]
    far = events(vp, [("R", "C1", "LIG", 1, "C", (0, 0, 0)), ("L", "C2", "LIG", 2, "C", (50, 0, 0))])
    assert far.shape == (0, 6)


def test_construction_and_run_errors(vp):
    system = vp.PySystem.from_arrays({"name": ["C1", "C2"]})
    a, b, none = system.select_indices([0]), system.select_indices([1]), system.select_indices([])
    for args, kw, msg in (((none, none), {}, "mismatch: docking receptor selection must be non-empty"),
                          ((a, none), {}, "mismatch: docking ligand selection must be non-empty"),
                          ((a, b), {"close_contact_cutoff": float("nan")},
                           "parse error: docking close_contact_cutoff must be finite and > 0"),
                          ((a, b), {"clash_cutoff": -1.0}, "parse error: docking clash_cutoff must be finite and >= 0"),
                          ((a, b), {"hydrophobic_cutoff": 4.5},
                           "parse error: docking hydrophobic_cutoff must be <= close_contact_cutoff")):
        with pytest.raises(RuntimeError, match=f"^{msg}$"):
            vp.PyDockingPlan(*args, **kw)
    vp.PyDockingPlan(a, b, hydrogen_bond_cutoff=4.0)
    t = lambda: vp.PyTrajectory.from_numpy(np.zeros((1, 2, 3), np.float32))  # noqa: E731
    for kw, msg in (({"salt_bridge_cutoff": 0.0}, "parse error: docking salt_bridge_cutoff must be finite and > 0"),
                    ({"max_events_per_frame": 0}, "parse error: docking max_events_per_frame must be >= 1"),
                    ({"length_scale": -1.0}, "parse error: docking length_scale must be finite and > 0"),
                    ({"hbond_min_angle_deg": 181.0},
                     r"parse error: docking hbond_min_angle_deg must be finite and in \(0, 180\]"),
                    ({"hbond_min_angle_deg": 0.0},
                     r"parse error: docking hbond_min_angle_deg must be finite and in \(0, 180\]")):
        plan = vp.PyDockingPlan(a, b, **kw)
        with pytest.raises(RuntimeError, match=f"^{msg}$"):
            plan.run(t(), system)
    vp.PyDockingPlan(a, b, hbond_min_angle_deg=180.0).run(t(), system)
    with pytest.raises(TypeError):
        vp.PyDockingPlan(a, b, pi_pi_cutoff=None)


def test_villin_halves(vp):
    """Two halves of the villin headpiece as receptor and ligand: every
    atom-pair event's distance equals the one measured on MDAnalysis' frames."""
    from pathlib import Path
    data = Path(__file__).resolve().parents[1] / "data"
    system = vp.PySystem.from_pdb(str(data / "plans_villin_protein.pdb"))
    traj = vp.PyTrajectory.open_xtc(str(data / "plans_villin_protein.xtc"), system)
    ev = vp.PyDockingPlan(system.select("resid 41:58"), system.select("resid 59:76")).run(
        traj, system, frame_indices=[0, 25, 50])
    kinds = set(ev[:, 3].astype(int))
    assert {2, 3}.issubset(kinds) and kinds <= set(range(1, 10))
    assert set(ev[:, 0].astype(int)) == {0, 1, 2}
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe(str(data / "plans_villin_protein.pdb"), str(data / "plans_villin_protein.xtc"))
    coords = np.array([u.trajectory[i].positions.copy() for i in (0, 25, 50)])
    pair = ev[ev[:, 3] <= 4]
    f, r, l = pair[:, 0].astype(int), pair[:, 1].astype(int), pair[:, 2].astype(int)
    d = np.linalg.norm(coords[f, r].astype(np.float64) - coords[f, l], axis=1)
    np.testing.assert_allclose(pair[:, 4], d, rtol=1e-5)
