"""Independent check of a packed system against its Packmol-style input.

Reads the input and the molecule files itself (no vorn_py), then checks:
distances between atoms of different molecules (scipy cKDTree, minimum image
under `pbc`), under `pbc` each molecule against its own images (two atoms of
one molecule closer than the tolerance through an image other than their
direct difference), every constraint of every structure and atom group, rotation
bounds (Euler angles fitted to each copy), fixed poses (the input's position
and angles, Packmol's reading), rigid copies (RMSD of a fit to the template)
and, under `pbc`, that free molecules' centres lie in the cell.

    check(inp, coords, mol_ids=None, names=None, base=".") -> dict

Without mol_ids the atoms are taken in Packmol's output order (structures in
input order, copies in order). With mol_ids (one id per atom) each molecule is
matched to a structure by its atom names and, between structures sharing a
template, by its constraints.
"""
import shlex
from pathlib import Path

import numpy as np
from scipy.spatial import cKDTree

DIST_SLACK = 0.05  # A below the tolerance still accepted (a converged packing's precision)
CONSTRAINT_SLACK = 0.1  # A past a constraint still accepted
ANGLE_SLACK = 0.5  # degrees past a rotation bound
RIGID_RMSD = 0.01  # A


def read_inp(path):
    cfg = {"tolerance": 2.0, "pbc": None, "filetype": None, "structures": [], "avoid_overlap": True}
    cur = None
    atoms = None
    for raw in Path(path).read_text().splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        t = shlex.split(line, posix=False)
        kw = t[0].lower()
        if kw == "structure":
            cur = {"path": t[1], "count": 1, "fixed": None, "center": False, "constraints": [],
                   "atom_constraints": [], "rot": {}, "filetype": None}
            continue
        if kw == "end" and len(t) > 1 and t[1].lower() == "structure":
            cfg["structures"].append(cur)
            cur = None
            continue
        if kw == "end" and len(t) > 1 and t[1].lower() == "atoms":
            atoms = None
            continue
        if cur is None:
            if kw == "tolerance":
                cfg["tolerance"] = float(t[1])
            elif kw == "pbc":
                v = [float(x) for x in t[1:]]
                cfg["pbc"] = (np.zeros(3), np.array(v)) if len(v) == 3 else (np.array(v[:3]), np.array(v[3:6]))
            elif kw == "filetype":
                cfg["filetype"] = t[1].lower()
            elif kw == "avoid_overlap":
                cfg["avoid_overlap"] = len(t) < 2 or t[1].lower() != "no"
            continue
        if kw == "number":
            cur["count"] = int(t[1])
        elif kw == "fixed":
            v = [float(x) for x in t[1:7]] + [0.0] * (7 - len(t))
            cur["fixed"] = (np.array(v[:3]), v[3:6])
        elif kw in ("center", "centerofmass"):
            cur["center"] = True
        elif kw == "filetype":
            cur["filetype"] = t[1].lower()
        elif kw == "constrain_rotation":
            cur["rot"][t[1].lower()] = (float(t[2]), abs(float(t[3])))
        elif kw == "atoms":
            atoms = [int(x) - 1 for x in t[1:]]
        elif kw in ("inside", "outside", "over", "above", "below"):
            c = (kw, t[1].lower(), [float(x) for x in t[2:]])
            if atoms is not None:
                cur["atom_constraints"].append((atoms, c))
            else:
                cur["constraints"].append(c)
    return cfg


def read_molecule(path, filetype=None):
    """(names, coordinates) of a PDB or XYZ file."""
    path = Path(path)
    kind = filetype or ("xyz" if path.suffix.lower() == ".xyz" else "pdb")
    lines = path.read_text().splitlines()
    if kind == "xyz":
        n = int(lines[0].split()[0])
        rows = [ln.split() for ln in lines[2:2 + n]]
        return [r[0] for r in rows], np.array([[float(v) for v in r[1:4]] for r in rows])
    names, xyz = [], []
    for ln in lines:
        if ln.startswith(("ATOM", "HETATM")):
            names.append(ln[12:16].strip())
            xyz.append((float(ln[30:38]), float(ln[38:46]), float(ln[46:54])))
    return names, np.array(xyz)


def violation(c, p):
    """Distance (A) by which each point lies on the wrong side of constraint c."""
    mode, shape, v = c
    inside = mode == "inside"
    if shape == "box":
        lo, hi = np.array(v[:3]), np.array(v[3:6])
        if inside:
            return np.maximum(np.maximum(lo - p, p - hi), 0).max(axis=1)
        return np.maximum(np.minimum(p - lo, hi - p).min(axis=1), 0)
    if shape == "cube":
        lo = np.array(v[:3])
        return violation((mode, "box", list(lo) + list(lo + v[3])), p)
    if shape == "sphere":
        r = np.linalg.norm(p - np.array(v[:3]), axis=1)
        return np.maximum(r - v[3], 0) if inside else np.maximum(v[3] - r, 0)
    if shape == "ellipsoid":
        q = np.sqrt((((p - np.array(v[:3])) / np.array(v[3:6])) ** 2).sum(axis=1))
        scale = min(v[3:6])  # distance units along the shortest semi-axis
        return (np.maximum(q - v[6], 0) if inside else np.maximum(v[6] - q, 0)) * scale
    if shape == "plane":
        n = np.array(v[:3])
        s = (p @ n - v[3]) / np.linalg.norm(n)
        return np.maximum(-s, 0) if mode in ("over", "above") else np.maximum(s, 0)
    if shape == "cylinder":
        a, d = np.array(v[:3]), np.array(v[3:6])
        d = d / np.linalg.norm(d)
        w = p - a
        h = w @ d
        r = np.linalg.norm(w - np.outer(h, d), axis=1)
        if inside:
            return np.maximum.reduce([r - v[6], -h, h - v[7], np.zeros(len(p))])
        return np.maximum(np.minimum.reduce([v[6] - r, h, v[7] - h]), 0)
    raise ValueError(f"no check for shape {shape}")


def rot_x(a):
    c, s = np.cos(a), np.sin(a)
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


def rot_y(a):
    c, s = np.cos(a), np.sin(a)
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])


def rot_z(a):
    c, s = np.cos(a), np.sin(a)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def fit(tmpl, x):
    """(rotation r, rmsd) of the best fit x - mean(x) = r (tmpl - mean(tmpl))."""
    a = tmpl - tmpl.mean(axis=0)
    b = x - x.mean(axis=0)
    u, _, vt = np.linalg.svd(a.T @ b)
    d = np.sign(np.linalg.det(vt.T @ u.T)) or 1.0
    r = vt.T @ np.diag([1.0, 1.0, d]) @ u.T
    return r, float(np.sqrt(((a @ r.T - b) ** 2).sum(axis=1).mean()))


def euler_triples(r):
    """Both Packmol angle triples (degrees) of rotation r: r = (Rz(a1) Rx(a3) Rz(a2))^T."""
    a3 = np.arccos(np.clip(r[2, 2], -1.0, 1.0))
    a2 = np.arctan2(r[0, 2], r[1, 2])
    a1 = np.arctan2(r[2, 0], -r[2, 1])
    one = np.degrees([a1, a2, a3])
    return one, np.degrees([a1 + np.pi, a2 + np.pi, -a3])


AXIS_ANGLE = {"y": 0, "z": 1, "x": 2}  # which angle Packmol's constrain_rotation axis bounds


def rotation_miss(r, rot):
    """Smallest excess (degrees) over the bounds among the triples of r."""
    bounds = [(0.0, 180.0)] * 3
    for axis, (c, d) in rot.items():
        bounds[AXIS_ANGLE[axis]] = (c, d)

    def off(a, c):
        return abs((a - c + 180.0) % 360.0 - 180.0)

    best = np.inf
    for t in euler_triples(r):
        best = min(best, max(off(t[k], c) - d for k, (c, d) in enumerate(bounds)))
    # With sin(a3) near 0 only a1 - a2 (a3 = 180) or a1 + a2 (a3 = 0) is
    # fixed by r: any pair within the bounds giving that combination will do.
    a3 = np.degrees(np.arccos(np.clip(r[2, 2], -1.0, 1.0)))
    if abs(np.sin(np.radians(a3))) < 0.02:
        (c1, d1), (c2, d2), (c3, d3) = bounds
        sign = -1.0 if a3 > 90.0 else 1.0  # the combination a1 + sign * a2
        combo = np.degrees(np.arctan2(r[0, 1], r[0, 0]))  # row 0 is (cos, sin) of it
        miss = max(off(combo, c1 + sign * c2) - (d1 + d2), off(a3, c3) - d3)
        best = min(best, miss)
    return max(best, 0.0)


def check(inp, coords, mol_ids=None, names=None, base="."):
    cfg = read_inp(inp)
    base = Path(base)
    x = np.asarray(coords, dtype=np.float64)
    tmpls = []
    for s in cfg["structures"]:
        nm, t = read_molecule(base / s["path"], s["filetype"] or cfg["filetype"])
        tmpls.append((nm, t))
    # Molecules: list of (structure index, atom indices).
    mols = []
    if mol_ids is None:
        k = 0
        for i, s in enumerate(cfg["structures"]):
            n = len(tmpls[i][0])
            for _ in range(s["count"]):
                mols.append((i, np.arange(k, k + n)))
                k += n
        if k != len(x):
            return {"ok": False, "error": f"{len(x)} atoms, input makes {k}"}
    else:
        mol_ids = np.asarray(mol_ids)
        order = np.argsort(mol_ids, kind="stable")
        ids, starts = np.unique(mol_ids[order], return_index=True)
        groups = np.split(order, starts[1:])
        left = [s["count"] for s in cfg["structures"]]
        for g in groups:
            cand = [i for i, (nm, _) in enumerate(tmpls) if len(nm) == len(g) and
                    (names is None or list(nm) == [names[a] for a in g])]
            if not cand:
                return {"ok": False, "error": "a molecule matches no structure"}
            def miss(i):
                s = cfg["structures"][i]
                if s["fixed"] is not None:
                    return 0.0 if left[i] > 0 else np.inf
                v = [violation(c, x[g]).max() for c in s["constraints"]]
                return (max(v) if v else 0.0) + (0.0 if left[i] > 0 else 1e9)
            i = min(cand, key=miss)
            left[i] -= 1
            mols.append((i, g))
        if any(left):
            return {"ok": False, "error": f"copies per structure differ from the input: {left}"}

    out = {"ok": True, "close_pairs": 0, "min_distance": np.inf, "self_image_pairs": 0, "self_image_min": np.inf,
           "constraint_miss": 0.0, "rotation_miss": 0.0, "fixed_miss": 0.0, "rigid_rmsd": 0.0, "outside_cell": 0}
    mol_of = np.empty(len(x), dtype=np.int64)
    for m, (_, g) in enumerate(mols):
        mol_of[g] = m
    # distances
    tol = cfg["tolerance"]
    if cfg["pbc"] is not None:
        lo, hi = cfg["pbc"]
        box = hi - lo
        tree = cKDTree(np.mod(x - lo, box), boxsize=box)
    else:
        tree = cKDTree(x)
    pairs = tree.query_pairs(tol, output_type="ndarray")
    same = mol_of[pairs[:, 0]] == mol_of[pairs[:, 1]]
    if cfg["pbc"] is not None and same.any():
        # Two atoms of one molecule: only an image other than their direct
        # difference is a contact (the molecule against its own image).
        own = pairs[same]
        d = x[own[:, 0]] - x[own[:, 1]]
        shift = np.round(d / box)
        image = (shift != 0).any(axis=1)
        if image.any():
            dist = np.linalg.norm(d[image] - box * shift[image], axis=1)
            out["self_image_min"] = float(dist.min())
            out["self_image_pairs"] = int((dist < tol - DIST_SLACK).sum())
    pairs = pairs[~same]
    if len(pairs):
        d = x[pairs[:, 0]] - x[pairs[:, 1]]
        if cfg["pbc"] is not None:
            d -= box * np.round(d / box)
        dist = np.linalg.norm(d, axis=1)
        out["min_distance"] = float(dist.min())
        out["close_pairs"] = int((dist < tol - DIST_SLACK).sum())
    # per molecule
    for i, g in mols:
        s = cfg["structures"][i]
        nm, t = tmpls[i]
        p = x[g]
        r, rmsd = fit(t, p)
        out["rigid_rmsd"] = max(out["rigid_rmsd"], rmsd)
        if s["fixed"] is not None:
            pos, ang = s["fixed"]
            c = t.mean(axis=0) if s["center"] else 0.0
            want = (t - c) @ (rot_x(ang[0]) @ rot_y(ang[1]) @ rot_z(ang[2])).T + pos
            out["fixed_miss"] = max(out["fixed_miss"], float(np.abs(p - want).max()))
            continue
        for c in s["constraints"]:
            out["constraint_miss"] = max(out["constraint_miss"], float(violation(c, p).max()))
        for idx, c in s["atom_constraints"]:
            out["constraint_miss"] = max(out["constraint_miss"], float(violation(c, p[idx]).max()))
        if s["rot"]:
            out["rotation_miss"] = max(out["rotation_miss"], rotation_miss(r, s["rot"]))
        if cfg["pbc"] is not None:
            lo, hi = cfg["pbc"]
            cen = p.mean(axis=0)
            # 0.1 A: Packmol bounds its own centre (mass-weighted), this is the mean position
            out["outside_cell"] += int(np.any((cen < lo - 0.1) | (cen > hi + 0.1)))
    out["ok"] = (out["close_pairs"] == 0 and out["self_image_pairs"] == 0 and out["constraint_miss"] <= CONSTRAINT_SLACK and
                 out["rotation_miss"] <= ANGLE_SLACK and out["fixed_miss"] <= 2e-3 and
                 out["rigid_rmsd"] <= RIGID_RMSD and out["outside_cell"] == 0)
    return out
