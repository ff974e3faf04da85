"""Grid inhomogeneous solvation theory: counts and orientation histograms
(PyGistGridPlan) against NumPy on the villin run, direct solute-water and
water-water energies (PyGistDirectPlan) against a brute-force Lennard-Jones +
Coulomb sum written here (cutoff, exceptions, orthorhombic and triclinic
imaging), the per-frame records, and gist_apply_pme_scaling."""
import numpy as np
import pytest

COULOMB = 138.935456


def _water_system(vp, positions):
    n = len(positions) // 3
    system = vp.PySystem.from_arrays({"name": ["OW", "HW1", "HW2"] * n})
    o = list(range(0, 3 * n, 3))
    return system, o, [i + 1 for i in o], [i + 2 for i in o]


def test_grid_layout_orientation_and_frames(vp):
    # One water in voxel (1, 0, 0) of a 2 x 3 x 4 grid of 1 A voxels, its
    # hydrogens pointing away from the solute centre (cos = 1, the last bin),
    # and one outside the grid.
    pos = [[1.5, 0.5, 0.5], [2.0, 0.3, 0.5], [2.0, 0.7, 0.5], [9, 9, 9], [9.5, 9, 9], [9, 9.5, 9], [0, 0.5, 0.5]]
    _, o, h1, h2 = _water_system(vp, pos[:6])
    system = vp.PySystem.from_arrays({"name": ["OW", "HW1", "HW2"] * 2 + ["S"]})
    traj = lambda frames=10: vp.PyTrajectory.from_numpy(np.array([pos] * frames, np.float32))
    solute = system.select_indices([6])
    plan = vp.PyGistGridPlan(o, h1, h2, [True, True], solute, 1.0, origin=(0.0, 0.0, 0.0), dims=(2, 3, 4))
    counts, orient, origin, n = plan.run(traj(), system)
    assert counts.shape == (2, 3, 4) and orient.shape == (2, 3, 4, 12) and counts.dtype == np.float32
    # [a, b, c] is the voxel with x index a, y index b, z index c.
    assert counts[1, 0, 0] == 10 and counts.sum() == 10 and orient[1, 0, 0, 11] == 10
    assert origin == (0.0, 0.0, 0.0) and n == 10
    # The frame list is sorted and freed of repeats; max_frames caps the count.
    listed = vp.PyGistGridPlan(o, h1, h2, [False, True], solute, 1.0, 0, origin=(0, 0, 0), dims=(2, 3, 4),
                               frame_indices=[5, 2, 2], max_frames=None)
    c2, o2, _, n2 = listed.run(traj(), system)
    assert n2 == 2 and c2[1, 0, 0] == 2 and o2.shape[-1] == 1 and o2.sum() == 0  # orientation not valid
    capped = vp.PyGistGridPlan(o, h1, h2, [True, True], solute, 1.0, origin=(0, 0, 0), dims=(2, 3, 4), max_frames=3)
    assert capped.run(traj(), system)[3] == 3
    # The automatic grid: one solute atom, padding 0.5, spacing 0.5 gives 2 x 2 x 2
    # voxels from the atom less 0.5; with no accepted frame, empty arrays.
    c0, _, origin0, _ = vp.PyGistGridPlan(o, h1, h2, [True, True], solute, 0.5, padding=0.5).run(traj(), system)
    assert c0.shape == (2, 2, 2) and origin0 == pytest.approx((-0.5, 0.0, 0.0))
    e, eo, origin_e, n_e = vp.PyGistGridPlan(o, h1, h2, [True, True], solute, 0.5, frame_indices=[]).run(traj(), system)
    assert e.shape == (0, 0, 0) and eo.shape == (0, 0, 0, 12) and origin_e == (0.0, 0.0, 0.0) and n_e == 0
    with pytest.raises(RuntimeError, match="^gist grid requires both origin\\+dims or neither$"):
        vp.PyGistGridPlan(o, h1, h2, [True, True], solute, 1.0, origin=(0, 0, 0))
    with pytest.raises(RuntimeError, match="^gist frame_indices must be non-negative$"):
        vp.PyGistGridPlan(o, h1, h2, [True, True], solute, 1.0, frame_indices=[1, -2])
    with pytest.raises(RuntimeError, match="^parse error: gist spacing must be > 0$"):
        vp.PyGistGridPlan(o, h1, h2, [True, True], solute, 0.0)
    with pytest.raises(RuntimeError, match="^mismatch: gist water index vectors must have identical length$"):
        vp.PyGistGridPlan(o, h1[:1], h2, [True, True], solute, 1.0)
    with pytest.raises(RuntimeError, match="^parse error: gist grid of .* is too large$"):
        vp.PyGistGridPlan(o, h1, h2, [True, True], solute, 1.0, origin=(0, 0, 0), dims=(1 << 20, 1 << 20, 4))
    with pytest.raises(OverflowError):
        vp.PyGistGridPlan([1 << 32], [1], [2], [True], solute, 1.0)


def test_grid_counts_match_numpy(vp, villin):
    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    traj = vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system)
    protein, ow = system.select("protein"), np.array(system.select("name OW").indices)
    spacing, padding, frames = 0.97, 1.3, 6
    counts, orient, origin, n = vp.PyGistGridPlan(list(ow), list(ow + 1), list(ow + 2), [True] * len(ow), protein,
                                                  spacing, padding=padding, max_frames=frames).run(traj, system)
    assert n == frames
    traj.reset()
    coords = traj.read_chunk(frames)["coords"].astype(float)
    prot = np.array(protein.indices)
    lo, hi = coords[0][prot].min(axis=0), coords[0][prot].max(axis=0)
    np.testing.assert_allclose(origin, lo - padding, rtol=1e-12)
    dims = np.ceil((hi - lo + 2 * padding) / spacing).astype(int)
    assert counts.shape == tuple(dims)
    ref = np.zeros(tuple(dims))
    ref_orient = np.zeros(tuple(dims) + (12,))
    for pos in coords:
        o = pos[ow]
        f = (o - (lo - padding)) / spacing
        inside = (f >= 0).all(axis=1) & (np.floor(f) < dims).all(axis=1)
        idx = np.floor(f[inside]).astype(int)
        np.add.at(ref, tuple(idx.T), 1)
        h = (pos[ow + 1] + pos[ow + 2])[inside] / 2 - o[inside]
        r = o[inside] - pos[prot].mean(axis=0)
        cos = np.clip((h * r).sum(1) / np.linalg.norm(h, axis=1) / np.linalg.norm(r, axis=1), -1, 1)
        k = np.minimum(np.floor(12 * (cos + 1) / 2).astype(int), 11)
        np.add.at(ref_orient, tuple(np.c_[idx, k].T), 1)
    assert ref.sum() > 100
    np.testing.assert_array_equal(counts, ref)
    np.testing.assert_array_equal(orient, ref_orient)


def _pair_energy(pi, pj, qq, sig, eps, cutoff, scale, cell):
    """Brute force: LJ + Coulomb of atom pairs (arrays of pairs), imaged in `cell` (rows a, b, c) or not."""
    d = (pi.astype(float) - pj.astype(float)) * scale
    if cell is not None:
        # A triclinic cell is scaled in single precision, box lengths in double.
        diagonal = not (cell - np.diag(np.diag(cell))).any()
        m = cell * scale if diagonal else (cell.astype(np.float32) * np.float32(scale)).astype(float)
        f = d @ np.linalg.inv(m)
        d = (f - np.round(f)) @ m
    r = np.sqrt((d * d).sum(-1))
    with np.errstate(divide="ignore", invalid="ignore"):
        x6 = (sig / r) ** 6
        lj = np.where((sig != 0) & (eps != 0), 4 * eps * (x6 * x6 - x6), 0.0)
        e = lj + np.where(qq != 0, COULOMB * qq / r, 0.0)
    return np.where((r > 0) & (r <= cutoff), e, 0.0)


def _brute_energies(pos, waters, solute, q, sig, eps, exceptions, cutoff, scale, cell):
    """Per water: its solute-water energy and half of each of its water-water pair energies."""
    ex = {(min(i, j), max(i, j)): (a, b, c) for i, j, a, b, c in exceptions}

    def group(a, b):
        ia, jb = np.meshgrid(a, b, indexing="ij")
        ia, jb = ia.ravel(), jb.ravel()
        keep = ia != jb
        ia, jb = ia[keep], jb[keep]
        qq, s2, e2 = q[ia] * q[jb], (sig[ia] + sig[jb]) / 2, np.sqrt(eps[ia] * eps[jb])
        for k, (i, j) in enumerate(zip(ia, jb)):
            if (min(i, j), max(i, j)) in ex:
                qq[k], s2[k], e2[k] = ex[(min(i, j), max(i, j))]
        return _pair_energy(pos[ia], pos[jb], qq, s2, e2, cutoff, scale, cell).sum()

    sw = np.array([group(w, solute) if len(solute) else 0.0 for w in waters])
    ww = np.zeros(len(waters))
    for h in range(len(waters)):
        for j in range(h + 1, len(waters)):
            e = group(waters[h], waters[j])
            ww[h] += e / 2
            ww[j] += e / 2
    return sw, ww


def test_direct_energies_match_brute_force(vp):
    rng = np.random.default_rng(12)
    n_w, box, frames = 14, 14.0, 3
    # Waters on a jittered 3.5 A lattice, the solute in the gaps between them,
    # so no two atoms of different molecules come very close.
    solute_pos = np.array([[7, 7, 7], [7.9, 7, 7], [7, 7.8, 7.3], [6.3, 6.4, 7.5]])
    sites = (np.stack(np.meshgrid(*[np.arange(4)] * 3, indexing="ij"), -1).reshape(-1, 3) + 0.5) * 3.5
    base = sites[rng.choice(len(sites), n_w, replace=False)]
    def water(o):
        return [o, o + [0.6, 0.75, 0.0], o + [0.6, -0.75, 0.1]]
    pos = np.array([np.vstack([np.vstack([water(o + rng.normal(0, 0.2, 3)) for o in base]), solute_pos])
                    for _ in range(frames)], np.float32)
    n = pos.shape[1]
    system = vp.PySystem.from_arrays({"name": ["OW", "HW1", "HW2"] * n_w + ["C"] * 4})
    o = np.arange(0, 3 * n_w, 3)
    waters = [np.arange(3 * w, 3 * w + 3) for w in range(n_w)]
    solute = np.arange(3 * n_w, n)
    q = np.r_[np.tile([-0.834, 0.417, 0.417], n_w), [0.3, -0.2, 0.5, -0.6]]
    sig = np.r_[np.tile([0.315, 0.0, 0.0], n_w), [0.34, 0.34, 0.3, 0.32]]
    eps = np.r_[np.tile([0.636, 0.0, 0.0], n_w), [0.36, 0.36, 0.5, 0.2]]
    # The first water's oxygen and the first solute atom switched off (listed
    # in reverse order); a custom pair between waters 1 and 2, listed twice.
    exceptions = [(int(solute[0]), 0, 0.0, 0.0, 0.0), (3, 6, 0.5, 0.3, 1.0), (6, 3, -0.2, 0.31, 0.9)]
    cutoff, scale = 0.6, 0.1
    out = vp.PyGistDirectPlan(list(o), list(o + 1), list(o + 2), [True] * n_w, list(range(0, 3 * n_w + 1, 3)),
                              list(range(3 * n_w)), list(solute), list(q), list(sig), list(eps), exceptions, 0.2,
                              cutoff, True, length_scale=scale, padding=0.3, record_frame_energies=True,
                              record_pme_frame_totals=True).run(
        vp.PyTrajectory.from_numpy(pos, box=np.full(3, box, np.float32)), system)
    (counts, orient, esw, eww, origin, nf, sw_total, ww_total, sw_frame, ww_frame, offsets, cells, fsw, fww, psw,
     pww) = out
    assert nf == frames and esw.dtype == np.float64 and esw.shape == counts.shape
    cell = np.diag([box] * 3)
    dims = np.array(counts.shape)
    ref_grid_sw, ref_grid_ww = np.zeros(dims), np.zeros(dims)
    for f in range(frames):
        sw, ww = _brute_energies(pos[f], waters, solute, q, sig, eps, exceptions[:1] + exceptions[2:], cutoff, scale,
                                 cell)
        # Whole-frame totals over all waters.
        assert psw[f] == pytest.approx(sw.sum(), rel=1e-9, abs=1e-9)
        assert pww[f] == pytest.approx(ww.sum(), rel=1e-9, abs=1e-9)
        idx = np.floor((pos[f][o].astype(float) * scale - origin) / 0.2).astype(int)
        inside = (idx >= 0).all(axis=1) & (idx < dims).all(axis=1)
        for w in np.nonzero(inside)[0]:
            ref_grid_sw[tuple(idx[w])] += sw[w]
            ref_grid_ww[tuple(idx[w])] += ww[w]
        # In-grid frame sums and the sparse per-voxel entries of the frame.
        assert sw_frame[f] == pytest.approx(sw[inside].sum(), rel=1e-9, abs=1e-9)
        entries = slice(offsets[f], offsets[f + 1])
        assert (np.diff(cells[entries].astype(np.int64)) > 0).all()
        assert fsw[entries].sum() == pytest.approx(sw_frame[f], rel=1e-9, abs=1e-9)
    assert 0 < counts.sum() < frames * n_w  # some waters outside the grid
    np.testing.assert_allclose(esw, ref_grid_sw, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(eww, ref_grid_ww, rtol=1e-9, atol=1e-9)
    assert sw_total == pytest.approx(ref_grid_sw.sum()) and ww_total == pytest.approx(ref_grid_ww.sum())
    assert offsets[0] == 0 and offsets[-1] == cells.size and offsets.dtype == np.uint64 and cells.dtype == np.uint32

    # Sparse rescaling: each frame's voxel energies times that frame's
    # reference / direct ratio, placed by flat voxel number (x fastest).
    scaled_sw, scaled_ww = vp.gist_apply_pme_scaling(esw, eww, sw_total, ww_total, sw_frame, ww_frame, psw, pww,
                                                     offsets, cells, fsw, fww)
    ref = np.zeros(esw.size)
    for f in range(frames):
        k = slice(offsets[f], offsets[f + 1])
        np.add.at(ref, cells[k], fsw[k] * (psw[f] / sw_frame[f]))
    np.testing.assert_allclose(scaled_sw, ref.reshape(dims, order="F"), rtol=1e-12, atol=1e-12)
    assert scaled_ww.shape == eww.shape and scaled_sw.flags["C_CONTIGUOUS"]


def test_direct_energies_triclinic_villin(vp, villin):
    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    traj = vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system)
    first = traj.read_chunk(2)
    ow = np.array(system.select("name OW").indices)[::100]
    protein = np.array(system.select("protein").indices)
    n = system.n_atoms()
    rng = np.random.default_rng(3)
    q = rng.normal(0, 0.4, n)
    sig = rng.uniform(0.25, 0.35, n)
    eps = rng.uniform(0.1, 0.6, n)
    waters = [np.array([i, i + 1, i + 2]) for i in ow]
    offsets = list(range(0, 3 * len(ow) + 1, 3))
    plan = vp.PyGistDirectPlan(list(ow), list(ow + 1), list(ow + 2), [True] * len(ow), offsets,
                               list(np.concatenate(waters)), list(protein), list(q), list(sig), list(eps), [], 0.1,
                               1.0, True, length_scale=0.1, max_frames=2, record_pme_frame_totals=True)
    traj.reset()
    out = plan.run(traj, system)
    for f in range(2):
        # The cell rows as the file stores them (Angstrom).
        sw, ww = _brute_energies(first["coords"][f], waters, protein, q, sig, eps, [], 1.0, 0.1,
                                 np.asarray(first["box_matrix"][f], float))
        assert out[14][f] == pytest.approx(sw.sum(), rel=1e-10)
        assert out[15][f] == pytest.approx(ww.sum(), rel=1e-10)
    assert np.abs(out[14]).max() > 1.0  # waters near the protein interact with it


def test_pme_scaling_rules(vp):
    grid = np.arange(24, dtype=float).reshape(2, 3, 4)
    one = np.array([2.0])
    empty_u64, empty_u32, empty = np.zeros(0, np.uint64), np.zeros(0, np.uint32), np.zeros(0)
    # Total scaling: one factor per kind, any memory layout in, row-major out.
    f_grid = np.asfortranarray(grid)
    sw, ww = vp.gist_apply_pme_scaling(f_grid, grid, 4.0, 8.0, empty, empty, one, np.array([4.0]), empty_u64,
                                       empty_u32, empty, empty)
    np.testing.assert_allclose(sw, grid * 0.5)
    np.testing.assert_allclose(ww, grid * 0.5)
    assert sw.flags["C_CONTIGUOUS"] and sw.shape == (2, 3, 4)
    # Empty reference totals would scale everything to 0: refused.
    with pytest.raises(RuntimeError, match="^pme scaling requires per-frame PME totals"):
        vp.gist_apply_pme_scaling(grid, grid, 4.0, 8.0, empty, empty, empty, empty, empty_u64, empty_u32, empty, empty)
    # Sparse scaling: cell numbers count x fastest; n_cells - 1 is accepted, n_cells refused.
    offs = np.array([0, 2], np.uint64)
    cells = np.array([1, 23], np.uint32)
    sw, _ = vp.gist_apply_pme_scaling(grid, grid, 0.0, 0.0, np.array([1.0]), np.array([1.0]), np.array([3.0]),
                                      np.array([3.0]), offs, cells, np.array([1.0, 2.0]), np.array([0.0, 0.0]))
    assert sw[1, 0, 0] == 3.0 and sw[1, 2, 3] == 6.0 and sw.sum() == 9.0
    with pytest.raises(RuntimeError, match="^frame cell index exceeds grid size$"):
        vp.gist_apply_pme_scaling(grid, grid, 0.0, 0.0, one, one, one, one, offs, np.array([1, 24], np.uint32),
                                  np.array([1.0, 2.0]), np.array([0.0, 0.0]))
    with pytest.raises(RuntimeError, match="^frame_offsets must be non-decreasing and within sparse range$"):
        vp.gist_apply_pme_scaling(grid, grid, 0.0, 0.0, np.ones(3), np.ones(3), np.ones(3), np.ones(3),
                                  np.array([0, 2, 1, 2], np.uint64), cells, np.ones(2), np.ones(2))
    with pytest.raises(RuntimeError, match="^energy_sw_direct and energy_ww_direct must have identical shape$"):
        vp.gist_apply_pme_scaling(grid, grid[0], 0.0, 0.0, one, one, one, one, offs, cells, one, one)
    with pytest.raises(RuntimeError, match="^frame_sw must be a 1D array$"):
        vp.gist_apply_pme_scaling(grid, grid, 0.0, 0.0, one, one, one, one, offs, cells, np.ones((1, 2)), one)
    with pytest.raises(TypeError, match="argument 'energy_sw_direct'"):
        vp.gist_apply_pme_scaling(grid.astype(np.float32), grid, 0.0, 0.0, one, one, one, one, offs, cells, one, one)
    with pytest.raises(TypeError, match="argument 'frame_offsets'"):
        vp.gist_apply_pme_scaling(grid, grid, 0.0, 0.0, one, one, one, one, offs.astype(np.int64), cells, one, one)
