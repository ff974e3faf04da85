"""Group types that no group carries: the per-type columns of the grouped
classes hold 0 for them (a weight 1/0 would make them NaN and poison any sum
over columns), and the other columns are unchanged by the gap in the ids."""
import numpy as np
import pytest

FRAMES = 12


@pytest.fixture(scope="module")
def water(vp):
    rng = np.random.default_rng(1)
    coords = (rng.normal(size=(FRAMES, 6, 3)) * 3 + 10).astype(np.float32)
    system = vp.PySystem.from_arrays({"name": ["O", "H"] * 3, "resid": [1, 1, 2, 2, 3, 3], "mass": [16.0, 1.0] * 3})
    traj = lambda: vp.PyTrajectory.from_numpy(  # noqa: E731
        coords, box=np.full((FRAMES, 3), 40, np.float32), time_ps=np.arange(FRAMES, dtype=np.float32))
    return system, traj


CHARGES = [-0.8, 0.4] * 3
# name: (constructor, values per type in a quantity block). The columns are
# quantity blocks of (types + 1) entries (the last over all groups), each
# entry `per` values wide.
CLASSES = {
    "msd": (lambda vp, s, t: vp.PyMsdPlan(s, group_types=t, lag_mode="ring"), 1),
    "rotacf": (lambda vp, s, t: vp.PyRotAcfPlan(s, orientation=[1, 2], group_types=t, lag_mode="ring"), 1),
    "dipole": (lambda vp, s, t: vp.PyDipoleAlignmentPlan(s, CHARGES, group_types=t), 3),
    "equipartition": (lambda vp, s, t: vp.PyEquipartitionPlan(s, group_types=t), 1),
}


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_unused_type_columns_are_zero(vp, water, name):
    system, traj = water
    make, per = CLASSES[name]
    sel = system.select("all")
    _, gap = make(vp, sel, [0, 2, 0]).run(traj(), system)    # types 0, (1 unused), 2, all
    _, dense = make(vp, sel, [0, 1, 0]).run(traj(), system)  # types 0, 1, all
    assert not np.isnan(gap).any()
    blocks = gap.shape[1] // (4 * per)
    assert dense.shape[1] == 3 * per * blocks
    g = gap.reshape(len(gap), blocks, 4, per)
    d = dense.reshape(len(dense), blocks, 3, per)
    assert not g[:, :, 1].any()
    np.testing.assert_array_equal(g[:, :, [0, 2, 3]], d)


def test_conductivity_type_resolution(vp, water):
    system, traj = water
    sel = system.select("all")
    t, data = vp.PyConductivityPlan(sel, CHARGES, 300.0, group_types=[0, 2, 0], transference=True,
                                    lag_mode="ring").run(traj(), system)
    assert data.shape[1] == 3 * 3 + 1 and not np.isnan(data).any()
    # every pair with the unused type 1 is zero
    assert not data[:, [1, 3, 4, 5, 7]].any()
