"""Radial distribution functions and pair distance histograms: exact small
cases, option checks, and agreement with MDAnalysis (InterRDF on periodic
orthorhombic boxes, among them water oxygens to a range short enough for
the pair grid; capped_distance histograms on the villin run)."""
import shutil

import numpy as np
import pytest
from ties import assert_histogram_within


def line_system(vp, n):
    return vp.PySystem.from_arrays({"name": ["X"] * n})


def test_small_histograms_and_options(vp):
    system = line_system(vp, 4)
    coords = np.array([[[0, 0, 0], [1, 0, 0], [2.5, 0, 0], [4, 0, 0]]] * 3, np.float32)
    sel = system.select_indices([0, 1, 2, 3])
    r, g, counts = vp.PyRdfPlan(sel, sel, 4, 4.0, "none").run(vp.PyTrajectory.from_numpy(coords), system)
    assert r.dtype == np.float32 and g.dtype == np.float32 and counts.dtype == np.uint64
    np.testing.assert_array_equal(r, [0.5, 1.5, 2.5, 3.5])
    # Self pairs skipped, each unordered pair twice, 4.0 (= r_max) dropped.
    np.testing.assert_array_equal(counts, [0, 18, 6, 6])
    shells = 4 / 3 * np.pi * (np.arange(1, 5) ** 3 - np.arange(0, 4) ** 3)
    np.testing.assert_allclose(g, counts / (shells * 4 * 3 * 4), rtol=1e-6)
    centres, hist = vp.PyPairDistPlan(sel, sel, 4, 4, "none").run(vp.PyTrajectory.from_numpy(coords), system)
    np.testing.assert_array_equal(centres, r)
    np.testing.assert_array_equal(hist, counts)
    # Frame lists: all frames in order equal the plain run; one frame a third.
    one = vp.PyRdfPlan(sel, sel, 4, 4.0, "none").run(vp.PyTrajectory.from_numpy(coords), system, frame_indices=[1])
    np.testing.assert_array_equal(one[2], counts // 3)
    # One expression compiled twice shares its list (no self pairs); another
    # text naming the same atoms does not (one count at 0 per atom).
    first, again, other = system.select("name X"), system.select("name X"), system.select("all")
    np.testing.assert_array_equal(
        vp.PyRdfPlan(first, again, 2, 2.0, "none").run(vp.PyTrajectory.from_numpy(coords[:1]), system)[2], [0, 6])
    np.testing.assert_array_equal(
        vp.PyRdfPlan(first, other, 2, 2.0, "none").run(vp.PyTrajectory.from_numpy(coords[:1]), system)[2], [4, 6])
    # Zero bins: empty arrays of the right types.
    r0, g0, c0 = vp.PyRdfPlan(sel, sel, 0, 4.0, "none").run(vp.PyTrajectory.from_numpy(coords), system)
    assert r0.shape == g0.shape == c0.shape == (0,) and c0.dtype == np.uint64
    e0, h0 = vp.PyPairDistPlan(sel, sel, 0, 4.0, "none").run(vp.PyTrajectory.from_numpy(coords), system)
    assert e0.shape == h0.shape == (0,) and e0.dtype == np.float32 and h0.dtype == np.uint64

    for cls in (vp.PyRdfPlan, vp.PyPairDistPlan):
        for bad in ("Orthorhombic", " none", "triclinic"):
            with pytest.raises(RuntimeError, match="pbc must be 'orthorhombic' or 'none'"):
                cls(sel, sel, 4, 4.0, bad)
        with pytest.raises(TypeError):
            cls(sel, sel, 4, 4.0, None)
        with pytest.raises(OverflowError):
            cls(sel, sel, -1, 4.0)
        with pytest.raises(TypeError):
            cls(sel, sel, 4.0, 4.0)
        with pytest.raises(ValueError, match="bins is too large"):
            cls(sel, sel, 1 << 40, 4.0)
    # Default pbc is orthorhombic: frames without a cell fail.
    with pytest.raises(RuntimeError, match="^mismatch: RDF requires orthorhombic box for PBC$"):
        vp.PyRdfPlan(sel, sel, 4, 4.0).run(vp.PyTrajectory.from_numpy(coords), system)
    with pytest.raises(RuntimeError, match="^mismatch: pairdist requires orthorhombic box for PBC$"):
        vp.PyPairDistPlan(sel, sel, 4, 4.0).run(vp.PyTrajectory.from_numpy(coords), system)


@pytest.fixture(scope="module", params=["random", "water"])
def periodic_case(request):
    """(positions, cells, r_max, bins): random points in cells two r_max
    wide, and the oxygens of the NaCl-in-water fixture (an 18.6 A cell) to a
    range short enough for the pair grid."""
    if request.param == "water":
        return (*request.getfixturevalue("water_oxygens"), 4.6, 23)
    rng = np.random.default_rng(17)
    n, frames = 80, 6
    boxes = np.array([[15 + f, 16, 14.5] for f in range(frames)], np.float32)
    coords = (rng.random((frames, n, 3)) * boxes[:, None] * 1.2 - boxes[:, None] * 0.1).astype(np.float32)
    return coords, boxes, 7.0, 35


@pytest.mark.parametrize("same", [False, True])
def test_rdf_vs_mdanalysis_interrdf(vp, periodic_case, same):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis.rdf import InterRDF

    coords, boxes, r_max, bins = periodic_case
    frames, n = coords.shape[:2]
    u = mda.Universe.empty(n, trajectory=True)
    dims = np.hstack([boxes, np.full((frames, 3), 90.0, np.float32)])
    u.load_new(coords.copy(), order="fac", dimensions=dims)
    ia = np.arange(0, 30) if not same else np.arange(n)
    ib = np.arange(30, n) if not same else ia
    ga, gb = u.atoms[ia], u.atoms[ib]
    peer = InterRDF(ga, gb, nbins=bins, range=(0.0, r_max), exclusion_block=(1, 1) if same else None).run()

    system = line_system(vp, n)
    a = system.select_indices(ia.tolist())
    b = a if same else system.select_indices(ib.tolist())
    r, g, counts = vp.PyRdfPlan(a, b, bins, r_max).run(vp.PyTrajectory.from_numpy(coords, box=boxes), system)
    np.testing.assert_allclose(r, peer.results.bins, rtol=1e-6)
    # the peer's pair distances, binned allowing for values at a bin edge
    from MDAnalysis.lib.distances import distance_array
    d = []
    for c, dim in zip(coords, dims):
        dd = distance_array(c[ia], c[ib], box=dim)
        d.append(dd[~np.eye(n, dtype=bool)] if same else dd.ravel())
    assert_histogram_within(counts, np.concatenate(d), np.linspace(0.0, r_max, bins + 1))
    assert np.abs(counts.astype(np.int64) - peer.results.count).sum() <= 2
    # The pair normaliser here is n_a * n_b; with one shared selection the
    # peer excludes the self pairs (n (n - 1)), so ours is smaller by
    # (n - 1) / n.
    factor = (len(ia) - 1) / len(ia) if same else 1.0
    np.testing.assert_allclose(g, peer.results.rdf * factor, rtol=1e-5)
    _, hist = vp.PyPairDistPlan(a, b, bins, r_max).run(vp.PyTrajectory.from_numpy(coords, box=boxes), system)
    np.testing.assert_array_equal(hist, counts)


def test_rdf_vs_mdanalysis_on_villin(vp, villin, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.distances import capped_distance

    for name in ("vil.pdb", "vil.xtc"):
        shutil.copy(villin / name, tmp_path / name)
    pdb, xtc = tmp_path / "vil.pdb", tmp_path / "vil.xtc"
    system = vp.PySystem.from_pdb(str(pdb))
    a, b = system.select("name CA"), system.select("name OW")
    ia, ib = np.asarray(a.indices), np.asarray(b.indices)
    u = mda.Universe(str(pdb), str(xtc))
    frames = [0, 7, 50, 100]
    edges = np.linspace(0.0, 10.0, 41)
    want = np.zeros(40, np.int64)
    every = []
    for ts in u.trajectory[frames]:
        _, d = capped_distance(u.atoms[ia].positions, u.atoms[ib].positions, 10.0, box=None)
        every.append(d)
        want += np.histogram(d[d < 10.0], bins=edges)[0]
    r, g, counts = vp.PyRdfPlan(a, b, 40, 10.0, "none").run(
        vp.PyTrajectory.open_xtc(str(xtc), system), system, frame_indices=frames)
    assert_histogram_within(counts, np.concatenate(every), edges)
    assert np.abs(counts.astype(np.int64) - want).sum() <= 2
    # Without a cell the volume is 1: counts over shell volume, n_a, frames, n_b.
    shells = 4 / 3 * np.pi * (edges[1:] ** 3 - edges[:-1] ** 3)
    np.testing.assert_allclose(g, counts / (shells * len(ia) * len(frames) * len(ib)), rtol=2e-6)
    # The villin cell is triclinic: periodic histograms refuse it.
    with pytest.raises(RuntimeError, match="^mismatch: pairdist requires orthorhombic box for PBC$"):
        vp.PyPairDistPlan(a, b, 40, 10.0).run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
