"""Helix fit over a trajectory (PyHelixPlan): agreement with a NumPy
ideal-helix superposition and MDAnalysis HELANAL on villin's helices, the
dictionary layout, options and run-time errors."""
import shutil
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"


@pytest.fixture(params=["trimmed", "villin"])
def peer_files(request, tmp_path):
    if request.param == "trimmed":
        src = [DATA / "plans_villin_protein.pdb", DATA / "plans_villin_protein.xtc"]
    else:
        d = request.getfixturevalue("villin")
        src = [d / "vil.pdb", d / "vil.xtc"]
    for s in src:
        shutil.copy(s, tmp_path / s.name)
    return tmp_path / src[0].name, tmp_path / src[1].name


def _ideal(n):
    k = np.arange(n, dtype=float)
    a = np.deg2rad(100.0 * k)
    return np.stack([2.3 * np.cos(a), 2.3 * np.sin(a), 1.5 * k], axis=1)


def _reference(ca, fit):
    """Radius, twist, rise, length, rmsd and residuals of a Calpha trace."""
    n = len(ca)
    ideal = _ideal(n)
    x = ca - ca.mean(0)
    y = ideal - ideal.mean(0)
    u, _, vt = np.linalg.svd(x.T @ y)
    d = np.sign(np.linalg.det(u @ vt))
    r = (u @ np.diag([1.0, 1.0, d]) @ vt).T
    fitted = x @ r.T + ideal.mean(0)
    res = np.linalg.norm(fitted - ideal, axis=1)
    if fit:
        g = fitted
    else:
        g = x.copy()
        a = g[-1] - g[0]
        a /= np.linalg.norm(a)
        ax = np.cross(a, [0.0, 0.0, 1.0])
        s, c = np.linalg.norm(ax), a[2]
        ax /= s
        k = np.array([[0, -ax[2], ax[1]], [ax[2], 0, -ax[0]], [-ax[1], ax[0], 0]])
        g = g @ (np.eye(3) + s * k + (1 - c) * k @ k).T
        t = -np.arctan2(g[0, 1], g[0, 0])
        rz = np.array([[np.cos(t), -np.sin(t), 0], [np.sin(t), np.cos(t), 0], [0, 0, 1]])
        g = g @ rz.T
    dphi = np.rad2deg(np.diff(np.arctan2(g[:, 1], g[:, 0])))
    dphi = np.where(dphi < -90, dphi + 360, np.where(dphi > 270, dphi - 360, dphi))
    return dict(radius=np.hypot(g[:, 0], g[:, 1]).mean(), twist=dphi.mean(), rise=np.diff(g[:, 2]).mean(),
                length=np.linalg.norm(g[0] - g[-1]), rmsd=np.sqrt((res ** 2).mean()), residuals=res)


@pytest.mark.parametrize("fit", [True, False])
def test_helix_geometry_vs_numpy_reference(vp, peer_files, fit):
    mda = pytest.importorskip("MDAnalysis")
    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    out = vp.PyHelixPlan(system.select("protein"), fit=fit, check_each_frame=True).run(
        vp.PyTrajectory.open_xtc(str(xtc), system), system)
    u = mda.Universe(str(pdb), str(xtc))
    ca = u.select_atoms("protein and name CA")
    resids = ca.resids
    assert out["frames"] == len(u.trajectory) and out["residues"] == len(resids)
    worst = {k: 0.0 for k in ("radius", "twist", "rise", "length", "rmsd", "residuals")}
    seen = 0
    for f, ts in enumerate(u.trajectory):
        a, b = out["fragment_start"][f], out["fragment_end"][f]
        if a < 0:
            continue
        sel = (resids >= a) & (resids <= b)
        ref = _reference(ca.positions[sel].astype(float), fit)
        for key in ("radius", "twist", "rise", "length", "rmsd"):
            worst[key] = max(worst[key], abs(float(out[key][f]) - ref[key]))
        row = out["residue_rmsd"][f][sel]
        worst["residuals"] = max(worst["residuals"], np.abs(row - ref["residuals"]).max())
        assert out["fragment_mask"][f].sum() == sel.sum()
        seen += 1
    assert seen > 0
    assert worst["twist"] < 1e-3 and max(v for k, v in worst.items() if k != "twist") < 1e-4, worst


def test_helix_vs_helanal(vp, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis.helix_analysis import HELANAL

    for n in ("plans_villin_protein.pdb", "plans_villin_protein.xtc"):
        shutil.copy(DATA / n, tmp_path / n)
    pdb, xtc = tmp_path / "plans_villin_protein.pdb", tmp_path / "plans_villin_protein.xtc"
    system = vp.PySystem.from_pdb(str(pdb))
    out = vp.PyHelixPlan(system.select("protein"), residue_start=63, residue_end=72).run(
        vp.PyTrajectory.open_xtc(str(xtc), system), system)
    u = mda.Universe(str(pdb), str(xtc))
    h = HELANAL(u, select="name CA and resid 63-72").run()
    # HELANAL measures local four-residue windows; the global fit averages
    # the same helix, so the means agree to within the helix's irregularity.
    twist = h.results.local_twists.mean(axis=1)
    rise = h.results.local_heights.mean(axis=1)
    assert np.abs(out["twist"] - twist).mean() < 1.0
    assert np.abs(out["rise"] - rise).mean() < 0.03
    assert abs(out["twist"].mean() - twist.mean()) < 0.5


def test_helix_dictionary_options_and_scaling(vp, tmp_path):
    for n in ("plans_villin_protein.pdb", "plans_villin_protein.xtc"):
        shutil.copy(DATA / n, tmp_path / n)
    system = vp.PySystem.from_pdb(str(tmp_path / "plans_villin_protein.pdb"))

    def traj():
        return vp.PyTrajectory.open_xtc(str(tmp_path / "plans_villin_protein.xtc"), system)

    plan = vp.PyHelixPlan(system.select("protein"))
    base = plan.run(traj(), system)
    assert len(base) == 27 and list(base)[:3] == ["labels", "time", "fragment_start"]
    assert base["fit"] is True and base["check_each_frame"] is False and base["length_scale"] == 1.0
    r = base["residues"]
    assert base["fragment_start"].dtype == np.int32 and base["fragment_mask"].dtype == np.bool_
    assert base["residue_rmsd"].shape == base["fragment_mask"].shape == (base["frames"], r)
    assert len(base["labels"]) == len(base["helicity_fraction"]) == len(base["jca_ha"]) == r
    assert all(base[k].dtype == np.float32 for k in ("time", "radius", "ellipticity", "jca_ha"))
    # Without check_each_frame the first fragment is kept.
    assert len(set(base["fragment_start"])) == 1
    np.testing.assert_allclose(base["helicity_fraction"], base["fragment_mask"].mean(axis=0), rtol=1e-6)

    scaled = vp.PyHelixPlan(system.select("protein"), length_scale=0.1).run(traj(), system)
    assert scaled["length_scale"] == float(np.float32(0.1))
    for k in ("radius", "rise", "length", "dipole", "rmsd", "hb3", "hb4", "hb5", "residue_rmsd"):
        np.testing.assert_allclose(scaled[k], 0.1 * base[k], rtol=1e-5, err_msg=k)
    for k in ("twist", "ca_phi", "phi", "psi", "ellipticity", "jca_ha"):
        np.testing.assert_array_equal(scaled[k], base[k], err_msg=k)

    some = plan.run(traj(), system, frame_indices=[2, 0])
    assert some["frames"] == 2 and some["radius"][1] == base["radius"][0]
    none = plan.run(traj(), system, frame_indices=[])
    assert none["frames"] == 0 and none["fragment_mask"].shape == (0, r) and len(none["radius"]) == 0


@pytest.mark.parametrize("kwargs,msg", [
    (dict(length_scale=0.0), "helix length_scale must be finite and > 0"),
    (dict(length_scale=float("nan")), "helix length_scale must be finite and > 0"),
    (dict(residue_start=50), "helix residue_start and residue_end must be set together"),
    (dict(residue_start=50, residue_end=49), "helix residue_end must be >= residue_start"),
    (dict(residue_start=1, residue_end=49), "helix residue_start 1 not found"),
    (dict(residue_start=50, residue_end=999), "helix residue_end 999 not found"),
])
def test_helix_run_errors(vp, tmp_path, kwargs, msg):
    for n in ("plans_villin_protein.pdb", "plans_villin_protein.xtc"):
        shutil.copy(DATA / n, tmp_path / n)
    system = vp.PySystem.from_pdb(str(tmp_path / "plans_villin_protein.pdb"))
    plan = vp.PyHelixPlan(system.select("protein"), **kwargs)
    with pytest.raises(RuntimeError, match=msg):
        plan.run(vp.PyTrajectory.open_xtc(str(tmp_path / "plans_villin_protein.xtc"), system), system)


def test_helix_argument_types(vp):
    system = vp.PySystem.from_pdb(str(DATA / "plans_villin_protein.pdb"))
    with pytest.raises(TypeError):
        vp.PyHelixPlan(system.select("protein"), fit=None)
    with pytest.raises(TypeError):
        vp.PyHelixPlan(None)
    with pytest.raises((TypeError, OverflowError)):
        vp.PyHelixPlan(system.select("protein"), residue_start=2 ** 40)


def _per_residue(w):
    """Window values (frames, n - 3) spread to residues 1 .. n - 2."""
    mid = 0.5 * (w[:, :-1] + w[:, 1:])
    return np.concatenate([w[:, :1], mid, w[:, -1:]], axis=1)


def test_helix_orient_vs_helanal(vp, peer_files):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis.helix_analysis import HELANAL

    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    out = vp.PyHelixOrientPlan(system.select("name CA and resid 63:72")).run(
        vp.PyTrajectory.open_xtc(str(xtc), system), system)
    u = mda.Universe(str(pdb), str(xtc))
    h = HELANAL(u, select="name CA and resid 63-72").run().results
    assert out["residues"] == 10 and out["frames"] == len(u.trajectory)
    np.testing.assert_allclose(out["twist"][:, 1:-1], _per_residue(h.local_twists), atol=2e-3)
    np.testing.assert_allclose(out["rise"][:, 1:-1], _per_residue(h.local_heights), atol=1e-4)
    # Residues 0 and 1 carry the first window's axis.
    np.testing.assert_allclose(out["axis"][:, 1], h.local_axes[:, 0], atol=1e-5)
    assert np.all(out["tilt"][0] == 0) and np.all(out["twist"][:, [0, -1]] == 0)


def test_helix_orient_dictionary_and_errors(vp, tmp_path):
    for n in ("plans_villin_protein.pdb", "plans_villin_protein.xtc"):
        shutil.copy(DATA / n, tmp_path / n)
    system = vp.PySystem.from_pdb(str(tmp_path / "plans_villin_protein.pdb"))

    def traj():
        return vp.PyTrajectory.open_xtc(str(tmp_path / "plans_villin_protein.xtc"), system)

    ca = system.select("name CA and resid 63:72")
    base = vp.PyHelixOrientPlan(ca).run(traj(), system)
    assert len(base) == 21 and base["use_sidechain"] is False and base["incremental"] is False
    assert base["length_scale"] == 1.0 and len(base["labels"]) == 10 and base["labels"][0].endswith(":63")
    scaled = vp.PyHelixOrientPlan(ca, None, False, 0.1).run(traj(), system)
    assert scaled["length_scale"] == float(np.float32(0.1))
    for k in ("center", "rise", "radius"):
        np.testing.assert_allclose(scaled[k], 0.1 * base[k], rtol=1e-5, atol=1e-7, err_msg=k)
    np.testing.assert_array_equal(scaled["twist"], base["twist"])
    # Against the first frame, frame 0 repeated gives zero angles again.
    rep = vp.PyHelixOrientPlan(ca).run(traj(), system, frame_indices=[0, 5, 0])
    assert np.abs(rep["tilt"][2]).max() < 1e-2 and np.abs(rep["tilt"][1]).max() > 0.1
    inc = vp.PyHelixOrientPlan(ca, incremental=True).run(traj(), system, frame_indices=[0, 5, 5])
    assert np.abs(inc["theta3"][2]).max() < 1e-2
    side = vp.PyHelixOrientPlan(ca, system.select("name CB and resid 63:72")).run(traj(), system, frame_indices=[0])
    assert side["use_sidechain"] is True
    none = vp.PyHelixOrientPlan(ca).run(traj(), system, frame_indices=[])
    assert none["frames"] == 0 and none["axis"].shape == (0, 10, 3) and none["tilt"].shape == (0, 10)
    for sel, sc, msg in [(system.select("name CA and resid 63:65"), None, "at least 4 Calpha"),
                         (system.select("resid 63:66"), None, "only Calpha"),
                         (system.select("name CA and (resid 63:65 or resid 67)"), None, "consecutive residues"),
                         (ca, system.select("name CB and resid 63:71"), "sidechain selection must match")]:
        with pytest.raises(RuntimeError, match=msg):
            vp.PyHelixOrientPlan(sel, sc).run(traj(), system)
    with pytest.raises(RuntimeError, match="helixorient length_scale must be finite and > 0"):
        vp.PyHelixOrientPlan(ca, length_scale=float("inf")).run(traj(), system)
    with pytest.raises(TypeError):
        vp.PyHelixOrientPlan(ca, incremental=None)
