"""The cost of making a large group whole, by how its atoms are listed and
grouped: the dielectric plan (which makes every group whole each frame) on
CPU, one thread.

    python3 bench/bench_whole_listing.py [build_dir] [replica_dir] [--repeats N] [--work DIR]

Milliseconds a frame of `plan.run` (reading included), best of `repeats`, in
processor time of this process, as bench/bench_image.py takes them:

  villin_written   villin's protein (596 atoms) as one group, as mdrun wrote
                   it (rhombic dodecahedron, 101 frames), in the file's order
  villin_wrapped   the same frames moved by half the first cell vector, every
                   atom wrapped into the cell (the protein split by its faces)
  ..._random       the same atoms listed in a random order (fixed seed): the
                   system's protein atoms and every frame's coordinates
                   permuted alike
  replica_one      the eight proteins of vil_n2 (`bench/make_replicas.sh`,
                   77,576 atoms, 3 frames) as one group (a GRO file has no
                   chains: group_by="chain" puts every protein in one group)
  replica_each     the same proteins, one group each (a chain per copy)
  replica_one_hlast  the proteins as one group, each copy's hydrogens listed
                   after its other atoms
  replicaw_...     the same three on vilw_n2: the same frames with every
                   molecule made whole before replicating. In vil_n2 each
                   copy lies split by the faces of the run's cell, whose
                   vectors are not the replica's: a copy as listed holds
                   pieces of neighbouring proteins, and only all of them
                   together are whole molecules
  ..._unwhole      the same with make_whole off: the cost of everything else

Then the ratios a user sees: random / natural order on the same frames, and
the proteins as one group / as one group each, and how far their rot_sq
series differ (the same atoms in the same frames: the dipole summed over the
proteins does not hang on how they are listed or grouped, nor on whether the
copies were written whole or split; replica_each, whose groups are not
molecules, is the exception). The villin frames are written
as TRR files into --work (once) so that both listings are read by the same
reader (the replica's too, into --work).
"""
import argparse
import os
import sys
from pathlib import Path

import numpy as np

from bench_image import Held, best

HERE = Path(__file__).resolve().parent
VILLIN = HERE.parent.parent / "shared" / "data" / "villin"


def columns(system):
    t = system.atom_table()
    return {k: list(t[k]) for k in ("name", "resname", "resid", "chain", "element", "mass")}


def permuted(vp, system, perm):
    """The system with its atoms in the order perm (new atom k is old perm[k])."""
    cols = columns(system)
    return vp.PySystem.from_arrays({k: [v[i] for i in perm] for k, v in cols.items()})


def written(vp, path, system, frames, cells, perm):
    """A factory of trajectories of TRR `path` for `system`: frames (F, n, 3)
    with their atoms in the order perm, written once."""
    if not path.is_file():
        tmp = path.with_suffix(".part")
        w = vp.PyTrajectoryWriter.open(str(tmp), "trr", len(perm))
        for f in range(len(frames)):
            w.write_frame(np.float32(frames[f][perm]), time_ps=float(f), box_matrix=np.float32(cells[f]))
        w.flush()
        del w
        os.replace(tmp, path)
    return lambda: vp.PyTrajectory.open_trr(str(path), system)


def read_all(vp, system, xtc):
    r = vp.PyTrajectory.open_xtc(str(xtc), system).read_frame_range(0, 1 << 30, 1)
    return np.asarray(r["coords"], np.float64), np.asarray(r["box_matrix"], np.float64)


def villin_scenes(vp, work):
    """(name, system, trajectory factory) for villin as written and wrapped,
    each in natural and random order."""
    gro = vp.PySystem.from_gro(str(VILLIN / "vil.gro"))
    n = gro.n_atoms()
    ip = np.asarray(gro.select("protein").indices)
    perm = np.arange(n)
    perm[ip] = ip[np.random.default_rng(67).permutation(len(ip))]
    x, cells = read_all(vp, gro, VILLIN / "vil.xtc")
    wrapped = np.empty_like(x)
    for f in range(len(x)):
        s = (x[f] + 0.5 * cells[f, 0]) @ np.linalg.inv(cells[f])
        wrapped[f] = (s - np.floor(s)) @ cells[f]
    for scene, frames in (("written", x), ("wrapped", wrapped)):
        for order, p in (("natural", np.arange(n)), ("random", perm)):
            system = permuted(vp, gro, p)
            yield (f"villin_{scene}_{order}", system,
                   written(vp, work / f"villin_{scene}_{order}.trr", system, frames, cells, p))


def replica_scenes(vp, replica_dir, work, stem="vil_n2", prefix="replica"):
    """(name, system, trajectory factory) for the proteins of replica `stem`
    as one group, as one group each, and as one group with each copy's
    hydrogens listed after its other atoms."""
    gro, xtc = replica_dir / f"{stem}.gro", replica_dir / f"{stem}.xtc"
    if not xtc.is_file():
        print(f"{prefix}: {xtc} not found (bash bench/make_replicas.sh ... {replica_dir}), skipped")
        return
    system = vp.PySystem.from_gro(str(gro))
    n = system.n_atoms()
    cols = columns(system)
    ip = np.asarray(system.select("protein").indices)
    copy = np.concatenate([[0], np.cumsum(np.diff(ip) > 1)])
    chain = [""] * n
    for i, c in zip(ip, copy):
        chain[i] = chr(ord("A") + int(c))
    each = vp.PySystem.from_arrays({**cols, "chain": chain})
    hlast = np.arange(n)
    for c in np.unique(copy):
        atoms = ip[copy == c]
        light = np.array([cols["name"][i].startswith("H") for i in atoms])
        hlast[atoms] = np.concatenate([atoms[~light], atoms[light]])
    x, cells = read_all(vp, system, xtc)
    natural = written(vp, work / f"{stem}_natural.trr", system, x, cells, np.arange(n))
    late = permuted(vp, system, hlast)
    yield f"{prefix}_one", system, natural
    yield f"{prefix}_each", each, written(vp, work / f"{stem}_natural.trr", each, x, cells, np.arange(n))
    yield f"{prefix}_one_hlast", late, written(vp, work / f"{stem}_hlast.trr", late, x, cells, hlast)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("replica_dir", nargs="?", default=os.path.join("/tmp", "vorn_replicas"))
    ap.add_argument("--repeats", type=int, default=25)
    ap.add_argument("--work", default=os.path.join("/tmp", "vorn_whole_listing"))
    args = ap.parse_args()
    sys.path.insert(0, str(Path(args.build_dir).resolve() / "python"))
    import vorn_py as vp

    got, rot = {}, {}
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    rd = Path(args.replica_dir)
    scenes = (list(villin_scenes(vp, work)) + list(replica_scenes(vp, rd, work))
              + list(replica_scenes(vp, rd, work, "vilw_n2", "replicaw")))
    # Every plan of a scene kept alive through its runs (see Held).
    held = Held(vp)
    for name, system, traj in scenes:
        n = system.n_atoms()
        protein = system.select("protein")
        ip = np.asarray(protein.indices)
        q = np.zeros(n)
        # Charges by atom name, so that a permuted listing carries the same
        # charge on the same atom, each protein made neutral (its dipole
        # then the same at any image).
        names = system.atom_table()["name"]
        q[ip] = [0.3 if (sum(map(ord, names[i])) % 2) else -0.3 for i in ip]
        copy = np.concatenate([[0], np.cumsum(np.diff(ip) > 1)])
        for c in np.unique(copy):
            q[ip[copy == c]] -= q[ip[copy == c]].mean()
        frames = traj().count_frames()
        rot[name] = np.asarray(held.PyDielectricPlan(protein, list(q), group_by="chain").run(
            traj(), system, device="cpu")["rot_sq"], np.float64)
        for whole in (True, False):
            run = lambda w=whole: held.PyDielectricPlan(protein, list(q), group_by="chain",  # noqa: E731
                                                        make_whole=w).run(traj(), system, device="cpu")
            t = 1e3 * best(run, args.repeats) / frames
            key = name if whole else name + "_unwhole"
            got[key] = t
            print(f"{key:30s} {t:10.3f} ms/frame", flush=True)
        held.release()
    print()
    for a, b in (("villin_written_random", "villin_written_natural"),
                 ("villin_wrapped_random", "villin_wrapped_natural"), ("replica_one", "replica_each"),
                 ("replica_one_hlast", "replica_one"), ("replicaw_one", "replicaw_each"),
                 ("replicaw_one_hlast", "replicaw_one"), ("replica_one", "replicaw_one")):
        if a in got and b in got:
            wa, wb = got[a] - got[a + "_unwhole"], got[b] - got[b + "_unwhole"]
            less = f"x{wa / wb:.2f}" if wb > 0 else "n/a"
            # The same atoms in every frame, each protein neutral: rot_sq
            # hangs neither on the listing nor on the grouping.
            off = np.max(np.abs(rot[a] - rot[b]) / np.maximum(rot[b], 1e-12))
            print(f"{a} / {b}: x{got[a] / got[b]:.2f} (whole-making alone: {less}); "
                  f"rot_sq differs by up to {off:.3g} of its value")


if __name__ == "__main__":
    main()
