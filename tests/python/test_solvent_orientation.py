"""Solvent orientation (PySOrientPlan) and polarisation (PySpolPlan) around
a solute: exact small cases, option checks, agreement with gmx sorient and
gmx spol around a Na+ ion of a GROMACS water slab, and with the plain pair
rule in NumPy around the villin protein in its dodecahedron."""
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


class _Image:
    """The plans' minimum image in a triclinic cell, in NumPy: fractional
    coordinates rounded half away from zero (no search over other images)."""

    def __init__(self, matrix, s):
        self.m = matrix.astype(np.float64)
        self.inv = np.linalg.inv(self.m)
        self.s = s

    def __call__(self, d):
        f = (d @ self.inv) / self.s
        f -= np.where(f >= 0, np.floor(f + 0.5), np.ceil(f - 0.5))
        return f @ (self.m * self.s)

    def between(self, a, b):  # (a - b) in single precision, widened, scaled
        return self((a - b).astype(np.float64) * self.s)


def _villin_frames(vp, villin, frames):
    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    traj = vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system)
    data = traj.read_frames(frames)
    traj.reset()
    protein = system.select("protein")
    ow = np.array(system.select("name OW").indices)
    return system, traj, protein, ow, data["coords"], data["box_matrix"]


def test_sorient_around_villin_matches_numpy(vp, villin):
    # Every protein atom against every water of the dodecahedron out to 0.495
    # of its shortest diagonal entry (the profile's default extent), and out
    # to 1 nm (where the plan's search takes a grid), against the plain pair
    # rule in NumPy (molecules, reference points, images, bins).
    system, traj, protein, ow, coords, boxes = _villin_frames(vp, villin, [0, 100])
    s, rbin, r_max = 0.1, 0.02, 0.5
    for extent in (None, 1.0):
        out = vp.PySOrientPlan(protein, list(ow), list(ow + 1), list(ow + 2), r_max=r_max, r_profile_max=extent,
                               length_scale=s).run(traj, system, frame_indices=[0, 100])
        traj.reset()
        e = extent if extent else 0.495 * float(np.diag(boxes[0]).min()) * s
        n_r = int(np.ceil(e / rbin))
        count, cos_sum, p2_sum, window = np.zeros(n_r), np.zeros(n_r), np.zeros(n_r), []
        for pos, box in zip(coords, boxes):
            image = _Image(box, s)
            x1 = pos[ow].astype(np.float64) * s
            e12, e13 = image.between(pos[ow + 1], pos[ow]), image.between(pos[ow + 2], pos[ow])
            b = e12 + e13
            bhat = b / np.linalg.norm(b, axis=1)[:, None]
            w = np.cross(bhat, e13)
            for c in pos[protein.indices].astype(np.float64) * s:
                d = image(x1 - c)
                r = np.sqrt((d * d).sum(axis=1))
                keep = (r > 0) & (r <= n_r * rbin)
                d, r, bk, wk = d[keep], r[keep], bhat[keep], w[keep]
                cos1 = np.clip((d * bk).sum(axis=1) / r, -1, 1)
                cos2 = np.clip((d * wk).sum(axis=1) / r / np.linalg.norm(wk, axis=1), -1, 1)
                j = np.minimum(np.floor(r / rbin).astype(int), n_r - 1)
                count += np.bincount(j, minlength=n_r)
                cos_sum += np.bincount(j, cos1, minlength=n_r)
                p2_sum += np.bincount(j, 3 * cos2 ** 2 - 1, minlength=n_r)
                window.append(cos1[r < r_max])
        window = np.concatenate(window)
        assert out["counts"].sum() == count.sum() > 5e4 and np.abs(out["counts"] - count).max() <= 1
        np.testing.assert_allclose(out["mean_cos_theta1"], cos_sum / np.maximum(count, 1), atol=1e-4)
        np.testing.assert_allclose(out["mean_p2_theta2"], p2_sum / np.maximum(count, 1), atol=1e-4)
        assert abs(out["window_count"] - window.size) <= 1 and window.size > 1000
        assert out["window_mean_cos_theta1"] == pytest.approx(window.mean(), abs=1e-5)
        hist = np.histogram(window, bins=100, range=(-1, 1))[0] / (window.size * 0.02)
        np.testing.assert_allclose(out["cos_theta1_distribution"], hist, atol=0.01)


def test_spol_around_villin_matches_numpy(vp, villin):
    # Each water's nearest protein atom in the dodecahedron (the plan widens
    # its search until the nearest is certain; NumPy measures every atom),
    # the shells out to 0.495 of the shortest diagonal entry, and the dipoles
    # of the waters within 0.32 nm.
    system, traj, protein, ow, coords, boxes = _villin_frames(vp, villin, [0, 100])
    names = system.atom_table()["name"]
    q = np.array([TIP3P.get(n, 0.0) for n in names])
    s, width, r_max = 0.1, 0.01, 0.32
    out = vp.PySpolPlan(protein, list(ow), list(ow + 1), list(ow + 2), list(q), r_max=r_max, bin=width,
                        refdip=1.0, length_scale=s).run(traj, system, frame_indices=[0, 100])
    n_bins = int(np.ceil(0.495 * float(np.diag(boxes[0]).min()) * s / width))
    shells, dipole, radial, polar = np.zeros(n_bins), [], [], []
    for pos, box in zip(coords, boxes):
        image = _Image(box, s)
        refs = pos[protein.indices].astype(np.float64) * s
        x = pos[ow].astype(np.float64) * s
        best = np.full(len(ow), np.inf)
        near = np.zeros((len(ow), 3))
        for c in refs:
            d = image(x - c)
            r2 = (d * d).sum(axis=1)
            closer = r2 < best
            best[closer], near[closer] = r2[closer], d[closer]
        dist = np.sqrt(best)
        shells += np.bincount(np.floor(dist[dist < n_bins * width] / width).astype(int), minlength=n_bins)
        inside = dist < r_max
        whole = [x] + [x + image.between(pos[ow + k], pos[ow]) for k in (1, 2)]
        mu = 48.02689838129496 * sum(qk * rk for qk, rk in zip((-0.834, 0.417, 0.417), whole))[inside]
        u = (whole[1] + whole[2]) * 0.5 - whole[0]
        u = (u / np.linalg.norm(u, axis=1)[:, None])[inside]
        rhat = near[inside] / dist[inside][:, None]
        dipole.append(np.linalg.norm(mu, axis=1))
        radial.append((mu * rhat).sum(axis=1))
        polar.append(((mu - u) * rhat).sum(axis=1))
    assert np.abs(out["shell_count"] - shells).max() <= 1 and out["shell_count"].sum() == shells.sum()
    dipole, radial, polar = (np.concatenate(v) for v in (dipole, radial, polar))
    assert out["window_count"] == dipole.size > 100
    assert out["average_dipole"] == pytest.approx(dipole.mean(), rel=1e-5)
    assert out["average_radial_dipole"] == pytest.approx(radial.mean(), rel=1e-4, abs=1e-6)
    assert out["average_radial_polarization"] == pytest.approx(polar.mean(), rel=1e-4, abs=1e-6)
