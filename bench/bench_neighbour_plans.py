"""Solvent and free-volume analyses on a salt-water box against their peers,
single thread, end to end from the files.

    python3 bench/bench_neighbour_plans.py [work_dir] [build_dir] [repeats]

The box (SPC/E water with 16 Na+ and 16 Cl-, cubic 30 A cell, liquid
density, 1,001 frames) is made once by `bench/make_water_box.sh work 3.0
1001 16` into `work_dir` (default: vorn_salt_bench in the temporary
directory). Each analysis is checked against its peer's numbers, then ours
and the peer run interleaved `repeats` times; the medians and their ratio
(ours / peer: below 1, ours is faster) are printed.

  tetrahedral order  PyHydOrderPlan (OW, 3 A voxels) against MDAnalysis
                     reading plus a SciPy periodic cKDTree 4-nearest query
                     per frame (mean Sg compared);
  structure factor   PyStructureFactorPlan (OW, 150 bins to 15 A) against
                     PyRdfPlan on the same pairs (g(r) compared);
  sorient            PySOrientPlan around the Na+ ions (0-0.5 nm) against
                     gmx sorient;
  spol               PySpolPlan around the Na+ ions (0-0.32 nm) against
                     gmx spol;
  bondi              PyBondiFfvPlan (all atoms, 1000 points per nm^3, first
                     `BONDI_FRAMES` frames) against a NumPy Monte Carlo on
                     the same points (SplitMix64 reproduced in NumPy, a
                     periodic cKDTree for the nearby atoms).

`python3 bench/bench_neighbour_plans.py ions [build_dir] [repeats]` times
ion randomisation on the villin run (PyRandomizeIonsPlan, Na and Cl around
the protein at 5 A), for before/after comparisons between builds. The
environment variable BENCH_ONLY (comma-separated names: tetrahedral,
structure, sorient, spol, bondi) limits the run.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

os.environ["OMP_NUM_THREADS"] = "1"
warnings.simplefilter("ignore")

import numpy as np  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, "..")
mode_ions = len(sys.argv) > 1 and sys.argv[1] == "ions"
work = sys.argv[1] if len(sys.argv) > 1 and not mode_ions else os.path.join(tempfile.gettempdir(), "vorn_salt_bench")
build = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "build")
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
sys.path.insert(0, os.path.join(build, "python"))
import vorn_py as vp  # noqa: E402

BONDI_FRAMES = 101
ONLY = [x for x in os.environ.get("BENCH_ONLY", "").split(",") if x]


def wanted(name):
    return not ONLY or name in ONLY


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def compare(name, ours, peer):
    """Ours and the peer run interleaved; medians and their ratio."""
    to, tp = [], []
    for _ in range(repeats):
        to.append(timed(ours)[0])
        tp.append(timed(peer)[0])
    mo, mp = statistics.median(to), statistics.median(tp)
    print(f"{name:<20} ours {mo:8.3f} s   peer {mp:8.3f} s   ours/peer {mo / mp:6.2f}", flush=True)
    return mo / mp


def ions_bench():
    villin = os.path.join(root, "..", "shared", "data", "villin")
    gro, xtc = os.path.join(villin, "vil.gro"), os.path.join(villin, "vil.xtc")
    system = vp.PySystem.from_gro(gro)
    ions, protein = system.select("resname NA CL"), system.select("protein")

    def run():
        plan = vp.PyRandomizeIonsPlan(ions, seed=7, around=protein, by=5.0)
        return plan.run(vp.PyTrajectory.open_xtc(xtc, system), system)

    times = [timed(run)[0] for _ in range(repeats)]
    print(f"ion randomisation on villin: median {statistics.median(times):.3f} s over {repeats} runs")


def splitmix_points(seed, frame, n, lengths):
    """The plan's points of one frame: SplitMix64 seeded with frame * gamma ^ seed."""
    gamma = np.uint64(0x9E3779B97F4A7C15)
    with np.errstate(over="ignore"):
        s0 = np.uint64(frame) * gamma ^ np.uint64(seed)
        z = s0 + np.arange(1, 3 * n + 1, dtype=np.uint64) * gamma
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    u = (z >> np.uint64(11)).astype(np.float64) * 2.0 ** -53
    return u.reshape(n, 3) * lengths


def main():
    import MDAnalysis as mda
    from scipy.spatial import cKDTree

    gro, xtc, tpr = (os.path.join(work, "water_box" + ext) for ext in (".gro", ".xtc", ".tpr"))
    if not all(os.path.exists(p) for p in (gro, xtc, tpr)):
        print(f"making the salt-water box in {work} (GROMACS, a few minutes)")
        subprocess.run(["bash", os.path.join(here, "make_water_box.sh"), work, "3.0", "1001", "16"], check=True)
    system = vp.PySystem.from_gro(gro)
    names = list(system.atom_table()["name"])
    ow = [i for i, n in enumerate(names) if n == "OW"]
    na = [i for i, n in enumerate(names) if n == "NA"]
    sol = [i for i, n in enumerate(names) if n in ("OW", "HW1", "HW2")]
    ow_sel = system.select("name OW")
    print(f"{len(names)} atoms, {len(ow)} waters, {len(na)} Na+, 1 thread, medians of {repeats}")
    ratios = {}

    # Tetrahedral order.
    def ours_hyd():
        return vp.PyHydOrderPlan(ow_sel, bin=3.0).run(vp.PyTrajectory.open_xtc(xtc, system), system)

    def peer_hyd():
        u = mda.Universe(gro, xtc)
        o = u.select_atoms("name OW")
        total, count = 0.0, 0
        for ts in u.trajectory:
            box = ts.dimensions[:3].astype(np.float64)
            p = np.mod(o.positions.astype(np.float64), box)
            tree = cKDTree(p, boxsize=box)
            _, idx = tree.query(p, k=5)
            d = p[idx[:, 1:]] - p[:, None, :]
            d -= np.round(d / box) * box
            u4 = d / np.linalg.norm(d, axis=2)[:, :, None]
            cos = np.einsum("nik,njk->nij", u4, u4)
            iu = np.triu_indices(4, 1)
            sg = 3.0 / 32.0 * ((cos[:, iu[0], iu[1]] + 1.0 / 3.0) ** 2).sum(axis=1)
            total += sg.sum()
            count += sg.size
        return total / count

    if wanted("tetrahedral"):
        ours_sg, peer_sg = ours_hyd()["sg_mean"], peer_hyd()
        print(f"tetrahedral order: mean Sg ours {ours_sg:.6f}, SciPy {peer_sg:.6f}")
        ratios["tetrahedral order"] = compare("tetrahedral order", ours_hyd, peer_hyd)

    # Structure factor against the radial distribution on the same pairs.
    def ours_sf():
        return vp.PyStructureFactorPlan(ow_sel, 150, 15.0, 100, 10.0).run(vp.PyTrajectory.open_xtc(xtc, system), system)

    def peer_rdf():
        return vp.PyRdfPlan(ow_sel, ow_sel, 150, 15.0).run(vp.PyTrajectory.open_xtc(xtc, system), system)

    if wanted("structure"):
        g_sf, g_rdf = ours_sf()[1], np.asarray(peer_rdf()[1])
        print(f"structure factor: g(r) max difference from PyRdfPlan {np.abs(g_sf - g_rdf).max():.2e}")
        ratios["structure factor"] = compare("structure factor", ours_sf, peer_rdf)

    # gmx sorient and spol around the first Na+.
    gmx_dir = tempfile.mkdtemp(prefix="vorn_gmx_")
    ndx = os.path.join(gmx_dir, "index.ndx")
    with open(ndx, "w") as f:
        f.write("[ ION ]\n" + "\n".join(str(i + 1) for i in na) + "\n[ SOL ]\n" + "\n".join(str(i + 1) for i in sol) + "\n")

    def gmx(*args):
        out = subprocess.run(["gmx", "-quiet", *map(str, args), "-s", tpr, "-f", xtc, "-n", ndx], input="0\n1\n",
                             capture_output=True, text=True, cwd=gmx_dir, env={**os.environ, "GMX_MAXBACKUP": "-1"})
        if out.returncode != 0:
            raise RuntimeError(out.stderr[-2000:])
        return out.stdout + out.stderr

    ion = system.select_indices(na)
    h1, h2 = [i + 1 for i in ow], [i + 2 for i in ow]

    def ours_so():
        return vp.PySOrientPlan(ion, ow, h1, h2, r_min=0.0, r_max=0.5, length_scale=0.1).run(
            vp.PyTrajectory.open_xtc(xtc, system), system)

    if wanted("sorient"):
        log = gmx("sorient", "-rmin", 0, "-rmax", 0.5)
        shell = float(log.split("Average nr of molecules between 0 and 0.5 nm:")[1].split()[0])
        print(f"sorient: molecules within 0.5 nm ours {ours_so()['average_shell_size']:.3f}, gmx {shell:.3f}")
        ratios["sorient"] = compare("sorient", ours_so, lambda: gmx("sorient", "-rmin", 0, "-rmax", 0.5))

    charges = [{"OW": -0.8476, "HW1": 0.4238, "HW2": 0.4238, "NA": 1.0, "CL": -1.0}[n] for n in names]

    def ours_sp():
        return vp.PySpolPlan(ion, ow, h1, h2, charges, r_min=0.0, r_max=0.32, bin=0.01, length_scale=0.1).run(
            vp.PyTrajectory.open_xtc(xtc, system), system)

    if wanted("spol"):
        log = gmx("spol", "-rmin", 0, "-rmax", 0.32, "-bw", 0.01)
        dip = float(log.split("Average dipole:")[1].split()[0])
        print(f"spol: average dipole ours {ours_sp()['average_dipole'] * 48.0321 / 48.02689838129496:.5f} D, "
              f"gmx {dip:.5f} D")
        ratios["spol"] = compare("spol", ours_sp, lambda: gmx("spol", "-rmin", 0, "-rmax", 0.32, "-bw", 0.01))

    if wanted("bondi"):
        ratios["bondi"] = bondi(system, gro, xtc, gmx_dir)
    print("ratios (ours / peer):", ", ".join(f"{k} {v:.2f}" for k, v in ratios.items()))


def bondi(system, gro, xtc, gmx_dir):
    """Bondi free volume on the first frames, against NumPy on the same points."""
    import MDAnalysis as mda
    from scipy.spatial import cKDTree

    short = os.path.join(gmx_dir, "short.xtc")
    u = mda.Universe(gro, xtc)
    with mda.Writer(short, u.atoms.n_atoms) as w:
        for ts in u.trajectory[:BONDI_FRAMES]:
            w.write(u.atoms)
    radius = {"H": 1.2, "O": 1.52, "CL": 1.75}
    elements = list(system.atom_table()["element"])
    reach = np.array([radius.get(e.upper(), 1.7) for e in elements])
    everything = system.select("all")

    def ours_ffv():
        return vp.PyBondiFfvPlan(everything, seed=3).run(vp.PyTrajectory.open_xtc(short, system), system)

    def peer_ffv():
        v = mda.Universe(gro, short)
        fractions = []
        for ts in v.trajectory:
            box = ts.dimensions[:3].astype(np.float64)
            n = max(int(np.floor(1000.0 * np.prod(box) / 1000.0 + 0.5)), 1)
            q = splitmix_points(3, ts.frame, n, box)
            p = np.mod(v.atoms.positions.astype(np.float64), box)
            tree = cKDTree(p, boxsize=box)
            # The twelve nearest atoms within the largest reach (a point in
            # water has about two within 1.75 A).
            d, idx = tree.query(np.mod(q, box), k=12, distance_upper_bound=reach.max())
            covered = (d < np.append(reach, 0.0)[idx]).any(axis=1)
            free = int(n - covered.sum())
            fractions.append(free / n)
        return np.array(fractions)

    ours_h, peer_h = ours_ffv()["raw_free_volume_fraction"], peer_ffv()
    print(f"bondi: free fraction ours {ours_h.mean():.5f}, NumPy {peer_h.mean():.5f}, "
          f"frames equal {np.sum(np.abs(ours_h - peer_h) < 1e-6)}/{len(ours_h)}")
    return compare("bondi", ours_ffv, peer_ffv)


if __name__ == "__main__":
    ions_bench() if mode_ions else main()
