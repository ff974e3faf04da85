"""Equipartition plan: kinetic temperatures of villin's residues and ions
from the velocities of vil_vf.trr (read by MDAnalysis, written back as the
coordinates of a trajectory), against a NumPy reference; plus the class's
options and errors."""
import shutil
import warnings

import numpy as np
import pytest

AMU, KB = 1.6605390666e-27, 1.380648813e-23


def reference(vel, masses, groups, types):
    """(F, T + 1): mean group temperature per type, then over all groups;
    vel in m/s."""
    T = max(types) + 1
    out = []
    for v in vel:
        tg = np.array([(0.5 * masses[g] * AMU * (v[g] ** 2).sum(1)).sum() * 2 / (3 * len(g) * KB) for g in groups])
        row = [tg[np.array(types) == t].mean() if t in types else 0.0 for t in range(T)]
        out.append(row + [tg.mean()])
    return np.array(out)


@pytest.fixture(scope="module")
def vel_traj(villin, tmp_path_factory):
    """(pdb, trr of velocities as coordinates, velocities in A/ps, times)."""
    mda = pytest.importorskip("MDAnalysis")
    warnings.filterwarnings("ignore")
    tmp = tmp_path_factory.mktemp("equipartition")
    for name in ("vil.pdb", "vil_vf.trr"):
        shutil.copy(villin / name, tmp / name)
    u = mda.Universe(str(tmp / "vil.pdb"), str(tmp / "vil_vf.trr"))
    vel, times = [], []
    out = tmp / "vel.trr"
    with mda.Writer(str(out), u.atoms.n_atoms) as w:
        for ts in u.trajectory:
            v = ts.velocities.astype(np.float32).copy()
            vel.append(v.astype(np.float64))
            times.append(ts.time)
            ts.positions = v
            w.write(u.atoms)
    return tmp / "vil.pdb", out, np.array(vel), np.array(times)


def test_villin_vs_numpy(vp, vel_traj):
    pdb, trr, vel, times = vel_traj
    system = vp.PySystem.from_pdb(str(pdb))
    masses = np.asarray(system.atom_table()["mass"], dtype=np.float32).astype(np.float64)
    # MDAnalysis' masses of the same file agree with the system's
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe(str(pdb))
    prot = u.select_atoms("protein")
    np.testing.assert_allclose(masses[prot.indices], prot.masses, rtol=2e-3)

    groups = [r.atoms.indices for r in prot.residues]
    types = [i % 3 for i in range(len(groups))]
    plan = vp.PyEquipartitionPlan(system.select("protein"), velocity_scale=10.0, length_scale=10.0,
                                  group_types=types)
    time, data = plan.run(vp.PyTrajectory.open_trr(str(trr), system), system, device="cpu")
    ref = reference(vel * 100.0, masses, groups, types)
    assert data.shape == (len(times), 4) and data.dtype == np.float32
    np.testing.assert_allclose(time, times, rtol=1e-6)
    np.testing.assert_allclose(data, ref, rtol=2e-4)
    # a thermostatted protein: residue temperatures around room temperature
    assert 200 < ref[:, -1].mean() < 400

    ions = u.select_atoms("resname NA CL")
    itypes = [0 if a.resname == "NA" else 1 for a in ions]
    plan = vp.PyEquipartitionPlan(system.select("resname NA CL"), group_by="atom", velocity_scale=100.0,
                                  group_types=itypes)
    _, data = plan.run(vp.PyTrajectory.open_trr(str(trr), system), system)
    ref = reference(vel * 100.0, masses, [[i] for i in ions.indices], itypes)
    np.testing.assert_allclose(data, ref, rtol=2e-4)


def test_options_and_errors(vp, vel_traj):
    pdb, trr, _, times = vel_traj
    system = vp.PySystem.from_pdb(str(pdb))
    sel = system.select("resid 42:45")

    def run(**kw):
        return vp.PyEquipartitionPlan(sel, **kw).run(vp.PyTrajectory.open_trr(str(trr), system), system)

    _, base = run()
    assert base.shape == (len(times), 2)
    np.testing.assert_array_equal(run(velocity_scale=None, length_scale=None)[1], base)
    np.testing.assert_array_equal(run(group_by="resid")[1], base)
    # temperatures scale with the square of the velocity factor
    np.testing.assert_allclose(run(velocity_scale=2.0, length_scale=5.0)[1], base * 100, rtol=1e-5)
    _, cr = run(group_by="chain_resid")
    np.testing.assert_array_equal(cr, run(group_by="resid_chain")[1])
    _, typed = run(group_types=(0, 2, 0, 2))
    assert typed.shape == (len(times), 4)
    assert np.all(typed[:, 1] == 0)
    np.testing.assert_allclose(typed[:, 3], base[:, 1], rtol=1e-6)

    for bad in ("Resid", " resid"):
        with pytest.raises(RuntimeError, match=f"parse error: invalid group_by '{bad}' "):
            vp.PyEquipartitionPlan(sel, group_by=bad)
    with pytest.raises(TypeError):
        vp.PyEquipartitionPlan(sel, group_by=None)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        vp.PyEquipartitionPlan(sel, group_types="01")
    with pytest.raises(OverflowError):
        vp.PyEquipartitionPlan(sel, group_types=[0, -1])
    with pytest.raises(RuntimeError, match="group_types length does not match group count"):
        run(group_types=[0, 1])
    assert vp.PyEquipartitionPlan.__text_signature__ == \
        '(selection, group_by="resid", velocity_scale=None, length_scale=None, group_types=None)'
