"""The shared class frame for the distance, centre, angle and per-atom
distance classes: signatures, defaults, option texts, repeat runs and the
selection-bound check."""
import inspect

import numpy as np
import pytest

WHOLE_RUN = '($self, zodi, system, chunk_frames=None, device="auto")'

# name, constructor signature, number of selections, extra positional args,
# result shape for F frames of the 5-atom fixture (selections of all atoms).
CLASSES = [
    ("PyDistancePlan", '(sel_a, sel_b, mass_weighted=True, pbc="none")', 2, (), lambda f: (f,)),
    ("PyLowestCurvePlan", '(sel_a, sel_b, mass_weighted=True, pbc="none")', 2, (), lambda f: (1,)),
    ("PyPairwiseDistancePlan", '(sel_a, sel_b, pbc="none")', 2, (), lambda f: (f, 25)),
    ("PyAnglePlan", '(sel_a, sel_b, sel_c, mass_weighted=False, pbc="none", degrees=True)', 3, (), lambda f: (f,)),
    ("PyDihedralPlan",
     '(sel_a, sel_b, sel_c, sel_d, mass_weighted=False, pbc="none", degrees=True, range360=False)', 4, (),
     lambda f: (f,)),
    ("PyCenterOfMassPlan", "(selection)", 1, (), lambda f: (f, 3)),
    ("PyCenterOfGeometryPlan", "(selection)", 1, (), lambda f: (f, 3)),
    ("PyDistanceToPointPlan", '(selection, point, pbc="none")', 1, ((1.0, 2.0, 3.0),), lambda f: (f, 5)),
    ("PyDistanceToReferencePlan", '(selection, reference="topology", pbc="none")', 1, (), lambda f: (f, 5)),
    ("PyWatershellPlan", '(target, probe, cutoff, pbc="none")', 2, (2.5,), lambda f: (f,)),
    ("PyNativeContactsPlan", '(sel_a, sel_b=None, reference="frame0", cutoff=7.0, pbc="none")', 1, (),
     lambda f: (f,)),
]
IDS = [c[0] for c in CLASSES]
N_ATOMS, N_FRAMES = 5, 6


def make(vp, name, n_sel, extra, sel, **kw):
    return getattr(vp, name)(*([sel] * n_sel), *extra, **kw)


@pytest.fixture()
def small(vp):
    rng = np.random.default_rng(3)
    ref = rng.normal(size=(N_ATOMS, 3)).astype(np.float32) * 3
    coords = np.stack([ref + np.float32([f, 0, 0]) + rng.normal(scale=0.2, size=ref.shape).astype(np.float32)
                       for f in range(N_FRAMES)]).astype(np.float32)
    system = vp.PySystem.from_arrays({"name": ["CA"] * N_ATOMS, "mass": [12.0, 14.0, 16.0, 1.0, 32.0]},
                                     positions0=ref)
    return system, system.select_indices(list(range(N_ATOMS))), coords


@pytest.mark.parametrize("name,ctor,n_sel,extra,shape", CLASSES, ids=IDS)
def test_class_shape(vp, name, ctor, n_sel, extra, shape):
    cls = getattr(vp, name)
    assert cls.__name__ == name
    assert cls.__text_signature__ == ctor
    assert str(inspect.signature(cls)) == ctor.replace('"', "'")
    assert not cls.__doc__
    assert cls.run.__text_signature__ == WHOLE_RUN
    assert [m for m in vars(cls) if not m.startswith("__")] == ["run"]


@pytest.mark.parametrize("name,ctor,n_sel,extra,shape", CLASSES, ids=IDS)
def test_runs_repeat_and_bounds(vp, small, name, ctor, n_sel, extra, shape):
    system, sel, coords = small
    traj = vp.PyTrajectory.from_numpy(coords)
    plan = make(vp, name, n_sel, extra, sel)
    first = plan.run(traj, system)
    assert first.dtype == np.float32 and first.shape == shape(N_FRAMES)
    assert first.flags.writeable and first.flags.c_contiguous
    traj.reset()
    np.testing.assert_array_equal(plan.run(traj, system), first)  # nothing carried over
    empty = plan.run(traj, system)  # no rewind: no frames left
    assert empty.shape == shape(0)
    if name == "PyLowestCurvePlan":
        assert empty.tolist() == [0.0]
    with pytest.raises(TypeError, match="unexpected keyword argument 'frame_indices'"):
        plan.run(traj, system, frame_indices=[0])
    # A selection of a larger system stops the run before anything is read.
    big = vp.PySystem.from_arrays({"name": ["A"] * 9}, positions0=np.zeros((9, 3), np.float32))
    far = big.select_indices([1, 7])
    traj.reset()
    with pytest.raises(RuntimeError) as info:
        make(vp, name, n_sel, extra, far).run(traj, system)
    assert str(info.value) == "mismatch: selection index 7 out of bounds for trajectory with 5 atoms"


@pytest.mark.parametrize("name,ctor,n_sel,extra,shape", [c for c in CLASSES if "pbc" in c[1]],
                         ids=[c[0] for c in CLASSES if "pbc" in c[1]])
def test_pbc_option(vp, small, name, ctor, n_sel, extra, shape):
    system, sel, coords = small
    for bad in ("Orthorhombic", "none ", "", "NONE", " orthorhombic"):
        with pytest.raises(RuntimeError) as info:
            make(vp, name, n_sel, extra, sel, pbc=bad)
        assert str(info.value) == "pbc must be 'orthorhombic' or 'none'"
    with pytest.raises(TypeError, match="^argument 'pbc': "):
        make(vp, name, n_sel, extra, sel, pbc=None)
    # Periodic runs need a cell in every frame; without imaging none is read.
    traj = vp.PyTrajectory.from_numpy(coords)
    with pytest.raises(RuntimeError) as info:
        make(vp, name, n_sel, extra, sel, pbc="orthorhombic").run(traj, system)
    assert str(info.value) == "mismatch: orthorhombic box required for PBC"
    traj.reset()
    assert make(vp, name, n_sel, extra, sel, pbc="none").run(traj, system).shape == shape(N_FRAMES)


def test_argument_conversion_order(vp, small):
    system, sel, _ = small
    cases = [
        # Every argument is converted before any option text is looked at.
        (lambda: vp.PyAnglePlan(sel, sel, sel, False, "bad", "str"), TypeError,
         "argument 'degrees': 'str' object cannot be converted to 'PyBool'"),
        (lambda: vp.PyDihedralPlan(sel, sel, sel, sel, range360=1, pbc="x"), TypeError,
         "argument 'range360': 'int' object cannot be converted to 'PyBool'"),
        (lambda: vp.PyDistancePlan(sel, sel, mass_weighted=None), TypeError,
         "argument 'mass_weighted': 'NoneType' object cannot be converted to 'PyBool'"),
        (lambda: vp.PyLowestCurvePlan(sel, sel, None), TypeError,
         "argument 'mass_weighted': 'NoneType' object cannot be converted to 'PyBool'"),
        (lambda: vp.PyDistancePlan(sel), TypeError, "PyDistancePlan.__new__() missing 1 required positional argument: 'sel_b'"),
        (lambda: vp.PyCenterOfMassPlan(system), TypeError,
         "argument 'selection': 'PySystem' object cannot be converted to 'PySelection'"),
        (lambda: vp.PyDistanceToPointPlan(sel, [0.0, 0.0, 0.0]), TypeError,
         "argument 'point': 'list' object cannot be converted to 'PyTuple'"),
        (lambda: vp.PyDistanceToPointPlan(sel, (0.0, 1.0)), ValueError,
         "expected tuple of length 3, but got tuple of length 2"),
        # reference is tested before pbc.
        (lambda: vp.PyDistanceToReferencePlan(sel, "frame1", "bad"), RuntimeError,
         "reference must be 'topology' or 'frame0'"),
        (lambda: vp.PyDistanceToReferencePlan(sel, "Frame0"), RuntimeError, "reference must be 'topology' or 'frame0'"),
        (lambda: vp.PyDistanceToReferencePlan(sel, "frame0", "Orthorhombic"), RuntimeError,
         "pbc must be 'orthorhombic' or 'none'"),
        (lambda: vp.PyNativeContactsPlan(sel, None, "FRAME0", pbc="bad"), RuntimeError,
         "reference must be 'topology' or 'frame0'"),
        (lambda: vp.PyNativeContactsPlan(sel, sel, "topology", "7", "bad"), TypeError,
         "argument 'cutoff': must be real number, not str"),
        (lambda: vp.PyNativeContactsPlan(sel, system), TypeError,
         "argument 'sel_b': 'PySystem' object cannot be converted to 'PySelection'"),
        (lambda: vp.PyWatershellPlan(sel, sel, None), TypeError,
         "argument 'cutoff': must be real number, not NoneType"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == text


def test_defaults(vp):
    """Distances weight by mass unless told otherwise, angles do not; angles
    answer in degrees."""
    system = vp.PySystem.from_arrays({"name": ["X"] * 4, "mass": [1.0, 3.0, 1.0, 1.0]})
    coords = np.array([[[0, 0, 0], [4, 0, 0], [0, 5, 0], [0, 0, 0]]], np.float32)
    a, b, c = system.select_indices([0, 1]), system.select_indices([2]), system.select_indices([3])
    traj = vp.PyTrajectory.from_numpy(coords)
    # Weighted centre of a at x = 3, plain at x = 2.
    assert vp.PyDistancePlan(a, b).run(traj, system)[0] == pytest.approx(np.hypot(3, 5))
    traj.reset()
    assert vp.PyLowestCurvePlan(a, b).run(traj, system)[0] == pytest.approx(np.hypot(3, 5))
    traj.reset()
    assert vp.PyDistancePlan(a, b, False).run(traj, system)[0] == pytest.approx(np.hypot(2, 5))
    traj.reset()
    # Angle at c (origin) between a's plain centre (2, 0, 0) and b (0, 5, 0).
    assert vp.PyAnglePlan(a, c, b).run(traj, system)[0] == pytest.approx(90.0)
    traj.reset()
    assert vp.PyAnglePlan(a, c, b, degrees=False).run(traj, system)[0] == pytest.approx(np.pi / 2)


def test_topology_reference_required(vp, small):
    _, _, coords = small
    bare = vp.PySystem.from_arrays({"name": ["A"] * N_ATOMS})
    sel = bare.select_indices([0, 1])
    traj = vp.PyTrajectory.from_numpy(coords)
    with pytest.raises(RuntimeError) as info:
        vp.PyDistanceToReferencePlan(sel).run(traj, bare)
    assert str(info.value) == "mismatch: no topology reference coords"
    traj.reset()
    out = vp.PyDistanceToReferencePlan(sel, "frame0").run(traj, bare)
    assert out.shape == (N_FRAMES, 2) and not out[0].any()
    for pbc, text in (("none", "no topology reference coords"),
                      ("orthorhombic", "native_contacts with topology reference does not support PBC")):
        traj.reset()
        with pytest.raises(RuntimeError) as info:
            vp.PyNativeContactsPlan(sel, reference="topology", pbc=pbc).run(traj, bare)
        assert str(info.value) == "mismatch: " + text
