"""Electrostatic potential profiles (PyPotentialPlan): small exact cases
(integration window, correction, symmetrisation, modes), option checks, and
agreement with gmx potential on a GROMACS water slab with ions."""
import numpy as np
import pytest


def _two_sheets(vp, box=True, frames=2):
    # +1 at z = 2.5 and -1 at z = 7.5 in a 10 A cube, 10 slices of 1 A.
    system = vp.PySystem.from_arrays({"name": ["P", "N"], "mass": [1.0, 1.0]})
    coords = np.array([[[1.0, 1.0, 2.5], [3.0, 3.0, 7.5]]] * frames, np.float32)
    traj = vp.PyTrajectory.from_numpy(coords, box=np.array([10, 10, 10], np.float32) if box else None)
    return system, traj


def test_profiles_of_two_charged_sheets(vp):
    system, traj = _two_sheets(vp)
    out = vp.PyPotentialPlan(system.select("all"), [1.0, -1.0], axis=" Z ", n_slices=10).run(traj, system)
    assert list(out) == ["coordinate", "charge_density", "field", "potential", "axis", "bounds", "slice_width",
                         "n_frames", "used_box", "centered", "symmetrized", "corrected", "length_scale",
                         "discard_start", "discard_end"]
    assert out["axis"] == "z" and out["used_box"] and out["n_frames"] == 2
    rho = np.zeros(10)
    rho[2], rho[7] = 0.01, -0.01  # one charge per 100 A^3 slice
    np.testing.assert_allclose(out["charge_density"], rho, atol=1e-9)
    np.testing.assert_allclose(out["coordinate"], np.arange(10) + 0.5)
    # Trapezoid running integrals from slice 0, times e / (eps0 nm).
    k = 18.095128179727826
    field = np.concatenate([[0], np.cumsum((rho[:-1] + rho[1:]) / 2)])
    pot = np.concatenate([[0], np.cumsum((field[:-1] + field[1:]) / 2)])
    np.testing.assert_allclose(out["field"], k * field, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(out["potential"], -k * pot, rtol=1e-6, atol=1e-9)
    # A window of slices 2..7: zeros outside, integration from slice 2.
    win = vp.PyPotentialPlan(system.select("all"), [1, -1], n_slices=10, discard_start=2, discard_end=2)
    traj.reset()
    w = win.run(traj, system)
    assert np.all(w["field"][:3] == 0) and np.all(w["field"][8:] == 0) and w["field"][3] != 0
    # Correction: the non-empty slices of the density sum to 0.
    traj.reset()
    c = vp.PyPotentialPlan(system.select_indices([0]), [1, -1], n_slices=10, correct=True).run(traj, system)
    assert c["corrected"] and abs(c["charge_density"].sum()) < 1e-9 and c["charge_density"][0] == 0
    # Symmetrisation centres on the selection and mirrors all three profiles.
    traj.reset()
    s = vp.PyPotentialPlan(system.select("all"), [1, -1], n_slices=10, symmetrize=True).run(traj, system)
    assert s["centered"] and s["symmetrized"]
    np.testing.assert_allclose(s["bounds"], [-5, 5])
    for key in ("charge_density", "field", "potential"):
        np.testing.assert_allclose(s[key], s[key][::-1])


def test_selection_mode_and_errors(vp):
    system, traj = _two_sheets(vp, box=False)
    out = vp.PyPotentialPlan(system.select("all"), [1, -1], bin=1.0).run(traj, system)
    # The first frame's extent [2.5, 7.5], 5 slices; the top atom in the last slice.
    assert not out["used_box"] and out["coordinate"].size == 5
    np.testing.assert_allclose(out["bounds"], [2.5, 7.5])
    # Cross spans of 2 A each: one charge per 4 A^3 slice.
    np.testing.assert_allclose(out["charge_density"][[0, -1]], [0.25, -0.25])
    sel = system.select("all")
    with pytest.raises(ValueError, match="axis must be one of x, y, or z"):
        vp.PyPotentialPlan(sel, [1, -1], axis="w")
    with pytest.raises(TypeError):
        vp.PyPotentialPlan(sel, "1 -1")
    for kwargs, text in (({"charges": [1.0]}, "^mismatch: potential charges length must match system atom count"),
                         ({"n_slices": 0}, "^parse error: potential n_slices must be > 0"),
                         ({"n_slices": 10, "discard_start": 5, "discard_end": 5},
                          "^parse error: potential discard_start \\+ discard_end must be smaller than n_slices"),
                         ({"bin": 0.0}, "^parse error: potential bin must be finite and > 0")):
        args = {"charges": [1.0, -1.0], **kwargs}
        traj.reset()
        with pytest.raises(RuntimeError, match=text):
            vp.PyPotentialPlan(sel, **args).run(traj, system)
    empty = vp.PyPotentialPlan(sel, [1, -1], length_scale=0.1).run(traj, system, frame_indices=[])
    assert empty["n_frames"] == 0 and empty["coordinate"].size == 0 and list(empty["bounds"]) == [0, 0]
    assert empty["length_scale"] == pytest.approx(np.float32(0.1))


def test_matches_gmx_potential(vp, gmx, water_slab, xvg):
    system = vp.PySystem.from_gro(str(water_slab["gro"]))
    traj = vp.PyTrajectory.open_xtc(str(water_slab["xtc"]), system)
    n = system.n_atoms()
    ndx = gmx.index({"System": range(n)})
    gmx("potential", "-s", water_slab["tpr"], "-f", water_slab["xtc"], "-n", ndx, "-sl", 29, "-d", "Z", "-o",
        "pot.xvg", "-oc", "charge.xvg", "-of", "field.xvg", stdin="0\n")
    out = vp.PyPotentialPlan(system.select("all"), list(water_slab["charges"]), n_slices=29, length_scale=0.1).run(
        traj, system)
    charge, field, pot = (xvg(gmx.workdir / f)[:, 1] for f in ("charge.xvg", "field.xvg", "pot.xvg"))
    # gmx prints slice lower edges; the same slices.
    np.testing.assert_allclose(xvg(gmx.workdir / "charge.xvg")[:, 0] + 3.0 / 29, out["coordinate"], atol=1e-5)
    scale = np.abs(charge).max()
    assert scale > 0.1  # the slab's interfaces carry charge layers
    np.testing.assert_allclose(out["charge_density"], charge, atol=1e-5 * scale)
    np.testing.assert_allclose(out["field"], field, atol=1e-4 * np.abs(field).max())
    np.testing.assert_allclose(out["potential"], pot, atol=1e-4 * np.abs(pot).max())


def test_villin_triclinic_run_is_neutral_when_corrected(vp, villin):
    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    names = system.atom_table()["name"]
    q = [{"OW": -0.834, "HW1": 0.417, "HW2": 0.417}.get(n, 0.0) for n in names]
    out = vp.PyPotentialPlan(system.select("resname SOL"), q, bin=2.0, correct=True, length_scale=1.0).run(
        vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system), system)
    # A triclinic cell: the selection's first-frame extent, not the box.
    assert not out["used_box"] and out["n_frames"] == 101 and out["coordinate"].size > 10
    assert abs(out["charge_density"].sum()) < 1e-7 and out["potential"][0] == 0.0
