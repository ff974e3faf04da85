"""Residue distance matrix: class shape, dictionary layout, option errors,
frame lists, and the mean and per-frame residue minimum distances and
contact statistics against MDAnalysis distance_array on the villin protein."""
import shutil
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"
KEYS = ["labels", "mean_matrix", "time", "frame_matrices", "frames", "residues", "truncate", "used_box",
        "length_scale", "distinct_contact_atoms", "mean_contact_atoms", "contact_ratio", "residue_atom_counts",
        "mean_contact_atoms_per_residue_atom"]
CONTACT_KEYS = KEYS[9:]


def villin(vp, tmp_path):
    for name in ("plans_villin_protein.pdb", "plans_villin_protein.xtc"):
        shutil.copy(DATA / name, tmp_path / name)
    pdb, xtc = tmp_path / "plans_villin_protein.pdb", tmp_path / "plans_villin_protein.xtc"
    system = vp.PySystem.from_pdb(str(pdb))
    return system, pdb, xtc


def test_class_shape_defaults_and_errors(vp, tmp_path):
    cls = vp.PyMdmatPlan
    assert cls.__text_signature__ == ("(selection, truncate=1.5, include_contacts=False, include_frames=False, "
                                      "length_scale=None)")
    system, pdb, xtc = villin(vp, tmp_path)
    sel = system.select("name CA")
    out = cls(sel).run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
    assert list(out) == KEYS
    assert out["time"] is None and out["frame_matrices"] is None
    assert all(out[k] is None for k in CONTACT_KEYS)
    assert out["truncate"] == 1.5 and out["length_scale"] == 1.0 and out["used_box"] is True
    r = out["residues"]
    assert out["mean_matrix"].shape == (r, r) and out["mean_matrix"].dtype == np.float32
    assert len(out["labels"]) == r and all(":" in x for x in out["labels"])
    assert cls(sel, 0.1).run(vp.PyTrajectory.open_xtc(str(xtc), system), system,
                             frame_indices=[])["truncate"] == float(np.float32(0.1))
    none = cls(sel, include_frames=True).run(vp.PyTrajectory.open_xtc(str(xtc), system), system, frame_indices=[])
    assert none["frames"] == 0 and not none["mean_matrix"].any() and none["frame_matrices"] is None
    with pytest.raises(TypeError):
        cls(sel, None)
    for kw, text in [({"truncate": 0.0}, "mdmat truncate must be finite and > 0"),
                     ({"truncate": float("nan")}, "mdmat truncate must be finite and > 0"),
                     ({"length_scale": 0.0}, "mdmat length_scale must be finite and > 0")]:
        plan = cls(sel, **kw)
        with pytest.raises(RuntimeError) as e:
            plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
        assert str(e.value) == "parse error: " + text


def test_against_mdanalysis(vp, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.distances import distance_array
    system, pdb, xtc = villin(vp, tmp_path)
    expr = "protein and not name H*"
    truncate = 4.0
    u = mda.Universe(str(pdb), str(xtc))
    ag = u.select_atoms(expr)
    sel = system.select_indices(ag.indices.tolist())
    out = vp.PyMdmatPlan(sel, truncate, True, True).run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
    res = [ag[ag.resindices == ri] for ri in np.unique(ag.resindices)]
    r = len(res)
    assert out["residues"] == r and out["frames"] == len(u.trajectory)
    assert out["labels"] == [f"{g[0].resname}:{g[0].resid}" for g in res]
    frames = np.zeros((len(u.trajectory), r, r))
    counts = np.zeros((r, len(ag)), dtype=np.int64)
    pos = {ix: k for k, ix in enumerate(ag.indices)}
    for f, ts in enumerate(u.trajectory):
        flags = np.zeros((r, len(ag)), dtype=bool)
        for g in range(r):
            for h in range(g + 1, r):
                d = distance_array(res[g].positions, res[h].positions, box=ts.dimensions)
                frames[f, g, h] = frames[f, h, g] = d.min()
                close = d < truncate
                flags[g, [pos[i] for i in res[h].indices[close.any(0)]]] = True
                flags[h, [pos[i] for i in res[g].indices[close.any(1)]]] = True
        counts += flags
    # The cell is a rhombic dodecahedron: one rounding of the fractional
    # difference finds the true minimum image (MDAnalysis searches all
    # images) for separations well inside the cell; farther pairs may keep a
    # longer image, never a shorter one.
    near = frames < 20.0
    np.testing.assert_allclose(out["frame_matrices"][near], frames[near], atol=2e-4)
    assert np.all(out["frame_matrices"] >= frames - 2e-4)
    all_near = near.all(0)
    np.testing.assert_allclose(out["mean_matrix"][all_near], frames.mean(0)[all_near], atol=2e-4)
    assert out["time"].tolist() == list(range(len(u.trajectory)))
    assert out["distinct_contact_atoms"].tolist() == (counts > 0).sum(1).tolist()
    mean = counts.sum(1) / len(u.trajectory)
    np.testing.assert_allclose(out["mean_contact_atoms"], mean, rtol=1e-6)
    assert out["residue_atom_counts"].tolist() == [len(g) for g in res]
    assert out["residue_atom_counts"].dtype == np.uint32
    np.testing.assert_allclose(out["mean_contact_atoms_per_residue_atom"], mean / [len(g) for g in res], rtol=1e-6)
    # length_scale multiplies every distance and divides the contact cutoff.
    half = vp.PyMdmatPlan(sel, truncate, False, False, 0.5).run(
        vp.PyTrajectory.open_xtc(str(xtc), system), system)
    np.testing.assert_allclose(half["mean_matrix"], 0.5 * out["mean_matrix"], rtol=1e-6)
    assert half["distinct_contact_atoms"] is None

