"""Centres of groups the cell splits: every plan that takes the centre of
several atoms makes the group whole first and joins centres at their nearest
image (the helix bundle, salt bridges, ion-pair correlation, and with imaging
on the distance, vector, angle, dihedral, multiple dihedrals, dihedral RMS
and wavelet of selection centres).

One table of scenes x plans, each run against the centres of the groups made
whole independently (NumPy along the chain for the small scenes, MDAnalysis
make_whole with villin's bonds for villin) and their differences at the
nearest image (MDAnalysis calc_bonds with the cell, NumPy per axis). The
scenes: two helices 4 A apart across a face of a 40 A cube, a carboxylate
split by a face 3 A from an amine, and a rod longer than half the edge split
by a face (every atom within half an edge of its first as written) with an
atom 5 A from its centre, each also moved to the middle of the cube where
nothing is split (there the result equals the run without a cell, to
the bit); villin as mdrun wrote it, moved by half its first cell vector
with every atom wrapped into its dodecahedron, and with the protein at the
cell's corner (its charged residues each a group, its helices' end turns);
villin wrapped into a 36 x 40 x 44 A box; a 3-atom group across the x face
of a 40 A cube and three single atoms, and the same in the middle of the
cube; villin wrapped into a 40 A cube (the centres of residues 1-3, 17-19,
33-36 and 24-26 measured, against MDAnalysis calc_angles and calc_dihedrals
with the cell). The device paths of the same plans run on the emulator in
the engine's C++ tests. Then an atom absent from a group: its centre that of
the atoms present.

The table also holds groups of several molecules, without villin. A group
is made whole along the shortest tree over all the nearest-image links
between its atoms, each atom at the nearest image of its link from its
neighbour in that tree: molecules along their bonds, molecules apart at
their closest approach. Each through the distance (or vector) plan from
the group's centre to a point, against the group made whole so from outside
(made_whole: MDAnalysis minimize_vectors for the nearest images, SciPy's
minimum_spanning_tree over the dense distances, or for the large scenes over
the closest approach between molecules whose bonds are given): a sheet with
a rod touching it and a rod touching that rod; twenty groups of two to four
chains in contact, listed at random, in three cells; two chains in contact
that then move apart, each frame read in turn as read alone; a 2,000-atom
coil with 4,000 atoms at one point, within 1e-3 A of one point, and with
some 2,000 ions on a lattice; a 600-atom coil across a face of a slab (a
cell whose z does not wrap) with 30 atoms 10^3 to 10^7 A out along z. And through the dielectric plan, |M|^2 of one
group against the molecules as built or against made_whole, in many
listings and moves of the frame: an atom in contact with a crowd's atom (a
crowd within a hair, and a cloud whose boxes grow) and farther from the rest
of the crowd, in a cube and a rhombic dodecahedron; a bar reaching across
its box to near its own image, among atoms apart; two chains in contact with
sites 0.5 A from every atom, in a rhombic dodecahedron and a sheared cell;
small molecules, and a chain, among atoms apart; random thirds of a box of
water as one group, in a cube and a rhombic dodecahedron; two chains end to
end 4 A apart, their centres more than half the cube apart, every atom
jittered; two rods 7 A apart among 28 or 29 far atoms; villin's protein
nearly as long as its cell among 1,800 atoms; and a rod beside 20,000 or
50,000 atoms spread over hundredths of an angstrom, in time and memory near
the same atoms at one point."""
import functools
import warnings

import numpy as np
import pytest

from odd_frames import ion_pair_persistence, write_frames
from test_nearest_image import _rotation as random_turn  # a random turn (rotation matrix)

CUBE = 40.0
CUTOFF = 8.6
FRAMES = list(range(101))
# Residues of villin's three helices, top and bottom turns.
HELICES = [((44, 46), (49, 51)), ((55, 57), (58, 60)), ((64, 66), (70, 72))]


def helices(split):
    """Two 6-atom helices along z, 4 A apart across the x face of the cube
    (or in its middle), turning a little each frame; each end group's
    atoms in chain order: (whole, as written)."""
    out = []
    for f in range(4):
        a = 0.05 * f
        x = []
        for centre in ((CUBE - 2.0, 10.0), (CUBE + 2.0, 10.0)):
            for k in range(6):  # bottom three, then top three
                t = 0.8 * k
                x.append([centre[0] + 1.2 * np.cos(t + a), centre[1] + 1.2 * np.sin(t + a), 8.0 + 3.0 * k])
        out.append(x)
    whole = np.array(out)
    if not split:
        whole += np.array([-CUBE / 2, 10.0, 5.0])
    return whole, np.mod(whole, CUBE)


def carboxylate(split):
    """A carboxylate (C, O1, O2 in bond order; charges 0.7, -0.85, -0.85)
    across the x face of the cube and an amine (N, H1, H2, H3; -0.3, 0.4 x
    3) whose charge centre lies 3 A from the carboxylate's (5 A in frame 2):
    (whole, as written, charges, masses, distances of the charge centres)."""
    out, r = [], np.array([3.0, 3.0, 5.0, 3.0])
    qc, qa = np.array([0.7, -0.85, -0.85]), np.array([-0.3, 0.4, 0.4, 0.4])
    for f in range(4):
        c = np.array([CUBE - 0.3 + 0.2 * f, 12.0, 20.0])
        acid = np.array([c, c + [1.1, 0.6, 0.0], c + [-0.2, -1.25, 0.1]])
        n = np.array([0.0, 0.0, 0.0])
        amine = np.array([n, n + [0.0, 1.0, 0.0], n + [0.9, -0.3, 0.0], n + [-0.5, -0.35, 0.8]])
        # Charge centre of the amine placed r[f] from the carboxylate's.
        want = (qc[:, None] * acid).sum(0) / qc.sum() + r[f] * np.array([0.0, np.cos(0.1 * f), np.sin(0.1 * f)])
        amine += want - (qa[:, None] * amine).sum(0) / qa.sum()
        out.append(np.vstack([acid, amine]))
    whole = np.array(out)
    if not split:
        whole += np.array([-CUBE / 2, 0.0, 0.0])
    masses = np.r_[12.011, 15.999, 15.999, 14.007, 1.008, 1.008, 1.008]
    return whole, np.mod(whole, CUBE), np.r_[qc, qa], masses, r


def trio(split):
    """A group of three atoms in chain order along x, 1 A apart (its centre
    at x0 = 2.5, 0.5, -0.5, 0.8 in frames 0-3, so at x = 39.5, 0.5, 1.5 in
    frame 1), and single atoms B at x = 5.5, C 1 A from B turning in the xy
    plane, D 1.5 A above C; across the x face of the cube, or moved to its
    middle where nothing is split: (whole, as written)."""
    out = []
    for f, x0 in enumerate((2.5, 0.5, -0.5, 0.8)):
        t = np.radians(35.0 + 10.0 * f)
        b = np.array([5.5, 10.0, 10.0])
        c = b + [np.cos(t), np.sin(t), 0.0]
        out.append([[x0 - 1.0, 10.0, 10.0], [x0, 10.0, 10.0], [x0 + 1.0, 10.0, 10.0], b, c,
                    c + [0.2 * f, 0.0, 1.5]])
    whole = np.array(out)
    if not split:
        whole += np.array([CUBE / 2, 0.0, 0.0])
    return whole, np.mod(whole, CUBE)


# The measures between selection centres A, B, C, D of the centre table.
MEASURES = ("vector", "wavelet", "angle", "dihedral", "multi_dihedral", "dihedral_rms")


def measure_run(vp, plan, sels, weighted):
    """Runs one measure with imaging on or off: run(trajectory, pbc)."""
    a, b, c, d = sels
    groups = [(a, b, c, d), (b, a, c, d)]
    make = {
        "vector": lambda pbc: vp.PyVectorPlan(a, b, mass_weighted=weighted, pbc=pbc),
        "wavelet": lambda pbc: vp.PyWaveletPlan(a, b, mass_weighted=weighted, pbc=pbc),
        "angle": lambda pbc: vp.PyAnglePlan(a, b, c, mass_weighted=weighted, pbc=pbc),
        "dihedral": lambda pbc: vp.PyDihedralPlan(a, b, c, d, mass_weighted=weighted, pbc=pbc),
        "multi_dihedral": lambda pbc: vp.PyMultiDihedralPlan(groups, mass_weighted=weighted, pbc=pbc),
        "dihedral_rms": lambda pbc: vp.PyDihedralRmsPlan(groups, reference="frame0", mass_weighted=weighted,
                                                         pbc=pbc),
    }
    return lambda traj, system, pbc: make[plan]("orthorhombic" if pbc else "none").run(traj, system)


def haar(series):
    """Detail rows of the halving decomposition, zero-padded to n // 2."""
    s, rows = np.asarray(series, np.float64), []
    while len(s) >= 2:
        s = s[: len(s) // 2 * 2]
        rows.append(np.r_[(s[0::2] - s[1::2]) / 2, np.zeros(len(series) // 2 - len(s) // 2)])
        s = (s[0::2] + s[1::2]) / 2
    return np.array(rows)


def measure_want(plan, cen, edge):
    """The measure from the centres (frames, 4, 3) of the groups made whole,
    their differences at the nearest image of a cube of this edge
    (MDAnalysis calc_bonds, calc_angles, calc_dihedrals)."""
    from MDAnalysis.lib.distances import calc_angles, calc_bonds, calc_dihedrals

    box = np.array([edge] * 3 + [90.0] * 3)
    a, b, c, d = (np.ascontiguousarray(cen[:, k]) for k in range(4))
    if plan == "vector":
        return nearest_ortho(b - a, edge)
    if plan == "wavelet":
        return haar(calc_bonds(a, b, box=box, backend="serial"))
    if plan == "angle":
        return np.degrees(calc_angles(a, b, c, box=box, backend="serial"))
    dih = np.degrees(np.stack([calc_dihedrals(a, b, c, d, box=box, backend="serial"),
                               calc_dihedrals(b, a, c, d, box=box, backend="serial")], axis=1))
    if plan == "dihedral":
        return dih[:, 0]
    if plan == "multi_dihedral":
        return dih
    dev = (dih - dih[0] + 180.0) % 360.0 - 180.0
    return np.sqrt((dev ** 2).mean(1))


def angle_close(got, want, atol):
    """Equal as angles (a turn apart counts as equal)."""
    np.testing.assert_allclose((np.asarray(got, np.float64) - want + 180.0) % 360.0 - 180.0, 0.0, atol=atol)


def rod(split):
    """A 24-atom rod along x, 24 A end to end, from x = 20 to 44 across the x
    face of the cube (the atoms past 40 wrapped: every atom within half an
    edge of the first as written) or from 8 to 32 in its middle, and one atom
    5 A from the rod's centre across its axis, turning about it each frame
    (charges -1/24 an atom and +1, masses alike): (whole, as written, charges,
    masses, distances of the centres)."""
    out, r = [], np.full(4, 5.0)
    x0 = 20.0 if split else 8.0
    for f in range(4):
        line = np.stack([x0 + np.arange(24) * 24.0 / 23.0, np.full(24, 12.0), np.full(24, 20.0)], axis=1)
        a = 0.7 * f
        out.append(np.vstack([line, [[x0 + 12.0, 12.0 + 5.0 * np.cos(a), 20.0 + 5.0 * np.sin(a)]]]))
    whole = np.array(out)
    return whole, np.mod(whole, CUBE), np.r_[np.full(24, -1.0 / 24.0), 1.0], np.full(25, 12.0), r


def small_system(vp, n, resids, masses=None):
    cols = {"name": [f"A{k}" for k in range(n)], "resid": resids}
    if masses is not None:
        cols["mass"] = list(masses)
    return vp.PySystem.from_arrays(cols)


def nearest_ortho(d, edges):
    """d at its nearest image across the axes of edges > 0 (an edge of 0
    does not wrap)."""
    d = np.asarray(d, np.float64)
    return d - edges * np.round(d / np.where(edges > 0, edges, np.inf))


def wrap(x, h):
    """Every atom into the cell's primary cell (fractional coordinates in
    [0, 1))."""
    s = x @ np.linalg.inv(h)
    return (s - np.floor(s)) @ h


@pytest.fixture(scope="module")
def villin_scenes(vp, villin_run, villin_whole, tmp_path_factory):
    """Villin's frames in its own cell: as written, moved by half the first
    cell vector with every atom wrapped, the protein's centre at the cell's
    corner (then wrapped); and wrapped into a 36 x 40 x 44 A box and into a
    40 A cube. Each:
    (trajectory, the protein as it lies whole there, cells, trajectory of
    the protein whole without a cell, frames)."""
    system, coords, cells = villin_run
    ip, whole, _ = villin_whole
    tmp = tmp_path_factory.mktemp("whole_centres")
    x = coords[FRAMES].astype(np.float64)
    h = cells[FRAMES]
    w = whole[FRAMES]
    # The whole protein at the image of the frame's first protein atom.
    w = w - w[:, :1] + x[:, ip[:1]]
    # Moved by half of the cell's first vector: the protein across its faces.
    wrapped = np.array([wrap(x[f] + 0.5 * h[f, 0], h[f]) for f in range(len(x))])
    corner = x.copy()
    corner[:, ip] = w - w.mean(1, keepdims=True)
    corner = np.array([wrap(corner[f], h[f]) for f in range(len(x))])
    box = np.diag([36.0, 40.0, 44.0])
    boxed = x.copy()
    boxed[:, ip] = w
    cubed = np.mod(boxed, CUBE)
    boxed = np.mod(boxed, [36.0, 40.0, 44.0])
    out = {}
    for name, frames, pos, cell in (("villin as written", x, w, h), ("villin wrapped", wrapped, w + 0.5 * h[:, :1], h),
                                    ("villin at corner", corner, w - w.mean(1, keepdims=True), h),
                                    ("villin in a box", boxed, w, np.repeat(box[None], len(x), axis=0)),
                                    ("villin in a cube", cubed, w, np.repeat(CUBE * np.eye(3)[None], len(x), axis=0))):
        key = name.replace(" ", "_")
        # The protein as it lies whole, without a cell.
        plain = frames.copy()
        plain[:, ip] = pos
        out[name] = (write_frames(vp, system, tmp / f"{key}.trr", frames, cell), pos, cell,
                     write_frames(vp, system, tmp / f"{key}_whole.trr", plain, None), frames)
    return out


def villin_groups(system, ip):
    """Villin's charged residues (LYS, ARG, GLU, ASP) among the atoms ip: the
    atom indices of each, in atom order."""
    t = system.atom_table()
    groups = {}
    for i in ip:
        if t["resname"][i] in ("LYS", "ARG", "GLU", "ASP"):
            groups.setdefault(t["resid"][i], []).append(int(i))
    return [groups[r] for r in sorted(groups)]


def cell_dims(h):
    a, b, c = (np.linalg.norm(v) for v in h)
    ang = lambda u, v: np.degrees(np.arccos(u @ v / np.linalg.norm(u) / np.linalg.norm(v)))  # noqa: E731
    return np.array([a, b, c, ang(h[1], h[2]), ang(h[0], h[2]), ang(h[0], h[1])])


def pair_distances(centres, cells, pairs):
    """|c_j - c_i| of the pairs at the nearest image of each frame's cell
    (MDAnalysis calc_bonds)."""
    from MDAnalysis.lib.distances import calc_bonds

    return np.array([calc_bonds(c[pairs[:, 0]], c[pairs[:, 1]], box=cell_dims(h), backend="serial")
                     for c, h in zip(centres, cells)])


def nearest_image(d, h):
    """The vectors d (..., 3) at their nearest image in the cell of rows h:
    per axis with NumPy in an orthorhombic cell, else by MDAnalysis
    minimize_vectors (the lattice vector it takes then applied in double)."""
    d = np.asarray(d, np.float64)
    if not np.any(h - np.diag(np.diag(h))):
        return nearest_ortho(d, np.diag(h))
    from MDAnalysis.lib.distances import minimize_vectors
    from MDAnalysis.lib.mdamath import triclinic_box

    flat = d.reshape(-1, 3)
    near = minimize_vectors(flat, triclinic_box(*h).astype(np.float64))
    return (flat - np.round((flat - near) @ np.linalg.inv(h)) @ h).reshape(d.shape)


def image_distances(x, y, h, chunk=128):
    """The distances (len(x), len(y)) between the atoms of x and of y at
    their nearest image, in chunks of rows (axis by axis in an orthorhombic
    cell)."""
    out = np.zeros((len(x), len(y)))
    ortho = not np.any(h - np.diag(np.diag(h)))
    for s in range(0, len(x), chunk):
        if not ortho:
            out[s:s + chunk] = np.linalg.norm(nearest_image(y[None] - x[s:s + chunk, None], h), axis=-1)
            continue
        for k, edge in enumerate(np.diag(h)):
            d = y[None, :, k] - x[s:s + chunk, None, k]
            if edge > 0:
                d -= edge * np.round(d / edge)
            out[s:s + chunk] += d * d
    return out if not ortho else np.sqrt(out)


def placed_along(x, h, tree, root):
    """x placed along the tree (a graph over its atoms) from the atom root:
    each atom at the nearest image of its link from its predecessor."""
    from scipy.sparse.csgraph import breadth_first_order

    order, pred = breadth_first_order(tree, root, directed=False)
    assert len(order) == len(x)
    step = nearest_image(x[order[1:]] - x[pred[order[1:]]], h)
    out = x.copy()
    for j, s in zip(order[1:], step):
        out[j] = out[pred[j]] + s
    return out


def shortest_tree(d):
    """SciPy's shortest tree over the upper triangle of the distances d
    (0 there is no link to SciPy, so coincident atoms get a tiny one)."""
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import minimum_spanning_tree

    return minimum_spanning_tree(csr_matrix(np.triu(np.maximum(d, 1e-300), 1)), overwrite=True)


def nudged(d, seed=0):
    """d with each distance changed by up to one part in 10^6."""
    return d * (1.0 + 1e-6 * np.random.default_rng(seed).uniform(-1.0, 1.0, d.shape))


def made_whole(x, h, links=()):
    """The group x (n, 3) made whole by the rule, from outside: SciPy's
    shortest tree over the nearest-image distances between all its atoms,
    each atom placed at the nearest image of its link from its neighbour in
    the tree, walking out from atom 0. Without links, over the whole
    distance matrix. With links (bonds of the scene's molecules, each
    shorter than the closest approach between any two of the pieces they
    make, so that their tree is part of the shortest tree): each piece whole
    along its links, then the pieces along the shortest tree over the
    closest approach between every two, each placed by that closest link.
    Asserts the placement is the same with the distances nudged by up to one
    part in 10^6 (nothing hangs on a near tie)."""
    x = np.asarray(x, np.float64)
    h = np.asarray(h, np.float64)
    if not len(links):
        d = image_distances(x, x, h)
        out = placed_along(x, h, shortest_tree(d), 0)
        np.testing.assert_allclose(placed_along(x, h, shortest_tree(nudged(d)), 0), out, atol=1e-6,
                                   err_msg="a near tie")
        return out
    return pieces_made_whole(x, h, np.asarray(links, int).reshape(-1, 2))


def pieces_made_whole(x, h, links):
    """made_whole of a group whose links are given (see there)."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import breadth_first_order, connected_components

    n = len(x)
    graph = coo_matrix((np.ones(len(links)), (links[:, 0], links[:, 1])), shape=(n, n)).tocsr()
    n_pieces, piece = connected_components(graph, directed=False)
    out = x.copy()
    for p in np.flatnonzero(np.bincount(piece) > 1):
        order, pred = breadth_first_order(graph, np.flatnonzero(piece == p)[0], directed=False)
        step = nearest_image(x[order[1:]] - x[pred[order[1:]]], h)
        for j, s in zip(order[1:], step):
            out[j] = out[pred[j]] + s
    # The closest approach between every two pieces: the atoms in order of
    # piece, the distances from those of a run of pieces to those of the
    # pieces after (and to each other, those within a piece left out), least
    # over each piece's columns, then over its rows.
    by_piece = np.argsort(piece, kind="stable")
    starts = np.r_[np.searchsorted(piece[by_piece], np.arange(n_pieces)), n]
    apart = np.full((n_pieces, n_pieces), np.inf)
    p = 0
    while p < n_pieces:
        e = p + 1
        while e < n_pieces and starts[e + 1] - starts[p] <= 512:
            e += 1
        first = p if e > p + 1 else e  # the first piece of the columns
        rows, cols = by_piece[starts[p]:starts[e]], by_piece[starts[first]:]
        if len(cols):
            d = image_distances(x[rows], x[cols], h)
            d[piece[rows][:, None] == piece[cols][None]] = np.inf
            np.minimum.at(apart[:, first:], piece[rows],
                          np.minimum.reduceat(d, starts[first:-1] - starts[first], axis=1))
        p = e
    apart = np.minimum(apart, apart.T)
    reach = np.linalg.norm(nearest_image(x[links[:, 1]] - x[links[:, 0]], h), axis=1)
    assert reach.max() < apart.min(), (reach.max(), apart.min())
    np.fill_diagonal(apart, 0.0)

    closest = {}

    def placed(d):
        order, pred = breadth_first_order(shortest_tree(d), piece[0], directed=False)
        assert len(order) == n_pieces
        at = out.copy()
        for q in order[1:]:
            a, b = np.flatnonzero(piece == pred[q]), np.flatnonzero(piece == q)
            if (pred[q], q) not in closest:
                dd = image_distances(x[a], x[b], h)
                closest[pred[q], q] = np.nonzero(dd <= dd.min() * (1.0 + 2e-6))
            # Every link within a part in 10^6 of the closest places the
            # piece alike.
            i, j = closest[pred[q], q]
            shift = at[a[i]] + nearest_image(x[b[j]] - x[a[i]], h) - at[b[j]]
            np.testing.assert_allclose(shift, np.repeat(shift[:1], len(shift), 0), atol=1e-6,
                                       err_msg="a near tie")
            at[b] += shift[0]
        return at

    at = placed(apart)
    np.testing.assert_allclose(placed(nudged(apart)), at, atol=1e-6, err_msg="a near tie")
    return at


def zigzag(n, axis, across, bond=1.53, angle=111.0):
    """n atoms along `axis`, bonds `bond` long at `angle` degrees, zigzagging
    towards `across`, the first at the origin."""
    u = np.asarray(axis, np.float64) / np.linalg.norm(axis)
    w = np.asarray(across, np.float64) - (np.asarray(across, np.float64) @ u) * u
    w /= np.linalg.norm(w)
    half = np.radians(angle / 2.0)
    k = np.arange(n)[:, None]
    return k * bond * np.sin(half) * u + (k % 2) * bond * np.cos(half) * w


def hydrocarbon(n):
    """A zigzag chain of n carbons along x (1.53 A bonds), two hydrogens on
    each (1.05 A), each carbon then its hydrogens, centred at the origin:
    atoms (3n, 3)."""
    i = np.arange(n)
    c = np.stack([1.26 * i, 0.87 * (i % 2), np.zeros(n)], axis=1)
    y = np.where(i % 2, 0.55, -0.55)
    h = np.stack([c + np.stack([0 * i, y, s * 0.9 + 0 * i], axis=1) for s in (1.0, -1.0)], axis=1)
    atoms = np.concatenate([c[:, None], h], axis=1).reshape(-1, 3) - c.mean(0)
    return atoms


def turned_onto(x, frm, to):
    """x turned about the origin so that the direction frm lies along to."""
    a, b = (np.asarray(v, np.float64) / np.linalg.norm(v) for v in (frm, to))
    k = np.cross(a, b)
    sk = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return x @ (np.eye(3) + sk + sk @ sk / (1.0 + a @ b)).T


def image_gap(x, edges):
    """The least distance from an atom of x to an image of any atom of x
    (through a lattice vector other than zero) in an orthorhombic cell."""
    d = x[None] - x[:, None]
    shifts = [np.array(m) - 1 for m in np.ndindex(3, 3, 3) if m != (1, 1, 1)]
    return min(np.linalg.norm(d + s * edges, axis=-1).min() for s in shifts)


@functools.lru_cache(maxsize=None)
def coil(n=2000, radius=24.0, seed=1):
    """A walk of n atoms (1.53 A steps at 111 degrees, torsions at random)
    inside a sphere of `radius` about the origin, no atom within 2.5 A of
    one three or more steps before it; its steps are its bonds."""
    rng = np.random.default_rng(seed)
    bend = np.radians(180.0 - 111.0)
    c = np.zeros((n, 3))
    c[1] = [1.53, 0, 0]
    c[2] = c[1] + 1.53 * np.array([np.cos(bend), np.sin(bend), 0])
    m = 3
    while m < n:
        b1, b2 = c[m - 2] - c[m - 3], c[m - 1] - c[m - 2]
        e = b2 / 1.53
        nrm = np.cross(b1, b2)
        nrm /= np.linalg.norm(nrm)
        tau = rng.uniform(-np.pi, np.pi, (12, 1))
        p = c[m - 1] + 1.53 * (np.cos(bend) * e + np.sin(bend) * (np.cos(tau) * np.cross(nrm, e) + np.sin(tau) * nrm))
        ok = (p * p).sum(1) <= radius * radius
        near = c[: m - 2][np.abs(c[: m - 2] - c[m - 1]).max(1) < 4.1]
        ok &= (((p[:, None] - near[None]) ** 2).sum(-1) >= 2.5 ** 2).all(1)
        if ok.any():
            c[m] = p[np.argmax(ok)]
            m += 1
        else:
            m = max(3, m - 6)  # a dead end: back out of it
    c.flags.writeable = False
    return c


def three_pieces():
    """A 6 x 6 sheet A (atoms 1.5 A apart) in the yz plane, a 30-atom rod B
    from A's corner atom along (2, -1, -1), its first atom 2.55 A from it,
    and a 30-atom rod C from B's last atom along (2, 0, -1), its first atom
    2.4 A from it (1.53 A bonds at 111 degrees in the rods); A, B, C listed
    in turn: atoms (96, 3)."""
    i, j = np.meshgrid(np.arange(6), np.arange(6), indexing="ij")
    a = 1.5 * np.stack([0 * i.ravel(), i.ravel(), j.ravel()], axis=1)
    u, v = np.array([2.0, -1, -1]) / np.sqrt(6), np.array([2.0, 0, -1]) / np.sqrt(5)
    b = a[0] + 2.55 * u + zigzag(30, u, np.cross(u, [0, 0, 1]))
    c = b[-1] + 2.4 * v + zigzag(30, v, np.cross(v, [0, 0, 1]))
    return np.vstack([a, b, c])


def touching_chains(rng, edges):
    """Two to four hydrocarbon chains of 6-12 carbons, each pointing away
    from the chains before it from an atom near the outside of one of them,
    its closest approach to them a contact of 2.0-2.6 A with that atom's
    chain; the group reaching across more than 0.6 of an edge along some
    axis, no atom within 7.5 A of an image of the group: atoms."""
    while True:
        chains = []
        for _ in range(rng.integers(2, 5)):
            x = hydrocarbon(int(rng.integers(6, 13)))
            x = x @ random_turn(rng).T
            if chains:
                group = np.vstack(chains)
                centre = group.mean(0)
                prev = chains[rng.integers(len(chains))]
                at = prev[rng.choice(np.argsort(np.linalg.norm(prev - centre, axis=1))[-6:])]
                out = (at - centre) / np.linalg.norm(at - centre) + 0.6 * random_turn(rng)[0]
                out /= np.linalg.norm(out)
                # The chain along `out`, its first carbon 1.5 A past `at`, then
                # moved along `out` until its closest approach is the contact.
                x = turned_onto(x - x[0], x[-3] - x[0], out) + at + 1.5 * out
                gap = rng.uniform(2.0, 2.6)
                for _ in range(40):
                    x += (gap - np.linalg.norm(x[:, None] - group[None], axis=-1).min()) * out
                if abs(np.linalg.norm(x[:, None] - group[None], axis=-1).min() - gap) > 1e-6:
                    break
            chains.append(x)
        else:
            x = np.vstack(chains)
            if image_gap(x, edges) > 7.5 and (np.ptp(x, axis=0) / edges).max() > 0.6:
                return x


def chains_moving_apart(gaps):
    """Two hydrocarbon chains of 24 carbons (72 atoms each) along (2, 1, 1),
    the second the first moved along that axis until their closest approach
    is each of `gaps`, moved by (30, 30, 30) and wrapped into the 40 A cube:
    frames (len(gaps), 144, 3)."""
    one = hydrocarbon(24)
    u = np.array([2.0, 1.0, 1.0]) / np.sqrt(6.0)
    a = turned_onto(one, one[-3] - one[0], u)
    frames = []
    for gap in gaps:
        b = a + 29.0 * u
        for _ in range(60):
            b += (gap - np.linalg.norm(b[:, None] - a[None], axis=-1).min()) * u
        x = np.vstack([a, b])
        assert image_gap(x, CUBE) > 7.5
        frames.append(x + 30.0)
    return np.mod(frames, CUBE)


def coil_with(kind):
    """The 2,000-atom coil's centre at (30, 64, 2) in an 80 A cube with 4,000
    atoms at the origin (coincident) or within 1e-3 A of it (crowd: split by
    the cube's faces into eight), or at (40, 98, 3) in a 104 A cube with
    ions on the points of a 13 x 13 x 13 lattice 8 A apart (each moved by up
    to 0.15 A along each axis at random) but those within 7.8 A of the coil
    at any image; listed at random, wrapped into the cube: (atoms, links: the
    coil's bonds and, coincident or crowd, a link from the first atom at
    the origin to each other one; edges)."""
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(6)
    c = coil()
    if kind in ("coincident", "crowd"):
        edges = np.full(3, 80.0)
        c = c - c.mean(0) + [30.0, 64.0, 2.0]
        assert np.linalg.norm(nearest_ortho(c, edges), axis=1).min() > 7.0
        others = np.zeros((4000, 3)) if kind == "coincident" else rng.uniform(-5e-4, 5e-4, (4000, 3))
    else:
        edges = np.full(3, 104.0)
        c = c - c.mean(0) + [40.0, 98.0, 3.0]
        lattice = np.stack(np.meshgrid(*[np.arange(13)] * 3, indexing="ij"), axis=-1).reshape(-1, 3) * 8.0 + 4.0
        lattice += rng.uniform(-0.15, 0.15, lattice.shape)
        gap, _ = cKDTree(np.mod(c, edges), boxsize=edges).query(lattice)
        others = lattice[gap > 7.8]
        assert len(others) > 1900
    n = len(c)
    x = np.vstack([c, others])
    perm = rng.permutation(len(x))
    at = np.argsort(perm)  # old index -> listed
    links = [(at[k], at[k + 1]) for k in range(n - 1)]
    if kind in ("coincident", "crowd"):
        links += [(at[n], at[k]) for k in range(n + 1, len(x))]
    return np.mod(x[perm], edges), links, edges


def crowd_contact(kind, order):
    """An atom B in contact with an atom m of a crowd (its closest approach
    to the group), farther from the crowd's other atoms: an 8 x 8 x 8 block
    1.5 A apart, a rod of 1.5 A steps from its corner towards P = (37.75,
    25, 25) near the x face of the 40 A cube, at P a crowd, 40 atoms within
    5e-4 A of P ("hair") or 150 within 0.03 A ("cloud", whose boxes grow), m
    2e-3 A past the crowd along x and B 4.4991 A past m along x, through the
    face; ten ions 7.5 A or more from all else, between x = 10 and 20 (B
    placed by the centre of any piece would land at the image across the
    face). In frame k the crowd, m and B lie 2.2e-3 k A farther along x,
    so that wherever the crowd's small boxes fall m shares one with others
    of the crowd in some frames. Listed with the block's first atom first,
    then the crowd after the block or last, m first or last of it, or at
    random: (frames (8, n, 3) as built, charges: B +1, m -1)."""
    rng = np.random.default_rng(3)
    g = np.arange(8) * 1.5
    block = np.stack(np.meshgrid(g + 6.0, g + 4.0, g + 4.0, indexing="ij"), -1).reshape(-1, 3)
    p = np.array([37.75, 25.0, 25.0])
    u = (p - block[-1]) / np.linalg.norm(p - block[-1])
    rod = block[-1] + 1.5 * np.arange(1, int(np.linalg.norm(p - block[-1]) / 1.5))[:, None] * u
    n, r = (40, 5e-4) if kind == "hair" else (150, 0.03)
    d = rng.normal(size=(n - 1, 3))
    crowd = p + d / np.linalg.norm(d, axis=1)[:, None] * r * rng.uniform(0, 1, (n - 1, 1)) ** (1 / 3)
    m = p + [r + 2e-3, 0.0, 0.0]
    b = m + [4.4991, 0.0, 0.0]
    ions, near = [], np.vstack([block, rod, crowd, m, b])
    while len(ions) < 10:
        c = rng.uniform([10.0, 0.0, 0.0], [20.0, CUBE, CUBE])
        if np.linalg.norm(nearest_ortho(np.vstack([near] + ions) - c, CUBE), axis=1).min() >= 7.5:
            ions.append(c[None])
    crowd = np.vstack([m, crowd] if "m first" in order else [crowd, m])
    parts = [block, crowd, rod, *ions, b[None]] if "after the block" in order else [block, rod, *ions, b[None], crowd]
    x = np.vstack(parts)
    moving = np.zeros(len(x), bool)
    moving[np.flatnonzero(np.isin(x, np.vstack([crowd, b])).all(1))] = True
    q = np.zeros(len(x))
    q[np.flatnonzero((x == b).all(1))[0]], q[np.flatnonzero((x == m).all(1))[0]] = 1.0, -1.0
    if order == "at random":
        perm = np.r_[0, 1 + rng.permutation(len(x) - 1)]
        x, q, moving = x[perm], q[perm], moving[perm]
    frames = np.repeat(x[None], 8, axis=0)
    frames[:, moving, 0] += 2.2e-3 * np.arange(8)[:, None]
    return frames, q


def bar_near_its_image(seed, gap):
    """A bar of 4 x 4 x 26 atoms 1.2 A apart along x (each moved by up to
    0.01 A), reaching across a (30 + gap) x 60 x 60 A box to `gap` of its own
    image (longer than its bonds: the shortest tree keeps it whole), and
    about 1,150 atoms apart (ions, uncharged) on a lattice 4.3 A apart, each
    moved by up to 0.3 A along each axis, but those within 3 A of the bar
    (each farther from the group than the bar's gap to its image). Charges
    +1 and -1 on atoms at the bar's two ends: (atoms as built, charges,
    edges)."""
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(seed)
    edges = np.array([30.0 + gap, 60.0, 60.0])
    i, j, k = np.meshgrid(np.arange(26), np.arange(4), np.arange(4), indexing="ij")
    bar = 1.2 * np.stack([i.ravel(), j.ravel(), k.ravel()], 1) + rng.uniform(-0.01, 0.01, (416, 3)) + [0, 28, 28]
    counts = np.floor(edges / 4.3).astype(int)
    cells = np.stack(np.meshgrid(*map(np.arange, counts), indexing="ij"), -1).reshape(-1, 3)
    ions = (cells + 0.5) * edges / counts + rng.uniform(-0.3, 0.3, cells.shape)
    ions = ions[cKDTree(np.mod(bar, edges), boxsize=edges).query(np.mod(ions, edges))[0] >= 3.0]
    q = np.zeros(len(bar) + len(ions))
    q[0], q[len(bar) - 16] = 1.0, -1.0
    return np.vstack([bar, ions]), q, edges


def chains_with_sites(rng, per, h):
    """Two chains of 20 atoms (1.5 A bonds at 111 degrees) end to end along
    a random direction, their closest approach a 2 A contact, with `per`
    sites 0.5 A from every atom in random directions (dummy or virtual
    sites, Drude particles, lone pairs: steps far shorter than the bonds),
    turned until no atom lies within 4 A of an image of any in the cell of
    rows h. Charges +1 on the first chain's first atom, -1 on the second's
    last: (atoms as built, each atom followed by its sites; charges)."""
    from scipy.spatial import cKDTree

    shifts = [a * h[0] + b * h[1] + c * h[2] for a, b, c in np.ndindex(3, 3, 3)]
    shifts = [s - h[0] - h[1] - h[2] for s in shifts]
    while True:
        u = random_turn(rng)[0]
        v = np.cross(u, random_turn(rng)[0])
        v /= np.linalg.norm(v)
        k = np.arange(20)[:, None]
        one = 1.2376 * k * u + (k % 2) * 0.8473 * v
        atoms = np.vstack([one, one[-1] + 2.0 * u + one - one[0]])
        d = rng.normal(size=(len(atoms), per, 3))
        x = np.concatenate([atoms[:, None], atoms[:, None] + 0.5 * d / np.linalg.norm(d, axis=-1, keepdims=True)],
                           axis=1).reshape(-1, 3)
        tree = cKDTree(x)
        if min(tree.query(x + s)[0].min() for s in shifts if np.any(s)) > 4.0:
            q = np.zeros(len(x))
            q[0], q[39 * (per + 1)] = 1.0, -1.0
            return x, q


def atoms_apart(rng, n, edges, away, gap):
    """n single atoms at random in the box, each `gap` or more from every
    other and from every atom of `away` at their nearest images."""
    out = []
    while len(out) < n:
        c = rng.uniform(0.0, 1.0, 3) * edges
        others = np.vstack([away] + out) if len(out) or len(away) else np.zeros((0, 3))
        if len(others) == 0 or np.linalg.norm(nearest_ortho(others - c, edges), axis=1).min() >= gap:
            out.append(c[None])
    return np.vstack(out)


def small_molecules_among_atoms(rng):
    """Ten waters among 37 atoms apart (ions: +1 and -1 alike, one
    uncharged), at random in a 30 A cube: (atoms, charges, edges)."""
    edges = np.full(3, 30.0)
    water = np.array([[0.0, 0.0, 0.0], [0.957, 0.0, 0.0], [-0.24, 0.927, 0.0]])
    waters = []
    for _ in range(10):
        while True:
            w = water @ random_turn(rng).T + rng.uniform(0.0, 30.0, 3)
            if not waters or np.linalg.norm(nearest_ortho(np.vstack(waters)[:, None] - w[None], edges),
                                            axis=-1).min() > 2.5:
                waters.append(w)
                break
    ions = atoms_apart(rng, 37, edges, np.vstack(waters), 3.0)
    x = np.vstack(waters + [ions])
    q = np.r_[np.tile([-0.834, 0.417, 0.417], 10), np.tile([1.0, -1.0], 18), 0.0]
    return x, q, edges


def chain_among_atoms(rng):
    """A 24-carbon chain (its ends +-0.5) across a 36 A cube and 40 atoms
    apart from it and each other (ions, +1 and -1 alike): (atoms, charges,
    edges)."""
    edges = np.full(3, 36.0)
    one = hydrocarbon(24)
    chain = one @ random_turn(rng).T + 18.0
    ions = atoms_apart(rng, 40, edges, chain, 6.0)
    q = np.r_[np.zeros(len(chain)), np.tile([1.0, -1.0], 20)]
    q[0], q[len(chain) - 3] = 0.5, -0.5
    return np.vstack([chain, ions]), q, edges


# A water (O, H, H) at the origin, its first O-H bond along x.
WATER = np.array([[0.0, 0.0, 0.0], [0.9572, 0.0, 0.0],
                  [0.9572 * np.cos(np.radians(104.52)), 0.9572 * np.sin(np.radians(104.52)), 0.0]])


def liquid(rng, h, side):
    """side^3 waters filling the cell of rows h at liquid density (its
    volume chosen so): the oxygens on the lattice of its rows / side, each
    moved by up to 0.15 of a step along each, the waters turned at random,
    wrapped into the cell: (atoms, charges (TIP3P))."""
    k = np.stack(np.meshgrid(*[np.arange(side)] * 3, indexing="ij"), -1).reshape(-1, 3)
    o = (k + 0.5 + rng.uniform(-0.15, 0.15, k.shape)) / side @ h
    x = np.concatenate([c + WATER @ random_turn(rng).T for c in o])
    return wrap(x, h), np.tile([-0.834, 0.417, 0.417], len(o))


def dodecahedron(edge):
    """The rows of a rhombic dodecahedron (xy square) of this edge."""
    return np.array([[edge, 0, 0], [0, edge, 0], [edge / 2, edge / 2, edge / 2 * np.sqrt(2.0)]])


def chains_end_to_end():
    """Two 24-carbon chains with their hydrogens along (2, 1, 1), end to end,
    their closest approach 4 A, their centres about 29 A apart, about (20,
    20, 20) in the 40 A cube: (atoms as built, the axis)."""
    one = hydrocarbon(24)
    u = np.array([2.0, 1.0, 1.0]) / np.sqrt(6.0)
    a = turned_onto(one, one[-3] - one[0], u)
    b = a + 29.0 * u
    for _ in range(60):
        b += (4.0 - np.linalg.norm(b[:, None] - a[None], axis=-1).min()) * u
    return np.vstack([a, b]) + 20.0, u


def rods_with_far_atoms(rng):
    """Two rods of 18 beads 1.5 A apart end to end along (cos 30, sin 30,
    0) degrees, 7 A between them, across a 40 A cube (their centres 32.5 A
    apart, 28.1 A along x), and 29 atoms at random at least 8 A from every
    atom and each other at the nearest image. Charges +1 on the first rod's
    first bead, -1 on the second's last, the far atoms uncharged: (atoms as
    built, charges)."""
    u = np.array([np.cos(np.radians(30.0)), np.sin(np.radians(30.0)), 0.0])
    beads = 1.5 * np.arange(18)[:, None] * u
    rods = np.vstack([beads, beads + (25.5 + 7.0) * u]) + [30.0, 6.0, 17.0]
    far = atoms_apart(rng, 29, np.full(3, CUBE), rods, 8.0)
    q = np.zeros(65)
    q[0], q[35] = 1.0, -1.0
    return np.vstack([rods, far]), q


def sparse_atoms(rng, x, edges, n, gap):
    """n atoms at random in the box, each `gap` or more from every atom of
    x and from each other at the nearest image (SciPy)."""
    from scipy.spatial import cKDTree

    out = np.zeros((0, 3))
    while len(out) < n:
        c = rng.uniform(0.0, 1.0, (2 * n, 3)) * edges
        inside = np.mod(np.vstack([x, out]), edges)
        inside[inside >= edges] = 0.0
        c = c[cKDTree(inside, boxsize=edges).query(c)[0] >= gap]
        drop = set()
        for i, j in sorted(cKDTree(c, boxsize=edges).query_pairs(gap)):
            if i not in drop:
                drop.add(j)
        out = np.vstack([out, np.delete(c, sorted(drop), axis=0)[: n - len(out)]])
    return out


def dipole_sq(q, x):
    """|M|^2 of the charges q at x."""
    return np.sum((np.asarray(q)[:, None] * np.asarray(x, np.float64)).sum(0) ** 2)


def listings_and_moves(vp, x, q, h, rng, path, turns, moves=3):
    """|M|^2 of the group with its atoms in each listing (the listing turned
    by each of `turns`, so that each of those atoms comes first, then three
    at random), each read alone, and with the frame moved by `moves` random
    vectors and wrapped into the cell of rows h, read in turn: (|M|^2 of
    each, the moved frames as read)."""
    n = len(x)
    perms = [np.roll(np.arange(n), -r) for r in turns] + [rng.permutation(n) for _ in range(3)]
    got = [dipole_run(vp, np.float32(wrap(x[p], h))[None], h[None], q[p], path)[0] for p in perms]
    moved = np.float32([wrap(x + rng.uniform(0, 1, 3) @ h, h) for _ in range(moves)])
    return np.r_[got, dipole_run(vp, moved, np.repeat(h[None], moves, 0), q, path)], moved


# A 22-bead rod (1.5 A bonds) and n atoms spread within +-half of a point a
# bond past its end, one group in a 40 A cube, three placements: seconds a
# frame of PyDielectricPlan (best of three runs), the peak memory the runs
# add (MiB) and |M|^2 against the group as built, in a process of its own.
CROWD_RUN = r"""
import resource, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import vorn_py as vp
half, n = float(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(7)
rod = np.c_[1.5 * np.arange(22.0), np.zeros(22), np.zeros(22)]
x = np.vstack([rod, [33.0, 0.0, 0.0] + rng.uniform(-half, half, (n, 3))]) + 3.0
q = np.r_[1.0, np.zeros(21), np.full(n, -1.0 / n)]
m = len(x)
system = vp.PySystem.from_arrays({"name": ["C"] * m, "resid": [1] * m, "chain": ["A"] * m, "mass": [12.0] * m})
frames = np.float32([np.mod(x + s, 40.0) for s in ([0, 0, 0], [13, 31, 7], [27, 5, 22])])
box = np.float32([[40.0] * 3] * 3)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
best = 1e9
for _ in range(3):
    traj = vp.PyTrajectory.from_numpy(frames, box=box)
    t = time.perf_counter()
    out = vp.PyDielectricPlan(system.select("all"), list(q), group_by="chain").run(traj, system, device="cpu")
    best = min(best, (time.perf_counter() - t) / 3)
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024.0
built = np.sum((q[:, None] * np.float32(x).astype(np.float64)).sum(0) ** 2)
print(best, grown, np.max(np.abs(np.asarray(out["rot_sq"]) - built)) / built)
"""


def crowd_cost(vp, half, n):
    import os
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", CROWD_RUN, os.path.dirname(vp.__file__), str(half), str(n)],
                         check=True, capture_output=True, text=True).stdout.split()
    return [float(v) for v in out]


def dipole_run(vp, frames, cells, charges, path):
    """|M|^2 in each frame of PyDielectricPlan with every atom one group (one
    chain): M the group's dipole as the plan makes the group whole."""
    n = frames.shape[1]
    system = vp.PySystem.from_arrays({"name": ["C"] * n, "resid": [1] * n, "chain": ["A"] * n,
                                      "mass": [12.0] * n})
    traj = write_frames(vp, system, path, frames, cells)
    out = vp.PyDielectricPlan(system.select("all"), list(charges), group_by="chain").run(traj(), system, device="cpu")
    return np.asarray(out["rot_sq"], np.float64)


def dipole_row(vp, scene, tmp_path):
    """The group's |M|^2 frame by frame against the molecules as built (the
    group neutral, so M is the charges' sum of q x however it is moved)."""
    pytest.importorskip("scipy")
    s2 = np.sqrt(2.0)
    if scene == "a contact through a crowd atom":
        # Each crowd and listing: B joined through m, M = B - m.
        # In the cube and in a rhombic dodecahedron of the same edge.
        cells = (CUBE * np.eye(3), np.array([[CUBE, 0, 0], [0, CUBE, 0], [CUBE / 2, CUBE / 2, CUBE / 2 * s2]]))
        for h in cells:
            for kind in ("hair", "cloud"):
                for order in ("crowd after the block, m first", "crowd after the block, m last", "crowd last, m first",
                              "crowd last, m last", "at random"):
                    frames, q = crowd_contact(kind, order)
                    got = dipole_run(vp, np.float32([wrap(f, h) for f in frames]), np.repeat(h[None], 8, 0), q,
                                     tmp_path / "crowd.trr")
                    np.testing.assert_allclose(got, 4.4991 ** 2, atol=1e-3, err_msg=f"{kind}, {order}\n{h}")
    elif scene == "a bar near its own image among ions":
        # Eight placements in the box, as read wrapped.
        for seed, gap in ((0, 1.4), (1, 1.6)):
            x, q, edges = bar_near_its_image(seed, gap)
            rng = np.random.default_rng(seed)
            frames = np.array([np.mod(x + rng.uniform(0, 1, 3) * edges, edges) for _ in range(8)])
            got = dipole_run(vp, np.float32(frames), np.repeat(np.diag(edges)[None], 8, 0), q, tmp_path / "bar.trr")
            want = np.sum((q[:, None] * x).sum(0) ** 2)
            np.testing.assert_allclose(got, want, rtol=1e-5, err_msg=f"gap {gap}")
    elif scene in ("small molecules among atoms apart", "a chain among atoms apart"):
        # Every listing of one frame gives one |M|^2, that of the group made
        # whole by the rule from outside, and so does each move of it (each
        # against its own frame as read). Three frames of each.
        rng = np.random.default_rng(11)
        make = small_molecules_among_atoms if scene.startswith("small") else chain_among_atoms
        for k in range(3):
            x, q, edges = make(rng)
            x, h = np.float32(x).astype(np.float64), np.diag(edges)
            got, moved = listings_and_moves(vp, x, q, h, rng, tmp_path / "listed.trr", range(len(x) if k == 0 else 8))
            want = [dipole_sq(q, made_whole(f, h)) for f in [np.float32(wrap(x, h))] + list(moved)]
            np.testing.assert_allclose(got, np.r_[[want[0]] * (len(got) - len(moved)), want[1:]], rtol=2e-5,
                                       err_msg=f"frame {k}")
    elif scene == "random selections of a liquid box":
        # A third of the atoms of a box of water at random as one group, in a
        # cube (1,198 atoms of 3,993) and a rhombic dodecahedron (900 of
        # 3,000), two draws each; the charges TIP3P's less their mean (M
        # then the same wherever the whole group lies). The group fills its
        # cell, so where each atom goes is the shortest tree's: in every
        # listing (atoms 0, 1 and n/2 first, and three at random) and every
        # move, |M|^2 that of the dense shortest tree from outside.
        rng = np.random.default_rng(17)
        for name, side, h in (("cube", 11, 3.1 * 11 * np.eye(3)),
                              ("dodecahedron", 10, dodecahedron(np.cbrt(29.79 * 1000 * np.sqrt(2.0))))):
            x, q = liquid(rng, h, side)
            for draw in range(2):
                pick = np.sort(rng.choice(len(x), int(0.3 * len(x)), replace=False))
                xs, qs = np.float32(x[pick]).astype(np.float64), q[pick] - q[pick].mean()
                got, moved = listings_and_moves(vp, xs, qs, h, rng, tmp_path / "liquid.trr", (0, 1, len(xs) // 2))
                want = [dipole_sq(qs, made_whole(f, h)) for f in [np.float32(wrap(xs, h))] + list(moved)]
                np.testing.assert_allclose(got, np.r_[[want[0]] * (len(got) - len(moved)), want[1:]], rtol=2e-5,
                                           err_msg=f"{name}, draw {draw}")
    elif scene == "crowds among atoms in a long cell":
        # Crowds of 100-400 atoms within 1e-4 to 0.1 A, each with atoms a few
        # widths away and the next crowd a few widths or angstroms on, beside
        # a coil and atoms strewn, in a long box (22 x 70 x 75 A) and a
        # skewed triclinic cell: the rest is so sparse that its cut is as
        # wide as the cell allows and pieces far apart across the short side
        # are joined one by one. Each listing and move of a frame gives
        # |M|^2 of the dense shortest tree from outside.
        rng = np.random.default_rng(29)
        # First a chain 45 A long across the short side of a 20 x 80 x 80 A
        # box, an atom 7 A from its end and a crowd far from both: every two
        # of their centres lie farther apart than the box is across x.
        h = np.diag([20.0, 80.0, 80.0])
        x = np.r_[np.c_[np.full(31, 10.0), 10.0 + 1.5 * np.arange(31), np.full(31, 40.0)], [[17.0, 10.0, 40.0]],
                  [10.0, 60.0, 70.0] + rng.uniform(-0.01, 0.01, (300, 3))]
        x = np.float32(x).astype(np.float64)
        q = rng.uniform(-1.0, 1.0, len(x))
        q -= q.mean()
        got, moved = listings_and_moves(vp, x, q, h, rng, tmp_path / "apart.trr", (0, 31))
        want = [dipole_sq(q, made_whole(f, h)) for f in [np.float32(wrap(x, h))] + list(moved)]
        np.testing.assert_allclose(got, np.r_[[want[0]] * (len(got) - len(moved)), want[1:]], rtol=2e-5)
        cells = (np.diag([22.0, 70.0, 75.0]), np.array([[24.0, 0, 0], [9.0, 66.0, 0], [-6.0, 17.0, 72.0]]))
        for k, h in enumerate(cells):
            parts, c = [], rng.uniform(0, 1, 3) @ h
            for _ in range(3):
                half = 10.0 ** rng.uniform(-4, -1)
                parts += [c + rng.uniform(-half, half, (int(rng.integers(100, 400)), 3)),
                          c + random_turn(rng)[:3] * half * rng.uniform(1.5, 5.0, (3, 1))]
                step = half * rng.uniform(2.0, 8.0) if rng.uniform() < 0.5 else rng.uniform(3.0, 20.0)
                c = c + random_turn(rng)[0] * step
            bonds = np.array([random_turn(rng)[0] * rng.uniform(1.4, 1.6) for _ in range(60)])
            parts += [rng.uniform(0, 1, 3) @ h + np.cumsum(bonds, 0), rng.uniform(0, 1, (150, 3)) @ h]
            x = np.float32(np.concatenate(parts)).astype(np.float64)
            q = rng.uniform(-1.0, 1.0, len(x))
            q -= q.mean()
            got, moved = listings_and_moves(vp, x, q, h, rng, tmp_path / "long.trr", (0,))
            want = [dipole_sq(q, made_whole(f, h)) for f in [np.float32(wrap(x, h))] + list(moved)]
            np.testing.assert_allclose(got, np.r_[[want[0]] * (len(got) - len(moved)), want[1:]], rtol=2e-5,
                                       err_msg=f"cell {k}")
    elif scene == "a crowd spread over hundredths of an angstrom":
        # 20,000 and 50,000 atoms spread over +-0.015 and +-0.03 A: within
        # 25 times (and 20 ms) the time of the same atoms at one point and
        # 64 MiB of its memory, and whole.
        for n in (20000, 50000):
            seconds, grown, off = crowd_cost(vp, 0.0, n)
            assert off < 1e-5
            for half in (0.015, 0.03):
                s, g, off = crowd_cost(vp, half, n)
                assert off < 1e-5, (n, half)
                assert s < 25.0 * seconds + 0.02, (n, half, s, seconds)
                assert g < grown + 64.0, (n, half, g, grown)
    elif scene == "two chains jittered just past the cut":
        # The two chains end to end 4 A apart, their centres farther apart
        # than half the cube (by their centres they would be joined across a
        # face): joined where they meet whatever else is in the group (a
        # water 18.5 A from their centre, or 3 A from the first chain, or
        # nothing), each atom moved 0, 0.05 or 0.1 A in a random direction
        # in each of 24 frames, each frame moved at random and wrapped,
        # listed in turn, backwards and at random: |M|^2 as built in that
        # frame, which the dense shortest tree from outside gives too.
        x, u = chains_end_to_end()
        cube = np.full(3, CUBE)
        assert image_gap(x, cube) > 7.5 and np.abs(x[72:].mean(0) - x[:72].mean(0)).max() > CUBE / 2
        q = np.zeros(len(x))
        q[0], q[-1] = 1.0, -1.0
        side = np.cross(u, [0.0, 0.0, 1.0]) / np.linalg.norm(np.cross(u, [0.0, 0.0, 1.0]))
        rng = np.random.default_rng(5)
        for other in (None, x.mean(0) + 18.5 * side, x[30] + 3.0 * side):
            xx, qq = (x, q) if other is None else (np.vstack([x, WATER + other]), np.r_[q, -0.834, 0.417, 0.417])
            n = len(xx)
            for jitter in (0.0, 0.05, 0.1):
                d = rng.normal(size=(24, n, 3))
                built = xx + jitter * d / np.linalg.norm(d, axis=-1, keepdims=True)
                frames = np.float32([np.mod(b + rng.uniform(0, CUBE, 3), CUBE) for b in built])
                want = [dipole_sq(qq, b) for b in built]
                np.testing.assert_allclose([dipole_sq(qq, made_whole(f, np.diag(cube))) for f in frames], want,
                                           rtol=2e-5)
                for listing, p in (("in turn", np.arange(n)), ("backwards", np.arange(n)[::-1]),
                                   ("at random", rng.permutation(n))):
                    got = dipole_run(vp, frames[:, p], np.repeat(np.diag(cube)[None], 24, 0), qq[p],
                                     tmp_path / "chains.trr")
                    np.testing.assert_allclose(got, want, rtol=2e-5, err_msg=f"{other}, {jitter} A, {listing}")
    elif scene == "two rods with far atoms":
        # The rods and 28 far atoms (64 atoms) or 29 (65): joined where
        # they meet (by their centres they would lie a cell vector apart),
        # |M|^2 as built in every listing (every fourth atom first, and
        # three at random) and move, the same in both.
        rng = np.random.default_rng(19)
        x, q = rods_with_far_atoms(rng)
        h = CUBE * np.eye(3)
        c = x[18:36].mean(0) - x[:18].mean(0)
        assert np.linalg.norm(nearest_ortho(c, CUBE)) < np.linalg.norm(c) - 1.0
        d = image_distances(x, x, h)
        np.fill_diagonal(d, np.inf)
        assert abs(d[:18, 18:36].min() - 7.0) < 1e-9 and d[36:].min() > 8.0 - 1e-9
        for n in (64, 65):
            np.testing.assert_allclose(dipole_sq(q[:n], made_whole(x[:n], h)), dipole_sq(q, x), rtol=1e-9)
            got, _ = listings_and_moves(vp, x[:n], q[:n], h, rng, tmp_path / "rods.trr", range(0, n, 4))
            np.testing.assert_allclose(got, dipole_sq(q, x), rtol=2e-5, err_msg=f"{n} atoms")
    else:
        # 1, 3 and 20 sites an atom in a rhombic dodecahedron and a sheared
        # cell, six turns each, moved at random and wrapped.
        rng = np.random.default_rng(7)
        for name, h in (("dodecahedron", np.array([[44.0, 0, 0], [0, 44, 0], [22, 22, 22 * s2]])),
                        ("sheared", np.array([[44.0, 0, 0], [14, 42, 0], [-10, 12, 40]]))):
            for per in (1, 3, 20):
                built = [chains_with_sites(rng, per, h) for _ in range(6)]
                frames = np.array([wrap(x + rng.uniform(0, 40, 3), h) for x, _ in built])
                got = dipole_run(vp, np.float32(frames), np.repeat(h[None], 6, 0), built[0][1], tmp_path / "sites.trr")
                want = [np.sum((q[:, None] * x).sum(0) ** 2) for x, q in built]
                np.testing.assert_allclose(got, want, rtol=1e-5, err_msg=f"{name}, {per} sites an atom")


def small_turn(rng, degrees):
    """A turn by `degrees` about an axis at random."""
    k = random_turn(rng)[0]
    ax = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    a = np.radians(degrees)
    return np.eye(3) + np.sin(a) * ax + (1.0 - np.cos(a)) * ax @ ax


def protein_row(vp, villin_whole, tmp_path):
    """Villin's protein made whole (MDAnalysis) in frames 0, 30, 60 and 90,
    its long axis along x then turned by 1-4 degrees, in an orthorhombic
    cell 1.7 A longer than its extent along x and 60 x 60 A across (an atom
    of it within 2.5 A of an image of another, about as near as its longest
    bonds, the sulphur's, some 1.86 A), with 1,800 uncharged atoms at random
    at least 3 A from every atom and each other; one group, the protein's
    charges less their mean. Listed protein first, backwards, at random and
    protein last: |M|^2 of the protein as built, which the dense shortest
    tree from outside gives too."""
    pytest.importorskip("scipy")
    ip, whole, qp = villin_whole
    rng = np.random.default_rng(23)
    q = np.r_[qp - qp.mean(), np.zeros(1800)]
    built, frames, cells = [], [], []
    for f in (0, 30, 60, 90):
        x = whole[f] - whole[f].mean(0)
        x = x @ np.linalg.eigh(np.cov(x.T))[1][:, ::-1] @ small_turn(rng, rng.uniform(1.0, 4.0)).T
        edges = np.array([np.ptp(x[:, 0]) + 1.7, 60.0, 60.0])
        assert image_gap(x, edges) < 2.5
        x = x + rng.uniform(0, 1, 3) * edges
        x = np.vstack([x, sparse_atoms(rng, x, edges, 1800, 3.0)])
        frame = np.float32(np.mod(x, edges))
        np.testing.assert_allclose(dipole_sq(q, made_whole(frame, np.diag(edges))), dipole_sq(q, x), rtol=1e-6,
                                   err_msg=f"frame {f}")
        built.append(dipole_sq(q, x))
        frames.append(frame)
        cells.append(np.diag(edges))
    frames, n = np.array(frames), len(q)
    for listing, p in (("protein first", np.arange(n)), ("backwards", np.arange(n)[::-1]),
                       ("at random", rng.permutation(n)), ("protein last", np.roll(np.arange(n), -len(ip)))):
        got = dipole_run(vp, frames[:, p], np.array(cells), q[p], tmp_path / "protein.trr")
        np.testing.assert_allclose(got, built, rtol=2e-5, err_msg=listing)


def point_run(vp, plan, frames, edges, point, plans=None):
    """The distance or vector plan with imaging from the centre of each
    frame's group (all its atoms, masses alike) to `point`: (F,) or (F, 3).
    `plans`: keeps each plan made (a list) alive."""
    frames = np.asarray(frames, np.float32)
    n = frames.shape[1]
    system = vp.PySystem.from_arrays({"name": ["C"] * (n + 1), "resid": [1] * n + [2], "mass": [12.0] * (n + 1)})
    make = vp.PyDistancePlan if plan == "distance" else vp.PyVectorPlan
    p = make(system.select_indices(list(range(n))), system.select_indices([n]), pbc="orthorhombic")
    if plans is not None:
        plans.append(p)
    at = np.repeat(np.float32(point)[None, None], len(frames), axis=0)
    traj = vp.PyTrajectory.from_numpy(np.concatenate([frames, at], axis=1),
                                      box=np.repeat(np.float32(edges)[None], len(frames), axis=0))
    return np.asarray(p.run(traj, system), np.float64)


def point_want(plan, whole, edges, point):
    """The same from the groups made whole (F, n, 3), at the nearest image."""
    v = nearest_ortho(np.asarray(point, np.float64) - np.asarray(whole).mean(1), edges)
    assert np.all((np.abs(v) < 0.5 * edges - 0.5) | (edges == 0))  # not near half an edge
    return v if plan == "vector" else np.linalg.norm(v, axis=-1)


def group_row(vp, scene, plan):
    pytest.importorskip("scipy")
    cube = np.full(3, CUBE)
    if scene == "three pieces in contact":
        x = three_pieces()
        d = np.linalg.norm(x[:, None] - x[None], axis=-1)
        # The contacts are the pieces' closest approaches; A and C lie apart,
        # and the centre of B and C lies about 33 A along x from A's: placed
        # by its centre, B and C would come a cell vector from their contact.
        assert abs(d[:36, 36:66].min() - 2.55) < 1e-9 and abs(d[36:66, 66:].min() - 2.4) < 1e-9
        assert d[:36, 66:].min() > 7.0 and image_gap(x, cube) > 7.0
        assert 30.0 < x[36:].mean(0)[0] - x[:36].mean(0)[0] < 36.0
        frames = np.mod(x + [33.0, 6.0, 37.0], CUBE)[None]
        want = point_want(plan, made_whole(np.float32(frames[0]), np.diag(cube))[None], cube, [20.0, 20.0, 20.0])
        got = point_run(vp, plan, frames, cube, [20.0, 20.0, 20.0])
        np.testing.assert_allclose(got, want, atol=1e-4)
    elif scene == "chains in contact at random":
        rng = np.random.default_rng(21)
        missed = 0
        for k in range(20):
            edges = (cube, np.array([36.0, 42.0, 48.0]), np.array([46.0, 38.0, 42.0]))[k % 3]
            x = touching_chains(rng, edges)
            perm = rng.permutation(len(x))
            # The point 5-15 A from the group's centre, all moved at random.
            move = rng.uniform(0, 1, 3) * edges
            point = np.mod(x.mean(0) + move + random_turn(rng)[0] * rng.uniform(5.0, 15.0), edges)
            x = np.float32(np.mod(x[perm] + move, edges))
            want = point_want(plan, made_whole(x, np.diag(edges))[None], edges, point)
            got = point_run(vp, plan, x[None], edges, point)
            np.testing.assert_allclose(got, want, atol=1e-4, err_msg=f"group {k}")
            # Most groups give another centre with each atom at its nearest
            # image from the first.
            naive = x[0] + nearest_ortho(x - x[0], edges)
            missed += abs(np.linalg.norm(nearest_ortho(point - naive.mean(0), edges)) - want[0]) > 1.0
        assert missed >= 8
    elif scene == "chains moving apart":
        # Frames 0-3: in contact 2.4 A apart, then 6, 7 and 8 A apart; the
        # chains' centres lie 25.5 to 30.2 A apart along x. Each frame read
        # in turn, and each alone (on plans of their own, the last frame
        # first, so that none follows the frame before it), from the centre
        # to an atom at (20, 30, 30): the same to 1e-5 A. By the rule, the
        # chains are joined at their closest approach in every frame.
        frames = chains_moving_apart([2.4, 6.0, 7.0, 8.0])
        point = [20.0, 30.0, 30.0]
        keep = []
        alone = [point_run(vp, plan, frames[f:f + 1], cube, point, keep)[0] for f in (3, 2, 1, 0)][::-1]
        got = point_run(vp, plan, frames, cube, point)
        np.testing.assert_allclose(got, alone, atol=1e-5)
        whole = [made_whole(f, np.diag(cube)) for f in np.float32(frames)]
        np.testing.assert_allclose(got, point_want(plan, whole, cube, point), atol=1e-4)
    elif scene == "a coil in a slab with atoms far out along its open axis":
        # A 600-atom coil across the x face of a 40 x 40 x 0 A slab and 30
        # atoms above and below it, 10^3 to 10^7 A out (frame 0), 15 to
        # 40 A out (frame 1), or one of them 10^7 A out (frame 2), each
        # within 3 A of the coil's axis across the slab, or frame 1 with the
        # coil's first atom, the first listed, 10^8 A out (frame 3): as fast
        # as the near atoms, and each placed at its nearest image from the
        # coil.
        rng = np.random.default_rng(5)
        edges = np.array([40.0, 40.0, 0.0])
        c = coil(600, radius=14.0, seed=3) + [38.0, 20.0, 0.0]
        side = np.where(np.arange(30) % 2, -1.0, 1.0)
        out = [side * np.logspace(3, 7, 30), side * np.linspace(15, 40, 30), side * np.linspace(15, 40, 30)]
        out[2][0] = 1e7
        frames = []
        for z in out:
            far = np.column_stack([38.0 + rng.uniform(-3, 3, 30), 20.0 + rng.uniform(-3, 3, 30), z])
            x = np.concatenate([c, far])
            x[:, :2] = np.mod(x[:, :2], 40.0)
            frames.append(np.float32(x))
        frames.append(frames[1].copy())
        frames[3][0, 2] = 1e8
        point = [15.0, 25.0, 5.0]
        whole = [made_whole(f, np.diag(edges)) for f in frames]
        np.testing.assert_allclose(point_run(vp, plan, frames, edges, point), point_want(plan, whole, edges, point),
                                   rtol=1e-6, atol=1e-4)
    else:
        # The coil with 4,000 atoms at the origin (as missing atoms are
        # written) or within a hair of it, one piece there, or with ions,
        # each a piece of its own.
        kind = "coincident" if "coincident" in scene else "crowd" if "crowd" in scene else "ions"
        x, links, edges = coil_with(kind)
        x = np.float32(x)
        point = [50.0, 90.0, 30.0] if kind == "ions" else [55.0, 20.0, 71.0]
        want = point_want(plan, made_whole(x, np.diag(edges), links)[None], edges, point)
        np.testing.assert_allclose(point_run(vp, plan, x[None], edges, point), want, atol=1e-4)


TABLE = [
    ("helices across a face", "bundle"), ("helices in the middle", "bundle"),
    ("carboxylate across a face", "saltbridge"), ("carboxylate in the middle", "saltbridge"),
    ("carboxylate across a face", "ion_pair"), ("carboxylate in the middle", "ion_pair"),
    ("carboxylate across a face", "distance"), ("carboxylate in the middle", "distance"),
    *((scene, m) for scene in ("trio across a face", "trio in the middle", "villin in a cube") for m in MEASURES),
    ("rod across a face", "saltbridge"), ("rod in the middle", "saltbridge"),
    ("rod across a face", "distance"), ("rod in the middle", "distance"),
    ("villin as written", "saltbridge"), ("villin wrapped", "saltbridge"), ("villin at corner", "saltbridge"),
    ("villin as written", "ion_pair"), ("villin wrapped", "ion_pair"), ("villin at corner", "ion_pair"),
    ("villin wrapped", "bundle"), ("villin at corner", "bundle"),
    ("villin in a box", "distance"),
    ("three pieces in contact", "distance"), ("chains in contact at random", "distance"),
    ("chains moving apart", "vector"), ("chains moving apart", "distance"),
    ("coil and coincident atoms", "distance"), ("coil and a crowd near one point", "distance"),
    ("coil and ions", "distance"), ("a coil in a slab with atoms far out along its open axis", "vector"),
    ("a contact through a crowd atom", "dielectric"), ("a bar near its own image among ions", "dielectric"),
    ("chains with sites in triclinic cells", "dielectric"), ("small molecules among atoms apart", "dielectric"),
    ("a chain among atoms apart", "dielectric"), ("random selections of a liquid box", "dielectric"),
    ("two chains jittered just past the cut", "dielectric"), ("two rods with far atoms", "dielectric"),
    ("a protein nearly as long as its cell beside sparse atoms", "dielectric"),
    ("a crowd spread over hundredths of an angstrom", "dielectric"),
    ("crowds among atoms in a long cell", "dielectric"),
]
# The scenes of several molecules in one group, without villin.
GROUP_SCENES = ("three pieces in contact", "chains in contact at random", "chains moving apart",
                "coil and coincident atoms", "coil and a crowd near one point", "coil and ions",
                "a coil in a slab with atoms far out along its open axis")


@pytest.mark.parametrize("scene,plan", TABLE)
def test_table(vp, request, tmp_path, scene, plan):
    warnings.filterwarnings("ignore")
    if plan == "dielectric":
        if scene.startswith("a protein"):
            pytest.importorskip("MDAnalysis")
            protein_row(vp, request.getfixturevalue("villin_whole"), tmp_path)
        else:
            dipole_row(vp, scene, tmp_path)
        return
    if scene in GROUP_SCENES:
        group_row(vp, scene, plan)
        return
    pytest.importorskip("MDAnalysis")
    villin_run, villin_whole, villin_scenes = (request.getfixturevalue(k)
                                               for k in ("villin_run", "villin_whole", "villin_scenes"))
    split = "middle" not in scene
    if plan in MEASURES:
        measure_row(vp, villin_run, villin_whole, villin_scenes, scene, plan, split)
        return
    if scene.startswith("helices"):
        whole, written = helices(split)
        system = small_system(vp, 12, [1] * 6 + [2] * 6)
        sel = system.select_indices
        top, bottom = sel([3, 4, 5, 9, 10, 11]), sel([0, 1, 2, 6, 7, 8])
        box = np.float32([[CUBE] * 3] * len(whole))
        got = vp.PyBundlePlan(top, bottom, 2).run(vp.PyTrajectory.from_numpy(np.float32(written), box=box), system)
        want = vp.PyBundlePlan(top, bottom, 2).run(vp.PyTrajectory.from_numpy(np.float32(whole)), system)
        np.testing.assert_allclose(got["distance"], 2.0, atol=1e-5)
        same = np.testing.assert_array_equal if not split else (
            lambda a, b, err_msg: np.testing.assert_allclose(a, b, atol=2e-5, err_msg=err_msg))
        if not split:
            # The frames as written, run without a cell: the same to the bit.
            want = vp.PyBundlePlan(top, bottom, 2).run(vp.PyTrajectory.from_numpy(np.float32(written)), system)
        for key in ("top", "bottom", "mid", "direction", "length", "distance", "tilt", "radial_tilt"):
            same(got[key], want[key], err_msg=key)
        return
    if scene.startswith(("carboxylate", "rod")):
        whole, written, q, m, r = (carboxylate if scene.startswith("carboxylate") else rod)(split)
        n = len(q)
        k = 3 if scene.startswith("carboxylate") else 24  # the first group's atoms
        system = small_system(vp, n, [1] * k + [2] * (n - k), m)
        box = np.float32([[CUBE] * 3] * len(whole))
        acid, amine = system.select_indices(list(range(k))), system.select_indices(list(range(k, n)))
        runs = {
            "saltbridge": lambda t: vp.PySaltBridgePlan(system.select("all"), list(q), "resid").run(
                t, system)["distance"][:, 0],
            "distance": lambda t: vp.PyDistancePlan(acid, amine, pbc="orthorhombic" if t[1] else "none").run(
                t[0], system),
            "ion_pair": lambda t: vp.PyIonPairCorrelationPlan(system.select("all"), 4.0, 4.0, group_types=[1, 0],
                                                              lag_mode="ring").run(t, system, device="cpu")[1],
        }
        weights = q if plan == "saltbridge" else m
        cen = np.array([[(weights[g, None] * x[g]).sum(0) / weights[g].sum() for g in (slice(0, k), slice(k, n))]
                        for x in whole.astype(np.float64)])
        d = np.linalg.norm(nearest_ortho(cen[:, 1] - cen[:, 0], CUBE), axis=1)
        traj = vp.PyTrajectory.from_numpy(np.float32(written), box=box)
        bare = vp.PyTrajectory.from_numpy(np.float32(written))
        if plan == "distance":
            traj, bare = (traj, True), (bare, False)
        got = runs[plan](traj)
        if plan == "saltbridge":
            np.testing.assert_allclose(d, r, atol=1e-6)
        if plan == "ion_pair":
            # The amine the carboxylate's partner in frames 0, 1 and 3 only.
            assert np.all(np.abs(d - 4.0) > 0.5)
            dd = np.zeros((len(d), 2, 2))
            dd[:, 0, 1] = dd[:, 1, 0] = d
            want = ion_pair_persistence(dd, [1], [0], 4.0)
            assert want[1:, 0].min() < 0.9
            np.testing.assert_allclose(got, want, rtol=1e-6)
        else:
            np.testing.assert_allclose(got, d, rtol=1e-6, atol=1e-6)
        if not split:
            # Nothing split: the same to the bit as the run without a cell.
            np.testing.assert_array_equal(got, runs[plan](bare))
        return

    system, _, _ = villin_run
    ip, _, qp = villin_whole
    traj, pos, cells, _, frames = villin_scenes[scene]
    charges = np.zeros(system.n_atoms())
    charges[ip] = qp
    mass = np.asarray(system.atom_table()["mass"], np.float64)
    at = np.searchsorted(ip, np.arange(system.n_atoms()))  # atom -> protein position
    if plan == "distance":
        a = np.asarray(system.select("protein and resid 41:50").indices)
        b = np.asarray(system.select("protein and resid 67:76").indices)
        ca = (pos[:, at[a]] * mass[a, None]).sum(1) / mass[a].sum()
        cb = (pos[:, at[b]] * mass[b, None]).sum(1) / mass[b].sum()
        want = np.linalg.norm(nearest_ortho(cb - ca, np.array([36.0, 40.0, 44.0])), axis=1)
        got = vp.PyDistancePlan(system.select_indices(a.tolist()), system.select_indices(b.tolist()),
                                pbc="orthorhombic").run(traj(), system)
        np.testing.assert_allclose(got, want, atol=2e-4)
        return
    if plan == "bundle":
        sel = lambda part: system.select(" or ".join(  # noqa: E731
            f"(protein and name N CA C O and resid {h[part][0]}:{h[part][1]})" for h in HELICES))
        got = vp.PyBundlePlan(sel(0), sel(1), 3).run(traj(), system)
        want = vp.PyBundlePlan(sel(0), sel(1), 3).run(villin_scenes[scene][3](), system)
        for key in ("direction", "length", "distance", "tilt", "radial_tilt", "lateral_tilt", "z_shift"):
            np.testing.assert_allclose(got[key], want[key], atol=2e-3, err_msg=key)
        return
    groups = villin_groups(system, ip)
    if plan == "saltbridge":
        w = charges
    else:
        w = mass
    cen = np.array([[(w[g, None] * p[at[g]]).sum(0) / w[g].sum() for g in groups] for p in pos])
    if plan == "saltbridge":
        flat = sorted(i for g in groups for i in g)
        out = vp.PySaltBridgePlan(system.select_indices(flat), list(charges), "resid", contact_cutoff=6.0).run(
            traj(), system)
        pairs = out["pair_group_index"]
        want = pair_distances(cen, cells, pairs)
        np.testing.assert_allclose(out["distance"], want, rtol=1e-5, atol=2e-5)
        assert np.all(np.abs(want - 6.0) > 1e-3)
        np.testing.assert_array_equal(out["contact_count"], (want < 6.0).sum(0))
        return
    sign = [1 if charges[g].sum() > 0 else -1 for g in groups]
    kinds = [0 if s > 0 else 1 for s in sign]
    n = len(groups)
    idx = np.array([(i, j) for i in range(n) for j in range(n)])
    d = pair_distances(cen, cells, idx).reshape(len(pos), n, n)
    cats, anis = [k for k in range(n) if kinds[k] == 0], [k for k in range(n) if kinds[k] == 1]
    cut = CUTOFF
    ca = d[:, cats][:, :, anis]
    # The frames with no distance at the cutoff and no ion with two
    # counter-ions equally near.
    ok = np.flatnonzero((np.abs(ca - cut).min((1, 2)) > 1e-3) & (np.diff(np.sort(ca, axis=2)).min((1, 2)) > 1e-3)
                        & (np.diff(np.sort(ca, axis=1), axis=1).min((1, 2)) > 1e-3))
    assert len(ok) > 60
    flat = sorted(i for g in groups for i in g)
    traj = write_frames(vp, system, tmp_path / "ok.trr", frames[ok], cells[ok])
    _, got = vp.PyIonPairCorrelationPlan(system.select_indices(flat), cut, cut, group_types=kinds,
                                         lag_mode="ring").run(traj(), system, device="cpu")
    want = ion_pair_persistence(d[ok], cats, anis, cut)
    np.testing.assert_allclose(got, want, rtol=1e-6)


def measure_row(vp, villin_run, villin_whole, villin_scenes, scene, plan, split):
    if scene.startswith("trio"):
        whole, written = trio(split)
        system = small_system(vp, 6, [1, 1, 1, 2, 3, 4], [12.011] * 6)
        sels = [system.select_indices(g) for g in ([0, 1, 2], [3], [4], [5])]
        cen = np.stack([whole[:, :3].mean(1), whole[:, 3], whole[:, 4], whole[:, 5]], axis=1)
        box = np.float32([[CUBE] * 3] * len(whole))
        traj = lambda: vp.PyTrajectory.from_numpy(np.float32(written), box=box)  # noqa: E731
        bare = lambda: vp.PyTrajectory.from_numpy(np.float32(written))  # noqa: E731
        weighted, atol = False, 1e-4
    else:
        system, _, _ = villin_run
        ip, _, _ = villin_whole
        traj, pos, _, _, _ = villin_scenes[scene]
        mass = np.asarray(system.atom_table()["mass"], np.float64)
        at = np.searchsorted(ip, np.arange(system.n_atoms()))
        picks = [np.asarray(system.select(f"protein and resid {r}").indices)
                 for r in ("41:43", "57:59", "73:76", "64:66")]
        sels = [system.select_indices(g.tolist()) for g in picks]
        cen = np.stack([(pos[:, at[g]] * mass[g, None]).sum(1) / mass[g].sum() for g in picks], axis=1)
        weighted, atol = True, 1e-3
    run = measure_run(vp, plan, sels, weighted)
    got = np.asarray(run(traj(), system, True), np.float64)
    want = measure_want(plan, cen, CUBE)
    if scene == "trio across a face":
        # The centre at x = 0.5 in frame 1: B lies 5 A from it along x.
        np.testing.assert_allclose(measure_want("vector", cen, CUBE)[1], [5.0, 0.0, 0.0], atol=1e-12)
        np.testing.assert_allclose(measure_want("angle", cen, CUBE)[1], 135.0, atol=1e-4)
    if plan in ("angle", "dihedral", "multi_dihedral"):
        angle_close(got, want, atol)
    else:
        np.testing.assert_allclose(got, want, atol=atol)
    if scene.startswith("trio") and not split:
        # Nothing split: the same to the bit as the run without a cell.
        np.testing.assert_array_equal(got, run(bare(), system, False))


@pytest.mark.parametrize("plan", ["saltbridge", "ion_pair", "distance"])
def test_absent_atom_leaves_the_centre_of_the_others(vp, villin_run, villin_whole, villin_scenes, tmp_path, plan):
    # Villin's charged residues, the first LYS NZ not a number in every frame
    # (distance: residues 41-50 against 67-76 in the box, with it among the
    # first): each group's centre is that of its other atoms, as in the run on
    # the system without the atom (finite; not a number before), and so is
    # each residue's charge.
    system, coords, cells = villin_run
    ip, _, q = villin_whole
    charges = np.zeros(system.n_atoms())
    charges[ip] = q
    t = system.atom_table()
    atoms = [int(i) for i in ip if t["resname"][i] in ("LYS", "ARG", "GLU", "ASP")]
    nz = next(i for i in atoms if t["resname"][i] == "LYS" and t["name"][i] == "NZ")
    frames, cell = coords[:21], cells[:21]
    if plan == "distance":
        frames, cell = villin_scenes["villin in a box"][4][:21], villin_scenes["villin in a box"][2][:21]
        atoms = np.asarray(system.select("protein and resid 41:50").indices).tolist()
        assert nz in atoms
    odd = frames.copy()
    odd[:, nz, 0] = np.nan
    kept = [i for i in atoms if i != nz]
    runs = {
        "saltbridge": lambda s: vp.PySaltBridgePlan(s, list(charges), "resid"),
        "ion_pair": lambda s: vp.PyIonPairCorrelationPlan(
            s, CUTOFF, CUTOFF, lag_mode="ring",
            group_types=[0 if t["resname"][g[0]] in ("LYS", "ARG") else 1 for g in villin_groups(system, s.indices)]),
        "distance": lambda s: vp.PyDistancePlan(s, system.select("protein and resid 67:76"), pbc="orthorhombic"),
    }
    kw = {"device": "cpu"} if plan == "ion_pair" else {}
    got = runs[plan](system.select_indices(atoms)).run(
        write_frames(vp, system, tmp_path / "odd.trr", odd, cell)(), system, **kw)
    want = runs[plan](system.select_indices(kept)).run(
        write_frames(vp, system, tmp_path / "same.trr", frames, cell)(), system, **kw)
    if plan == "saltbridge":
        assert got["pair_labels"] == want["pair_labels"] and got["pair_class"] == want["pair_class"]
        assert abs(charges[nz]) > 0.1
        np.testing.assert_allclose(got["group_charge"], want["group_charge"], rtol=1e-12, atol=1e-12)
        residues = {}
        for i in atoms:
            residues.setdefault(t["resid"][i], []).append(i)
        np.testing.assert_allclose(got["group_charge"], [charges[[i for i in g if i != nz]].sum()
                                                         for g in residues.values()], rtol=1e-12, atol=1e-12)
        got, want = got["distance"], want["distance"]
    elif plan == "ion_pair":
        got, want = got[1], want[1]
    assert np.all(np.isfinite(got))
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)

