"""Sizes taken from plan options (counts, bins, lags, block lengths, repeats)
never reach an allocation unchecked: a size no memory can hold is refused
with a clear error before the run allocates for it, never an internal
failure (InternalFailure derives from BaseException and would escape
`except Exception`)."""
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"
HUGE = 2 ** 62


@pytest.fixture(scope="module")
def water(vp):
    system = vp.PySystem.from_gro(str(DATA / "nacl_water.gro"))
    return system, lambda: vp.PyTrajectory.open_xtc(str(DATA / "nacl_water.xtc"), system)


def cases(vp, system):
    s = system.select
    sol, na, cl, ow = s("resname SOL"), s("name NA"), s("name CL"), s("name OW")
    q = [0.0] * 636
    lag = dict(lag_mode="multi_tau", multi_tau_m=HUGE)
    ring = dict(lag_mode="ring", max_lag=HUGE, memory_budget_bytes=HUGE)
    return [  # (plan, exception, message)
        (lambda: vp.PyClosestPlan(na, ow, HUGE), RuntimeError,
         f"parse error: closest n_solvents {HUGE} is too large (at most 67108864)"),
        (lambda: vp.PyMsdPlan(sol, **lag), RuntimeError, f"parse error: msd multi_tau_m {HUGE} needs more than"),
        (lambda: vp.PyConductivityPlan(sol, q, 300.0, **lag), RuntimeError, "parse error: conductivity multi_tau_m"),
        (lambda: vp.PyCurrentPlan(sol, q, **lag), RuntimeError, "parse error: conductivity multi_tau_m"),
        (lambda: vp.PyRotAcfPlan(sol, orientation=[1, 2], **lag), RuntimeError, "parse error: rotacf multi_tau_m"),
        (lambda: vp.PyVelocityAutoCorrPlan(sol, **lag), RuntimeError, "parse error: velocity autocorr multi_tau_m"),
        (lambda: vp.PyXcorrPlan(na, cl, **lag), RuntimeError, "parse error: xcorr multi_tau_m"),
        (lambda: vp.PyMsdPlan(sol, **ring), RuntimeError, "unsupported: msd correlator size exceeds"),
        (lambda: vp.PyVelocityAutoCorrPlan(sol, **ring), RuntimeError, "unsupported: velocity autocorr correlator"),
        (lambda: vp.PyVanHovePlan(na, r_bin=1e-9, r_max=9.0), RuntimeError,
         "parse error: vanhove r_max / r_bin gives 9e+09 distance bins, more than 67108864"),
        (lambda: vp.PyReplicateCellPlan(na, (HUGE, 1, 1)), RuntimeError, "parse error: size"),
        (lambda: vp.PyRdfPlan(na, cl, HUGE, 9.0), ValueError, "bins is too large"),
        (lambda: vp.PyBondLengthDistributionPlan(sol, HUGE, 3.0), ValueError, "bins is too large"),
        # Sizes a user may well mistype: past the bound, but far below what fails to allocate at once.
        (lambda: vp.PyMolSurfPlan(na, n_sphere_points=10**9), RuntimeError,
         "parse error: surf n_sphere_points 1000000000 is too large (at most 67108864)"),
        (lambda: vp.PySurfPlan(na, "sasa", n_sphere_points=HUGE), RuntimeError, "parse error: surf n_sphere_points"),
        (lambda: vp.PyMultiPuckerPlan(sol, bins=10**9), RuntimeError,
         "parse error: multipucker bins 1000000000 is too large (at most 67108864)"),
    ]


def test_huge_sizes_are_refused(vp, water):
    system, traj = water
    for make, exc, text in cases(vp, system):
        with pytest.raises(Exception) as e:
            make().run(traj(), system, device="cpu")
        assert type(e.value) is exc and str(e.value).startswith(text), str(e.value)


def test_sizes_the_data_bounds_run(vp, water):
    """Counts beyond what the data hold are clamped by the data, not refused:
    components, clusters and lags."""
    system, traj = water
    na = system.select("name NA")
    assert vp.PyPcaPlan(na, HUGE).run(traj(), system)
    assert vp.PyTrajectoryClusterPlan(na, "kmeans", n_clusters=HUGE).run(traj(), system)["sizes"].sum() == 101
    assert vp.PyVanHovePlan(na, max_lag=HUGE).run(traj(), system)["matrix"].shape[0] == 101
    # more solvent slots than probe atoms: padded with -1 past the 3 sodium ions
    out = vp.PyClosestPlan(system.select("name CL"), na, 8).run(traj(), system)
    assert out.shape == (101, 8) and np.all(out[:, 3:] == -1)
