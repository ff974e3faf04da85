"""The cost of periodic imaging in the plans that image every frame, on the
villin run (rhombic dodecahedron, 9,697 atoms, 101 frames), the same frames
with the protein whole and every atom wrapped into a 51 A cube (villin_cube,
written once into replica_dir), and the replicas of `bench/make_replicas.sh`
(3 frames): vil_n2 and vil_n3 (77,576 and 261,819 atoms; each protein copy
lies split by the cell's faces, as the run wrote its protein), vilw_n2 and
vilw_n3 (the same frames with every molecule made whole before replicating)
and the cubic cube_n2 and cube_n3 (138,400 and 467,100 atoms, for the current
and the distance, which take only orthorhombic cells); CPU, one thread.

    python3 bench/bench_image.py [build_dir] [replica_dir] [--repeats N] [--only a,b] [--inputs a,b]

--only keeps the cases whose name starts with one of its entries (`--only
dielectric` keeps every dielectric row, `--only dielectric_water` both water
rows); --inputs keeps the named inputs.

Milliseconds a frame of `plan.run` (reading included), best of `repeats`, in
processor time of this process (steadier than wall time on a shared machine),
every plan of an input kept alive until the input is done (see Held).
Run it with two builds to compare them:

  mdmat        PyMdmatPlan on the protein
  sorient      PySOrientPlan around the protein, 0-0.5 nm (and with use_com)
  spol         PySpolPlan around the protein, 0-0.32 nm
  dielectric   PyDielectricPlan: the protein as one chain, and every water
  current      PyCurrentPlan: the protein as one chain (orthorhombic cells)
  rotacf       PyRotAcfPlan: the protein's atoms 1 -> 367 as one chain, and
               every water's O-H vector
  ..._water_one    the same on every water as one group (group_by="chain":
               a GRO file has no chains); current_water: one group a water
  ..._protein_each the protein copies of a replica one group each (a chain
               a copy; on villin the one protein), against the copies as
               one group in ..._protein; rotacf: each copy's atoms 1 -> 367
  distance_protein_water  PyDistancePlan from the protein's centre to the
               centre of every water, each made whole (orthorhombic cells)
  bundle       PyBundlePlan: villin's three helices, 40 atoms at each end
  gist         PyGistDirectPlan: 1,000 waters (3 frames) around the protein,
               cutoff 1.2 nm
  hydorder     PyHydOrderPlan: tetrahedral order of every water oxygen
  bundle       PyBundlePlan: the backbone of the three helices' end turns
  saltbridge   PySaltBridgePlan: the charged side chains (LYS, ARG, GLU, ASP),
               a group per residue
  ion_pair     PyIonPairCorrelationPlan on the same groups, ring
"""
import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent

VILLIN = HERE.parent.parent / "shared" / "data" / "villin"


def per_copy(vp, system):
    """The system with a chain of its own for each protein copy (a run of
    consecutive protein atoms), so that group_by="chain" groups by copy."""
    t = system.atom_table()
    cols = {k: list(t[k]) for k in ("name", "resname", "resid", "chain", "element", "mass")}
    ip = np.asarray(system.select("protein").indices)
    copy = np.concatenate([[0], np.cumsum(np.diff(ip) > 1)])
    chain = [""] * system.n_atoms()
    for i, c in zip(ip, copy):
        chain[i] = f"P{c}"
    return vp.PySystem.from_arrays({**cols, "chain": chain})


def cases(vp, system, traj):
    """(name, run) pairs; traj(s) opens the input's frames for system s
    (the input's own system by default)."""
    sel = system.select
    n = system.n_atoms()
    protein = sel("protein")
    ow = np.asarray(sel("resname SOL and name OW").indices)
    h1, h2 = ow + 1, ow + 2
    waters = sel("resname SOL")
    q = np.zeros(n)
    q[ow], q[h1], q[h2] = -0.834, 0.417, 0.417
    ip = np.asarray(protein.indices)
    q[ip] = np.resize([0.3, -0.3], len(ip))
    gw = ow[:1000]
    yield "mdmat", lambda: vp.PyMdmatPlan(protein).run(traj(), system)
    yield "sorient", lambda: vp.PySOrientPlan(protein, list(ow), list(h1), list(h2), r_max=0.5,
                                              length_scale=0.1).run(traj(), system)
    yield "sorient_com", lambda: vp.PySOrientPlan(protein, list(ow), list(h1), list(h2), r_max=0.5, use_com=True,
                                                  length_scale=0.1).run(traj(), system)
    yield "spol", lambda: vp.PySpolPlan(protein, list(ow), list(h1), list(h2), list(q), r_max=0.32,
                                        length_scale=0.1).run(traj(), system)
    yield "dielectric_protein", lambda: vp.PyDielectricPlan(protein, list(q), group_by="chain").run(
        traj(), system, device="cpu")
    yield "dielectric_water", lambda: vp.PyDielectricPlan(waters, list(q)).run(traj(), system, device="cpu")
    yield "current_protein", lambda: vp.PyCurrentPlan(protein, list(q), group_by="chain", lag_mode="ring",
                                                      max_lag=2).run(traj(), system, device="cpu")
    yield "rotacf_protein", lambda: vp.PyRotAcfPlan(protein, group_by="chain", orientation=[1, 367]).run(
        traj(), system, device="cpu")
    yield "rotacf_water", lambda: vp.PyRotAcfPlan(waters, orientation=[1, 2]).run(traj(), system, device="cpu")
    # Every water as one group, and the protein copies one group each.
    yield "dielectric_water_one", lambda: vp.PyDielectricPlan(waters, list(q), group_by="chain").run(
        traj(), system, device="cpu")
    yield "current_water", lambda: vp.PyCurrentPlan(waters, list(q), lag_mode="ring", max_lag=2).run(
        traj(), system, device="cpu")
    yield "current_water_one", lambda: vp.PyCurrentPlan(waters, list(q), group_by="chain", lag_mode="ring",
                                                        max_lag=2).run(traj(), system, device="cpu")
    # Orientation positions count within each group: [1, 2] is the first
    # water's O-H1, [1, 367] each copy's atom 1 -> 367.
    yield "rotacf_water_one", lambda: vp.PyRotAcfPlan(waters, group_by="chain", orientation=[1, 2]).run(
        traj(), system, device="cpu")
    # Selections of the same words share one atom list; a build that keys a
    # tree by the list's address would carry it from one plan to the next,
    # so each plan takes lists of its own.
    wl = list(waters.indices)
    yield "distance_protein_water", lambda: vp.PyDistancePlan(
        system.select_indices(ip.tolist()), system.select_indices(wl), pbc="orthorhombic").run(traj(), system)
    each = per_copy(vp, system)
    copies = each.select("protein")
    yield "dielectric_protein_each", lambda: vp.PyDielectricPlan(copies, list(q), group_by="chain").run(
        traj(each), each, device="cpu")
    yield "current_protein_each", lambda: vp.PyCurrentPlan(copies, list(q), group_by="chain", lag_mode="ring",
                                                           max_lag=2).run(traj(each), each, device="cpu")
    yield "rotacf_protein_each", lambda: vp.PyRotAcfPlan(copies, group_by="chain", orientation=[1, 367]).run(
        traj(each), each, device="cpu")
    # The helices of the first protein (residues 4-11, 15-20 and 24-33 of it).
    first = ip[: int(np.argmax(np.diff(ip) > 1)) + 1] if np.any(np.diff(ip) > 1) else ip
    rel = np.asarray(system.atom_table()["resid"])[first]
    rel = rel - rel[0]
    helices = [first[(rel >= a) & (rel <= b)] for a, b in ((3, 10), (14, 19), (23, 32))]
    top = system.select_indices(np.concatenate([h[:40] for h in helices]).tolist())
    bottom = system.select_indices(np.concatenate([h[-40:] for h in helices]).tolist())
    yield "bundle", lambda: vp.PyBundlePlan(top, bottom, 3).run(traj(), system)
    water_atoms = np.stack([gw, gw + 1, gw + 2], axis=1).ravel().tolist()
    yield "gist", lambda: vp.PyGistDirectPlan(
        list(gw), list(gw + 1), list(gw + 2), [True] * len(gw), list(range(0, 3 * len(gw) + 1, 3)), water_atoms,
        ip.tolist(), list(q), [0.3] * n, [0.5] * n, [], 0.1, 1.2, True, length_scale=0.1, max_frames=3,
        record_pme_frame_totals=True).run(traj(), system, device="cpu")
    yield "hydorder", lambda: vp.PyHydOrderPlan(system.select_indices(ow.tolist()), bin=5.0).run(traj(), system)
    ends = lambda turns: sel(" or ".join(  # noqa: E731
        f"(protein and name N CA C O and resid {a}:{b})" for a, b in turns))
    yield "bundle", lambda: vp.PyBundlePlan(ends([(44, 46), (55, 57), (64, 66)]), ends([(49, 51), (58, 60), (70, 72)]),
                                            3).run(traj(), system)
    side = sel("(resname LYS and name NZ HZ1 HZ2 HZ3) or (resname ARG and name NE HE CZ NH1 HH11 HH12 NH2 HH21 "
               "HH22) or (resname GLU and name CD OE1 OE2) or (resname ASP and name CG OD1 OD2)")
    table = system.atom_table()
    qs = np.zeros(n)
    for i in side.indices:
        qs[i] = 0.25 if table["resname"][i] in ("LYS", "ARG") else -1.0 / 3.0
    kinds = [0 if qs[g[0]] > 0 else 1 for g in _residues(side.indices, table)]
    yield "saltbridge", lambda: vp.PySaltBridgePlan(side, list(qs), "resid").run(traj(), system)
    yield "ion_pair", lambda: vp.PyIonPairCorrelationPlan(side, 6.0, 6.0, group_types=kinds, lag_mode="ring").run(
        traj(), system, device="cpu")


def _residues(indices, table):
    """The atoms grouped by residue number, in residue order."""
    out = {}
    for i in indices:
        out.setdefault(table["resid"][i], []).append(i)
    return [out[r] for r in sorted(out)]


def villin_cube(vp, out):
    """villin's frames in a 51 A cube: the protein made whole along its
    chain (each step at its nearest image in the run's own cell), then every
    atom wrapped into the cube; a TRR in `out` (written once)."""
    path = out / "villin_cube51.trr"
    system = vp.PySystem.from_gro(str(VILLIN / "vil.gro"))
    if not path.is_file():
        x = vp.PyTrajectory.open_xtc(str(VILLIN / "vil.xtc"), system).read_frame_range(0, 101, 1)
        coords, cells = np.asarray(x["coords"], np.float64), np.asarray(x["box_matrix"], np.float64)
        ip = np.asarray(system.select("protein").indices)
        out.mkdir(parents=True, exist_ok=True)
        w = vp.PyTrajectoryWriter.open(str(path), "trr", system.n_atoms())
        for f in range(len(coords)):
            inv = np.linalg.inv(cells[f])
            steps = np.diff(coords[f, ip], axis=0) @ inv
            steps = (steps - np.round(steps)) @ cells[f]
            coords[f, ip] = coords[f, ip[0]] + np.vstack([np.zeros(3), np.cumsum(steps, axis=0)])
            w.write_frame(np.float32(np.mod(coords[f], 51.0)), time_ps=float(f),
                          box_matrix=np.float32(np.diag([51.0] * 3)))
        w.flush()
        del w
    return system, lambda s=system: vp.PyTrajectory.open_trr(str(path), s)  # noqa: E731


class Held:
    """vorn_py with every plan made through it kept alive until release().
    A build may keep a group's tree (the links that make it whole) per thread
    under the address of the group's atom list: a later plan whose list
    landed at a freed plan's address would walk that plan's tree, and on 3
    frames hide most of the cost of finding it. Plans kept alive keep their
    addresses to themselves."""

    def __init__(self, vp):
        self.vp, self.plans = vp, []

    def __getattr__(self, name):
        attr = getattr(self.vp, name)
        if not name.endswith("Plan"):
            return attr

        def make(*args, **kwargs):
            self.plans.append(attr(*args, **kwargs))
            return self.plans[-1]
        return make

    def release(self):
        self.plans.clear()


def best(fn, repeats):
    """Least processor time of `repeats` calls of fn."""
    times = []
    for _ in range(repeats):
        t0 = time.process_time()
        fn()
        times.append(time.process_time() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("replica_dir", nargs="?", default=os.path.join("/tmp", "vorn_whole_system", "replicas"))
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--only", default="")
    ap.add_argument("--inputs", default="")
    args = ap.parse_args()
    sys.path.insert(0, str(Path(args.build_dir).resolve() / "python"))
    import vorn_py as vp

    only = set(filter(None, args.only.split(",")))
    wanted = set(filter(None, args.inputs.split(",")))
    rd = Path(args.replica_dir)
    inputs = [("villin", VILLIN / "vil.gro", VILLIN / "vil.xtc"), ("villin_cube", None, None)] + [
        (r, rd / f"{r}.gro", rd / f"{r}.xtc") for r in ("vil_n2", "vil_n3", "cube_n2", "vilw_n2", "vilw_n3", "cube_n3")]
    for name, gro, xtc in inputs:
        if wanted and name not in wanted:
            continue
        if gro is None:
            system, traj = villin_cube(vp, Path(args.replica_dir))
        elif not xtc.is_file():
            print(f"{name}: {xtc} not found, skipped")
            continue
        else:
            system = vp.PySystem.from_gro(str(gro))
            traj = lambda s=system, xtc=xtc: vp.PyTrajectory.open_xtc(str(xtc), s)  # noqa: E731
        frames = traj().count_frames()
        held = Held(vp)
        for case, fn in cases(held, system, traj):
            if only and not any(case.startswith(o) for o in only):
                continue
            try:
                t = best(fn, args.repeats)
            except RuntimeError as e:  # the current and the distance take only orthorhombic cells
                print(f"{name:11s} {case:24s} skipped: {e}")
                continue
            per = min(frames, 3) if case == "gist" else frames
            print(f"{name:11s} {case:24s} {1e3 * t / per:10.2f} ms/frame", flush=True)
        held.release()


if __name__ == "__main__":
    main()
