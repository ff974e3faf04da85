"""Centre-to-centre vectors and the velocity plans: exact small cases, and
agreement with MDAnalysis (centres, positions and times) on villin."""
import shutil
import warnings
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"


def line_system(vp, n, masses=None):
    return vp.PySystem.from_arrays({"name": ["X"] * n, "mass": masses or [1.0] * n})


@pytest.mark.parametrize("xb,pbc,expect", [
    (9.5, "orthorhombic", -1.0), (9.5, "none", 9.0),
    (5.5, "orthorhombic", -5.0), (-4.5, "orthorhombic", 5.0),
])
def test_vector_imaging(vp, xb, pbc, expect):
    system = line_system(vp, 2)
    coords = np.array([[[0.5, 1, 1], [xb, 1, 1]]], np.float32)
    out = vp.PyVectorPlan(system.select_indices([0]), system.select_indices([1]), pbc=pbc).run(
        vp.PyTrajectory.from_numpy(coords, box=np.float32([10, 10, 10])), system)
    assert out.shape == (1, 3) and out.dtype == np.float32
    np.testing.assert_allclose(out[0], [expect, 0, 0], atol=1e-6)


def test_vector_edges(vp):
    system = line_system(vp, 3, [1.0, 3.0, 2.0])
    coords = np.array([[[0, 0, 0], [4, 0, 0], [1, 2, 3]]] * 2, np.float32)
    b = system.select_indices([0, 1])
    out = vp.PyVectorPlan(system.select_indices([]), b).run(vp.PyTrajectory.from_numpy(coords), system)
    np.testing.assert_allclose(out, [[3, 0, 0]] * 2)  # empty sel_a: the centre of sel_b itself
    out = vp.PyVectorPlan(system.select_indices([2]), b, mass_weighted=False).run(
        vp.PyTrajectory.from_numpy(coords), system)
    np.testing.assert_allclose(out, [[1, -2, -3]] * 2)
    with pytest.raises(RuntimeError, match="^mismatch: orthorhombic box required for PBC$"):
        vp.PyVectorPlan(b, b, pbc="orthorhombic").run(vp.PyTrajectory.from_numpy(coords), system)
    with pytest.raises(RuntimeError, match="pbc must be 'orthorhombic' or 'none'"):
        vp.PyVectorPlan(b, b, pbc="None")
    spent = vp.PyTrajectory.from_numpy(coords)
    vp.PyVectorPlan(b, b).run(spent, system)
    assert vp.PyVectorPlan(b, b).run(spent, system).shape == (0, 3)
    with pytest.raises(TypeError):
        vp.PyVectorPlan(b, b).run(spent, system, frame_indices=[0])


def test_get_velocity(vp):
    system = line_system(vp, 3)
    coords = np.array([[[0, 0, 0], [1, 1, 1], [5, 5, 5]], [[2, 0, 0], [1, 3, 1], [5, 5, 5]],
                       [[4, 0, 0], [1, 3, 5], [5, 5, 5]]], np.float32)
    sel = system.select_indices([0, 1])
    plain = vp.PyGetVelocityPlan(sel).run(vp.PyTrajectory.from_numpy(coords), system, chunk_frames=1)
    expect = np.array([[0] * 6, [2, 0, 0, 0, 2, 0], [2, 0, 0, 0, 0, 4]], np.float32)
    np.testing.assert_array_equal(plain, expect)
    timed = vp.PyGetVelocityPlan(sel).run(
        vp.PyTrajectory.from_numpy(coords, time_ps=np.float32([0, 2, 4])), system)
    np.testing.assert_array_equal(timed, expect / 2)
    same = vp.PyGetVelocityPlan(sel).run(vp.PyTrajectory.from_numpy(coords, time_ps=np.float32([1, 1, 1])), system)
    np.testing.assert_array_equal(same, expect)  # no time step: dt falls back to 1
    one = vp.PyGetVelocityPlan(sel).run(vp.PyTrajectory.from_numpy(coords[:1]), system)
    assert one.tolist() == [[0.0] * 6]


def set_velocity_reference(masses, temperature, seed, frames):
    """The draws from their description: 64-bit LCG, Box-Muller."""
    mask = (1 << 64) - 1
    s = seed
    out = []
    for _ in range(frames):
        row = []
        for m in masses:
            u = []
            for _ in range(4):
                s = (s * 6364136223846793005 + 1) & mask
                u.append((s >> 11) * 2.0 ** -53)
            sigma = np.sqrt(temperature / m) if m > 0 and temperature > 0 else 0.0
            r1 = np.sqrt(-2 * np.log(u[0])) if u[0] > 0 else 7.4338443776996765
            r3 = np.sqrt(-2 * np.log(u[2])) if u[2] > 0 else 7.4338443776996765
            two_pi = 6.283185307179586
            row += [r1 * np.cos(two_pi * u[1]) * sigma, r1 * np.sin(two_pi * u[1]) * sigma,
                    r3 * np.cos(two_pi * u[3]) * sigma]
        out.append(row)
    return np.array(out, np.float32)


def test_set_velocity(vp):
    masses = [12.0, 0.0, 1.0]
    system = line_system(vp, 3, masses)
    coords = np.zeros((4, 3, 3), np.float32)
    sel = system.select_indices([0, 1, 2])
    plan = vp.PySetVelocityPlan(sel)
    a = plan.run(vp.PyTrajectory.from_numpy(coords), system, chunk_frames=3)
    b = plan.run(vp.PyTrajectory.from_numpy(coords), system)
    c = vp.PySetVelocityPlan(sel, 298.0, 10).run(vp.PyTrajectory.from_numpy(coords), system)
    assert a.shape == (4, 9) and a.dtype == np.float32
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(a, c)
    np.testing.assert_allclose(a, set_velocity_reference(masses, 298.0, 10, 4), rtol=1e-6, atol=1e-6)
    assert np.all(a[:, 3:6] == 0) and np.any(a[:, 6:] != 0)
    other = vp.PySetVelocityPlan(sel, seed=11).run(vp.PyTrajectory.from_numpy(coords), system)
    assert not np.array_equal(a, other)
    for t in (0.0, -5.0, float("nan")):
        z = vp.PySetVelocityPlan(sel, t).run(vp.PyTrajectory.from_numpy(coords), system)
        assert z.shape == (4, 9) and not z.any()
    with pytest.raises(TypeError):
        vp.PySetVelocityPlan(sel, 298.0, None)
    # the spread follows sqrt(T / m)
    big = vp.PySetVelocityPlan(system.select_indices([2]), 4.0, 3).run(
        vp.PyTrajectory.from_numpy(np.zeros((4000, 3, 3), np.float32)), system)
    assert big.std() == pytest.approx(2.0, rel=0.03)


@pytest.fixture(params=["trimmed", "villin"])
def villin_files(request, tmp_path):
    if request.param == "trimmed":
        for name in ("plans_villin_protein.pdb", "plans_villin_protein.xtc"):
            shutil.copy(DATA / name, tmp_path / name)
        return tmp_path / "plans_villin_protein.pdb", tmp_path / "plans_villin_protein.xtc"
    d = request.getfixturevalue("villin")
    return d / "vil.pdb", d / "vil.xtc"


def test_villin_vs_mdanalysis(vp, villin_files):
    mda = pytest.importorskip("MDAnalysis")
    warnings.filterwarnings("ignore")
    pdb, xtc = villin_files
    u = mda.Universe(str(pdb), str(xtc))
    system = vp.PySystem.from_pdb(str(pdb))
    ga, gb = u.select_atoms("resid 41-50"), u.select_atoms("resid 65-75")
    a, b = system.select_indices(ga.indices.tolist()), system.select_indices(gb.indices.tolist())
    ref = np.array([gb.center_of_mass() - ga.center_of_mass() for _ in u.trajectory])

    def traj():
        return vp.PyTrajectory.open_xtc(str(xtc), system)

    np.testing.assert_allclose(vp.PyVectorPlan(a, b).run(traj(), system), ref, atol=2e-3)
    # villin's cell is a rhombic dodecahedron: imaging refuses it
    with pytest.raises(RuntimeError, match="orthorhombic box required for PBC"):
        vp.PyVectorPlan(a, b, pbc="orthorhombic").run(traj(), system)
    ca = system.select("name CA")
    pos = np.array([u.atoms[np.asarray(ca.indices)].positions.copy() for _ in u.trajectory], np.float64)
    times = np.array([ts.time for ts in u.trajectory])
    vel = vp.PyGetVelocityPlan(ca).run(traj(), system)
    ref_v = np.diff(pos, axis=0) / np.diff(times)[:, None, None]
    assert vel.shape == (len(times), 3 * len(pos[0])) and not vel[0].any()
    np.testing.assert_allclose(vel[1:], ref_v.reshape(len(times) - 1, -1), atol=1e-5)
