"""Ion-pair correlation class on a synthetic trajectory whose pairs and
clusters are known frame by frame: two cations, three anions moving between
them at set frames. The persistence of every lag is checked against NumPy
over the known partner and cluster tables (not the coordinates); then the
minimum image, the time column, and the option and run errors."""
import numpy as np
import pytest

F = 10
CAT = [(10.0, 10.0, 10.0), (40.0, 10.0, 10.0)]
NONE = -1


def schedule():
    """Per frame: positions of the five groups (cations 0, 1; anions 2, 3, 4)
    and the known (partner, cluster) of every group with cutoff 3."""
    frames, table = [], []
    c0, c1 = np.array(CAT[0]), np.array(CAT[1])
    for f in range(F):
        a2 = c0 + (2.0, 0, 0) if f < 6 else c1 + (0, 0, 2.2)
        a3 = c0 + (0, 2.5, 0)
        a4 = np.array((10.0, 40.0, 40.0)) if f < 3 else c1 + (2.0, 0, 0)
        frames.append([c0, c1, a2, a3, a4])
        if f < 3:
            t = {0: (2, (2, 3)), 1: (NONE, ()), 2: (0, (0,)), 3: (0, (0,)), 4: (NONE, ())}
        elif f < 6:
            t = {0: (2, (2, 3)), 1: (4, (4,)), 2: (0, (0,)), 3: (0, (0,)), 4: (1, (1,))}
        else:
            t = {0: (3, (3,)), 1: (4, (2, 4)), 2: (1, (1,)), 3: (0, (0,)), 4: (1, (1,))}
        table.append(t)
    return np.array(frames, np.float32), table


def expected(table, max_cluster=10):
    cats, anis = [0, 1], [2, 3, 4]
    rows = [[1.0] * 6]
    for lag in range(1, F):
        kept = np.zeros(4)
        for t in range(F - lag):
            a, b = table[t], table[t + lag]
            for slot, ions in ((0, cats), (1, anis)):
                kept[slot] += sum(a[g][0] == b[g][0] for g in ions)
                kept[slot + 2] += sum(a[g][1][:max_cluster] == b[g][1][:max_cluster] for g in ions)
        n = F - lag
        rows.append([(kept[0] + kept[1]) / (5 * n), kept[0] / (2 * n), kept[1] / (3 * n),
                     (kept[2] + kept[3]) / (5 * n), kept[2] / (2 * n), kept[3] / (3 * n)])
    return np.array(rows)


def system_of(vp, n=5):
    return vp.PySystem.from_arrays({"name": ["ION"] * n, "resid": list(range(1, n + 1))})


def run(vp, coords, types, box=None, time_ps=None, n=5, rclust=3.0, **kw):
    system = system_of(vp, n)
    plan = vp.PyIonPairCorrelationPlan(system.select("all"), rclust, rclust, group_types=types, **kw)
    return plan.run(vp.PyTrajectory.from_numpy(coords, box=box, time_ps=time_ps), system, device="cpu")


@pytest.mark.parametrize("lag_mode", ["ring", "multi_tau", None])
def test_persistence_matches_known_lifetimes(vp, lag_mode):
    coords, table = schedule()
    time, data = run(vp, coords, [0, 0, 1, 1, 1], lag_mode=lag_mode)
    assert time.dtype == data.dtype == np.float32 and data.shape == (F, 6)
    np.testing.assert_array_equal(time, np.arange(F))
    np.testing.assert_allclose(data, expected(table), rtol=1e-6)
    # one cluster slot: the first anion within the cutoff in list order, not the nearest
    _, one = run(vp, coords, [0, 0, 1, 1, 1], lag_mode=lag_mode, max_cluster=0)
    np.testing.assert_allclose(one, expected(table, max_cluster=1), rtol=1e-6)


def test_ring_window_time_column_and_minimum_image(vp):
    coords, table = schedule()
    # a ring of three lags lists lag 0 to 3; frame times in ps give lag x dt
    time, data = run(vp, coords, [0, 0, 1, 1, 1], lag_mode="ring", max_lag=3,
                     time_ps=np.arange(F, dtype=np.float32) * 0.5)
    np.testing.assert_array_equal(time, [0, 0.5, 1.0, 1.5])
    np.testing.assert_allclose(data, expected(table)[:4], rtol=1e-6)
    # across the face of a 60 A box the pair exists in frame 0 only; without
    # a cell it never does, so it is "kept" (none, none)
    pos = np.array([[[0.5, 30, 30], [59.5, 30, 30]], [[0.5, 30, 30], [30.5, 30, 30]]], np.float32)
    box = np.array([[60, 60, 60]] * 2, np.float32)
    _, with_box = run(vp, pos, [0, 1], box=box, n=2, lag_mode="ring")
    _, no_box = run(vp, pos, [0, 1], n=2, lag_mode="ring")
    assert with_box[1].tolist() == [0.0] * 6 and no_box[1].tolist() == [1.0] * 6
    # the length scale multiplies the centres, not the cutoffs
    _, scaled = run(vp, coords, [0, 0, 1, 1, 1], length_scale=10.0, rclust=30.0)
    np.testing.assert_allclose(scaled, expected(table), rtol=1e-6)
    _, unpaired = run(vp, coords, [0, 0, 1, 1, 1], length_scale=10.0)
    assert (unpaired == 1.0).all()


def test_options_and_run_errors(vp):
    coords, _ = schedule()
    system = system_of(vp)
    sel = system.select("all")
    with pytest.raises(RuntimeError, match=r"^parse error: invalid group_by 'Resid' \(use atom, resid, chain, "
                                           r"resid_chain\)$"):
        vp.PyIonPairCorrelationPlan(sel, 3.0, 3.0, group_by="Resid", lag_mode="x")
    with pytest.raises(RuntimeError, match=r"^lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'$"):
        vp.PyIonPairCorrelationPlan(sel, 3.0, 3.0, lag_mode="FFT")
    with pytest.raises(TypeError, match="rclust_ani"):
        vp.PyIonPairCorrelationPlan(sel, 3.0)
    with pytest.raises(TypeError):
        vp.PyIonPairCorrelationPlan(sel, 3.0, 3.0, group_by=None)
    # without types every group is type 0: no anion
    with pytest.raises(RuntimeError, match="^mismatch: ion pair correlation requires both cation and anion groups$"):
        run(vp, coords, None)
    with pytest.raises(RuntimeError, match="^mismatch: group_types length does not match group count$"):
        run(vp, coords, [0, 1])
    with pytest.raises(RuntimeError, match=r"^parse error: ion_pair_corr multi_tau_m 1000 needs 60000 bytes per "
                                           r"level, more than memory_budget_bytes 4096$"):
        run(vp, coords, [0, 0, 1, 1, 1], multi_tau_m=1000, memory_budget_bytes=4096)
    with pytest.raises(RuntimeError, match="^unsupported: ion_pair_corr fft requires cuda$"):
        run(vp, coords, [0, 0, 1, 1, 1], lag_mode="fft")
