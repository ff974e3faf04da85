"""The cost of periodic imaging in the plans that image every frame, on the
villin run (rhombic dodecahedron, 9,697 atoms, 101 frames), the same frames
with the protein whole and every atom wrapped into a 51 A cube (villin_cube,
written once into replica_dir), and the replicas vil_n2 and vil_n3 of
`bench/make_replicas.sh` (77,576 and 261,819 atoms, 3 frames) and its cubic
replica cube_n2 (for the current, which takes only orthorhombic cells); CPU,
one thread.

    python3 bench/bench_image.py [build_dir] [replica_dir] [--repeats N] [--only a,b]

Milliseconds a frame of `plan.run` (reading included), best of `repeats`, in
processor time of this process (steadier than wall time on a shared machine).
Run it with two builds to compare them:

  mdmat        PyMdmatPlan on the protein
  sorient      PySOrientPlan around the protein, 0-0.5 nm (and with use_com)
  spol         PySpolPlan around the protein, 0-0.32 nm
  dielectric   PyDielectricPlan: the protein as one chain, and every water
  current      PyCurrentPlan: the protein as one chain (orthorhombic cells)
  rotacf       PyRotAcfPlan: the protein's atoms 1 -> 367 as one chain, and
               every water's O-H vector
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


def cases(vp, system, traj):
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
    return system, lambda: vp.PyTrajectory.open_trr(str(path), system)  # noqa: E731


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
    args = ap.parse_args()
    sys.path.insert(0, str(Path(args.build_dir).resolve() / "python"))
    import vorn_py as vp

    only = set(filter(None, args.only.split(",")))
    inputs = [("villin", VILLIN / "vil.gro", VILLIN / "vil.xtc"), ("villin_cube", None, None),
              ("vil_n2", Path(args.replica_dir) / "vil_n2.gro", Path(args.replica_dir) / "vil_n2.xtc"),
              ("vil_n3", Path(args.replica_dir) / "vil_n3.gro", Path(args.replica_dir) / "vil_n3.xtc"),
              ("cube_n2", Path(args.replica_dir) / "cube_n2.gro", Path(args.replica_dir) / "cube_n2.xtc")]
    for name, gro, xtc in inputs:
        if gro is None:
            system, traj = villin_cube(vp, Path(args.replica_dir))
        elif not xtc.is_file():
            print(f"{name}: {xtc} not found, skipped")
            continue
        else:
            system = vp.PySystem.from_gro(str(gro))
            traj = lambda: vp.PyTrajectory.open_xtc(str(xtc), system)  # noqa: E731
        frames = traj().count_frames()
        for case, fn in cases(vp, system, traj):
            if only and not any(case.startswith(o) for o in only):
                continue
            try:
                t = best(fn, args.repeats)
            except RuntimeError as e:  # the current takes only orthorhombic cells
                print(f"{name:8s} {case:20s} skipped: {e}")
                continue
            per = min(frames, 3) if case == "gist" else frames
            print(f"{name:8s} {case:20s} {1e3 * t / per:10.2f} ms/frame", flush=True)


if __name__ == "__main__":
    main()
