"""The cost of making one large group whole, through the plans that do it
every frame (FrameImage::whole_group), on CPU, one thread.

    python3 bench/bench_whole_groups.py BUILD_DIR REPLICA_DIR [--only a,b] [--repeats N] [--json out.json]
        [--timeout S] [--crowd-timeout S] [--skip-largest] [--max-gb G] [--villin DIR]

REPLICA_DIR holds the replicas of bench/make_replicas.sh (vil_n2, vil_n3:
77,576 and 261,819 atoms in a rhombic dodecahedron; cube_n2, cube_n3:
138,400 and 467,100 atoms in a cube). Milliseconds a frame of `plan.run`
(reading included), best of `repeats`, in processor time; every plan of a
scene kept alive until the scene is done (see bench_image.Held). Each scene
runs in a process of its own, with a timeout; a scene that fails or dies
marks its rows so. --only keeps the rows whose name starts with one of its
entries (`--only a_,g_diel` keeps every a row and the crowds' dielectric).

  a_{pw3,pw5,pw10}_<input>  PyDielectricPlan, group_by="chain" (a GRO file has
                 no chains: one group): the protein copies and every 3rd,
                 5th or 10th water (OW, HW1, HW2); a_pow_<input> the
                 protein and every water's oxygen alone. Protein charges
                 from the topology (vil_n1.tpr through MDAnalysis; +1 and -1
                 on its ends without it), waters -0.834/0.417/0.417, the
                 oxygens alone +-0.1 in turn; vil_n2, vil_n3, cube_n2, cube_n3
  b_...          the same groups as the first selection of PyAnglePlan
                 (group, first residue, last residue of the first copy,
                 pbc="orthorhombic"); cubes only
  c_water_<input>     every water as one group (dielectric)
  d_proteins_<input>  the protein copies as one group (dielectric); vil_n*
  e_rotacf_{oh,hh}_vil_n2  PyRotAcfPlan on every water as one group, its
                 first water's O-H and H-H as anchors
  f_distance_<input>  PyDistancePlan(protein, waters, pbc="orthorhombic");
                 cubes
  g_{diel,rotacf}_K<K>_s<s>  crowds: a rod of 22 atoms 1.5 A apart along x
                 in a 40 A cube and K atoms uniform within +-s A of a point
                 1.5 A past its end, one group, 3 frames (the scene moved by
                 three vectors and wrapped); the dielectric (rod's ends +1
                 and -1) and RotAcf on the rod's first bond. Seconds a frame
                 and the peak growth of resident memory (MB), each in a
                 process of its own under --crowd-timeout; after a timeout
                 or a failure the larger crowds of that s are not tried
  h_{all,protein,sparse}  villin's protein made whole, laid along x in a
                 cell 1.7 A longer than its x extent and 60 x 60 A across,
                 with 1,800 uncharged atoms at random at least 3 A from
                 every atom and each other; 11 frames (small turns about x,
                 jitter, the scene moved and wrapped): the protein and the
                 atoms as one group, the protein alone, the atoms alone
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_image import Held, best  # noqa: E402

REPLICAS = ("vil_n2", "vil_n3", "cube_n2", "cube_n3")
CROWD_K = (10000, 20000, 50000, 100000, 200000)
CROWD_S = (0.0, 1e-6, 1e-3, 0.015, 0.03, 0.5)
STRIDES = (("pw3", 3), ("pw5", 5), ("pw10", 10))


def status_mb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return float(line.split()[1]) / 1024.0
    return 0.0


def replica_rows(name):
    cube = name.startswith("cube")
    groups = [s for s, _ in STRIDES] + ["pow"]
    rows = [f"a_{g}_{name}" for g in groups]
    rows += [f"b_{g}_{name}" for g in groups] if cube else []
    rows += [f"c_water_{name}"]
    rows += [] if cube else [f"d_proteins_{name}"]
    rows += [f"e_rotacf_oh_{name}", f"e_rotacf_hh_{name}"] if name == "vil_n2" else []
    rows += [f"f_distance_{name}"] if cube else []
    return rows


def crowd_name(plan, k, s):
    return f"g_{plan}_K{k}_s{s:g}"


# ---- scenes (each run in a child process) ---------------------------------

def protein_charges(replica_dir, n_protein):
    """The charges of one protein copy from the topology, or +1/-1 on its ends."""
    try:
        import MDAnalysis as mda
        q = mda.Universe(str(replica_dir / "vil_n1.tpr")).select_atoms("protein").charges
        if len(q) == n_protein:
            return np.asarray(q, np.float64)
    except Exception:  # noqa: BLE001 - no MDAnalysis or no topology: the ends alone
        pass
    q = np.zeros(n_protein)
    q[0], q[-1] = 1.0, -1.0
    return q


def replica_scene(vp, args, name, wanted):
    rd = Path(args.replica_dir)
    system = vp.PySystem.from_gro(str(rd / f"{name}.gro"))
    traj = lambda: vp.PyTrajectory.open_xtc(str(rd / f"{name}.xtc"), system)  # noqa: E731
    frames = traj().count_frames()
    sel, pick = system.select, system.select_indices
    ip = np.asarray(sel("protein").indices)
    ow = np.asarray(sel("resname SOL and name OW").indices)
    cuts = np.flatnonzero(np.diff(ip) > 1)
    copy0 = ip[: cuts[0] + 1] if len(cuts) else ip
    q = np.zeros(system.n_atoms())
    q[ip] = np.tile(protein_charges(rd, len(copy0)), len(ip) // len(copy0))
    q[ow], q[ow + 1], q[ow + 2] = -0.834, 0.417, 0.417
    q_ow = q.copy()
    q_ow[ow + 1] = q_ow[ow + 2] = 0.0
    q_ow[ow] = np.resize([0.1, -0.1], len(ow))
    if len(ow) % 2:
        q_ow[ow[-1]] = 0.0
    resid = np.asarray(system.atom_table()["resid"])[copy0]
    first, last = copy0[resid == resid[0]], copy0[resid == resid[-1]]

    def waters(w):
        return np.stack([w, w + 1, w + 2], axis=1).ravel()
    groups = {g: (np.sort(np.concatenate([ip, waters(ow[::k])])), q) for g, k in STRIDES}
    groups["pow"] = (np.sort(np.concatenate([ip, ow])), q_ow)

    # Each plan takes atom lists of its own (no tree carried between plans
    # by the address of a shared list).
    def diel(atoms, charges):
        return lambda: held.PyDielectricPlan(pick(atoms.tolist()), list(charges), group_by="chain").run(
            traj(), system, device="cpu")

    def angle(atoms):
        return lambda: held.PyAnglePlan(pick(atoms.tolist()), pick(first.tolist()), pick(last.tolist()),
                                        pbc="orthorhombic").run(traj(), system)

    def rotacf(orientation):
        return lambda: held.PyRotAcfPlan(pick(waters(ow).tolist()), group_by="chain",
                                         orientation=orientation).run(traj(), system, device="cpu")
    runs = {}
    for g, (atoms, charges) in groups.items():
        runs[f"a_{g}_{name}"] = diel(atoms, charges)
        runs[f"b_{g}_{name}"] = angle(atoms)
    runs[f"c_water_{name}"] = diel(waters(ow), q)
    runs[f"d_proteins_{name}"] = diel(ip, q)
    runs[f"e_rotacf_oh_{name}"] = rotacf([1, 2])
    runs[f"e_rotacf_hh_{name}"] = rotacf([2, 3])
    runs[f"f_distance_{name}"] = lambda: held.PyDistancePlan(
        pick(ip.tolist()), pick(waters(ow).tolist()), pbc="orthorhombic").run(traj(), system)
    held = Held(vp)
    return [(row, lambda r=runs[row]: (1e3 * best(r, args.repeats) / frames, "ms/frame")) for row in wanted]


def wrapped(x, box):
    return x - np.floor(x / box) * box


def crowd_scene(vp, args, plan, k, s):
    """The rod and its crowd, one group, three frames; seconds a frame and
    the peak growth of resident memory."""
    box = np.array([40.0, 40.0, 40.0])
    rng = np.random.default_rng(11)
    rod = np.array([[4.0 + 1.5 * i, 20.0, 20.0] for i in range(22)])
    tip = rod[-1] + [1.5, 0.0, 0.0]
    x = np.concatenate([rod, tip + rng.uniform(-s, s, (k, 3)) if s > 0 else np.repeat([tip], k, axis=0)])
    moves = np.array([[0.0, 0.0, 0.0], [13.7, -8.1, 21.3], [-27.9, 31.4, 5.5]])
    coords = np.float32([wrapped(x + v, box) for v in moves])
    n = len(x)
    system = vp.PySystem.from_arrays({"name": ["C"] * 22 + ["X"] * k, "resname": ["ROD"] * 22 + ["CRD"] * k,
                                      "resid": [1] * 22 + [2] * k, "chain": ["A"] * n})
    q = np.zeros(n)
    q[0], q[21] = 1.0, -1.0
    all_atoms = system.select("all")
    trajs = [vp.PyTrajectory.from_numpy(coords, box=np.float32(box), time_ps=np.arange(3.0))
             for _ in range(args.repeats)]
    held = Held(vp)
    make = {"diel": lambda: held.PyDielectricPlan(all_atoms, list(q), group_by="chain").run(
                trajs.pop(), system, device="cpu"),
            "rotacf": lambda: held.PyRotAcfPlan(all_atoms, group_by="chain", orientation=[1, 2]).run(
                trajs.pop(), system, device="cpu")}[plan]

    def timed():
        try:  # the peak from here on (setting up held more for a moment)
            Path("/proc/self/clear_refs").write_text("5")
        except OSError:
            pass
        rss0, times = status_mb("VmRSS"), []
        for _ in range(args.repeats):
            t0 = time.process_time()
            make()
            times.append(time.process_time() - t0)
            if times[-1] > 20.0:  # one run of a slow crowd is figure enough
                break
        return min(times) / 3, "s/frame", status_mb("VmHWM") - rss0
    return [(crowd_name(plan, k, s), timed)]


def sparse_frames(villin_dir, replica_dir):
    """Villin's protein made whole and laid along x, 1,800 atoms strewn at
    least 3 A from everything, 11 frames; (coords, box, protein charges)."""
    import MDAnalysis as mda
    from scipy.spatial import cKDTree
    u = mda.Universe(str(replica_dir / "vil_n1.tpr"), str(villin_dir / "vil.gro"))
    prot = u.select_atoms("protein")
    p = prot.unwrap(compound="fragments").astype(np.float64)
    p -= p.mean(axis=0)
    axes = np.linalg.eigh(p.T @ p)[1][:, ::-1]  # the longest axis first
    p = p @ axes
    box = np.array([np.ptp(p[:, 0]) + 1.7, 60.0, 60.0])
    p += np.array([0.85, 30.0, 30.0]) - [p[:, 0].min(), 0.0, 0.0]
    rng = np.random.default_rng(7)
    tree = cKDTree(wrapped(p, box), boxsize=box)
    sparse = np.empty((0, 3))
    while len(sparse) < 1800:
        c = rng.uniform(0, box)
        d = sparse - c
        d -= box * np.round(d / box)
        if not tree.query_ball_point(c, 3.0) and not np.any(np.einsum("ij,ij->i", d, d) < 9.0):
            sparse = np.vstack([sparse, c])
    frames = []
    for f in range(11):
        a = np.radians(2.0 * f)
        turn = np.array([[1, 0, 0], [0, np.cos(a), -np.sin(a)], [0, np.sin(a), np.cos(a)]])
        centre = p.mean(axis=0)
        pf = (p - centre) @ turn.T + centre + rng.normal(0, 0.05, p.shape)
        sf = sparse + rng.normal(0, 0.1, sparse.shape)
        frames.append(wrapped(np.concatenate([pf, sf]) + rng.uniform(0, box), box))
    return np.float32(frames), box, np.asarray(prot.charges, np.float64)


def sparse_scene(vp, args, wanted):
    coords, box, qp = sparse_frames(Path(args.villin), Path(args.replica_dir))
    npro, n = len(qp), coords.shape[1]
    system = vp.PySystem.from_arrays({"name": ["C"] * n, "resname": ["PRO"] * npro + ["SPR"] * (n - npro),
                                      "resid": [1] * npro + [2] * (n - npro), "chain": ["A"] * n})
    q = np.concatenate([qp, np.zeros(n - npro)])
    atoms = {"h_all": np.arange(n), "h_protein": np.arange(npro), "h_sparse": np.arange(npro, n)}
    held = Held(vp)

    def diel(a):
        return lambda: held.PyDielectricPlan(system.select_indices(a.tolist()), list(q), group_by="chain").run(
            vp.PyTrajectory.from_numpy(coords, box=np.float32(box), time_ps=np.arange(11.0)), system, device="cpu")
    return [(row, lambda r=diel(atoms[row]): (1e3 * best(r, args.repeats) / 11, "ms/frame")) for row in wanted]


def child(args):
    sys.path.insert(0, str(Path(args.build_dir).resolve() / "python"))
    import vorn_py as vp
    kind, *rest = args.child.split(":")
    if kind == "crowd":
        cap = int(args.max_gb * (1 << 30))
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        rows = crowd_scene(vp, args, rest[0], int(rest[1]), float(rest[2]))
    elif kind == "sparse":
        rows = sparse_scene(vp, args, rest[0].split(","))
    else:
        rows = replica_scene(vp, args, kind, rest[0].split(","))
    for row, timed in rows:
        try:
            got = timed()
            out = {"value": got[0], "unit": got[1], "status": "ok"}
            if len(got) > 2:
                out["rss_mb"] = got[2]
        except Exception as e:  # noqa: BLE001 - a plan a build lacks or refuses: the row records why
            out = {"status": f"failed: {type(e).__name__}: {e}"}
        print("ROW " + json.dumps({"row": row, **out}), flush=True)


# ---- the parent: scenes in processes of their own -------------------------

def run_child(args, scene, rows, timeout):
    cmd = [sys.executable, __file__, args.build_dir, args.replica_dir, "--child", scene,
           "--repeats", str(args.repeats), "--max-gb", str(args.max_gb), "--villin", args.villin]
    got = {}
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        why = f"exit {p.returncode}: {p.stderr.strip().splitlines()[-1] if p.stderr.strip() else ''}"
        out = p.stdout
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        why = f"timeout ({timeout:g} s)"
    for line in out.splitlines():
        if line.startswith("ROW "):
            r = json.loads(line[4:])
            got[r.pop("row")] = r
    for row in rows:
        got.setdefault(row, {"status": why if why.startswith("timeout") else "failed: " + why})
    return got


def show(row, r):
    if r.get("status") != "ok":
        print(f"{row:32s} {r['status']}", flush=True)
        return
    extra = f"  {r['rss_mb']:9.1f} MB peak growth" if "rss_mb" in r else ""
    print(f"{row:32s} {r['value']:12.4g} {r['unit']}{extra}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("replica_dir")
    ap.add_argument("--only", default="")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--json", default="")
    ap.add_argument("--timeout", type=float, default=3600.0, help="seconds for a replica scene")
    ap.add_argument("--crowd-timeout", type=float, default=300.0, help="seconds for one crowd")
    ap.add_argument("--skip-largest", action="store_true", help="no crowd of 200,000 atoms")
    ap.add_argument("--max-gb", type=float, default=12.0, help="address space of a crowd's process")
    ap.add_argument("--villin", default=str(HERE.parent.parent / "shared" / "data" / "villin"))
    ap.add_argument("--child", default="", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args)

    only = tuple(filter(None, args.only.split(",")))
    keep = lambda rows: [r for r in rows if not only or r.startswith(only)]  # noqa: E731
    results = {}
    print(f"build {args.build_dir}, replicas {args.replica_dir}, best of {args.repeats}", flush=True)
    for name in REPLICAS:
        rows = keep(replica_rows(name))
        if not rows:
            continue
        if not (Path(args.replica_dir) / f"{name}.xtc").is_file():
            results.update({r: {"status": "no input"} for r in rows})
            continue
        got = run_child(args, f"{name}:{','.join(rows)}", rows, args.timeout)
        for row in rows:
            results[row] = got[row]
            show(row, got[row])
    for plan in ("diel", "rotacf"):
        for s in CROWD_S:
            stop = ""
            for k in CROWD_K[:-1] if args.skip_largest else CROWD_K:
                row = crowd_name(plan, k, s)
                if not keep([row]):
                    continue
                if stop:
                    results[row] = {"status": stop}
                else:
                    results[row] = run_child(args, f"crowd:{plan}:{k}:{s!r}", [row], args.crowd_timeout)[row]
                    if results[row]["status"] != "ok":
                        stop = f"not tried ({crowd_name(plan, k, s)}: {results[row]['status']})"
                show(row, results[row])
    rows = keep(["h_all", "h_protein", "h_sparse"])
    if rows:
        got = run_child(args, "sparse:" + ",".join(rows), rows, args.timeout)
        for row in rows:
            results[row] = got[row]
            show(row, got[row])
        if all(results.get(r, {}).get("status") == "ok" for r in ("h_all", "h_protein", "h_sparse")):
            v = {r: results[r]["value"] for r in ("h_all", "h_protein", "h_sparse")}
            print(f"h_all / (h_protein + h_sparse): x{v['h_all'] / (v['h_protein'] + v['h_sparse']):.2f}")
    if args.json:
        Path(args.json).write_text(json.dumps({"build": os.path.abspath(args.build_dir), "repeats": args.repeats,
                                               "rows": results}, indent=1))


if __name__ == "__main__":
    main()
