"""An atom whose coordinates are not finite is absent from every plan that
normalises by atoms or groups: each frame (or lag pair) counts only what is
present, so a run with such atoms in every frame equals the run on the
frames without them. A group (a water, a rotating vector, a dipole) with
one such atom is absent as a whole."""
import numpy as np
import pytest

from odd_frames import make_odd, nacl_water, pick, without

FRAMES = 20


@pytest.fixture(scope="module")
def salt(vp):
    system, coords, box = nacl_water(vp, frames=FRAMES)
    table = system.atom_table()
    ow = np.asarray(system.select("name OW").indices)
    charges = np.array([{"OW": -0.8476, "HW1": 0.4238, "HW2": 0.4238, "NA": 1.0, "CL": -1.0}[n]
                        for n in table["name"]])
    return system, table, coords, box, ow, charges


def reduced_system(vp, table, kept):
    columns = ("name", "resname", "resid", "element", "mass", "chain")
    return vp.PySystem.from_arrays({k: [table[k][i] for i in kept] for k in columns})


def waters(s):
    o = np.asarray(s.select("name OW").indices)
    return list(o), list(o + 1), list(o + 2)


def ion_types(s):
    """The ions' type ids by residue: Na+ 0 (cations), Cl- 1 (anions)."""
    table = s.atom_table()
    return [0 if table["resname"][i] == "NA" else 1 for i in s.select("resname NA CL").indices]


def ion_pairs(vp, s, mode):
    return vp.PyIonPairCorrelationPlan(s.select("resname NA CL"), 6.5, 6.5, group_types=ion_types(s), lag_mode=mode,
                                       max_lag=8, multi_tau_m=4)


def numeric(result):
    """The numeric lists and numbers of a plan's result, by key."""
    items = result.items() if isinstance(result, dict) else enumerate(result)
    out = {}
    for k, v in items:
        a = np.asarray(v)
        if a.dtype.kind in "fiu" and not isinstance(v, bool):
            out[k] = a.astype(np.float64)
    return out


# (name, odd atoms: "atoms" two water oxygens, alone absent (a solvation
# grid counts waters by their oxygen); "waters" the oxygen of one water and
# a hydrogen of another, each water absent; "ion" one Na+, absent), plan on
# a system (the full one or the reduced one), result keys that name the
# selection rather than measure).
ROWS = [
    ("rdf", "atoms", lambda vp, s, q: vp.PyRdfPlan(s.select("name OW or name NA"), s.select("name OW"), 60, 9.0), ()),
    ("pair distances", "atoms", lambda vp, s, q: vp.PyPairDistPlan(s.select("name OW"), s.select("name OW"), 60, 9.0),
     ()),
    ("structure factor", "atoms",
     lambda vp, s, q: vp.PyStructureFactorPlan(s.select("name OW"), 60, 9.0, 25, 6.0), ()),
    ("van hove", "atoms", lambda vp, s, q: vp.PyVanHovePlan(s.select("name OW"), r_bin=0.2, r_max=6.0), ()),
    ("rotacf ring", "waters",
     lambda vp, s, q: vp.PyRotAcfPlan(s.select("resname SOL"), orientation=[1, 2], lag_mode="ring", max_lag=12), ()),
    ("rotacf multi-tau", "waters",
     lambda vp, s, q: vp.PyRotAcfPlan(s.select("resname SOL"), orientation=[1, 2, 3], lag_mode="multi_tau",
                                      multi_tau_m=4), ()),
    ("rotacf fft", "waters",
     lambda vp, s, q: vp.PyRotAcfPlan(s.select("resname SOL"), orientation=[1, 2], lag_mode="fft"), ()),
    ("dipole alignment", "waters", lambda vp, s, q: vp.PyDipoleAlignmentPlan(s.select("resname SOL"), list(q)), ()),
    ("h2order", "waters", lambda vp, s, q: vp.PyH2OrderPlan(*waters(s), list(q), bin=1.0), ()),
    ("gist grid", "atoms",
     lambda vp, s, q: vp.PyGistGridPlan(*waters(s), [True] * len(waters(s)[0]), s.select("name NA"), 1.0,
                                        orientation_bins=6, padding=4.0), ()),
    ("gist grid centre", "ion",
     lambda vp, s, q: vp.PyGistGridPlan(*waters(s), [True] * len(waters(s)[0]), s.select("resname NA CL"), 1.0,
                                        orientation_bins=6, origin=(0.0, 0.0, 0.0), dims=(19, 19, 19)), ()),
    ("gist grid, derived", "ion",
     lambda vp, s, q: vp.PyGistGridPlan(*waters(s), [True] * len(waters(s)[0]), s.select("resname NA CL"), 1.0,
                                        orientation_bins=6, padding=2.0), ()),
    ("water count centre", "ion",
     lambda vp, s, q: vp.PyWaterCountPlan(s.select("name OW"), s.select("resname NA CL"), (2.0, 2.0, 2.0),
                                          (10.0, 10.0, 10.0)), ()),
    ("spol", "waters",
     lambda vp, s, q: vp.PySpolPlan(s.select("name NA"), *waters(s), list(q), r_max=6.0, bin=0.5), ()),
    ("spol centre", "ion",
     lambda vp, s, q: vp.PySpolPlan(s.select("resname NA CL"), *waters(s), list(q), r_max=6.0, bin=0.5, use_com=True),
     ()),
    ("sorient", "waters",
     lambda vp, s, q: vp.PySOrientPlan(s.select("name NA"), *waters(s), r_max=6.0, cbin=0.1, rbin=0.5), ()),
    ("sorient points", "ion",
     lambda vp, s, q: vp.PySOrientPlan(s.select("name NA"), *waters(s), r_max=6.0, cbin=0.1, rbin=0.5),
     ("n_reference_positions",)),
    ("msd ring", "waters",
     lambda vp, s, q: vp.PyMsdPlan(s.select("resname SOL"), lag_mode="ring", max_lag=12, axis=(1.0, 1.0, 0.0)), ()),
    ("msd multi-tau", "waters",
     lambda vp, s, q: vp.PyMsdPlan(s.select("resname SOL"), lag_mode="multi_tau", multi_tau_m=4), ()),
    ("msd fft", "atoms", lambda vp, s, q: vp.PyMsdPlan(s.select("name OW"), group_by="atom", lag_mode="fft"), ()),
    ("vacf ring", "atoms",
     lambda vp, s, q: vp.PyVelocityAutoCorrPlan(s.select("name OW"), normalize=True, include_zero=True,
                                                lag_mode="ring", max_lag=8), ()),
    ("vacf multi-tau", "atoms",
     lambda vp, s, q: vp.PyVelocityAutoCorrPlan(s.select("name OW"), lag_mode="multi_tau", multi_tau_m=4), ()),
    ("conductivity ring", "ion",
     lambda vp, s, q: vp.PyConductivityPlan(s.select("resname NA CL"), list(q), 300.0, lag_mode="ring", max_lag=12),
     ()),
    ("conductivity multi-tau", "ion",
     lambda vp, s, q: vp.PyConductivityPlan(s.select("resname NA CL"), list(q), 300.0, lag_mode="multi_tau",
                                            multi_tau_m=4, transference=True, group_types=ion_types(s)), ()),
    ("conductivity fft", "ion",
     lambda vp, s, q: vp.PyConductivityPlan(s.select("resname NA CL"), list(q), 300.0, lag_mode="fft"), ()),
    ("ion pairs ring", "ion", lambda vp, s, q: ion_pairs(vp, s, "ring"), ()),
    ("ion pairs multi-tau", "ion", lambda vp, s, q: ion_pairs(vp, s, "multi_tau"), ()),
]


@pytest.mark.parametrize("kind", ["nan", "inf"])
@pytest.mark.parametrize("name,odd_kind,make,skip", ROWS, ids=[r[0] for r in ROWS])
def test_plan_with_odd_atoms_equals_the_run_without_them(vp, salt, kind, name, odd_kind, make, skip):
    system, table, coords, box, ow, charges = salt
    if odd_kind == "atoms":
        odd = pick(ow, 2, seed=3)
        gone = odd
    elif odd_kind == "waters":
        a, b = pick(ow, 2, seed=5)
        odd = np.array([a, b + 1])
        gone = np.concatenate([np.arange(a, a + 3), np.arange(b, b + 3)])
    else:
        odd = np.asarray(system.select("name NA").indices)[:1]
        gone = odd
    time = np.arange(FRAMES) * 0.1
    full = make_odd(coords, box, kind, odd)
    kept, fewer = without(coords, gone)
    small = reduced_system(vp, table, kept)
    got = numeric(make(vp, system, charges).run(vp.PyTrajectory.from_numpy(full, box=box, time_ps=time), system,
                                                device="cpu"))
    want = numeric(make(vp, small, charges[kept]).run(vp.PyTrajectory.from_numpy(fewer, box=box, time_ps=time),
                                                      small, device="cpu"))
    assert set(got) == set(want)
    for key in want:
        if key in skip:
            continue
        assert got[key].shape == want[key].shape, key
        assert np.isfinite(got[key]).all(), key
        np.testing.assert_allclose(got[key], want[key], rtol=1e-5, atol=1e-6, err_msg=f"{name}: {key}")


@pytest.mark.parametrize("kind", ["nan", "inf"])
def test_h2order_range_without_a_cell_takes_only_whole_waters(vp, salt, kind):
    """Without a cell the profile spans the waters of the first frame along
    the axis: the lowest water with its oxygen's x not finite (its z is)
    and the highest with a hydrogen not finite are absent from it."""
    system, table, coords, box, ow, charges = salt
    z = coords[0, ow, 2]
    low, high = ow[np.argmin(z)], ow[np.argmax(z)]
    full = make_odd(coords, box, kind, [low, high + 1])
    kept, fewer = without(coords, [low, low + 1, low + 2, high, high + 1, high + 2])
    small = reduced_system(vp, table, kept)

    def run(s, frames, q):
        return numeric(vp.PyH2OrderPlan(*waters(s), list(q), bin=1.0).run(vp.PyTrajectory.from_numpy(frames), s,
                                                                           device="cpu"))

    got, want = run(system, full, charges), run(small, fewer, charges[kept])
    assert set(got) == set(want)
    for key in want:
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)


def unit(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def test_groups_absent_from_some_frames_count_only_the_pairs_measured(vp, salt):
    """Atoms not finite in some frames only: each lag of the rotational
    autocorrelation (ring, fft, and the multi-tau lags of raw frames) and of
    the van Hove function is a mean over the pairs in which the group or atom
    is present in both frames, as a direct NumPy sum over them gives."""
    system, table, coords, box, ow, charges = salt
    a, b = pick(ow, 2, seed=7)
    full = np.array(coords, copy=True)
    full[3:9, a + 1, 0] = np.nan   # a hydrogen of water a, frames 3 to 8
    full[12, b, 1] = np.inf        # the oxygen of water b, frame 12
    time = np.arange(FRAMES) * 0.1

    def traj():
        return vp.PyTrajectory.from_numpy(full, box=box, time_ps=time)

    # P1 and P2 of the O -> H1 vector of every water, minimum-imaged.
    x = full.astype(np.float64)
    with np.errstate(invalid="ignore"):
        d = x[:, ow + 1] - x[:, ow]
        u = unit(d - box[:, None, :] * np.round(d / box[:, None, :]))
    here = np.isfinite(u).all(axis=2)
    p1, p2 = [], []
    for k in range(1, FRAMES):
        both = here[k:] & here[:-k]
        dots = np.einsum("tgc,tgc->tg", u[k:], u[:-k])[both]
        p1.append(dots.mean())
        p2.append(1.5 * (dots ** 2).mean() - 0.5)
    sol = system.select("resname SOL")
    for mode, rows in (("ring", FRAMES - 1), ("fft", FRAMES - 1), ("multi_tau", 3)):
        t, data = vp.PyRotAcfPlan(sol, orientation=[1, 2], lag_mode=mode, max_lag=FRAMES,
                                  multi_tau_m=4).run(traj(), system, device="cpu")
        np.testing.assert_allclose(data[1:rows + 1, 1], p1[:rows], rtol=2e-6, err_msg=mode)
        np.testing.assert_allclose(data[1:rows + 1, 3], p2[:rows], rtol=2e-6, err_msg=mode)
    # Every water absent after the first frame: no lag measures a pair, and
    # its row stays 0 (no P2 of -0.5 from what was never measured).
    gone = np.array(full, copy=True)
    gone[1:, :, 0] = np.nan
    for mode in ("ring", "multi_tau", "fft"):
        t, data = vp.PyRotAcfPlan(sol, orientation=[1, 2], lag_mode=mode, max_lag=FRAMES).run(
            vp.PyTrajectory.from_numpy(gone, box=box, time_ps=time), system, device="cpu")
        assert len(t) > 1 and not data[1:].any(), mode

    # Van Hove of the oxygens, positions as read: each row a density over
    # the displacements of the atoms present at both ends of the lag.
    r_bin, r_max = 0.25, 5.0
    o = x[:, ow]
    present = np.isfinite(o).all(axis=2)
    out = vp.PyVanHovePlan(system.select("name OW"), r_bin=r_bin, r_max=r_max, scale_to_average_box=False,
                           remove_pbc_jumps=False).run(traj(), system)
    edges = np.arange(0, r_max + r_bin / 2, r_bin)
    for k in range(1, FRAMES):
        both = present[k:] & present[:-k]
        dist = np.linalg.norm(o[k:] - o[:-k], axis=2)[both]
        want = np.histogram(dist[dist < r_max], bins=edges)[0] / (both.sum() * r_bin)
        np.testing.assert_allclose(out["matrix"][k], want, rtol=1e-6, atol=1e-7, err_msg=f"lag {k}")
    assert out["matrix"][0][0] == pytest.approx(1 / r_bin)
