"""Electric current plan: its conductivity part against a NumPy
Einstein-Helfand reference and its dipole part against NumPy sums, on a
synthetic ion random walk written with MDAnalysis and on villin's Na+/Cl-
ions; plus the class's option handling and frame lists."""
import shutil
import warnings

import numpy as np
import pytest

N_ION, FRAMES, DT, BOX = 6, 30, 1.0, 25.0
CHARGES = [1.0, -1.0] * (N_ION // 2)
E2, SIX_KB = 2.5669697465567227e-38, 8.283892878000001e-23
KEYS = ["conductivity_time", "conductivity", "time", "md_sq", "mj_sq", "md_mj", "dielectric_rot",
        "dielectric_total", "mu_avg", "conductivity_static"]


def einstein_helfand(pos, q, temp, vol):
    """<|dM|^2> e^2 / (6 k_B T V) from positions in A and V in A^3, in the
    plan's unit of 1e-18 S s/m."""
    m = (pos * np.asarray(q)[None, :, None]).sum(axis=1)
    n = len(m)
    msd = np.array([np.mean(np.sum((m[k:] - m[:-k]) ** 2, axis=1)) for k in range(1, n)])
    return msd * E2 / ((temp * SIX_KB) * (vol * 1e-28))


def write_ions(mda, path, pos, box, dt):
    n = pos.shape[1]
    u = mda.Universe.empty(n, n_residues=n, atom_resindex=np.arange(n), trajectory=True)
    u.add_TopologyAttr("names", ["NA", "CL"] * (n // 2) + ["NA"] * (n % 2))
    u.add_TopologyAttr("resnames", ["NA", "CL"] * (n // 2) + ["NA"] * (n % 2))
    u.add_TopologyAttr("resids", list(range(1, n + 1)))
    u.dimensions = [box, box, box, 90, 90, 90]
    pdb, xtc = path / "ions.pdb", path / "ions.xtc"
    u.atoms.positions = pos[0] % box
    u.atoms.write(str(pdb))
    with mda.Writer(str(xtc), n) as w:
        for f in range(len(pos)):
            u.atoms.positions = pos[f] % box
            u.trajectory.ts.time = f * dt
            w.write(u.atoms)
    back = mda.Universe(str(pdb), str(xtc))
    stored = np.array([ts.positions.copy() for ts in back.trajectory], dtype=np.float64)
    unwrapped = stored.copy()
    for f in range(1, len(stored)):
        d = stored[f] - stored[f - 1]
        unwrapped[f] = unwrapped[f - 1] + d - box * np.round(d / box)
    return pdb, xtc, stored, unwrapped


@pytest.fixture(scope="module")
def ions(tmp_path_factory):
    mda = pytest.importorskip("MDAnalysis")
    warnings.filterwarnings("ignore")
    rng = np.random.default_rng(11)
    pos = BOX / 2 + np.cumsum(rng.normal(scale=1.2, size=(FRAMES, N_ION, 3)), axis=0)
    return write_ions(mda, tmp_path_factory.mktemp("cur"), pos, BOX, DT)


def run_current(vp, pdb, xtc, charges=None, frame_indices=None, **kw):
    system = vp.PySystem.from_pdb(str(pdb))
    plan = vp.PyCurrentPlan(system.select("all"), CHARGES if charges is None else charges, **kw)
    return plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system, device="cpu", frame_indices=frame_indices)


def test_random_ions_vs_numpy(vp, ions):
    pdb, xtc, stored, unwrapped = ions
    out = run_current(vp, pdb, xtc, lag_mode="fft", temperature=320.0)
    assert list(out) == KEYS
    ref = einstein_helfand(unwrapped, CHARGES, 320.0, BOX ** 3)
    assert out["conductivity"].shape == (FRAMES - 1, 1)
    np.testing.assert_allclose(out["conductivity_time"], DT * np.arange(1, FRAMES), rtol=1e-6)
    np.testing.assert_allclose(out["conductivity"][:, 0], ref, rtol=1e-3, atol=1e-5 * ref.max())
    assert out["conductivity_static"] == out["conductivity"][-1, 0]
    # dipole part: monatomic ions have no rotational dipole; J = sum q r of
    # the stored (wrapped) positions, scaled
    j = (stored * np.asarray(CHARGES)[None, :, None]).sum(axis=1)
    np.testing.assert_allclose(out["md_sq"], 0.0, atol=1e-9)
    np.testing.assert_allclose(out["mj_sq"], np.sum(j * j, axis=1), rtol=1e-4)
    assert out["dielectric_rot"] == 1.0 and out["mu_avg"] == 0.0


def test_frame_lists_and_options(vp, ions):
    pdb, xtc, _, _ = ions
    out = run_current(vp, pdb, xtc, frame_indices=[0, 0], lag_mode="fft")
    # the first frame twice: zero displacement, both parts see it twice
    assert out["conductivity"].shape == (1, 1) and out["conductivity"][0, 0] == 0.0
    assert list(out["time"]) == [0.0, 0.0]
    assert out["mj_sq"][0] == out["mj_sq"][1]
    empty = run_current(vp, pdb, xtc, frame_indices=[])
    assert empty["conductivity"].shape == (0, 0) and empty["conductivity_static"] is None
    assert empty["time"].shape == (0,) and empty["dielectric_total"] == 0.0
    system = vp.PySystem.from_pdb(str(pdb))
    sel = system.select("all")
    with pytest.raises(RuntimeError, match=r"^parse error: invalid group_by 'x' \(use atom"):
        vp.PyCurrentPlan(sel, CHARGES, group_by="x", lag_mode="bad")
    with pytest.raises(RuntimeError, match=r"^lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'$"):
        vp.PyCurrentPlan(sel, CHARGES, lag_mode="FFT")
    with pytest.raises(TypeError):
        vp.PyCurrentPlan(sel, CHARGES, time_binning=[1e-5, 1e-4])
    with pytest.raises(ValueError, match=r"^expected tuple of length 4, but got tuple of length 2$"):
        vp.PyCurrentPlan(sel, CHARGES, dt_decimation=(1, 2))
    with pytest.raises(TypeError):
        vp.PyCurrentPlan(sel, CHARGES, temperature=None)
    with pytest.raises(RuntimeError, match=r"^mismatch: dielectric requires a positive temperature$"):
        run_current(vp, pdb, xtc, temperature=0.0)
    with pytest.raises(RuntimeError, match=r"^mismatch: charges length does not match atom count$"):
        run_current(vp, pdb, xtc, charges=[1.0])
    vp.PyCurrentPlan(sel, CHARGES, multi_tau_m=0, multi_tau_levels=0, max_lag=0, make_whole=False)
    assert vp.PyCurrentPlan.run.__text_signature__ == (
        '($self, zodi, system, chunk_frames=None, device="auto", frame_indices=None)')


def test_villin_ions(vp, villin, tmp_path):
    """The rhombic-dodecahedron cell is refused by the conductivity part;
    the NoJump-unwrapped ions in a cube of the same volume agree with NumPy."""
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.transformations import NoJump
    warnings.filterwarnings("ignore")
    for name in ("vil.pdb", "vil.xtc"):
        shutil.copy(villin / name, tmp_path / name)
    pdb, xtc = tmp_path / "vil.pdb", tmp_path / "vil.xtc"
    u = mda.Universe(str(pdb), str(xtc))
    u.trajectory.add_transformations(NoJump())
    ions = u.select_atoms("resname NA CL")
    q_all = np.zeros(len(u.atoms))
    q_all[ions.indices] = np.where(ions.resnames == "NA", 1.0, -1.0)
    system = vp.PySystem.from_pdb(str(pdb))
    plan = vp.PyCurrentPlan(system.select("resname NA CL"), list(q_all))
    with pytest.raises(RuntimeError, match=r"^mismatch: conductivity requires orthorhombic box$"):
        plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
    # Cations first, then anions, so the writer's alternating names are moot.
    order = np.argsort(ions.resnames != "NA", kind="stable")
    pos = np.array([ions.positions[order].copy() for ts in u.trajectory], dtype=np.float64)
    q = np.where(ions.resnames[order] == "NA", 1.0, -1.0)
    vol = np.mean([ts.volume for ts in u.trajectory])
    cube = tmp_path / "cube"
    cube.mkdir()
    cpdb, cxtc, stored, unwrapped = write_ions(mda, cube, pos, vol ** (1.0 / 3.0), 0.5)
    out = run_current(vp, cpdb, cxtc, charges=list(q), lag_mode="fft")
    ref = einstein_helfand(unwrapped, q, 300.0, vol)
    np.testing.assert_allclose(out["conductivity"][:, 0], ref, rtol=1e-3, atol=1e-4 * ref.max())
    j = (stored * q[None, :, None]).sum(axis=1)
    np.testing.assert_allclose(out["mj_sq"], np.sum(j * j, axis=1), rtol=1e-4)
