"""Salt bridges: class shape, dictionary layout, option and charge errors,
group filtering, pair classes, imaging, and the charge-weighted centre
distances against a NumPy/MDAnalysis reference on the villin protein."""
import shutil
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"
BASE_KEYS = ["time", "distance", "group_labels", "group_charge", "pair_group_index", "pair_labels", "pair_class",
             "min_distance"]


def small(vp):
    names = ["N1", "O1", "N2", "X", "O2"]
    system = vp.PySystem.from_arrays({"name": names, "mass": [1.0] * 5, "resname": ["LYS", "ASP", "ARG", "ALA", "GLU"],
                                      "resid": [1, 2, 3, 4, 5]})
    coords = np.array([[[0, 0, 0], [3, 0, 0], [0, 4, 0], [1, 1, 1], [9.5, 0, 0]],
                       [[0, 0, 0], [2, 0, 0], [0, 5, 0], [1, 1, 1], [9.0, 0, 0]]], dtype=np.float32)
    return system, system.select_indices([0, 1, 2, 3, 4]), coords


def test_class_shape_and_errors(vp):
    cls = vp.PySaltBridgePlan
    assert cls.__text_signature__ == ("(selection, charges, group_by=\"atom\", truncate=None, contact_cutoff=None, "
                                      "length_scale=None)")
    system, sel, coords = small(vp)
    with pytest.raises(RuntimeError) as e:
        cls(sel, [1.0] * 5, "Resid")
    assert str(e.value) == "parse error: invalid group_by 'Resid' (use atom, resid, chain, resid_chain)"
    with pytest.raises(TypeError):
        cls(sel, "abc")
    for args, kw, text in [([1.0] * 4, {}, "mismatch: charges length does not match atom count"),
                           ([1.0, np.nan, 1, 1, 1], {}, "parse error: saltbr charges must contain only finite values"),
                           ([1.0] * 5, {"truncate": 0.0}, "parse error: saltbr truncate must be finite and > 0"),
                           ([1.0] * 5, {"contact_cutoff": -1.0},
                            "parse error: saltbr contact_cutoff must be finite and > 0"),
                           ([1.0] * 5, {"length_scale": np.inf},
                            "parse error: saltbr length_scale must be finite and > 0"),
                           ([1.0, 0, 0, 0, 4e-6], {},
                            "mismatch: saltbr requires at least two non-neutral charged groups")]:
        with pytest.raises(RuntimeError) as e:
            cls(sel, args, **kw).run(vp.PyTrajectory.from_numpy(coords), system)
        assert str(e.value) == text


def test_pairs_classes_imaging_and_contacts(vp):
    system, sel, coords = small(vp)
    charges = [1.0, -1.0, 1.0, 4e-6, -2e-5]
    out = vp.PySaltBridgePlan(sel, charges, contact_cutoff=3.0).run(vp.PyTrajectory.from_numpy(coords), system)
    assert list(out) == BASE_KEYS + ["contact_cutoff", "contact_count", "contact_fraction"]
    assert out["group_labels"] == ["LYS1-1", "ASP2-2", "ARG3-3", "GLU5-5"]
    np.testing.assert_allclose(out["group_charge"], [1, -1, 1, -2e-5])
    assert out["pair_group_index"].tolist() == [[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]]
    assert out["pair_class"] == ["plus_min", "plus_plus", "plus_min", "plus_min", "min_min", "plus_min"]
    assert out["pair_labels"][0] == "LYS1-1:ASP2-2"
    c = coords.astype(np.float64)
    sel_atoms = [0, 1, 2, 4]
    want = np.array([[np.linalg.norm(c[f, sel_atoms[j]] - c[f, sel_atoms[i]]) for i, j in out["pair_group_index"]]
                     for f in range(2)])
    np.testing.assert_allclose(out["distance"], want, rtol=1e-6)
    np.testing.assert_allclose(out["min_distance"], want.min(0), rtol=1e-6)
    assert out["time"].tolist() == [0.0, 1.0]
    # Distance 3 in frame 0 (not below the cutoff), 2 in frame 1.
    assert out["contact_count"].tolist()[0] == 1 and out["contact_count"].dtype == np.uint64
    np.testing.assert_allclose(out["contact_fraction"][0], 0.5)
    # truncate keeps the pairs whose minimum is strictly below it.
    cut = vp.PySaltBridgePlan(sel, charges, truncate=4.0, length_scale=1.0).run(
        vp.PyTrajectory.from_numpy(coords), system)
    assert list(cut) == BASE_KEYS + ["truncate"]
    keep = want.min(0) < 4.0
    assert cut["distance"].shape == (2, keep.sum())
    assert cut["pair_group_index"].tolist() == out["pair_group_index"][keep].tolist()
    none = vp.PySaltBridgePlan(sel, charges, truncate=4.0).run(vp.PyTrajectory.from_numpy(coords), system,
                                                                frame_indices=[])
    assert none["distance"].shape == (0, 0) and none["pair_group_index"].shape == (0, 2)


def test_villin_against_reference(vp, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    for name in ("plans_villin_protein.pdb", "plans_villin_protein.xtc"):
        shutil.copy(DATA / name, tmp_path / name)
    pdb, xtc = tmp_path / "plans_villin_protein.pdb", tmp_path / "plans_villin_protein.xtc"
    u = mda.Universe(str(pdb), str(xtc))
    q = np.zeros(len(u.atoms))
    for ag, v in [(u.select_atoms("resname LYS and name NZ"), 1.0), (u.select_atoms("resname ARG and name CZ"), 1.0),
                  (u.select_atoms("resname GLU and name OE1 OE2"), -0.5),
                  (u.select_atoms("resname ASP and name OD1 OD2"), -0.5)]:
        q[ag.indices] = v
    charged = u.atoms[q != 0]
    system = vp.PySystem.from_pdb(str(pdb))
    sel = system.select_indices(charged.indices.tolist())
    out = vp.PySaltBridgePlan(sel, q.tolist(), "resid", contact_cutoff=0.6, length_scale=0.1).run(
        vp.PyTrajectory.open_xtc(str(xtc), system), system)
    res = [charged[charged.resindices == ri] for ri in np.unique(charged.resindices)]
    assert out["group_labels"] == [f"{g[0].resname}{g[0].resid}" for g in res]
    qs = [q[g.indices].sum() for g in res]
    np.testing.assert_allclose(out["group_charge"], qs)
    pairs = out["pair_group_index"]
    assert len(pairs) == len(res) * (len(res) - 1) // 2
    from MDAnalysis.lib.distances import calc_bonds

    want = []
    for ts in u.trajectory:
        # The cell is triclinic: the nearest image, as MDAnalysis takes it.
        cen = np.array([(q[g.indices, None] * g.positions.astype(np.float64)).sum(0) / qg for g, qg in zip(res, qs)])
        assert ts.dimensions is not None and ts.dimensions[3:].min() < 89.0
        want.append(0.1 * calc_bonds(cen[pairs[:, 0]], cen[pairs[:, 1]], box=ts.dimensions, backend="serial"))
    want = np.array(want)
    np.testing.assert_allclose(out["distance"], want, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(out["min_distance"], want.min(0), rtol=1e-5, atol=1e-6)
    assert out["contact_count"].tolist() == (want < 0.6).sum(0).tolist()
    assert 0 < out["contact_count"].sum() < want.size


def truncate_cases(vp):
    """(name, system, selection, charges, trajectory factory, truncates):
    villin's protein per atom with its force-field charges, and the six ions
    (+1/-1) of the NaCl box."""
    mda = pytest.importorskip("MDAnalysis")
    q = mda.Universe(str(DATA / "pack_villin_protein.prmtop")).atoms.charges.astype(float).tolist()
    pdb, xtc = DATA / "plans_villin_protein.pdb", DATA / "plans_villin_protein.xtc"
    protein = vp.PySystem.from_pdb(str(pdb))
    assert protein.n_atoms() == len(q)
    yield "villin", protein, protein.select("all"), q, lambda: vp.PyTrajectory.open_xtc(str(xtc), protein), [10.0]
    salt = vp.PySystem.from_gro(str(DATA / "nacl_water.gro"))
    charges = np.zeros(salt.n_atoms())
    charges[np.asarray(salt.select("resname NA").indices)] = 1.0
    charges[np.asarray(salt.select("resname CL").indices)] = -1.0
    ions = salt.select("resname NA CL")
    yield ("nacl", salt, ions, charges.tolist(), lambda: vp.PyTrajectory.open_xtc(str(DATA / "nacl_water.xtc"), salt),
           [8.0, 9.0, 12.0])


def test_truncate_keeps_each_kept_pair_as_the_full_run_has_it(vp):
    """truncate drops the pairs never closer than it and keeps every other
    one as the untruncated run gives it: label, groups, class, minimum and
    distances (the kept pairs at the front of the tables lost their labels)."""
    for name, system, sel, q, traj, cuts in truncate_cases(vp):
        full = vp.PySaltBridgePlan(sel, q).run(traj(), system)
        for cut in cuts:
            out = vp.PySaltBridgePlan(sel, q, truncate=cut).run(traj(), system)
            keep = full["min_distance"] < cut
            assert keep.any(), (name, cut)
            assert out["pair_labels"] == [lab for lab, k in zip(full["pair_labels"], keep) if k], (name, cut)
            assert out["pair_class"] == [c for c, k in zip(full["pair_class"], keep) if k], (name, cut)
            np.testing.assert_array_equal(out["pair_group_index"], full["pair_group_index"][keep])
            np.testing.assert_array_equal(out["min_distance"], full["min_distance"][keep])
            np.testing.assert_array_equal(out["distance"], full["distance"][:, keep])
            assert out["group_labels"] == full["group_labels"]


def test_imaging_and_charge_weighting(vp):
    system, sel, coords = small(vp)
    # Atoms 0 (+1) and 4 (-1) straddle the boundary of a 10 A cell: 0.5 and
    # 1.0 A apart imaged, 9.5 and 9.0 without a cell.
    charges = [1.0, 0, 0, 0, -1.0]
    boxed = vp.PySaltBridgePlan(sel, charges).run(vp.PyTrajectory.from_numpy(coords, box=np.float32([10, 10, 10])),
                                                  system)
    np.testing.assert_allclose(boxed["distance"][:, 0], [0.5, 1.0], rtol=1e-6)
    plain = vp.PySaltBridgePlan(sel, charges, length_scale=2.0).run(vp.PyTrajectory.from_numpy(coords), system)
    np.testing.assert_allclose(plain["distance"][:, 0], [19.0, 18.0], rtol=1e-6)
    # Residue 1 holds +1 and -0.5: its centre is 2 x positive - negative.
    two = vp.PySystem.from_arrays({"name": ["A", "B", "C"], "mass": [1.0] * 3, "resname": ["LYS", "LYS", "GLU"],
                                   "resid": [1, 1, 2]})
    xyz = np.float32([[[1, 2, 3], [0, 1, 1], [5, 5, 5]]])
    res = vp.PySaltBridgePlan(two.select_indices([0, 1, 2]), [1.0, -0.5, -1.0], "resid").run(
        vp.PyTrajectory.from_numpy(xyz), two)
    assert res["group_labels"] == ["LYS1", "GLU2"] and res["pair_class"] == ["plus_min"]
    c = xyz[0].astype(np.float64)
    np.testing.assert_allclose(res["distance"][0, 0], np.linalg.norm(c[2] - (2 * c[0] - c[1])), rtol=1e-6)


@pytest.mark.parametrize("absent, charge, classes", [
    # (atom, frame) pairs not a number; None: every frame. Then the group
    # charges and pair classes the run reports.
    ([], [1.0, -1.0, -0.5], ["plus_min", "plus_min", "min_min"]),
    ([(2, None)], [1.0, -0.5, -0.5], ["plus_min", "plus_min", "min_min"]),
    ([(2, 0)], [1.0, -1.0, -0.5], ["plus_min", "plus_min", "min_min"]),
    ([(4, None)], [1.0, -1.0, 0.5], ["plus_min", "plus_plus", "plus_min"]),
    ([(1, None), (2, 1), (2, 0)], [1.0, 0.0, -0.5], ["plus_min", "plus_min", "min_min"]),
])
def test_group_charge_counts_the_atoms_present(vp, absent, charge, classes):
    """A residue's charge is that of its atoms present in at least one frame:
    a carboxylate with one oxygen absent throughout holds -0.5, one absent
    in a single frame still -1; the classes follow the charge (a group left
    with no atom keeps its full charge's sign). Distances: the charge-weighted
    centres of the atoms present in each frame, by NumPy (no centre, no
    distance, for a group without charge)."""
    system = vp.PySystem.from_arrays({"name": ["NZ", "OE1", "OE2", "N", "O"], "mass": [1.0] * 5,
                                      "resname": ["LYS", "GLU", "GLU", "ZWI", "ZWI"], "resid": [1, 2, 2, 3, 3]})
    q = np.array([1.0, -0.5, -0.5, 0.5, -1.0])
    xyz = np.float32([[[0, 0, 0], [3, 0, 0], [3, 2, 0], [0, 5, 0], [1, 5, 1]],
                      [[0, 1, 0], [4, 0, 0], [4, 1, 1], [0, 6, 0], [2, 6, 0]]])
    for atom, frame in absent:
        xyz[slice(None) if frame is None else frame, atom] = np.nan
    plan = vp.PySaltBridgePlan(system.select("all"), q.tolist(), "resid")
    out = plan.run(vp.PyTrajectory.from_numpy(xyz), system)
    np.testing.assert_allclose(out["group_charge"], charge, atol=1e-12)
    assert out["pair_class"] == classes
    groups = [[0], [1, 2], [3, 4]]
    want = []
    for f in range(2):
        cen = []
        for g in groups:
            here = [a for a in g if np.isfinite(xyz[f, a]).all()]
            qg = q[here].sum()
            cen.append((q[here, None] * xyz[f, here].astype(np.float64)).sum(0) / qg if abs(qg) > 1e-5
                       else np.full(3, np.nan))
        want.append([np.linalg.norm(cen[j] - cen[i]) for i, j in out["pair_group_index"]])
    np.testing.assert_allclose(out["distance"], want, rtol=1e-6)
    # No frame read: no atom is known absent, every charge counts.
    none = plan.run(vp.PyTrajectory.from_numpy(xyz), system, frame_indices=[])
    np.testing.assert_allclose(none["group_charge"], [1.0, -1.0, -0.5], atol=1e-12)
    assert none["pair_class"] == ["plus_min", "plus_min", "min_min"]


def run_capped(script, limit=None):
    """stdout lines of `script` run by a child Python whose address space is
    held to `limit` bytes (None: the script sets its own limit)."""
    import os
    import resource
    import subprocess
    import sys

    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join(sys.path))

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300,
                         preexec_fn=cap if limit else None)
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout.splitlines()


def test_pairs_beyond_memory_end_in_memory_error_before_any_frame(tmp_path):
    """2**20 charged atoms grouped by atom have 549,755,289,600 pairs, whose
    tables no machine holds: the run ends in MemoryError naming the pairs
    and the bytes, before a frame is read (the trajectory still delivers both
    of its frames), never in an abort. Run in a child process whose address
    space is held to 4 GiB, so that an attempt at the tables stops there."""
    script = (
        "import numpy as np, vorn_py as vp\n"
        "n = 2 ** 20\n"
        "s = vp.PySystem.from_arrays({'name': ['NA'] * n, 'mass': [23.0] * n})\n"
        "traj = vp.PyTrajectory.from_numpy(np.zeros((2, n, 3), np.float32))\n"
        "plan = vp.PySaltBridgePlan(s.select('all'), [1.0, -1.0] * (n // 2))\n"
        "try:\n"
        "    plan.run(traj, s)\n"
        "except MemoryError as e:\n"
        "    print('MemoryError', e)\n"
        "print('frames left', len(traj.read_chunk(5)['coords']))\n")
    lines = run_capped(script, 4 << 30)
    assert lines[0].startswith("MemoryError salt bridges of 1048576 charged groups: every one of their "
                               "549755289600 pairs is kept, which needs "), lines
    assert " bytes with the first frame and 2199021158400 bytes per further frame (" in lines[0]
    assert " bytes for the run's 2 frames), more than the " in lines[0]
    assert lines[0].endswith(" bytes of memory this machine has free")
    assert lines[1] == "frames left 2"


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads the process size from /proc")
def test_result_beyond_a_memory_cap_names_what_could_not_be_held():
    """3,000 charged atoms (4,498,500 pairs) whose tables the machine's free
    memory holds, in a child whose address space leaves 700 MB past what it
    holds before the run: the plan's tables (about 400 MB) fit, the result
    dictionary beside them does not. The MemoryError names it and its size
    (it was raised without a message)."""
    script = (
        "import resource, numpy as np, vorn_py as vp\n"
        "n = 3000\n"
        "s = vp.PySystem.from_arrays({'name': ['NA'] * n, 'mass': [23.0] * n})\n"
        "traj = vp.PyTrajectory.from_numpy(np.zeros((1, n, 3), np.float32))\n"
        "plan = vp.PySaltBridgePlan(s.select('all'), [1.0, -1.0] * (n // 2))\n"
        "size = [int(l.split()[1]) * 1024 for l in open('/proc/self/status') if l.startswith('VmSize')][0]\n"
        "resource.setrlimit(resource.RLIMIT_AS, (size + 700 * 10 ** 6,) * 2)\n"
        "try:\n"
        "    plan.run(traj, s)\n"
        "    print('no error')\n"
        "except MemoryError as e:\n"
        "    print('MemoryError', e)\n")
    lines = run_capped(script)
    assert lines[0].startswith("MemoryError salt bridges of 3000 charged groups: the result dictionary of their "
                               "4498500 pairs over 1 frames ("), lines
    assert lines[0].endswith(" bytes) could not be allocated"), lines

