"""Transport and lag plans on frames where a few atoms are not finite in some
frames only (a broken frame, a failed write): each lag is measured over the
pairs of frames in which the group is present at both ends, as a direct
NumPy sum over those pairs gives, in every lag mode; an atom unwraps from
where it last was present, so one broken frame leaves every other pair as
it was. The conductivity's charge current is carried by the ions present:
an absent ion stands where it last was (NumPy reference below). The runs
with such atoms in every frame are rows of test_odd_frame_normalisers.py."""
import numpy as np
import pytest

from odd_frames import nacl_water, pick

FRAMES = 20
DT = 0.1


@pytest.fixture(scope="module")
def salt(vp):
    system, coords, box = nacl_water(vp, frames=FRAMES)
    table = system.atom_table()
    ow = np.asarray(system.select("name OW").indices)
    ions = np.asarray(system.select("resname NA CL").indices)
    odd = np.array(coords, copy=True)
    a, b, c = pick(ow, 3, seed=11)
    odd[3:9, a, 0] = np.nan        # an oxygen, frames 3 to 8
    odd[0, b + 1, 1] = np.inf      # a hydrogen of another water, the first frame
    odd[12, c, 2] = -np.inf        # a third water's oxygen, frame 12
    odd[7, ions[0], 0] = np.nan    # Na+, frame 7
    odd[:2, ions[4], 1] = np.inf   # Cl-, the first two frames
    odd[19, ions[2], 0] = np.nan   # Na+, the last frame
    return system, table, odd, box


def trajectory(vp, coords, box):
    return vp.PyTrajectory.from_numpy(coords, box=box, time_ps=np.arange(FRAMES) * DT)


def unwrapped(x, box):
    """Positions (frames, n, 3) unwrapped in time, each atom from where it
    last was present (NaN where it is absent)."""
    x = x.astype(np.float64)
    out = np.full_like(x, np.nan)
    last = np.full(x.shape[1:], np.nan)
    at = np.full(x.shape[1:], np.nan)
    for f in range(len(x)):
        here = np.isfinite(x[f]).all(axis=1)
        with np.errstate(invalid="ignore"):
            d = x[f] - last
            d -= box[f] * np.round(d / box[f])
        step = np.where(np.isnan(at), x[f], at + d)
        at[here], last[here] = step[here], x[f][here]
        out[f][here] = at[here]
    return out


def centres(table, atoms, u):
    """Mass-weighted centres (frames, groups, 3) of the residues of `atoms`,
    from their unwrapped positions u (NaN for a residue with an atom
    absent)."""
    resid = np.asarray(table["resid"])[atoms]
    mass = np.asarray(table["mass"], np.float64)[atoms]
    return np.stack([(u[:, resid == g] * mass[resid == g, None]).sum(axis=1) / mass[resid == g].sum()
                     for g in np.unique(resid)], axis=1)


def lag_means(values, here, k, types):
    """Per type and over all groups: the mean of values (frames - k, groups),
    one per pair of frames k apart, over the pairs with the group present at
    both ends."""
    both = here[k:] & here[:-k]
    return [values[both & (types == t)].mean() for t in np.unique(types)] + [values[both].mean()]


def test_mean_square_displacement_over_the_pairs_measured(vp, salt):
    system, table, odd, box = salt
    sol = np.asarray(system.select("resname SOL").indices)
    c = centres(table, sol, unwrapped(odd[:, sol], box))
    here = np.isfinite(c).all(axis=2)
    types = np.arange(c.shape[1]) % 2
    axis = np.array([1.0, 2.0, 2.0]) / 3.0
    want = []
    for k in range(1, FRAMES):
        d = c[k:] - c[:-k]
        comps = [d[..., 0] ** 2, d[..., 1] ** 2, d[..., 2] ** 2, (d @ axis) ** 2, (d ** 2).sum(axis=2)]
        want.append(np.concatenate([lag_means(v, here, k, types) for v in comps]))
    want = np.array(want)
    for mode, rows in (("ring", FRAMES - 1), ("fft", FRAMES - 1), ("multi_tau", 3)):
        t, data = vp.PyMsdPlan(system.select("resname SOL"), group_types=list(types), axis=tuple(axis),
                               lag_mode=mode, max_lag=FRAMES, multi_tau_m=4).run(trajectory(vp, odd, box), system,
                                                                                  device="cpu")
        assert np.isfinite(data).all(), mode
        np.testing.assert_allclose(t[:rows], np.arange(1, rows + 1) * DT, rtol=1e-6)
        np.testing.assert_allclose(data[:rows], want[:rows], rtol=2e-5, atol=1e-6, err_msg=mode)


def test_velocity_autocorrelation_over_the_pairs_measured(vp, salt):
    system, table, odd, box = salt
    ow = np.asarray(system.select("name OW").indices)
    x = odd[:, ow].astype(np.float64)
    with np.errstate(invalid="ignore"):
        d = x[1:] - x[:-1]
        v = (d - box[1:, None] * np.round(d / box[1:, None])) / DT   # absent where either end is
    here = np.isfinite(v).all(axis=2)
    a0 = (v[here] ** 2).sum(axis=1).mean()
    want = [a0] + [np.einsum("tac,tac->ta", v[k:], v[:-k])[here[k:] & here[:-k]].mean() for k in range(1, len(v))]
    want = np.array(want) / a0
    # A ring that holds the whole run (summed by transforms at the end), one
    # that wraps (pairs summed as they come), and the multi-tau lags of raw
    # samples.
    for mode, max_lag, rows in (("ring", 18, 18), ("ring", 5, 5), ("multi_tau", 16, 3)):
        t, data = vp.PyVelocityAutoCorrPlan(system.select("name OW"), normalize=True, include_zero=True,
                                            lag_mode=mode, max_lag=max_lag, multi_tau_m=4).run(
            trajectory(vp, odd, box), system, device="cpu")
        assert np.isfinite(data).all()
        np.testing.assert_allclose(data[:rows + 1, 0], want[:rows + 1], rtol=1e-5, atol=1e-6,
                                   err_msg=f"{mode} {max_lag}")


def test_conductivity_of_the_ions_present(vp, salt):
    """M(t) = sum q (r_held(t) - r_start): an ion absent from a frame stands
    where it last was present; one absent from the first frames adds from
    where it appears. Every frame pair counts."""
    system, table, odd, box = salt
    ions = np.asarray(system.select("resname NA CL").indices)
    q = np.where(np.asarray(table["resname"])[ions] == "NA", 1.0, -1.0)
    u = unwrapped(odd[:, ions], box)
    held = np.zeros_like(u[0])
    start = np.full_like(u[0], np.nan)
    m = np.zeros((FRAMES, 2, 3))  # per type (Na+, Cl-)
    for f in range(FRAMES):
        here = np.isfinite(u[f]).all(axis=1)
        fresh = here & np.isnan(start).any(axis=1)
        start[fresh] = u[f][fresh] if f > 0 else 0.0
        held[here] = u[f][here]
        moved = np.where(np.isnan(start), 0.0, held - start) * q[:, None]
        m[f] = [moved[q > 0].sum(axis=0), moved[q < 0].sum(axis=0)]
    volume = np.prod(box.astype(np.float64), axis=1).mean()
    scale = 2.5669697465567227e-38 / ((300.0 * 8.283892878000001e-23) * (volume * 1e-28))
    want = []
    for k in range(1, FRAMES):
        dm = m[k:] - m[:-k]
        cross = np.einsum("tac,tbc->ab", dm, dm) / (FRAMES - k)
        total = ((dm.sum(axis=1)) ** 2).sum(axis=1).mean()
        want.append(np.append(cross.ravel(), total) * scale)
    want = np.array(want)
    charges = [{"NA": 1.0, "CL": -1.0}.get(n, 0.0) for n in table["resname"]]
    for mode, rows in (("ring", FRAMES - 1), ("fft", FRAMES - 1), ("multi_tau", 3)):
        for transference in (False, True):
            t, data = vp.PyConductivityPlan(system.select("resname NA CL"), charges, 300.0, lag_mode=mode,
                                            max_lag=FRAMES, multi_tau_m=4, transference=transference,
                                            group_types=[0 if x > 0 else 1 for x in q]).run(
                trajectory(vp, odd, box), system, device="cpu")
            expect = want if transference else want[:, -1:]
            np.testing.assert_allclose(data[:rows], expect[:rows], rtol=2e-5, err_msg=f"{mode} {transference}")


def partners(x, box, own, other, cutoff, clusters=10):
    """Per frame and ion of `own`: its partner (the nearest of `other` within
    the cutoff, -1 for none) and cluster (the first within it, in list
    order), as tuples; None where the ion is absent."""
    out = []
    for f in range(len(x)):
        row = []
        for i in own:
            if not np.isfinite(x[f, i]).all():
                row.append(None)
                continue
            with np.errstate(invalid="ignore"):
                d = x[f, other].astype(np.float64) - x[f, i]
                d -= box[f] * np.round(d / box[f])
                r = np.sqrt((d ** 2).sum(axis=1))
                inside = np.flatnonzero(r < cutoff)
            best = inside[np.argmin(r[inside])] if len(inside) else -1
            row.append((int(best), tuple(int(j) for j in inside[:clusters])))
        out.append(row)
    return out


def test_ion_pair_persistence_over_the_ions_present(vp, salt):
    system, table, odd, box = salt
    ions = np.asarray(system.select("resname NA CL").indices)
    cat = np.flatnonzero(np.asarray(table["resname"])[ions] == "NA")
    ani = np.flatnonzero(np.asarray(table["resname"])[ions] == "CL")
    x = odd[:, ions]
    cutoff = 6.5
    per = [partners(x, box, cat, ani, cutoff), partners(x, box, ani, cat, cutoff)]
    want = []
    for k in range(1, 9):
        kept = np.zeros((2, 2))
        measured = np.zeros(2)
        for side, table_ in enumerate(per):
            for i in range(FRAMES - k):
                for a, b in zip(table_[i], table_[i + k]):
                    if a is None or b is None:
                        continue
                    measured[side] += 1
                    kept[side] += [a[0] == b[0], a[1] == b[1]]
        want.append([kept[:, 0].sum() / measured.sum(), *(kept[:, 0] / measured),
                     kept[:, 1].sum() / measured.sum(), *(kept[:, 1] / measured)])
    want = np.array(want)
    assert want.min() < 0.9  # partners change
    types = [0 if n == "NA" else 1 for n in np.asarray(table["resname"])[ions]]
    for mode, rows in (("ring", 8), ("multi_tau", 3)):
        t, data = vp.PyIonPairCorrelationPlan(system.select("resname NA CL"), cutoff, cutoff, group_types=types,
                                              lag_mode=mode, max_lag=8, multi_tau_m=4).run(
            trajectory(vp, odd, box), system, device="cpu")
        np.testing.assert_array_equal(data[0], 1.0)
        np.testing.assert_allclose(data[1:rows + 1], want[:rows], rtol=1e-6, err_msg=mode)
