"""Odd frames: real frames in which a few atoms are made odd as real
trajectories hold them, and the same frames without those atoms.

An odd atom is one a plan must treat as absent or as the same physical atom:
- "nan":   its x is NaN (a broken frame, a failed write);
- "inf":   its y is +inf;
- "far":   moved `distance` A out, each in a direction of its own drawn
           with `seed` (atoms that escaped, or a run that was never
           wrapped): far from the rest and from each other;
- "shift": moved by whole cell vectors, up to `reach` each way along each of
           a, b and c (the same physical frame, as an unwrapped `-pbc nojump`
           run holds it).

A plan's run on the odd frames is compared with its run on `without(...)`,
the frames with the odd atoms left out ("nan", "inf", "far" without a cell),
or with the frames as they were ("shift", and "far" by whole cell vectors).

    from odd_frames import nacl_water, villin_dodecahedron, pick, make_odd, without

write_frames writes frames and cells to a TRR and returns a function that
opens it; ion_pair_persistence is the ion-pair correlation by brute force.
"""
import numpy as np

from conftest import DATA


def nacl_water(vp, frames=20):
    """(system, coords, box) of the NaCl-in-water fixture: 636 atoms (210
    SPC/E waters, 3 Na+, 3 Cl-) in an 18.6 A cube; coords (frames, 636, 3)
    float32, box (frames, 3) float32."""
    system = vp.PySystem.from_gro(str(DATA / "nacl_water.gro"))
    x = vp.PyTrajectory.open_xtc(str(DATA / "nacl_water.xtc"), system).read_frame_range(0, frames, 1)
    box = np.asarray(x["box"], np.float32).reshape(len(x["coords"]), -1)[:, :3]
    return system, np.ascontiguousarray(x["coords"], np.float32), np.ascontiguousarray(box)


def villin_dodecahedron(vp, villin_dir, frames=5):
    """(system, coords, box) of the villin run: 9,697 atoms in a rhombic
    dodecahedron; coords (frames, n, 3) float32, box (frames, 9) float32, the
    cell matrix by rows."""
    system = vp.PySystem.from_gro(str(villin_dir / "vil.gro"))
    x = vp.PyTrajectory.open_xtc(str(villin_dir / "vil.xtc"), system).read_frame_range(0, frames, 1)
    box = np.asarray(x["box_matrix"], np.float32).reshape(len(x["coords"]), 9)
    return system, np.ascontiguousarray(x["coords"], np.float32), np.ascontiguousarray(box)


def pick(candidates, count, seed=0):
    """`count` distinct atoms of `candidates` (indices), sorted; count may be
    a fraction in (0, 1) of them (at least one)."""
    candidates = np.asarray(candidates)
    if 0 < count < 1:
        count = max(1, int(round(count * len(candidates))))
    rng = np.random.default_rng(seed)
    return np.sort(rng.choice(candidates, size=int(count), replace=False))


def cell_matrix(box):
    """A frame's cell as a 3x3 matrix of rows a, b, c: box is 3 edge lengths
    or 9 matrix entries."""
    box = np.asarray(box, np.float64).ravel()
    return np.diag(box[:3]) if box.size == 3 else box.reshape(3, 3)


def make_odd(coords, box, kind, atoms, distance=1e3, reach=10, seed=0):
    """A copy of coords (frames, n, 3) with `atoms` made odd in every frame
    (see the module's text); box (frames, 3 or 9) is needed for "shift"."""
    out = np.array(coords, dtype=np.float32, copy=True)
    atoms = np.asarray(atoms)
    if kind == "nan":
        out[:, atoms, 0] = np.nan
    elif kind == "inf":
        out[:, atoms, 1] = np.inf
    elif kind == "far":
        rng = np.random.default_rng(seed)
        u = rng.normal(size=(len(atoms), 3))
        u *= distance / np.linalg.norm(u, axis=1, keepdims=True)
        out[:, atoms] = (out[:, atoms].astype(np.float64) + u).astype(np.float32)
    elif kind == "shift":
        rng = np.random.default_rng(seed)
        m = rng.integers(-reach, reach + 1, size=(len(atoms), 3)).astype(np.float64)
        for f in range(len(out)):
            moved = out[f, atoms].astype(np.float64) + m @ cell_matrix(box[f])
            out[f, atoms] = moved.astype(np.float32)
    else:
        raise ValueError(f"unknown odd kind {kind!r}")
    return out


def without(coords, atoms):
    """(kept, coords without `atoms`): kept maps each remaining atom to its
    index in the full frames; a selection of full indices becomes
    `np.searchsorted(kept, sel[np.isin(sel, kept)])` in the reduced frames."""
    n = coords.shape[1]
    kept = np.setdiff1d(np.arange(n), np.asarray(atoms))
    return kept, np.ascontiguousarray(coords[:, kept])


def reduced(selection, kept):
    """The indices in the reduced frames of a selection's full indices,
    without the left-out atoms."""
    selection = np.asarray(selection)
    return np.searchsorted(kept, selection[np.isin(selection, kept)]).tolist()


def write_frames(vp, system, path, coords, cells):
    """A TRR of these frames (single precision as given) and cells (None:
    zero boxes, which nothing images through)."""
    w = vp.PyTrajectoryWriter.open(str(path), "trr", system.n_atoms())
    for f, c in enumerate(coords):
        kw = {} if cells is None else {"box_matrix": np.asarray(cells[f], np.float32)}
        w.write_frame(np.asarray(c, np.float32), time_ps=float(f), **kw)
    w.flush()
    del w
    return lambda: vp.PyTrajectory.open_trr(str(path), system)


def ion_pair_persistence(d, cats, anis, cut, max_cluster=10):
    """The ion-pair correlation's rows (lag 0 .. F - 1: pair persistence of
    all, cations, anions, then cluster persistence likewise) by brute force
    from the distances d (F, n, n) between the n groups: each ion's partner
    the nearest counter-ion within the cutoff, its cluster those within it in
    list order (at most max_cluster)."""
    frames = len(d)
    tab = []
    for f in range(frames):
        row = {}
        for own, other in ((cats, anis), (anis, cats)):
            for i in own:
                near = [j for j in other if d[f, i, j] < cut]
                row[i] = (min(near, key=lambda j: d[f, i, j]) if near else None, tuple(near[:max_cluster]))
        tab.append(row)
    rows = [[1.0] * 6]
    for lag in range(1, frames):
        k = np.zeros(4)
        for t in range(frames - lag):
            for slot, own in ((0, cats), (1, anis)):
                k[slot] += sum(tab[t][i][0] == tab[t + lag][i][0] for i in own)
                k[slot + 2] += sum(tab[t][i][1] == tab[t + lag][i][1] for i in own)
        m = frames - lag
        nc, na = len(cats), len(anis)
        rows.append([(k[0] + k[1]) / ((nc + na) * m), k[0] / (nc * m), k[1] / (na * m),
                     (k[2] + k[3]) / ((nc + na) * m), k[2] / (nc * m), k[3] / (na * m)])
    return np.array(rows)
