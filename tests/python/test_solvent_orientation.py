"""Solvent orientation (PySOrientPlan) and polarisation (PySpolPlan) around
a solute: exact small cases, option checks, and agreement with gmx sorient
and gmx spol around a Na+ ion of a GROMACS water slab."""
import numpy as np
import pytest

TIP3P = {"OW": -0.834, "HW1": 0.417, "HW2": 0.417}


def _one_water(vp, hydrogens_away=True, box=None):
    # A solute atom at the origin and one water whose oxygen sits 3 A away on x.
    s = 1.0 if hydrogens_away else -1.0
    pos = [[0, 0, 0], [3, 0, 0], [3 + s * 0.6, 0.8, 0], [3 + s * 0.6, -0.8, 0]]
    system = vp.PySystem.from_arrays({"name": ["S", "OW", "HW1", "HW2"], "mass": [10.0, 16.0, 1.0, 1.0]})
    traj = vp.PyTrajectory.from_numpy(np.array([pos] * 2, np.float32),
                                      box=None if box is None else np.array(box, np.float32))
    return system, traj


def test_sorient_small_cases(vp):
    system, traj = _one_water(vp)
    solute = system.select_indices([0])
    out = vp.PySOrientPlan(solute, [1], [2], [3], r_min=0.0, r_max=5.0, cbin=0.5, rbin=1.0).run(traj, system)
    assert len(out) == 26 and out["n_frames"] == 2 and out["n_reference_positions"] == 1
    # The bisector points away from the solute: cos(theta1) = 1, last bin; the
    # plane normal is along z, perpendicular: cos(theta2) = 0, p2 = -1.
    assert out["window_mean_cos_theta1"] == pytest.approx(1.0)
    assert out["window_mean_p2_theta2"] == pytest.approx(-1.0)
    np.testing.assert_allclose(out["cos_theta1_distribution"], [0, 0, 0, 2])  # a density over [-1, 1]
    np.testing.assert_allclose(out["abs_cos_theta2_distribution"], [2, 0])
    assert out["r_profile_max"] == 50.0 and out["counts"][3] == 2  # no cell: 10 x r_max; r = 3 in bin 3
    # With the atom 2 -> 3 vector, theta2 is 90 degrees again (vector along y).
    traj.reset()
    v23 = vp.PySOrientPlan(solute, [1], [2], [3], r_max=5.0, rbin=1.0, use_vector23=True).run(traj, system)
    assert v23["use_vector23"] and v23["window_mean_p2_theta2"] == pytest.approx(-1.0)
    system, traj = _one_water(vp, hydrogens_away=False, box=[20, 20, 20])
    toward = vp.PySOrientPlan(system.select_indices([0]), [1], [2], [3], r_max=5.0, rbin=1.0).run(traj, system)
    assert toward["window_mean_cos_theta1"] == pytest.approx(-1.0) and toward["used_box"]
    assert toward["r_profile_max"] == pytest.approx(0.495 * 20 // 1 + 1)  # ceil(9.9) bins of 1
    for kwargs, text in (({"cbin": 0.0}, "^parse error: sorient cbin must be finite and > 0"),
                         ({"r_min": 2.0, "r_max": 1.0}, "^parse error: sorient r_max must be finite and > r_min")):
        traj.reset()
        with pytest.raises(RuntimeError, match=text):
            vp.PySOrientPlan(system.select_indices([0]), [1], [2], [3], **kwargs).run(traj, system)
    traj.reset()
    with pytest.raises(RuntimeError, match="^mismatch: sorient requires a non-empty solute selection"):
        vp.PySOrientPlan(system.select_indices([]), [1], [2], [3]).run(traj, system)
    with pytest.raises(TypeError):
        vp.PySOrientPlan(system.select_indices([0]), [1], [2], [3], r_min=None)


def test_spol_small_cases(vp):
    system, traj = _one_water(vp)
    q = [0.0, -0.834, 0.417, 0.417]
    out = vp.PySpolPlan(system.select_indices([0]), [1], [2], [3], q, r_min=0.0, r_max=5.0, bin=1.0).run(traj, system)
    assert len(out) == 20 and out["window_count"] == 2 and out["dipole_unit"] == "debye"
    mu = 2 * 0.417 * 0.6 * 48.02689838129496  # the scaled unit is taken as nm
    assert out["average_dipole"] == pytest.approx(mu, rel=1e-6) and out["dipole_std"] == pytest.approx(0, abs=1e-3)
    assert out["average_radial_dipole"] == pytest.approx(mu, rel=1e-6)
    # refdip along the molecule's axis (O -> H midpoint) is taken off the radial part.
    traj.reset()
    ref = vp.PySpolPlan(system.select_indices([0]), [1], [2], [3], q, r_max=5.0, bin=1.0, refdip=10.0).run(traj, system)
    assert ref["average_radial_polarization"] == pytest.approx(mu - 10.0, rel=1e-6)
    np.testing.assert_allclose(out["r"][:4], [1, 2, 3, 4])
    assert out["shell_count"][3] == 2 and out["cumulative_count"][-1] == 1.0
    # A molecule exactly at r_max is outside the window.
    traj.reset()
    edge = vp.PySpolPlan(system.select_indices([0]), [1], [2], [3], q, r_max=3.0, bin=1.0).run(traj, system)
    assert edge["window_count"] == 0 and edge["average_dipole"] == 0.0
    # Explicit molecules: the same water as one molecule of three atoms.
    traj.reset()
    mol = vp.PySpolPlan(system.select_indices([0]), [], [], [], q, r_max=5.0, bin=1.0, molecule_atoms=[1, 2, 3],
                        molecule_offsets=[0, 3], direction_atoms=[0, 1, 2]).run(traj, system)
    assert mol["average_dipole"] == pytest.approx(out["average_dipole"])
    with pytest.raises(ValueError, match="direction_atoms must contain exactly 3 local offsets"):
        vp.PySpolPlan(system.select_indices([0]), [1], [2], [3], q, direction_atoms=[0, 1], molecule_atoms=[1])
    with pytest.raises(ValueError, match="molecule_atoms and molecule_offsets must be provided together"):
        vp.PySpolPlan(system.select_indices([0]), [1], [2], [3], q, molecule_atoms=[1, 2, 3])
    for kwargs, text in (({"charges": q[:3]}, "^mismatch: spol charges length must match system atom count"),
                         ({"bin": -1.0}, "^parse error: spol bin must be finite and > 0"),
                         ({"atom2_indices": []}, "^mismatch: spol atom2_indices and atom3_indices must be")):
        args = {"charges": q, "atom2_indices": [2], **kwargs}
        traj.reset()
        with pytest.raises(RuntimeError, match=text):
            vp.PySpolPlan(system.select_indices([0]), [1], args["atom2_indices"], [3], args["charges"],
                          bin=args.get("bin", 0.01)).run(traj, system)
    traj.reset()
    none = vp.PySpolPlan(system.select_indices([0]), [1], [2], [3], q).run(traj, system, frame_indices=[])
    assert none["n_frames"] == 0 and none["r"].size == 0 and none["r_window"].size == 2


def _around_ion(vp, water_slab, gmx):
    system = vp.PySystem.from_gro(str(water_slab["gro"]))
    traj = vp.PyTrajectory.open_xtc(str(water_slab["xtc"]), system)
    ion = water_slab["names"].index("NA")
    ow = [i for i, n in enumerate(water_slab["names"]) if n == "OW"]
    sol = [i for i, n in enumerate(water_slab["names"]) if n in TIP3P]
    ndx = gmx.index({"ION": [ion], "SOL": sol})
    return system, traj, ion, ow, ndx


def test_sorient_matches_gmx(vp, gmx, water_slab, xvg):
    system, traj, ion, ow, ndx = _around_ion(vp, water_slab, gmx)
    log = gmx("sorient", "-s", water_slab["tpr"], "-f", water_slab["xtc"], "-n", ndx, "-rmin", 0, "-rmax", 0.5,
              "-cbin", 0.1, "-rbin", 0.05, stdin="0\n1\n")
    out = vp.PySOrientPlan(system.select_indices([ion]), ow, [i + 1 for i in ow], [i + 2 for i in ow], r_min=0.0,
                           r_max=0.5, cbin=0.1, rbin=0.05, length_scale=0.1).run(traj, system)
    w = gmx.workdir
    # gmx normalises the cos(theta1) histogram to 2 over [-1, 1]; ours is a density (integral 1).
    np.testing.assert_allclose(xvg(w / "sori.xvg")[:20, 1], 2 * out["cos_theta1_distribution"], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(xvg(w / "snor.xvg")[:10, 1], out["abs_cos_theta2_distribution"], rtol=1e-5, atol=1e-6)
    # Radial profiles out to 0.495 of the shortest box edge (24 bins of 0.05
    # nm): ours rounds the extent up to whole bins, gmx stops at it, so the
    # last bins differ.
    sord = xvg(w / "sord.xvg")
    assert sord.shape[0] == out["r"].size == 24
    np.testing.assert_allclose(sord[:, 0], out["r"], atol=1e-6)
    np.testing.assert_allclose(sord[:-1, 1], out["mean_cos_theta1"][:-1], rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(sord[:-1, 2], out["mean_p2_theta2"][:-1], rtol=1e-4, atol=1e-6)
    scum = xvg(w / "scum.xvg")  # upper edges, from 0
    np.testing.assert_allclose(scum[1:-1, 1], out["cumulative_cos_theta1"][:-1], rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(scum[1:-1, 2], out["cumulative_p2_theta2"][:-1], rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(xvg(w / "scount.xvg")[:-1, 1], out["count_density"][:-1], rtol=1e-5)
    # The printed window averages (one decimal, three decimals). gmx's printed
    # window mean of 3 cos^2(theta2) - 1 is not the count-weighted mean of its
    # own profile above, which ours is, so that one is not compared.
    shell = float(log.split("Average nr of molecules between 0 and 0.5 nm:")[1].split()[0])
    cos1 = float(log.split("Average cos(theta1)     between 0 and 0.5 nm:")[1].split()[0])
    assert out["average_shell_size"] == pytest.approx(shell, abs=0.051)
    assert out["window_mean_cos_theta1"] == pytest.approx(cos1, abs=5e-4)
    counts, p2 = out["counts"][:10], out["mean_p2_theta2"][:10]  # the bins of [0, 0.5)
    assert out["window_mean_p2_theta2"] == pytest.approx((p2 * counts).sum() / counts.sum(), rel=1e-5)
    assert out["window_count"] == counts.sum()


def test_spol_matches_gmx(vp, gmx, water_slab, xvg):
    system, traj, ion, ow, ndx = _around_ion(vp, water_slab, gmx)
    log = gmx("spol", "-s", water_slab["tpr"], "-f", water_slab["xtc"], "-n", ndx, "-rmin", 0, "-rmax", 0.32, "-bw",
              0.01, stdin="0\n1\n")
    out = vp.PySpolPlan(system.select_indices([ion]), ow, [i + 1 for i in ow], [i + 2 for i in ow],
                        list(water_slab["charges"]), r_min=0.0, r_max=0.32, bin=0.01, length_scale=0.1).run(traj, system)

    def printed(label):
        return float(log.split(label)[1].split()[0])

    # gmx converts e nm to debye with 48.0321 (older constants), we with 48.02689838...;
    # it sums in single precision.
    debye = 48.0321 / 48.02689838129496
    assert out["average_shell_size"] == pytest.approx(printed("within 0.32 nm is"), abs=0.051)
    assert out["average_dipole"] * debye == pytest.approx(printed("Average dipole:"), abs=1e-5)
    assert out["dipole_std"] * debye == pytest.approx(printed("std.dev."), abs=1e-5)
    assert out["average_radial_dipole"] * debye == pytest.approx(printed("radial component of the dipole:"), abs=1e-5)
    assert out["average_radial_polarization"] * debye == pytest.approx(
        printed("radial component of the polarization:"), abs=1e-5)
    # Cumulative shell counts per frame at each bin's upper edge (gmx from r =
    # 0). Both histograms reach 0.495 of the shortest box edge; ours rounds
    # that up to whole bins, gmx stops at it, so their last bins differ.
    scdist = xvg(gmx.workdir / "scdist.xvg")
    n = out["r"].size - 1
    np.testing.assert_allclose(scdist[1:n + 1, 0], out["r"][:n], atol=1e-6)
    np.testing.assert_allclose(scdist[1:n + 1, 1], out["cumulative_count"][:n], rtol=1e-5)


def test_villin_triclinic_runs_around_the_protein(vp, villin):
    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    traj = vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system)
    protein = system.select("protein")
    ow = list(system.select("name OW").indices)
    names = system.atom_table()["name"]
    q = [TIP3P.get(n, 0.0) for n in names]
    frames = [0, 50, 100]
    so = vp.PySOrientPlan(protein, ow, [i + 1 for i in ow], [i + 2 for i in ow], r_max=3.5, cbin=0.1, rbin=0.5,
                          length_scale=1.0).run(traj, system, frame_indices=frames)
    assert so["used_box"] and so["n_reference_positions"] == len(protein.indices) and so["window_count"] > 0
    traj.reset()
    sp = vp.PySpolPlan(protein, ow, [i + 1 for i in ow], [i + 2 for i in ow], q, use_com=True, r_max=1.0, bin=0.1,
                       length_scale=0.1).run(traj, system, frame_indices=frames)
    # Shells around the protein's centre out to half the shortest cell length;
    # TIP3P waters near it carry about 2.35 D.
    assert sp["n_frames"] == 3 and sp["used_box"] and sp["shell_count"].sum() > 100
    assert sp["window_count"] > 0 and 2.0 < sp["average_dipole"] < 2.6
