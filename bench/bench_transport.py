"""Rotational autocorrelation (lag_mode "fft"), velocity autocorrelation
(lag_mode "ring", every lag) and the mean-square displacement of the water
oxygens (lag_mode "fft") against NumPy FFT references.

    python3 bench/bench_transport.py [build_dir] [repeats]

The trajectory is the NaCl-in-water fixture (tests/data, whole molecules) tiled 2 x 2 x 1 in
space and ten times in time: 2544 atoms (848 waters), 1010 frames 0.1 ps
apart, written as XTC by MDAnalysis into a temporary directory.

Two measurements each, best of `repeats`, single thread:
  end to end: vorn_py reads the XTC and runs the plan; the reference reads
    it with MDAnalysis into an array and evaluates the textbook
    definitions with NumPy's FFT;
  compute only: both start from the coordinates in memory (vorn_py
    through PyTrajectory.from_numpy).
Ratios are reference time / vorn time (above 1: vorn is faster).
"""
import os
import sys
import tempfile
import warnings

os.environ["OMP_NUM_THREADS"] = "1"
warnings.simplefilter("ignore")

import numpy as np  # noqa: E402

from bench_timing import best  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build")
repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
sys.path.insert(0, os.path.join(build, "python"))

import MDAnalysis as mda  # noqa: E402

import vorn_py as vp  # noqa: E402

data = os.path.join(here, "..", "tests", "data")
gro, xtc_in = os.path.join(data, "nacl_water.gro"), os.path.join(data, "nacl_water_t1000.xtc")


def make_trajectory(tmp):
    """Waters first (O, H1, H2 per residue), then the ions, in every tile.
    Tiles are cut from the whole-molecule copy: a water split across the
    fixture's face would stay split inside the tiled cell, where no minimum
    image can join it."""
    u = mda.Universe(gro, xtc_in)
    box = u.dimensions[:3].copy()
    frames = np.array([u.atoms.positions.copy() for _ in u.trajectory])
    n_w = 630
    shifts = [np.array([i, j, 0]) * box for i in range(2) for j in range(2)]
    water = np.concatenate([frames[:, :n_w] + s for s in shifts], axis=1)
    ions = np.concatenate([frames[:, n_w:] + s for s in shifts], axis=1)
    big = np.concatenate([water, ions], axis=1)
    big = np.concatenate([big] * 10, axis=0).astype(np.float32)
    n = big.shape[1]
    names = ["OW", "HW1", "HW2"] * (4 * n_w // 3) + ["NA", "NA", "NA", "CL", "CL", "CL"] * 4
    resnames = ["SOL"] * (4 * n_w) + ["NA", "NA", "NA", "CL", "CL", "CL"] * 4
    n_res = 4 * n_w // 3 + 24
    resindex = np.r_[np.repeat(np.arange(4 * n_w // 3), 3), np.arange(4 * n_w // 3, n_res)]
    v = mda.Universe.empty(n, n_residues=n_res, atom_resindex=resindex, trajectory=True)
    v.add_TopologyAttr("names", names)
    v.add_TopologyAttr("resnames", [resnames[i] for i in np.r_[np.arange(0, 4 * n_w, 3), np.arange(4 * n_w, n)]])
    v.add_TopologyAttr("resids", list(range(1, n_res + 1)))
    v.add_TopologyAttr("elements", [nm[0] if nm[0] in "OH" else nm.capitalize() for nm in names])
    v.dimensions = [2 * box[0], 2 * box[1], box[2], 90, 90, 90]
    pdb, xtc = os.path.join(tmp, "big.pdb"), os.path.join(tmp, "big.xtc")
    v.atoms.positions = big[0]
    v.atoms.write(pdb)
    with mda.Writer(xtc, n) as w:
        for f in range(len(big)):
            v.atoms.positions = big[f]
            v.trajectory.ts.time = 0.1 * f
            w.write(v.atoms)
    return pdb, xtc


def read_mda(pdb, xtc):
    u = mda.Universe(pdb, xtc)
    pos = np.empty((len(u.trajectory), u.atoms.n_atoms, 3), np.float32)
    box = np.empty((len(u.trajectory), 3), np.float32)
    for f, ts in enumerate(u.trajectory):
        pos[f] = ts.positions
        box[f] = ts.dimensions[:3]
    return pos, box


def autocorr(x):
    """Raw sums sum_t x[t] x[t + k] along axis 0, k = 0 .. F - 1, summed over
    every other axis."""
    f = len(x)
    spec = np.fft.rfft(x, n=2 * f, axis=0)
    power = (spec.real ** 2 + spec.imag ** 2).reshape(spec.shape[0], -1).sum(axis=1)
    return np.fft.irfft(power, n=2 * f)[:f]


def rotacf_numpy(pos):
    """P1 and P2 of the water O-H1 vectors over every origin, by FFT."""
    v = pos[:, 1:2520:3].astype(np.float64) - pos[:, 0:2520:3]
    u = v / np.linalg.norm(v, axis=-1, keepdims=True)
    f, g = u.shape[:2]
    counts = g * (f - np.arange(f))
    p1 = autocorr(u) / counts
    q = np.concatenate([u * u, np.sqrt(2.0) * u[..., [0, 0, 1]] * u[..., [1, 2, 2]]], axis=-1)
    p2 = 1.5 * autocorr(q) / counts - 0.5
    return p1, p2


def vacf_numpy(pos, box, dt=0.1):
    """A(k) of velocities from minimum-image displacements, by FFT."""
    d = np.diff(pos.astype(np.float64), axis=0)
    b = box[1:, None, :].astype(np.float64)
    d -= b * np.round(d / b)
    v = d / dt
    f, n = v.shape[:2]
    return autocorr(v) / (n * (f - np.arange(f)))


def msd_numpy(pos, box):
    """MSD of the water oxygens, unwrapped step by step, over every origin:
    sum of squares minus twice the autocorrelation, by FFT."""
    x = pos[:, 0:2520:3].astype(np.float64)
    d = np.diff(x, axis=0)
    b = box[1:, None, :].astype(np.float64)
    d -= b * np.round(d / b)
    x = np.concatenate([x[:1], x[:1] + np.cumsum(d, axis=0)])
    x -= x.mean(axis=0)
    f, n = x.shape[:2]
    sq = (x * x).sum(axis=(1, 2))
    prefix = np.concatenate([[0.0], np.cumsum(sq)])
    k = np.arange(1, f)
    return ((prefix[f] - prefix[k]) + prefix[f - k] - 2.0 * autocorr(x)[1:]) / (n * (f - k))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        pdb, xtc = make_trajectory(tmp)
        system = vp.PySystem.from_pdb(pdb)
        pos, box = read_mda(pdb, xtc)
        waters = system.select("resname SOL")
        every = system.select("all")
        rot = vp.PyRotAcfPlan(waters, orientation=[1, 2], lag_mode="fft")
        vac = vp.PyVelocityAutoCorrPlan(every, lag_mode="ring", max_lag=len(pos))
        msd = vp.PyMsdPlan(system.select("name OW"), group_by="atom", lag_mode="fft")
        in_memory = lambda: vp.PyTrajectory.from_numpy(pos, box=box, time_ps=np.float32(0.1) * np.arange(len(pos),
                                                                                                    dtype=np.float32))
        runs = {
            "rotational autocorrelation, fft": (
                lambda: rot.run(vp.PyTrajectory.open_xtc(xtc, system), system, device="cpu"),
                lambda: rotacf_numpy(read_mda(pdb, xtc)[0]),
                lambda: rot.run(in_memory(), system, device="cpu"),
                lambda: rotacf_numpy(pos)),
            "velocity autocorrelation, ring, all lags": (
                lambda: vac.run(vp.PyTrajectory.open_xtc(xtc, system), system, device="cpu"),
                lambda: vacf_numpy(*read_mda(pdb, xtc)),
                lambda: vac.run(in_memory(), system, device="cpu"),
                lambda: vacf_numpy(pos, box)),
            "mean-square displacement, fft": (
                lambda: msd.run(vp.PyTrajectory.open_xtc(xtc, system), system, device="cpu"),
                lambda: msd_numpy(*read_mda(pdb, xtc)),
                lambda: msd.run(in_memory(), system, device="cpu"),
                lambda: msd_numpy(pos, box)),
        }
        print(f"{pos.shape[1]} atoms, {pos.shape[0]} frames; best of {repeats}")
        for name, (v_e2e, r_e2e, v_mem, r_mem) in runs.items():
            tv, out = best(v_e2e, repeats)
            tr, ref = best(r_e2e, repeats)
            tvm, _ = best(v_mem, repeats)
            trm, _ = best(r_mem, repeats)
            if name.startswith("rot"):
                m = min(len(out[1]), len(ref[0]))
                err = max(np.abs(out[1][:m, 1] - ref[0][:m]).max(), np.abs(out[1][:m, 3] - ref[1][:m]).max())
            elif name.startswith("mean"):
                m = min(len(out[1]), len(ref))
                err = np.abs(out[1][:m, 7] / ref[:m] - 1).max()
            else:
                m = min(len(out[1]), len(ref) - 1)
                err = np.abs(out[1][:m, 0] - ref[1:1 + m]).max() / ref[0]
            print(f"{name}:\n  end to end   vorn {tv:.3f} s, NumPy reference {tr:.3f} s, ratio {tr / tv:.2f}\n"
                  f"  compute only vorn {tvm:.3f} s, NumPy reference {trm:.3f} s, ratio {trm / tvm:.2f}\n"
                  f"  largest difference from the reference {err:.2e}")


if __name__ == "__main__":
    main()
