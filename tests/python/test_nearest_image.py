"""The nearest periodic image on every path that images, in every cell.

Villin in its rhombic dodecahedron: the residue distance matrix against
MDAnalysis distance_array with the box, the dielectric plan's rotational
dipole against the protein made whole along its bonds (MDAnalysis
make_whole with the AMBER topology's bonds), the rotational correlation of
a 21-28 A vector of the protein against the same. Then one table: cells
(villin's dodecahedron, a truncated octahedron, a sheared cell) x imaging
plans, on villin frames with every atom moved by its own whole cell vectors
(odd_frames.make_odd "shift"), each against NumPy brute force over the
lattice images, or against its own run on the frames as they were where its
differences are short. The table holds a long reduced cell too (its
longest vector 12 times its least height), and a cube and an orthorhombic
cell, where a molecule is made whole along its chain as in a skewed cell;
and two molecules reaching past half a cube from their first atom: a straight
28-atom chain in a 60 A cube, and villin made whole along its bonds and
wrapped into a 51 A cube. Last, molecules listed in any order (chain order,
hydrogens after all carbons, a pendant group listed last, a ring, three
carbons with the first one's hydrogen last, a folded 240-atom chain listed in
a random order, two chains in contact as one group), atom-wrapped in four
cells, through dielectric, RotAcf, sorient and spol around their centre,
against the molecule made whole along its bonds; a 30-carbon chain whose ends
come 3.2 A from each other's images; ten chains as one group, all their
carbons listed before all their hydrogens (dielectric). Last, a plan made
right after another was run and deleted: a chain near its own image after a
ring (vector), a rod with two atoms swapped after the rod in bonded order
(dielectric)."""
import warnings

import numpy as np
import pytest

from odd_frames import ion_pair_persistence, make_odd, write_frames

FRAMES = [96, 97, 98]  # the protein reaches 27-28 A from its first atom
S2, S6 = np.sqrt(2.0), np.sqrt(6.0)
CELLS = {
    "dodecahedron": None,  # villin's own, frame by frame
    "truncated octahedron": np.array([[56.0, 0, 0], [56 / 3, 56 * 2 * S2 / 3, 0], [-56 / 3, 56 * S2 / 3, 56 * S6 / 3]]),
    "sheared": np.array([[58.0, 0, 0], [44.0, 42.0, 0], [14.0, -17.0, 46.0]]),
    "cube": np.diag([44.0, 44.0, 44.0]),
    "orthorhombic": np.diag([40.0, 46.0, 52.0]),
    # Its longest vector 12 times its least height: the nearest image can lie
    # more than two cell vectors from the rounded one.
    "long reduced": np.array([[180.0, 0, 0], [56.7, 703.2, 0], [87.6, -59.1, 56.4]]),
}


def nearest(d, h, every=False):
    """Nearest images of differences d (..., 3) in the cell of rows h: the
    fractional coordinates less their nearest integers, then every lattice
    vector within two cell vectors each way (every: within as many as an
    image no longer than the longest rounded one can take, 1 + |r| / h_k
    along cell vector k, h_k the height across it)."""
    h = np.asarray(h, np.float64)
    d = np.asarray(d, np.float64)
    s = d @ np.linalg.inv(h)
    d = (s - np.round(s)) @ h
    best = d
    best2 = (d * d).sum(-1)
    reach = [2, 2, 2]
    if every:
        heights = abs(np.linalg.det(h)) / np.linalg.norm(np.cross(h[[1, 2, 0]], h[[2, 0, 1]]), axis=1)
        reach = np.ceil(1 + 1.001 * np.sqrt(best2.max()) / heights).astype(int)
    ri, rj, rk = (range(-r, r + 1) for r in reach)
    for m in np.array([(i, j, k) for i in ri for j in rj for k in rk if i or j or k]):
        e = d + m @ h
        e2 = (e * e).sum(-1)
        take = e2 < best2
        best = np.where(take[..., None], e, best)
        best2 = np.where(take, e2, best2)
    return best


def chain_whole(p, h):
    """The atoms p (n, 3) made whole as their chain runs, each step at its
    nearest image, from the first atom."""
    steps = nearest(np.diff(np.asarray(p, np.float64), axis=0), h)
    return np.vstack([p[:1], p[0] + np.cumsum(steps, axis=0)])


def test_villin_figures_against_peers(vp, villin, villin_run, villin_whole):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.distances import distance_array

    warnings.filterwarnings("ignore")
    system, coords, cells = villin_run
    protein = system.select("protein")
    ip = np.asarray(protein.indices)
    traj = lambda: vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system)  # noqa: E731
    u = mda.Universe(str(villin / "vil.gro"), str(villin / "vil.xtc"))

    # Residue distance matrix: frame 69, ASN60-PHE76, 20.78 A (gmx mdmat 20.8;
    # rounding fractional coordinates gave 22.19 A); every frame.
    out = vp.PyMdmatPlan(protein, include_frames=True).run(traj(), system)
    labels = out["labels"]
    resid = np.asarray(system.atom_table()["resid"])[ip]
    starts = np.r_[0, np.flatnonzero(np.diff(resid)) + 1, len(ip)]
    for f in (4, 69, 98):
        ts = u.trajectory[f]
        d = distance_array(ts.positions[ip], ts.positions[ip], box=ts.dimensions)
        want = np.minimum.reduceat(np.minimum.reduceat(d, starts[:-1], axis=0), starts[:-1], axis=1)
        np.fill_diagonal(want, 0.0)
        np.testing.assert_allclose(out["frame_matrices"][f], want, atol=2e-4)
    i, j = labels.index("ASN:60"), labels.index("PHE:76")
    assert abs(out["frame_matrices"][69][i, j] - 20.7758) < 1e-3

    # The protein made whole along its bonds, with its force-field charges.
    _, whole, q = villin_whole
    charges = np.zeros(system.n_atoms())
    charges[ip] = q
    mass = np.asarray(system.atom_table()["mass"], np.float64)[ip]
    diel = vp.PyDielectricPlan(protein, list(charges), group_by="chain").run(traj(), system, device="cpu")
    com = (whole * mass[None, :, None]).sum(1) / mass.sum()
    dipole = (q[None, :, None] * whole).sum(1) - q.sum() * com
    np.testing.assert_allclose(diel["rot_sq"], (dipole ** 2).sum(1), rtol=1e-5)
    assert abs(diel["rot_sq"][98] - 883.66) < 0.1  # 284.0 when 1-20 atoms lay at a far image

    # Atoms 1 -> 367 of the protein (21-28 A), as it lies whole.
    _, data = vp.PyRotAcfPlan(protein, orientation=[1, 367], group_by="chain", lag_mode="fft").run(
        traj(), system, device="cpu")
    v = whole[:, 366] - whole[:, 0]
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    p1 = [np.mean((v[: len(v) - k] * v[k:]).sum(1)) for k in range(4)]
    np.testing.assert_allclose(data[:4, 0], p1, atol=2e-5)
    assert data[1, 0] > 0.999


def straight_chain(frames=5, n=28, step=1.5, cube=60.0):
    """A straight chain of n atoms (step A apart, 40.5 A end to end) turning
    0.25 rad a frame about z, its middle at a corner of the cube: (as it
    lies whole, wrapped into the cube)."""
    out = []
    for f in range(frames):
        d = np.array([np.cos(0.25 * f), np.sin(0.25 * f), 0.0])
        out.append((np.arange(n)[:, None] - (n - 1) / 2) * step * d + np.array([2.0, 58.0, 1.0]))
    whole = np.array(out)
    return whole, np.mod(whole, cube)


def test_molecules_past_half_a_cube(vp, villin, villin_run, villin_whole, tmp_path):
    # The chain, +1 and -1 on its end atoms: a rotational dipole of 40.5 e A
    # in every frame (rot_sq 380.25 to 1150.7 when atoms went to their
    # nearest image from the first atom), its end-to-end vector turning by
    # 0.25 rad a frame (P1 at lag 1 cos 0.25; 0.4195 before).
    whole, wrapped = straight_chain()
    chain = vp.PySystem.from_arrays({"name": ["C"] * 28, "resid": [1] * 28, "mass": [12.0] * 28})
    q = np.zeros(28)
    q[0], q[-1] = 1.0, -1.0
    traj = lambda: vp.PyTrajectory.from_numpy(np.float32(wrapped), box=np.float32([[60, 60, 60]] * 5))  # noqa: E731
    diel = vp.PyDielectricPlan(chain.select("all"), list(q)).run(traj(), chain, device="cpu")
    np.testing.assert_allclose(diel["rot_sq"], 1640.25, rtol=1e-5)
    cur = vp.PyCurrentPlan(chain.select("all"), list(q), lag_mode="ring", max_lag=2).run(traj(), chain, device="cpu")
    np.testing.assert_allclose(cur["md_sq"], 1640.25, rtol=1e-5)
    _, acf = vp.PyRotAcfPlan(chain.select("all"), orientation=[1, 28], lag_mode="ring").run(traj(), chain,
                                                                                           device="cpu")
    assert abs(acf[1, 0] - np.cos(0.25)) < 1e-5 and abs(acf[4, 0] - np.cos(1.0)) < 1e-5

    # Villin made whole and wrapped into a 51 A cube (1 nm of padding): the
    # protein as one group, its dipole as it lies whole in all 101 frames
    # (29 frames were broken).
    system, coords, _ = villin_run
    ip, w, qp = villin_whole
    x = np.mod(coords.astype(np.float64), 51.0)
    x[:, ip] = np.mod(w, 51.0)
    charges = np.zeros(system.n_atoms())
    charges[ip] = qp
    path = write_frames(vp, system, tmp_path / "cube.trr", x, np.repeat(np.diag([51.0] * 3)[None], len(x), axis=0))
    protein = system.select("protein")
    mass = np.asarray(system.atom_table()["mass"], np.float64)[ip]
    com = (w * mass[None, :, None]).sum(1) / mass.sum()
    want = (((qp[None, :, None] * w).sum(1) - qp.sum() * com) ** 2).sum(1)
    diel = vp.PyDielectricPlan(protein, list(charges), group_by="chain").run(path(), system, device="cpu")
    np.testing.assert_allclose(diel["rot_sq"], want, rtol=1e-5)
    cur = vp.PyCurrentPlan(protein, list(charges), group_by="chain", lag_mode="ring", max_lag=2).run(
        path(), system, device="cpu")
    np.testing.assert_allclose(cur["md_sq"], want, rtol=1e-5)


def _table_rows():
    """The imaging paths of the table."""
    return ["mdmat", "dielectric", "rotacf", "bundle", "sorient", "spol", "gist", "hydorder", "h2order", "helixorient",
            "dssp", "hbond", "vacf", "saltbridge", "ion_pair"]


@pytest.fixture(scope="module")
def scenes(vp, villin, villin_run, tmp_path_factory):
    """Per cell: villin frames 96-98 (protein and the 300 waters nearest its
    first atom; the rest stay where they are), written as they were and with
    every atom moved by up to two cell vectors each way along each."""
    system, coords, cells = villin_run
    out = {}
    tmp = tmp_path_factory.mktemp("nearest_image")
    for name, h in CELLS.items():
        box = cells[FRAMES] if h is None else np.repeat(h[None], len(FRAMES), axis=0)
        c = coords[FRAMES]
        moved = make_odd(c, box.reshape(len(FRAMES), 9), "shift", np.arange(c.shape[1]), reach=2, seed=4)
        key = name.replace(" ", "_")
        out[name] = (box, c, moved, write_frames(vp, system, tmp / f"{key}_as.trr", c, box),
                     write_frames(vp, system, tmp / f"{key}_moved.trr", moved, box), tmp / key)
    return system, out


@pytest.mark.parametrize("cell", list(CELLS))
@pytest.mark.parametrize("path", _table_rows())
def test_table(vp, scenes, cell, path):
    h = CELLS[cell]
    if path == "gist" and h is not None and not np.any(h - np.diag(np.diag(h))):
        # Villin's frames in a cell smaller than their own put atoms within
        # half an Angstrom of other atoms' images, where the energies hinge
        # on the last bits of single-precision coordinates.
        pytest.skip("overlapping images")
    system, all_scenes = scenes
    box, as_were, moved, traj_as, traj_moved, stem = all_scenes[cell]
    # (Two cell vectors each way past the rounded image are not certain in
    # the long cell.)
    image = lambda d, h: nearest(d, h, every=cell == "long reduced")  # noqa: E731
    # Single-precision coordinates carry rounding in proportion to their
    # size: the tolerances below are for atoms within 300 A of the origin
    # (the long cell's moved atoms lie up to 1580 A out).
    loose = max(1.0, float(np.abs(moved).max()) / 300.0)
    sel = system.select
    protein = sel("protein")
    ip = np.asarray(protein.indices)
    ow = np.asarray(sel("resname SOL and name OW").indices)
    near = ow[np.argsort(np.linalg.norm(image(moved[0, ow] - moved[0, ip[0]], box[0]), axis=1))[:300]]
    h1, h2 = near + 1, near + 2
    n = system.n_atoms()
    rng = np.random.default_rng(2)
    q = np.zeros(n)
    q[ip] = rng.uniform(-0.5, 0.5, len(ip))
    q[ip] -= q[ip].mean()  # neutral: the dipole does not depend on the centre
    q[near], q[h1], q[h2] = -0.834, 0.417, 0.417
    mass = np.asarray(system.atom_table()["mass"], np.float64)
    wholes = [chain_whole(moved[f, ip], box[f]) for f in range(len(moved))]

    if path == "mdmat":
        # The backbone, and water oxygens over the whole cell: residues of
        # one atom.
        ib = np.union1d(sel("protein and name N CA C O").indices, ow[::100])
        backbone = system.select_indices(ib.tolist())
        got = vp.PyMdmatPlan(backbone, include_frames=True).run(traj_moved(), system)["frame_matrices"]
        resid = np.asarray(system.atom_table()["resid"])[ib]
        starts = np.r_[0, np.flatnonzero(np.diff(resid)) + 1]
        for f in range(len(moved)):
            d = np.linalg.norm(image(moved[f, ib][:, None] - moved[f, ib][None], box[f]), axis=-1)
            want = np.minimum.reduceat(np.minimum.reduceat(d, starts, axis=0), starts, axis=1)
            np.fill_diagonal(want, 0.0)
            np.testing.assert_allclose(got[f], want, atol=1e-4 * loose)
    elif path == "dielectric":
        got = vp.PyDielectricPlan(protein, list(q), group_by="chain").run(traj_moved(), system, device="cpu")
        want = [((q[ip, None] * w).sum(0) ** 2).sum() for w in wholes]
        np.testing.assert_allclose(got["rot_sq"], want, rtol=1e-5)
    elif path == "rotacf":
        _, got = vp.PyRotAcfPlan(protein, orientation=[1, 367], group_by="chain", lag_mode="fft").run(
            traj_moved(), system, device="cpu")
        v = np.array([w[366] - w[0] for w in wholes])
        v /= np.linalg.norm(v, axis=1, keepdims=True)
        want = [np.mean((v[: len(v) - k] * v[k:]).sum(1)) for k in range(len(v))]
        np.testing.assert_allclose(got[:, 0], want, atol=2e-5)
    elif path == "bundle":
        # The helix made whole (its top, then its bottom, along the chain),
        # then measured without a cell: the axis at its nearest image.
        top, bottom = sel("protein and resid 42:50"), sel("protein and resid 60:70")
        fixed = moved.astype(np.float64).copy()
        g = np.r_[top.indices, bottom.indices]
        for f in range(len(moved)):
            fixed[f, g] = chain_whole(moved[f, g], box[f])
        plain = write_frames(vp, system, f"{stem}_bundle.trr", fixed, None)
        got = vp.PyBundlePlan(top, bottom, 1).run(traj_moved(), system)
        want = vp.PyBundlePlan(top, bottom, 1).run(plain(), system)
        for key in ("top", "bottom", "direction", "length", "tilt"):
            np.testing.assert_allclose(got[key], want[key], atol=2e-4, err_msg=key)
    elif path in ("sorient", "spol"):
        # Around the centre of the protein made whole: the same without a
        # cell on frames with the protein whole and each water whole at its
        # nearest image about that centre.
        fixed = moved.astype(np.float64).copy()
        for f in range(len(moved)):
            fixed[f, ip] = wholes[f]
            com = (wholes[f] * mass[ip, None]).sum(0) / mass[ip].sum()
            for a in (near, h1, h2):
                ref = fixed[f, near] if a is not near else com
                fixed[f, a] = ref + image(moved[f, a] - ref, box[f])
        plain = write_frames(vp, system, f"{stem}_{path}.trr", fixed, None)
        if path == "sorient":
            make = lambda: vp.PySOrientPlan(protein, list(near), list(h1), list(h2), r_max=1.2, use_com=True,  # noqa
                                            r_profile_max=1.5, length_scale=0.1)
        else:
            make = lambda: vp.PySpolPlan(protein, list(near), list(h1), list(h2), list(q), r_max=1.2,  # noqa
                                         use_com=True, r_hist_max=1.5, length_scale=0.1)
        got, want = make().run(traj_moved(), system), make().run(plain(), system)
        # The sums over the window (the histograms would hinge on the last
        # bits of angles and distances at their bin edges).
        keys = (["window_count", "average_shell_size", "window_mean_cos_theta1", "window_mean_p2_theta2"]
                if path == "sorient" else
                ["window_count", "average_shell_size", "average_dipole", "average_radial_dipole",
                 "average_radial_polarization"])
        assert got["window_count"] > 100
        for key in keys:
            assert got[key] == pytest.approx(want[key], rel=1e-4 * loose, abs=1e-6), key
    elif path == "gist":
        # Direct energies of 30 waters with the protein and each other, cutoff
        # 0.6 of the shortest lattice vector: past half the least plane
        # spacing.
        w30 = near[:30]
        waters = np.stack([w30, w30 + 1, w30 + 2], axis=1)
        r = range(-2, 3)
        shortest = min(np.linalg.norm(np.array(m) @ box[0]) for m in ((i, j, k) for i in r for j in r for k in r)
                       if any(m))
        sig, eps, cutoff = np.full(n, 0.3), np.full(n, 0.4), 0.06 * shortest
        out = vp.PyGistDirectPlan(list(w30), list(w30 + 1), list(w30 + 2), [True] * 30, list(range(0, 91, 3)),
                                  waters.ravel().tolist(), ip.tolist(), list(q), list(sig), list(eps), [], 0.5,
                                  cutoff, True, length_scale=0.1, record_pme_frame_totals=True).run(
            traj_moved(), system)
        psw, pww = out[14], out[15]

        def energy(a, b, f):
            r = 0.1 * np.linalg.norm(image(moved[f, a][:, None] - moved[f, b][None], box[f]), axis=-1)
            assert np.all(np.abs(r - cutoff) > 1e-6)
            x = (0.3 / r) ** 6
            e = 138.935456 * q[a][:, None] * q[b][None] / r + 1.6 * (x * x - x)
            return np.where(r <= cutoff, e, 0.0).sum()

        for f in range(len(moved)):
            sw = sum(energy(w, ip, f) for w in waters)
            ww = sum(energy(waters[k], waters[m].ravel(), f) for k in range(30) for m in range(k + 1, 30))
            # (The plan scales the cell in single precision, as the device
            # holds it: images of atoms moved by several cell vectors carry
            # its rounding.)
            assert psw[f] == pytest.approx(sw, rel=1e-4 * loose)
            assert pww[f] == pytest.approx(ww, rel=1e-4 * loose)
    elif path in ("saltbridge", "ion_pair"):
        # The charged side-chain atoms, each its own group: distances and
        # pairs at the nearest image of the atoms moved, by brute force.
        names = {"LYS": ("NZ", 1.0), "ARG": ("CZ", 1.0), "ASP": ("CG", -1.0), "GLU": ("CD", -1.0)}
        table = system.atom_table()
        ions = [i for i in ip if names.get(table["resname"][i], ("", 0))[0] == table["name"][i]]
        charge = np.array([names[table["resname"][i]][1] for i in ions])
        assert len(ions) >= 8 and (charge > 0).any() and (charge < 0).any()
        d = np.array([np.linalg.norm(image(x[:, None] - x[None], box[f]), axis=-1)
                      for f, x in enumerate(moved[:, ions].astype(np.float64))])
        qa = np.zeros(n)
        qa[ions] = charge
        if path == "saltbridge":
            out = vp.PySaltBridgePlan(system.select_indices(ions), list(qa), contact_cutoff=9.0).run(
                traj_moved(), system)
            pairs = out["pair_group_index"]
            want = d[:, pairs[:, 0], pairs[:, 1]]
            np.testing.assert_allclose(out["distance"], want, rtol=1e-5, atol=1e-4)
            assert np.all(np.abs(want - 9.0) > 1e-3)
            np.testing.assert_array_equal(out["contact_count"], (want < 9.0).sum(0))
        else:
            cut = 9.0
            assert np.all(np.abs(d - cut) > 1e-3)
            kinds = [0 if c > 0 else 1 for c in charge]
            cats = [k for k in range(len(ions)) if kinds[k] == 0]
            anis = [k for k in range(len(ions)) if kinds[k] == 1]
            rows = ion_pair_persistence(d, cats, anis, cut)
            _, got = vp.PyIonPairCorrelationPlan(system.select_indices(ions), cut, cut, group_by="atom",
                                                 group_types=kinds, lag_mode="ring").run(traj_moved(), system,
                                                                                        device="cpu")
            np.testing.assert_allclose(got, rows, rtol=1e-6)
    else:
        # Short differences: the same as on the frames before the atoms moved
        # (what does not depend on where the atoms lie: the order means of
        # hydorder, not its grid of slabs; the helix's geometry, not its
        # centres).
        make = {
            "hydorder": lambda: vp.PyHydOrderPlan(system.select_indices(sorted(near.tolist())), length_scale=0.1),
            "h2order": lambda: vp.PyH2OrderPlan(list(near), list(h1), list(h2), list(q), length_scale=0.1),
            "helixorient": lambda: vp.PyHelixOrientPlan(sel("name CA")),
            "dssp": lambda: vp.PyDsspPlan(protein),
            "hbond": lambda: vp.PyHbondPlan(system.select_indices(sorted(near.tolist())),
                                            system.select_indices(sorted(near.tolist())), 3.5,
                                            hydrogens=system.select_indices(sorted(h1.tolist())), angle_cutoff=150.0),
            "vacf": lambda: vp.PyVelocityAutoCorrPlan(system.select_indices(sorted(near.tolist())), lag_mode="ring",
                                                      max_lag=2),
        }[path]
        kw = {"device": "cpu"} if path in ("hbond", "vacf") else {}
        got, want = make().run(traj_moved(), system, **kw), make().run(traj_as(), system, **kw)
        if isinstance(want, dict):
            keep = {"hydorder": ("sg_mean", "sk_mean")}.get(path, [k for k in want if k != "center"])
            got, want = [got[k] for k in keep], [want[k] for k in keep]
        elif not isinstance(want, (tuple, list)):
            got, want = [got], [want]
        for a, b in zip(got, want):
            a, b = np.asarray(a), np.asarray(b)
            if b.dtype.kind == "f":
                np.testing.assert_allclose(a, b, atol=2e-3 * loose)
            else:
                np.testing.assert_array_equal(a, b)


def test_hausdorff_in_a_long_reduced_cell(vp, tmp_path):
    """A reduced cell whose longest vector is 12 times its least height,
    where the nearest image can lie more than three cell vectors from the
    rounded one: the Hausdorff distance through the cell against NumPy over
    every image that can be nearer; atoms at 0 and (-118.135, -394.177,
    32.029) are 241.455 A apart (248.548 A three cell vectors out)."""
    h = np.array([[180, 0, 0], [56.7, 703.2, 0], [87.6, -59.1, 56.4]], np.float32)
    n, frames = 40, 3
    s = np.random.default_rng(58).uniform(-0.6, 1.6, (frames, n, 3))
    coords = (s @ h.astype(np.float64)).astype(np.float32)
    coords[0, 0], coords[0, 10] = (0, 0, 0), (-118.135, -394.177, 32.029)
    system = vp.PySystem.from_arrays({"name": ["X"] * n})
    traj = write_frames(vp, system, tmp_path / "long.trr", coords, np.repeat(h[None], frames, axis=0))
    a, b = np.arange(10), np.arange(10, n)
    sa, sb = system.select_indices(a.tolist()), system.select_indices(b.tolist())
    got = vp.PyHausdorffPlan(sa, sb, "orthorhombic").run(traj(), system)
    want = []
    for c in coords.astype(np.float64):
        d = np.linalg.norm(nearest(c[b][None] - c[a][:, None], h, every=True), axis=-1)
        want.append(max(d.min(axis=0).max(), d.min(axis=1).max()))
    np.testing.assert_allclose(got, want, rtol=1e-5)
    two = vp.PyHausdorffPlan(system.select_indices([0]), system.select_indices([10]), "orthorhombic")
    assert two.run(traj(), system)[0] == pytest.approx(241.455, abs=2e-3)


# Molecules made whole by their own shape, whatever order their atoms are
# listed in: each atom wrapped into its cell, against the molecule made whole
# along its known bonds (breadth first from its first atom, each bond at its
# nearest image).
SHAPE_CELLS = {
    "cube": np.diag([40.0, 40.0, 40.0]),
    "orthorhombic": np.diag([40.0, 44.0, 48.0]),
    "dodecahedron": np.array([[44.0, 0, 0], [0, 44.0, 0], [22.0, 22.0, 22.0 * S2]]),
    "sheared": np.array([[44.0, 0, 0], [14.0, 42.0, 0], [-10.0, 12.0, 40.0]]),
}


def _chain(n=24, step=1.26, rise=0.87):
    """A zigzag carbon chain along x (1.53 A bonds: `step` a carbon along x,
    29 A end to end for 24 carbons) and two hydrogens on each carbon:
    (carbons, hydrogens (n, 2, 3))."""
    i = np.arange(n)
    c = np.stack([step * i, rise * (i % 2), np.zeros(n)], axis=1)
    y = np.where(i % 2, 0.55, -0.55)
    h = np.stack([c + np.stack([0 * i, y, s * 0.9 + 0 * i], axis=1) for s in (1.0, -1.0)], axis=1)
    return c, h


def _coil(n=80, seed=2):
    """A folded carbon chain of n carbons (1.53 A bonds at 111 degrees, each
    torsion near trans or gauche, no two carbons three or more bonds apart
    within 3.5 A) inside an ellipsoid 34 x 18 x 18 A, with two hydrogens on
    each carbon (1.09 A, 109.5 degrees apart): atoms (3n, 3), each carbon
    then its hydrogens, and its bonds."""
    rng = np.random.default_rng(seed)
    semi = np.array([17.0, 9.0, 9.0])
    bend = np.radians(180.0 - 111.0)
    for _ in range(100):
        c = [np.array([-15.0, 0, 0]), np.array([-13.47, 0, 0])]
        c.append(c[-1] + 1.53 * np.array([np.cos(bend), np.sin(bend), 0]))
        while len(c) < n:
            b1, b2 = c[-2] - c[-3], c[-1] - c[-2]
            e = b2 / np.linalg.norm(b2)
            nrm = np.cross(b1, b2)
            nrm /= np.linalg.norm(nrm)
            m = np.cross(nrm, e)
            for _ in range(40):
                tau = rng.choice([np.pi, np.pi / 3, -np.pi / 3]) + rng.normal(0, 0.2)
                p = c[-1] + 1.53 * (np.cos(bend) * e + np.sin(bend) * (np.cos(tau) * m + np.sin(tau) * nrm))
                near = np.linalg.norm(np.reshape(c[:-3], (-1, 3)) - p, axis=1)
                if ((p / semi) ** 2).sum() <= 1 and np.all(near >= 3.5):
                    c.append(p)
                    break
            else:
                break
        if len(c) == n:
            break
    c = np.array(c)
    assert len(c) == n
    # Each carbon's hydrogens: off the bisector of its bonds, across their
    # plane (the end carbons' missing neighbours continue the zigzag).
    prev = np.vstack([c[0] - c[2] + c[1], c[:-1]])
    nxt = np.vstack([c[1:], c[-1] + c[-3] - c[-2]])
    u = (c - prev) / 1.53 + (c - nxt) / 1.53
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    w = np.cross(c - prev, nxt - c)
    w /= np.linalg.norm(w, axis=1, keepdims=True)
    a = np.radians(109.5 / 2)
    h = np.stack([c + 1.09 * (np.cos(a) * u + s * np.sin(a) * w) for s in (1.0, -1.0)], axis=1)
    atoms = np.concatenate([c[:, None], h], axis=1).reshape(-1, 3)
    bonds = [(3 * i, 3 * i + 3) for i in range(n - 1)] + [(3 * i, 3 * i + k) for i in range(n) for k in (1, 2)]
    return atoms, bonds


def _chain_in_order(n):
    """The chain of n carbons, each carbon then its hydrogens, and its bonds."""
    c, h = _chain(n)
    atoms = np.concatenate([c[:, None], h], axis=1).reshape(-1, 3)
    return atoms, [(3 * i, 3 * i + 3) for i in range(n - 1)] + [(3 * i, 3 * i + k) for i in range(n) for k in (1, 2)]


def _shape_molecules():
    """name -> (atoms (n, 3) as built, bonds [(i, j)], charges (n,))."""
    n = 24
    c, h = _chain(n)
    cc = [(i, i + 1) for i in range(n - 1)]
    out = {}
    # Carbon i, then its two hydrogens.
    out["chain order"] = _chain_in_order(n)
    # All carbons, then all hydrogens (the order many builders write).
    out["hydrogens last"] = (np.concatenate([c, h.reshape(-1, 3)]),
                             cc + [(i, n + 2 * i + k) for i in range(n) for k in (0, 1)])
    # Six carbons off the chain's third, listed last (26 A from the last
    # carbon listed).
    k = np.arange(1, 7)
    pendant = c[2] + np.stack([0.3 * (k % 2), 1.5 * k, 0 * k], axis=1)
    out["pendant last"] = (np.concatenate([c, pendant]), cc + [(2, n)] + [(n + a, n + a + 1) for a in range(5)])
    # 48 atoms around a circle 22 A across.
    t = 2 * np.pi * np.arange(48) / 48
    out["ring"] = (np.stack([11 * np.cos(t), 11 * np.sin(t), 0.4 * (np.arange(48) % 2)], axis=1),
                   [(a, (a + 1) % 48) for a in range(48)])
    # C0, C1, C2 12 A apart, C0's hydrogen listed last.
    out["three carbons, H0 last"] = (np.array([[0, 0, 0], [12, 0, 0], [24, 0, 0], [0, 1.09, 0.0]]),
                                     [(0, 1), (1, 2), (0, 3)])
    # A folded 240-atom chain 30 A long listed in a random order.
    x, bonds = _coil()
    perm = np.random.default_rng(3).permutation(len(x))
    at = np.argsort(perm)  # old index -> new
    out["coil, random order"] = (x[perm], [(at[i], at[j]) for i, j in bonds])
    # Two 16-carbon chains as one group, the second turned across the first's
    # middle, its last carbon's end 3.5 A from it and its first atom 22 A
    # away; a molecule of its own each, so the group is whole with each
    # chain whole and the second at the image of the first across their
    # contact (the closest pair taken as a link).
    one, bonds = _chain_in_order(16)
    turn = np.array([[0.0, 1, 0], [-1, 0, 0], [0, 0, 1]])  # x -> -y
    two = one @ turn.T
    two += one[21] - two[45] + [0.0, 1.0, 0.0]
    for _ in range(60):  # the second moved along y until the closest pair is 3.5 A apart
        gap = np.linalg.norm(two[:, None] - one[None], axis=-1).min()
        two[:, 1] += 3.5 - gap
    d = np.linalg.norm(two[:, None] - one[None], axis=-1)
    i2, i1 = np.unravel_index(np.argmin(d), d.shape)
    assert abs(d[i2, i1] - 3.5) < 1e-9
    out["two chains in contact"] = (np.concatenate([one, two]),
                                    bonds + [(48 + i, 48 + j) for i, j in bonds] + [(int(i1), 48 + int(i2))])
    rng = np.random.default_rng(8)
    named = {}
    for name, (x, bonds) in out.items():
        q = rng.uniform(-0.5, 0.5, len(x))
        q -= q.mean()  # neutral: the dipole does not hang on the centre
        if name == "three carbons, H0 last":
            q = np.array([-1.0, 0.0, 0.5, 0.5])
        named[name] = (x, bonds, q)
    return named


SHAPE_MOLECULES = _shape_molecules()


def _rotation(rng):
    q = rng.normal(size=4)
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def _bond_whole(p, bonds, h):
    """The atoms p made whole along their bonds: breadth first from atom 0,
    each bonded atom at the nearest image of the bond."""
    n = len(p)
    nbr = [[] for _ in range(n)]
    for i, j in bonds:
        nbr[i].append(j)
        nbr[j].append(i)
    parent, queue = {0: 0}, [0]
    while queue:
        i = queue.pop(0)
        for j in nbr[i]:
            if j not in parent:
                parent[j] = i
                queue.append(j)
    assert len(parent) == n
    kids = list(parent)[1:]  # breadth first: each after its parent
    up = [parent[j] for j in kids]
    out = np.array(p, np.float64)
    for j, i, step in zip(kids, up, nearest(out[kids] - out[up], h)):
        out[j] = out[i] + step
    return out


def _image_gap(x, h):
    """The least distance from an atom of x (n, 3) to an image of any atom
    of x through a lattice vector of h other than zero (within one cell
    vector each way, enough for the reduced cells here)."""
    d = x[None] - x[:, None]
    steps = np.array([(i, j, k) for i in (-1, 0, 1) for j in (-1, 0, 1) for k in (-1, 0, 1) if i or j or k])
    return min(np.linalg.norm(d + m @ h, axis=-1).min() for m in steps)


def _scene(m, bonds, h, rng):
    """One frame of the molecule as posed at m (n, 3): 40 waters around its
    centre, every atom wrapped into the cell h; (wrapped, the same made
    whole without a cell: the molecule along its bonds (bonds None: as
    wrapped), each water oxygen at its nearest image from the molecule's
    centre, its hydrogens from the oxygen)."""
    u = rng.normal(size=(40, 3))
    o = m.mean(0) + (u / np.linalg.norm(u, axis=1, keepdims=True)) * rng.uniform(4, 11, (40, 1))
    hw = np.stack([o + [0.96, 0, 0], o + [-0.24, 0.93, 0]], axis=1)
    water = np.concatenate([o[:, None], hw], axis=1).reshape(-1, 3)
    atoms = np.concatenate([m, water])
    s = atoms @ np.linalg.inv(h)
    atoms_w = (s - np.floor(s)) @ h
    whole = atoms_w[: len(m)] if bonds is None else _bond_whole(atoms_w[: len(m)], bonds, h)
    com = whole.mean(0)
    ow = atoms_w[len(m)::3]
    ow = com + nearest(ow - com, h)
    hs = [ow + nearest(atoms_w[len(m) + k::3] - ow, h) for k in (1, 2)]
    return atoms_w, np.concatenate([whole, np.stack([ow, hs[0], hs[1]], axis=1).reshape(-1, 3)])


@pytest.fixture(scope="module")
def shape_scenes():
    """Per (molecule, cell): six frames of the molecule turned at random about
    a point in the cell, 40 waters around it, every atom wrapped into the
    cell; (wrapped (6, n, 3), molecule made whole along its bonds, waters made
    whole about the molecule's centre: both (6, n, 3) without a cell). Each
    molecule lies farther from its images than along its longest link, so
    the whole it makes is the only one."""
    rng = np.random.default_rng(12)
    out = {}
    for mol, (x, bonds, _) in SHAPE_MOLECULES.items():
        link = max(np.linalg.norm(x[i] - x[j]) for i, j in bonds)
        for cname, h in SHAPE_CELLS.items():
            wrapped, fixed = [], []
            for f in range(6):
                m = (x - x.mean(0)) @ _rotation(rng).T + rng.uniform(0, 40, 3)
                w, fx = _scene(m, bonds, h, rng)
                assert _image_gap(fx[: len(x)], h) > link + 0.5, (mol, cname, f)
                wrapped.append(w)
                fixed.append(fx)
            out[mol, cname] = np.array(wrapped), np.array(fixed)
    return out


def _check_whole(vp, path, q, wrapped, fixed, h, tmp_path):
    """One path on the frames `wrapped` (the molecule of charges q, then 40
    waters; in the cell h) against the same made whole (`fixed`): dielectric's
    rotational dipole, RotAcf of the first atom to the last, sorient and spol
    around the molecule's centre of mass."""
    nm, n = len(q), wrapped.shape[1]
    system = vp.PySystem.from_arrays({"name": ["C"] * nm + ["OW", "HW1", "HW2"] * 40,
                                      "resid": [1] * nm + list(np.repeat(np.arange(2, 42), 3)),
                                      "mass": [12.0] * nm + [16.0, 1.0, 1.0] * 40})
    solute = system.select_indices(list(range(nm)))
    traj = write_frames(vp, system, tmp_path / "wrapped.trr", wrapped, [h] * len(wrapped))
    plain = write_frames(vp, system, tmp_path / "whole.trr", fixed, None)
    whole = fixed[:, :nm]
    if path == "dielectric":
        charges = np.zeros(n)
        charges[:nm] = q
        got = vp.PyDielectricPlan(solute, list(charges)).run(traj(), system, device="cpu")["rot_sq"]
        want = (((q[None, :, None] * whole).sum(1)) ** 2).sum(1)
        np.testing.assert_allclose(got, want, rtol=1e-5)
    elif path == "rotacf":
        # First atom to last, as it lies whole.
        _, got = vp.PyRotAcfPlan(solute, orientation=[1, nm], lag_mode="fft").run(traj(), system, device="cpu")
        v = whole[:, -1] - whole[:, 0]
        v /= np.linalg.norm(v, axis=1, keepdims=True)
        want = [np.mean((v[: len(v) - k] * v[k:]).sum(1)) for k in range(len(v))]
        np.testing.assert_allclose(got[:, 0], want, atol=2e-5)
    else:
        ow = list(range(nm, n, 3))
        h1, h2 = [i + 1 for i in ow], [i + 2 for i in ow]
        if path == "sorient":
            make = lambda: vp.PySOrientPlan(solute, ow, h1, h2, r_max=1.2, use_com=True,  # noqa: E731
                                            r_profile_max=1.5, length_scale=0.1)
            keys = ["window_count", "average_shell_size", "window_mean_cos_theta1", "window_mean_p2_theta2"]
        else:
            charges = [0.0] * nm + [-0.834, 0.417, 0.417] * 40
            make = lambda: vp.PySpolPlan(solute, ow, h1, h2, charges, r_max=1.2, use_com=True,  # noqa: E731
                                         r_hist_max=1.5, length_scale=0.1)
            keys = ["window_count", "average_shell_size", "average_dipole", "average_radial_dipole",
                    "average_radial_polarization"]
        got, want = make().run(traj(), system), make().run(plain(), system)
        assert want["window_count"] > 100
        for key in keys:
            assert got[key] == pytest.approx(want[key], rel=1e-4, abs=1e-6), key


PATHS = ["dielectric", "rotacf", "sorient", "spol"]


@pytest.mark.parametrize("cell", list(SHAPE_CELLS))
@pytest.mark.parametrize("mol", list(SHAPE_MOLECULES))
@pytest.mark.parametrize("path", PATHS)
def test_whole_by_shape(vp, shape_scenes, mol, cell, path, tmp_path):
    wrapped, fixed = shape_scenes[mol, cell]
    _check_whole(vp, path, SHAPE_MOLECULES[mol][2], wrapped, fixed, SHAPE_CELLS[cell], tmp_path)


def _shortest_lattice_vector(h):
    m = np.array([(i, j, k) for i in range(-2, 3) for j in range(-2, 3) for k in range(-2, 3) if i or j or k])
    v = m @ h
    return v[np.argmin((v * v).sum(1))]


# A 40 A cube, and a sheared cell whose shortest lattice vector (40 A) lies
# off its axes.
NEAR_CELLS = {"cube": SHAPE_CELLS["cube"], "sheared": np.array([[46.0, 0, 0], [21.0, 34.04, 0], [-12.0, 11.0, 38.0]])}


@pytest.mark.parametrize("cell", list(NEAR_CELLS))
@pytest.mark.parametrize("path", PATHS)
def test_whole_near_its_own_image(vp, cell, path, tmp_path):
    # A 30-carbon chain (1.53 A bonds, 36.8 A from end to end) with its 60
    # hydrogens listed after its carbons (charges about -0.37 and +0.18),
    # turning in a cell whose shortest lattice vector is 40 A: in the first
    # frame it lies along that vector, its ends 3.2 A from each other's
    # images, so that the listed step from its last carbon to its first
    # hydrogen (on its first carbon) is short through the cell; then turned
    # from there by 10 to 90 degrees.
    h = NEAR_CELLS[cell]
    n = 30
    c, hy = _chain(n, step=1.27, rise=0.853)
    x = np.concatenate([c, hy.reshape(-1, 3)])
    bonds = [(i, i + 1) for i in range(n - 1)] + [(i, n + 2 * i + k) for i in range(n) for k in (0, 1)]
    rng = np.random.default_rng(30)
    q = np.r_[rng.uniform(-0.5, -0.2, n), rng.uniform(0.1, 0.3, 2 * n)]
    q -= q.mean()
    # The chain's end-to-end vector turned onto the shortest lattice vector,
    # then about an axis across it.
    v, lat = c[-1] - c[0], _shortest_lattice_vector(h)
    a, b = v / np.linalg.norm(v), lat / np.linalg.norm(lat)
    k = np.cross(a, b)
    sk = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    onto = np.eye(3) + sk + sk @ sk / (1 + a @ b)
    axis = np.cross(b, [0.3, 0.5, 0.8])
    axis /= np.linalg.norm(axis)
    ax = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    wrapped, fixed, gaps = [], [], []
    for deg in (0, 10, 25, 50, 90):
        t = np.radians(deg)
        turn = np.eye(3) + np.sin(t) * ax + (1 - np.cos(t)) * ax @ ax
        m = (x - x.mean(0)) @ (turn @ onto).T + rng.uniform(0, 40, 3)
        w, fx = _scene(m, bonds, h, rng)
        gaps.append(_image_gap(fx[:len(x)], h))
        wrapped.append(w)
        fixed.append(fx)
    assert 3.0 < gaps[0] < 3.4, gaps
    _check_whole(vp, path, q, np.array(wrapped), np.array(fixed), h, tmp_path)


def _helix(n, turns, length, bond=1.5):
    """n atoms on a helix along x, `turns` whole turns from the first to the
    last, `length` apart, each `bond` from the next; the first at the
    origin."""
    rise, phi = length / (n - 1), 2 * np.pi * turns / (n - 1)
    radius = np.sqrt(bond ** 2 - rise ** 2) / (2 * np.sin(phi / 2))
    k = np.arange(n)
    return np.stack([rise * k, radius * (np.cos(phi * k) - 1), radius * np.sin(phi * k)], axis=1)


@pytest.mark.parametrize("path", ["vector", "dielectric"])
def test_whole_after_another_plan_is_gone(vp, path):
    # A plan made right after another on a group of as many atoms was run and
    # deleted makes its group whole as it would on its own. vector: a 90-atom
    # ring 24 A across (its atoms 0.62 A above and below its plane by turns,
    # bonds of 1.5 A but one of 1.6 A), then a 90-atom helical chain along x
    # (1.5 A bonds, seven turns, 36.4 A from end to end) whose ends lie 2.6 A
    # from each other's images, each from its centre to an atom at (20, 30,
    # 30) of a 39 A cube. dielectric: a 74-atom helical rod along x (1.5 A
    # bonds, six turns, 37.25 A from end to end; +0.5 and -0.5 on its ends)
    # in a 40 A cube, in bonded order, then with its second and last atoms
    # swapped. Three frames each, moved across the cube's faces; each against
    # the molecule made whole along its bonds.
    if path == "vector":
        edge, n = 39.0, 90
        step = np.ones(n)
        step[44] = 1.2  # the bond from atom 44 to 45 the ring's longest
        t = 2 * np.pi * np.r_[0.0, np.cumsum(step)[:-1]] / step.sum()
        ring = np.stack([12.0 * np.cos(t), 12.0 * np.sin(t), 0.62 * (-1.0) ** np.arange(n)], axis=1)
        chain = _helix(n, 7, 36.4)
        # (molecule, its moves in the three frames, its listing), plan by plan
        runs = [(ring, [(1.0, 2.0, 3.0), (38.0, 20.0, 37.0), (20.0, 1.0, 18.0)], list(range(n))),
                (chain, [(25.0, 2.0, 37.5), (9.0, 20.0, 3.0), (31.0, 38.0, 20.0)], list(range(n)))]
    else:
        edge, n = 40.0, 74
        rod = _helix(n, 6, 37.25)
        swapped = list(range(n))
        swapped[1], swapped[-1] = swapped[-1], swapped[1]
        at = [(22.0, 3.0, 38.0), (7.0, 30.0, 12.0), (33.0, 19.0, 1.0)]
        runs = [(rod, at, list(range(n))), (rod, at, swapped)]
        q = np.zeros(n)
        q[0], q[-1] = 0.5, -0.5
    h = np.diag([edge] * 3)
    point = np.array([20.0, 30.0, 30.0])
    last = runs[-1][0]
    assert 2.5 < np.linalg.norm(nearest(last[-1] - last[0], h)) < 2.8
    for k, (x, moves, order) in enumerate(runs):
        frames = np.float32([np.mod(x + m, edge) for m in moves])
        whole = np.array([chain_whole(f, h) for f in frames.astype(np.float64)])
        listed = frames[:, order]
        if path == "vector":
            system = vp.PySystem.from_arrays({"name": ["C"] * (n + 1), "resid": [1] * n + [2],
                                              "mass": [12.0] * (n + 1)})
            traj = vp.PyTrajectory.from_numpy(np.concatenate([listed, np.float32([[point]] * 3)], axis=1),
                                              box=np.float32([[edge] * 3] * 3))
            plan = vp.PyVectorPlan(system.select_indices(list(range(n))), system.select_indices([n]),
                                   pbc="orthorhombic")
            got = plan.run(traj, system)
            np.testing.assert_allclose(got, nearest(point - whole.mean(1), h), atol=1e-4, err_msg=f"plan {k}")
        else:
            system = vp.PySystem.from_arrays({"name": ["C"] * n, "resid": [1] * n, "mass": [12.0] * n})
            plan = vp.PyDielectricPlan(system.select("all"), list(q[order]))
            got = plan.run(vp.PyTrajectory.from_numpy(listed, box=np.float32([[edge] * 3] * 3)), system, device="cpu")
            np.testing.assert_allclose(got["rot_sq"], ((q[:, None] * whole).sum(1) ** 2).sum(1), rtol=1e-5,
                                       err_msg=f"plan {k}")
        del plan


@pytest.mark.parametrize("cell", list(SHAPE_CELLS))
def test_whole_many_molecules_as_one_group(vp, cell, tmp_path):
    # Ten 8-carbon chains as one group, all their carbons listed before all
    # their hydrogens, each turned at random anywhere in the cell, no atom
    # within 3 A of another chain's at any image. Each chain is neutral, so
    # the group's dipole is the sum of the chains' made whole along their
    # bonds, at whatever image each lies.
    h = SHAPE_CELLS[cell]
    chains, per = 10, 8
    c, hy = _chain(per)
    rng = np.random.default_rng(40)
    q = rng.uniform(-0.5, 0.5, (chains, 3 * per))
    q -= q.mean(1, keepdims=True)
    bonds = [(i, i + 1) for i in range(per - 1)] + [(i, per + 2 * i + k) for i in range(per) for k in (0, 1)]
    one = np.concatenate([c, hy.reshape(-1, 3)])
    # Atom a of chain j in the group: its carbons first, then its hydrogens.
    slot = np.array([[j * per + a if a < per else chains * per + 2 * j * per + a - per for a in range(3 * per)]
                     for j in range(chains)])
    charges = np.zeros(chains * 3 * per)
    charges[slot] = q
    wrapped, fixed = [], []
    for f in range(6):
        placed = []
        while len(placed) < chains:
            m = (one - one.mean(0)) @ _rotation(rng).T + rng.uniform(0, 1, 3) @ h
            if not placed or np.linalg.norm(nearest(m[:, None] - np.concatenate(placed)[None], h), axis=-1).min() > 3.0:
                placed.append(m)
        group = np.zeros((chains * 3 * per, 3))
        for j, m in enumerate(placed):
            group[slot[j]] = m
        w, fx = _scene(group, None, h, rng)
        # Each chain made whole along its own bonds from its first carbon.
        for j in range(chains):
            fx[slot[j]] = _bond_whole(w[slot[j]], bonds, h)
        wrapped.append(w)
        fixed.append(fx)
    _check_whole(vp, "dielectric", charges, np.array(wrapped), np.array(fixed), h, tmp_path)
