"""Transport and correlation plans on a small GROMACS NaCl-in-water run
(tests/data/make_nacl_water.sh: 210 SPC/E waters and 3 Na+/3 Cl- in a
18.62 A cube, 101 frames 0.1 ps apart). nacl_water.xtc is mdrun's own
output, every atom put back into the box (molecules broken across faces);
nacl_water_t1000.xtc holds the same frames with whole molecules and times
from 1000 ps. Positions are read by MDAnalysis; the references are NumPy
evaluations of the textbook definitions, or MDAnalysis analyses."""
import warnings
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"
GRO = DATA / "nacl_water.gro"
WRAPPED, WHOLE, VELOCITIES = DATA / "nacl_water.xtc", DATA / "nacl_water_t1000.xtc", DATA / "nacl_water_vel.trr"
CHARGE = {"OW": -0.8476, "HW1": 0.4238, "HW2": 0.4238, "NA": 1.0, "CL": -1.0}
DT, T0_SHIFTED = 0.1, 1000.0
E2, SIX_KB = 2.5669697465567227e-38, 8.283892878000001e-23
EPS0, KB = 8.8541878128e-12, 1.380649e-23

mda = pytest.importorskip("MDAnalysis")
from MDAnalysis.lib.distances import minimize_vectors  # noqa: E402

warnings.filterwarnings("ignore", module="MDAnalysis")


@pytest.fixture(scope="module")
def run():
    """Positions (frames, atoms, 3) in A, cell edges and times of both
    copies, with the atoms' names, masses and charges."""
    out = {}
    for key, path in (("wrapped", WRAPPED), ("whole", WHOLE)):
        u = mda.Universe(str(GRO), str(path))
        out[key] = (np.array([u.atoms.positions.copy() for _ in u.trajectory], np.float64),
                    np.array([ts.dimensions[:3].copy() for ts in u.trajectory], np.float64),
                    np.array([ts.time for ts in u.trajectory], np.float64))
    names = u.atoms.names
    return out, names, np.array([CHARGE[n] for n in names])


@pytest.fixture(scope="module")
def whole_t0(tmp_path_factory):
    """The whole-molecule frames with times from 0 ps, written by MDAnalysis."""
    u = mda.Universe(str(GRO), str(WHOLE))
    path = tmp_path_factory.mktemp("water") / "whole_t0.xtc"
    with mda.Writer(str(path), u.atoms.n_atoms) as w:
        for ts in u.trajectory:
            ts.time = ts.frame * DT
            w.write(u.atoms)
    return path


def system_and(vp, path):
    system = vp.PySystem.from_gro(str(GRO))
    return system, lambda: vp.PyTrajectory.open_xtc(str(path), system)


def masses(vp):
    return np.asarray(vp.PySystem.from_gro(str(GRO)).atom_table()["mass"], np.float64)


def unwrap(x, edges):
    """Each step at its minimum image in the later frame's cell."""
    out = x.copy()
    for f in range(1, len(x)):
        d = x[f] - x[f - 1]
        d -= edges[f] * np.round(d / edges[f])
        out[f] = out[f - 1] + d
    return out


def water_centres(pos, edges, mass):
    """Centres of mass of the waters made whole around their oxygens."""
    o = pos[:, 0:630:3]
    parts = []
    for k in range(3):
        a = pos[:, k:630:3]
        d = a - o
        d -= edges[:, None] * np.round(d / edges[:, None])
        parts.append(mass[k] * (o + d))
    return sum(parts) / mass[:3].sum()


def msd_all_origins(x):
    """<|x(t + k) - x(t)|^2> over every origin and item, k = 1 .. F - 1."""
    return np.array([np.mean(np.sum((x[k:] - x[:-k]) ** 2, axis=-1)) for k in range(1, len(x))])


def acf_all_origins(v):
    """<v(t) . v(t + k)> over every origin and item, k = 0 .. F - 1."""
    return np.array([np.mean(np.sum(v[: len(v) - k] * v[k:], axis=-1)) for k in range(len(v))])


def lags_of(time, t0_step=DT):
    return np.rint(time / t0_step).astype(int)


# ---- mean-square displacement of whole waters (groups made whole first) ----

@pytest.mark.parametrize("copy", ["wrapped", "whole"])
@pytest.mark.parametrize("lag_mode", ["fft", "ring", "multi_tau"])
def test_water_msd(vp, run, copy, lag_mode):
    out, names, _ = run
    pos, edges, _ = out[copy]
    ref = msd_all_origins(unwrap(water_centres(pos, edges, masses(vp)), edges))
    system, traj = system_and(vp, WRAPPED if copy == "wrapped" else WHOLE)
    time, data = vp.PyMsdPlan(system.select("resname SOL"), lag_mode=lag_mode).run(traj(), system, device="cpu")
    lags = lags_of(time)
    # the shifted copy's times start at 1000 ps: its lag times are whole tenths all the same
    np.testing.assert_allclose(time, lags * DT, rtol=1e-6)
    keep = lags < (16 if lag_mode == "multi_tau" else 101)  # multi-tau level 0 pairs raw frames
    assert keep.sum() >= 15
    np.testing.assert_allclose(data[keep, 3 * 2 + 1], ref[lags[keep] - 1], rtol=2e-4)  # total of x + y + z
    if lag_mode == "multi_tau":  # coarse levels smooth, but stay near the exact curve
        np.testing.assert_allclose(data[:, 7], ref[lags - 1], rtol=0.1)


def test_ion_msd_vs_mdanalysis(vp, run):
    """Ions grouped by atom against MDAnalysis' EinsteinMSD on unwrapped
    coordinates (MDAnalysis' NoJump)."""
    from MDAnalysis.analysis.msd import EinsteinMSD
    from MDAnalysis.transformations import NoJump
    u = mda.Universe(str(GRO), str(WRAPPED))
    u.trajectory.add_transformations(NoJump())
    peer = EinsteinMSD(u, select="resname NA CL", msd_type="xyz", fft=False).run()
    system, traj = system_and(vp, WRAPPED)
    time, data = vp.PyMsdPlan(system.select("resname NA CL"), group_by="atom", lag_mode="fft").run(traj(), system)
    np.testing.assert_allclose(data[:, 7], peer.results.timeseries[1:], rtol=2e-4)


# ---- velocity autocorrelation from minimum-image displacements ----

@pytest.mark.parametrize("lag_mode", ["ring", "multi_tau", "auto"])
def test_vacf_from_wrapped_positions(vp, run, lag_mode):
    out, _, _ = run
    pos, edges, times = out["wrapped"]
    dims = [np.r_[e, 90, 90, 90].astype(np.float32) for e in edges]
    d = np.array([minimize_vectors((pos[f] - pos[f - 1]).astype(np.float32), dims[f])
                  for f in range(1, len(pos))], np.float64)
    ref = acf_all_origins(d / np.diff(times)[:, None, None])
    system, traj = system_and(vp, WRAPPED)
    time, data = vp.PyVelocityAutoCorrPlan(system.select("all"), include_zero=True, lag_mode=lag_mode).run(
        traj(), system, device="cpu")
    # A(0) of mdrun's atom-wrapped frames is that of the motion, not of jumps across faces
    assert data[0, 0] == pytest.approx(ref[0], rel=1e-4) and ref[0] < 100.0
    lags = np.rint(time).astype(int)
    keep = lags < (16 if lag_mode != "ring" else 100)
    np.testing.assert_allclose(data[keep, 0], ref[lags[keep]], rtol=1e-3, atol=1e-4 * ref[0])
    if lag_mode == "ring":
        assert len(time) == 100  # lag 0 and every lag the run reached; none beyond
    with pytest.raises(RuntimeError, match="^unsupported: velocity autocorr fft requires cuda$"):
        vp.PyVelocityAutoCorrPlan(system.select("all"), lag_mode="fft").run(traj(), system, device="cpu")


# ---- rotational autocorrelation of the water O-H vectors ----

def oh_vectors(pos):
    v = pos[:, 1:630:3] - pos[:, 0:630:3]
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def rot_reference(u):
    """P1 and P2 over every origin and water, lags 0 .. F - 1."""
    p1, p2 = [], []
    for k in range(len(u)):
        c = np.sum(u[: len(u) - k] * u[k:], axis=-1)
        p1.append(c.mean())
        p2.append(1.5 * (c * c).mean() - 0.5)
    return np.array(p1), np.array(p2)


def multi_tau_reference(u, m=16):
    """What a multi-tau correlator of block length m measures: level k pairs
    means of 2^k consecutive samples at j = m/2 .. m - 1 of them apart (level
    0: j = 1 .. m - 1); P1 from the mean vectors, P2 from the mean u u^T."""
    q = np.einsum("fgi,fgj->fgij", u, u)
    rows = {}
    level, a, b = 0, u, q
    while len(a) > 1:
        for j in range(1 if level == 0 else m // 2, m):
            if j >= len(a):
                break
            p1 = np.mean(np.sum(a[j:] * a[:-j], axis=-1))
            s2 = np.mean(np.einsum("fgij,fgij->fg", b[j:], b[:-j]))
            rows[j << level] = (p1, 1.5 * s2 - 0.5)
        n = len(a) // 2 * 2
        a, b = 0.5 * (a[0:n:2] + a[1:n:2]), 0.5 * (b[0:n:2] + b[1:n:2])
        level += 1
    return rows


@pytest.mark.parametrize("shifted", [False, True])
@pytest.mark.parametrize("lag_mode", ["fft", "ring", "multi_tau", "auto"])
def test_rotational_p1_p2(vp, run, whole_t0, lag_mode, shifted):
    out, _, _ = run
    pos, _, times = out["whole"]
    u = oh_vectors(pos)
    p1, p2 = rot_reference(u)
    system, traj = system_and(vp, WHOLE if shifted else whole_t0)
    time, data = vp.PyRotAcfPlan(system.select("resname SOL"), orientation=[1, 2], lag_mode=lag_mode).run(
        traj(), system, device="cpu")
    assert data.shape[1] == 4
    lags = lags_of(time)
    np.testing.assert_allclose(time, lags * DT, rtol=1e-6, atol=1e-6)
    if lag_mode in ("fft", "ring"):
        assert len(time) == 101
        np.testing.assert_allclose(data[:, 1], p1, atol=2e-5)
        np.testing.assert_allclose(data[:, 3], p2, atol=2e-5)
        return
    # multi-tau (auto too: an XTC announces no frame count) against the
    # block averages it is defined by, and near the exact curves: P2 no
    # longer drifts towards -0.5 at the coarse levels
    ref = multi_tau_reference(u)
    assert sorted(ref) == lags[1:].tolist()
    np.testing.assert_allclose(data[1:, 1], [ref[k][0] for k in lags[1:]], atol=2e-5)
    np.testing.assert_allclose(data[1:, 3], [ref[k][1] for k in lags[1:]], atol=2e-5)
    smoothing = np.abs(data[1:, 1] - p1[lags[1:]]).max()
    assert np.abs(data[1:, 3] - p2[lags[1:]]).max() < max(3 * smoothing, 0.02)
    print(f"multi-tau at lag {time[-1]:.1f} ps: P1 {data[-1, 1]:.4f} (exact {p1[lags[-1]]:.4f}), "
          f"P2 {data[-1, 3]:.4f} (exact {p2[lags[-1]]:.4f})")


@pytest.mark.parametrize("device_lag", ["ring", "fft"])
def test_rotational_on_broken_molecules(vp, run, device_lag):
    # mdrun's own output puts every atom back into the box: O-H vectors of
    # waters split across a face are taken at their minimum image
    out, _, _ = run
    p1, p2 = rot_reference(oh_vectors(out["whole"][0]))
    system, traj = system_and(vp, WRAPPED)
    _, data = vp.PyRotAcfPlan(system.select("resname SOL"), orientation=[1, 2], lag_mode=device_lag).run(
        traj(), system, device="cpu")
    np.testing.assert_allclose(data[:, 1], p1, atol=1e-4)
    np.testing.assert_allclose(data[:, 3], p2, atol=1e-4)


# ---- conductivity, and the current plan's two parts in one run ----

def einstein_helfand(pos, edges, charges, temperature):
    ions = np.arange(630, 636)
    m = (unwrap(pos[:, ions], edges) * charges[ions][None, :, None]).sum(axis=1)
    vol = np.mean(np.prod(edges, axis=1))
    return msd_all_origins(m) * E2 / ((temperature * SIX_KB) * (vol * 1e-28))


@pytest.mark.parametrize("copy", ["wrapped", "whole"])
def test_conductivity_in_angstrom(vp, run, copy):
    out, _, q = run
    pos, edges, _ = out[copy]
    ref = einstein_helfand(pos, edges, q, 300.0)
    system, traj = system_and(vp, WRAPPED if copy == "wrapped" else WHOLE)
    for group_by, sel in (("atom", "resname NA CL"), ("resid", "all")):  # neutral waters add nothing
        time, data = vp.PyConductivityPlan(system.select(sel), list(q), 300.0, group_by=group_by,
                                           lag_mode="fft").run(traj(), system, device="cpu")
        np.testing.assert_allclose(time, DT * np.arange(1, 101), rtol=1e-6)
        np.testing.assert_allclose(data[:, 0], ref, rtol=1e-3, atol=1e-4 * ref.max())
    # conductivity in S/m from the slope (1e-6 x value per ps); a few tens of S/m
    # for molar NaCl over 10 ps of a tiny box is noisy, but of that order
    slope = np.polyfit(time[10:60], data[10:60, 0], 1)[0]
    print(f"{copy}: conductivity estimate {1e-6 * slope:.3f} S/m")


def total_dipole_eps(pos, edges, q, temperature):
    """1 + (<M^2> - <M>^2) / (3 eps0 V k T), M the total dipole of whole waters
    and ions as stored."""
    o = pos[:, 0:630:3]
    m = np.zeros((len(pos), 3))
    for k in range(3):
        d = pos[:, k:630:3] - o
        d -= edges[:, None] * np.round(d / edges[:, None])
        m += (q[k:630:3][None, :, None] * (o + d)).sum(axis=1)
    m += (q[630:][None, :, None] * pos[:, 630:]).sum(axis=1)
    var = np.sum(np.mean(m * m, axis=0) - np.mean(m, axis=0) ** 2)
    vol = np.mean(np.prod(edges, axis=1))
    return 1.0 + var * (1.602176634e-19 * 1e-10) ** 2 / (3 * EPS0 * vol * 1e-30 * KB * temperature)


def test_current_gives_both_parts_right(vp, run):
    out, _, q = run
    pos, edges, _ = out["wrapped"]
    system, traj = system_and(vp, WRAPPED)
    res = vp.PyCurrentPlan(system.select("all"), list(q), 300.0, lag_mode="fft").run(traj(), system, device="cpu")
    ref = einstein_helfand(pos, edges, q, 300.0)
    np.testing.assert_allclose(res["conductivity"][:, 0], ref, rtol=1e-3, atol=1e-4 * ref.max())
    assert res["dielectric_total"] == pytest.approx(total_dipole_eps(pos, edges, q, 300.0), rel=1e-3)
    # by default (multi-tau on an XTC) the rows are the lags that were
    # measured, so the static value is the longest measured lag, not a 0 of
    # a level the run never filled
    auto = vp.PyCurrentPlan(system.select("all"), list(q), 300.0).run(traj(), system, device="cpu")
    lags = lags_of(auto["conductivity_time"])
    assert lags[-1] <= 100 and auto["conductivity_static"] == auto["conductivity"][-1, 0]
    assert auto["conductivity_static"] == pytest.approx(ref[lags[-1] - 1], rel=0.2)
    # the waters alone against MDAnalysis' DielectricConstant (which makes them whole by their bonds)
    from MDAnalysis.analysis.dielectric import DielectricConstant
    u = mda.Universe(str(GRO), str(WRAPPED))
    u.add_TopologyAttr("charges", q)
    ow = u.select_atoms("name OW").indices
    u.add_TopologyAttr("bonds", [(o, o + 1) for o in ow] + [(o, o + 2) for o in ow])
    peer = DielectricConstant(u.select_atoms("resname SOL"), temperature=300.0).run()
    wat = vp.PyDielectricPlan(system.select("resname SOL"), list(q), temperature=300.0).run(traj(), system)
    assert wat["dielectric_rot"] == pytest.approx(peer.results.eps_mean, rel=1e-3)


# ---- hydrogen bonds between waters, through the cell faces ----

@pytest.mark.parametrize("copy", ["wrapped", "whole"])
def test_water_hbonds_vs_mdanalysis(vp, copy):
    from MDAnalysis.analysis.hydrogenbonds import HydrogenBondAnalysis
    from ties import assert_count_within
    path = WRAPPED if copy == "wrapped" else WHOLE
    u = mda.Universe(str(GRO), str(path))

    def peer(d_a, angle):
        h = HydrogenBondAnalysis(u, donors_sel="name OW", hydrogens_sel="name HW1 HW2", acceptors_sel="name OW",
                                 d_a_cutoff=d_a, d_h_a_angle_cutoff=angle)
        return h.run().count_by_time()

    system, traj = system_and(vp, path)
    ow = system.select("name OW")
    ours = sum(vp.PyHbondPlan(ow, ow, 3.5, hydrogens=system.select(f"name {h}"), angle_cutoff=150.0).run(
        traj(), system)[1][:, 0] for h in ("HW1", "HW2"))
    low, high = peer(3.5 - 1e-4, 150.0 + 1e-4), peer(3.5 + 1e-4, 150.0 - 1e-4)
    assert_count_within(ours, low, high)
    stable = low == high
    assert stable.mean() > 0.5
    np.testing.assert_array_equal(ours[stable], peer(3.5, 150.0)[stable])
    assert ours.mean() > 1.2 * 210  # some one and a half hydrogen bonds donated per water


# ---- a TRR whose frames hold velocities only ----

def test_velocity_only_trr_is_refused(vp):
    system = vp.PySystem.from_gro(str(GRO))
    for plan in (vp.PyEquipartitionPlan(system.select("all")),
                 vp.PyRdfPlan(system.select("name NA"), system.select("name CL"), 10, 9.0)):
        with pytest.raises(RuntimeError, match=r"^parse error: trr frame 0 \(step 0, time 0 ps\) holds no positions$"):
            plan.run(vp.PyTrajectory.open_trr(str(VELOCITIES), system), system)
