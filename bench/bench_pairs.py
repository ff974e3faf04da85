"""Pair-distance analyses on a water box against MDTraj and MDAnalysis,
single thread.

    python3 bench/bench_pairs.py [work_dir] [build_dir] [repeats]

The water box (SPC/E, cubic 30 A cell, about 2,650 atoms and 884 waters,
1,001 frames) is made once by bench/make_water_box.sh with GROMACS into
`work_dir` (default: vorn_pairs_bench in the temporary directory).

Analyses, each checked against the peer's numbers before it is timed:
  rdf       oxygen-oxygen g(r), 100 bins to 10 A, minimum image: PyRdfPlan
            against MDTraj compute_rdf (every unique pair) and MDAnalysis
            InterRDF (self pairs excluded);
  hbonds    water hydrogen bonds per frame (O-O within 3 A, O-H...O at
            least 150 degrees): PyHbondPlan against MDAnalysis
            HydrogenBondAnalysis;
  contacts  share of the oxygen pairs within 3.5 A in the first frame that
            are still within it: PyNativeContactsPlan against MDTraj
            compute_contacts (closest-heavy, the contacts found on the
            first frame, then measured over the run);
  shell     oxygens within 3.5 A of the first 40 waters' oxygens:
            PyWatershellPlan against MDTraj compute_neighbors.
Two times per tool, best of `repeats`: end to end (from the files to the
result) and compute only (coordinates already in memory). Ratios are peer
time / vorn time (above 1: vorn is faster).
"""
import os
import subprocess
import sys
import tempfile
import time
import warnings

os.environ["OMP_NUM_THREADS"] = "1"
warnings.simplefilter("ignore")

import numpy as np  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
work = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.gettempdir(), "vorn_pairs_bench")
build = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "build")
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
sys.path.insert(0, os.path.join(build, "python"))

gro, pdb, xtc = (os.path.join(work, "water_box" + ext) for ext in (".gro", ".pdb", ".xtc"))
if not all(os.path.exists(p) for p in (gro, pdb, xtc)):
    print(f"making the water box in {work} (GROMACS, about a minute)")
    subprocess.run(["bash", os.path.join(here, "make_water_box.sh"), work], check=True)

import MDAnalysis as mda  # noqa: E402
import mdtraj as md  # noqa: E402
from MDAnalysis.analysis.hydrogenbonds import HydrogenBondAnalysis  # noqa: E402
from MDAnalysis.analysis.rdf import InterRDF  # noqa: E402

import vorn_py as vp  # noqa: E402


def best(fn):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


system = vp.PySystem.from_gro(gro)
ow = system.select("name OW")
o_idx = np.asarray(ow.indices)
h1, h2 = (np.asarray(system.select(f"name {n}").indices) for n in ("HW1", "HW2"))
# Each donor once per hydrogen: O1 H1a, O1 H1b, O2 H2a, ...
donors = system.select_indices(np.repeat(o_idx, 2).tolist())
hydrogens = system.select_indices(np.column_stack([h1, h2]).ravel().tolist())

loaded = md.load(xtc, top=gro)
coords = loaded.xyz * np.float32(10.0)
boxes = (loaded.unitcell_lengths * np.float32(10.0)).astype(np.float32)
n_frames = loaded.n_frames


def from_file():
    return vp.PyTrajectory.open_xtc(xtc, system)


def in_memory():
    return vp.PyTrajectory.from_numpy(coords, box=boxes)


u_mem = mda.Universe(gro, xtc, in_memory=True)
rows = []


def record(name, vorn_e2e, vorn_c, peers):
    rows.append((name, vorn_e2e, vorn_c, peers))


# ---- radial distribution ---------------------------------------------------
rdf_plan = vp.PyRdfPlan(ow, ow, 100, 10.0)
pairs = loaded.topology.select_pairs(o_idx, o_idx)


def md_rdf(t):
    return md.compute_rdf(t, pairs, r_range=(0.0, 1.0), n_bins=100)[1]


def mda_rdf(u):
    og = u.atoms[o_idx]
    return InterRDF(og, og, nbins=100, range=(0.0, 10.0), exclusion_block=(1, 1)).run()


v_e2e, (r, g, counts) = best(lambda: rdf_plan.run(from_file(), system, device="cpu"))
v_c, (_, g_c, counts_c) = best(lambda: rdf_plan.run(in_memory(), system, device="cpu"))
assert np.array_equal(counts, counts_c)
md_e2e, g_md = best(lambda: md_rdf(md.load(xtc, top=gro)))
md_c, _ = best(lambda: md_rdf(loaded))
mda_e2e, ird = best(lambda: mda_rdf(mda.Universe(gro, xtc)))
mda_c, _ = best(lambda: mda_rdf(u_mem))
# MDAnalysis counts ordered pairs as vorn does; bins may differ where a
# distance lies within rounding of an edge.
assert np.abs(ird.results.count - counts).sum() <= 1e-4 * counts.sum()
# MDTraj normalises by unique pairs, n (n - 1) / 2, vorn by n^2 / 2.
n = len(o_idx)
assert np.allclose(g * n / (n - 1), g_md, rtol=2e-3, atol=2e-3)
record("rdf", v_e2e, v_c, [("MDTraj", md_e2e, md_c), ("MDAnalysis", mda_e2e, mda_c)])

# ---- hydrogen bonds --------------------------------------------------------
hb_plan = vp.PyHbondPlan(donors, ow, 3.0, hydrogens=hydrogens, angle_cutoff=150.0)


def mda_hbonds(u):
    h = HydrogenBondAnalysis(u, donors_sel="name OW", hydrogens_sel="name HW1 HW2", acceptors_sel="name OW",
                             d_a_cutoff=3.0, d_h_a_angle_cutoff=150.0)
    h.run()
    return h.count_by_time()


v_e2e, (_, hb) = best(lambda: hb_plan.run(from_file(), system, device="cpu"))
v_c, (_, hb_c) = best(lambda: hb_plan.run(in_memory(), system, device="cpu"))
assert np.array_equal(hb, hb_c)
mda_e2e, hb_mda = best(lambda: mda_hbonds(mda.Universe(gro, xtc)))
mda_c, _ = best(lambda: mda_hbonds(u_mem))
# Frames with a pair within rounding of a cutoff may differ by a bond.
assert np.abs(hb[:, 0] - hb_mda).max() <= 2 and np.mean(hb[:, 0] == hb_mda) > 0.9
record("hbonds", v_e2e, v_c, [("MDAnalysis", mda_e2e, mda_c)])

# ---- native contacts ---------------------------------------------------------
nc_plan = vp.PyNativeContactsPlan(ow, cutoff=3.5, pbc="orthorhombic")
residue_of_o = np.array([loaded.topology.atom(int(a)).residue.index for a in o_idx])
every_pair = np.column_stack([residue_of_o[i] for i in np.triu_indices(len(o_idx), 1)])


def md_contacts(t):
    d0, _ = md.compute_contacts(t[0], contacts=every_pair, scheme="closest-heavy", ignore_nonprotein=False)
    native = every_pair[d0[0] <= 0.35]
    d, _ = md.compute_contacts(t, contacts=native, scheme="closest-heavy", ignore_nonprotein=False)
    return np.mean(d <= 0.35, axis=1)


v_e2e, q = best(lambda: nc_plan.run(from_file(), system, device="cpu"))
v_c, q_c = best(lambda: nc_plan.run(in_memory(), system, device="cpu"))
assert np.array_equal(q, q_c)
md_e2e, q_md = best(lambda: md_contacts(md.load(xtc, top=gro)))
md_c, _ = best(lambda: md_contacts(loaded))
assert np.abs(q - q_md).max() < 2e-3
record("contacts", v_e2e, v_c, [("MDTraj", md_e2e, md_c)])

# ---- water shell -------------------------------------------------------------
core = system.select_indices(o_idx[:40].tolist())
shell_plan = vp.PyWatershellPlan(core, ow, 3.5, "orthorhombic")


def md_shell(t):
    # MDTraj lists the neighbours of the query atoms, leaving a query atom
    # out unless it is near another one; the shell holds them all.
    core_set = set(o_idx[:40].tolist())
    return np.array([len(core_set.union(x.tolist()))
                     for x in md.compute_neighbors(t, 0.35, o_idx[:40], haystack_indices=o_idx)])


v_e2e, sh = best(lambda: shell_plan.run(from_file(), system, device="cpu"))
v_c, sh_c = best(lambda: shell_plan.run(in_memory(), system, device="cpu"))
assert np.array_equal(sh, sh_c)
md_e2e, sh_md = best(lambda: md_shell(md.load(xtc, top=gro)))
md_c, _ = best(lambda: md_shell(loaded))
assert np.abs(sh - sh_md).max() <= 2 and np.mean(sh == sh_md) > 0.9
record("shell", v_e2e, v_c, [("MDTraj", md_e2e, md_c)])

print(f"water box: {n_frames} frames, {system.n_atoms()} atoms, {len(o_idx)} waters, best of {repeats}, one thread")
print(f"{'':10}{'':14}{'vorn':>10}{'peer':>11}{'peer/vorn':>11}")
for name, v_e2e, v_c, peers in rows:
    for peer, p_e2e, p_c in peers:
        for label, v, p in (("end to end", v_e2e, p_e2e), ("compute", v_c, p_c)):
            print(f"{name:10}{label:14}{v:9.3f}s{p:10.3f}s{p / v:10.1f}x   {peer}")
