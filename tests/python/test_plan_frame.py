"""The frame shared by the analysis classes: signatures, argument binding,
device texts, frame lists, atom-count and selection-bound checks."""
import inspect

import numpy as np
import pytest

FRAME_RUN = '($self, zodi, system, chunk_frames=None, device="auto", frame_indices=None)'
WHOLE_RUN = '($self, zodi, system, chunk_frames=None, device="auto")'

CLASSES = [
    ("PyRgPlan", "(selection, mass_weighted=None)", FRAME_RUN),
    ("PyRadgyrTensorPlan", "(selection, mass_weighted=False)", FRAME_RUN),
    ("PyRmsdPlan", '(selection, reference="topology", align=True)', FRAME_RUN),
    ("PySymmRmsdPlan", '(selection, reference="topology", align=True)', WHOLE_RUN),
    ("PyDistanceRmsdPlan", '(selection, reference="topology", pbc="none")', WHOLE_RUN),
    ("PyRmsdPerResPlan", '(selection, reference="topology", align=True)', WHOLE_RUN),
    ("PyPairwiseRmsdPlan", '(selection, metric="rms", pbc="none")', FRAME_RUN),
    ("PyRmsfPlan", "(selection)", FRAME_RUN),
    ("PyBfactorsPlan", "(selection)", FRAME_RUN),
    ("PyAtomicFluctPlan", "(selection)", WHOLE_RUN),
    ("PyAtomicAdpPlan", "(selection)", FRAME_RUN),
    ("PyAlignPlan", '(selection, reference="topology", mass=False, norotate=False)', WHOLE_RUN),
    ("PyAverageFramePlan", "(selection)", WHOLE_RUN),
    ("PyMeanStructurePlan", "(selection)", WHOLE_RUN),
    ("PyMakeStructurePlan", "(selection)", WHOLE_RUN),
    ("PyPrincipalAxesPlan", "(selection, mass_weighted=True)", WHOLE_RUN),
    ("PySuperposePlan", '(selection, reference="topology", mass=False, norotate=False)', FRAME_RUN),
    ("PyRotationMatrixPlan", '(selection, reference="topology", mass=False)', FRAME_RUN),
    ("PyAlignPrincipalAxisPlan", "(selection, mass=False)", WHOLE_RUN),
]

N_ATOMS, N_FRAMES = 5, 10


@pytest.fixture()
def small(vp):
    """A 5-atom system with reference positions and a 10-frame in-memory
    trajectory: frame f is the reference shifted by (f, 0, 0) plus noise."""
    rng = np.random.default_rng(7)
    ref = rng.normal(size=(N_ATOMS, 3)).astype(np.float32) * 3
    coords = np.stack([ref + np.float32([f, 0, 0]) + rng.normal(scale=0.1, size=ref.shape).astype(np.float32)
                       for f in range(N_FRAMES)]).astype(np.float32)
    system = vp.PySystem.from_arrays({"name": ["CA"] * N_ATOMS, "resid": [1, 1, 2, 2, 3],
                                      "mass": [12.0, 14.0, 16.0, 1.0, 32.0]}, positions0=ref)
    traj = vp.PyTrajectory.from_numpy(coords)
    return system, system.select_indices(list(range(N_ATOMS))), traj, coords


@pytest.mark.parametrize("name,ctor,run", CLASSES)
def test_class_shape(vp, name, ctor, run):
    cls = getattr(vp, name)
    assert cls.__name__ == name and cls.__module__ in ("builtins", "vorn_py")
    assert cls.__text_signature__ == ctor
    assert str(inspect.signature(cls)) == ctor.replace('"', "'")
    assert not cls.__doc__
    assert cls.run.__text_signature__ == run
    assert [m for m in vars(cls) if not m.startswith("__")] == ["run"]
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name,ctor,run", CLASSES)
def test_every_class_runs_in_memory(vp, small, name, ctor, run):
    system, sel, traj, _ = small
    out = getattr(vp, name)(sel).run(traj, system)
    arrays = out if isinstance(out, tuple) else (out,)
    assert all(isinstance(a, np.ndarray) and a.flags.writeable and a.flags.c_contiguous for a in arrays)
    # A second run without a rewind sees no frames; after reset all again.
    again = getattr(vp, name)(sel)
    first = again.run(traj.reset() or traj, system)
    second = again.run(traj, system)
    traj.reset()
    third = again.run(traj, system)
    for a, c in zip(first if isinstance(first, tuple) else (first,), third if isinstance(third, tuple) else (third,)):
        np.testing.assert_array_equal(a, c)
    for a, b in zip(first if isinstance(first, tuple) else (first,), second if isinstance(second, tuple) else (second,)):
        if a.ndim and a.shape[0] == N_FRAMES:  # one row per frame: none the second time
            assert b.shape[0] == 0


def test_binder_texts(vp, small):
    system, sel, traj, _ = small
    rg = vp.PyRgPlan(sel)
    cases = [
        (lambda: rg.run(traj), TypeError, "PyRgPlan.run() missing 1 required positional argument: 'system'"),
        (lambda: rg.run(traj, system, None, "auto", None, 1), TypeError,
         "PyRgPlan.run() takes from 2 to 5 positional arguments but 6 were given"),
        (lambda: rg.run(traj, system, bogus=1), TypeError, "PyRgPlan.run() got an unexpected keyword argument 'bogus'"),
        (lambda: rg.run(system, system), TypeError,
         "argument 'zodi': 'PySystem' object cannot be converted to 'PyTrajectory'"),
        (lambda: rg.run(traj, system, device=None), TypeError,
         "argument 'device': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: rg.run(traj, system, frame_indices="12"), TypeError,
         "argument 'frame_indices': Can't extract `str` to `Vec`"),
        (lambda: vp.PyAtomicFluctPlan(sel).run(traj, system, frame_indices=[0]), TypeError,
         "PyAtomicFluctPlan.run() got an unexpected keyword argument 'frame_indices'"),
        (lambda: vp.PyRgPlan(system), TypeError,
         "argument 'selection': 'PySystem' object cannot be converted to 'PySelection'"),
        (lambda: vp.PyRadgyrTensorPlan(sel, None), TypeError,
         "argument 'mass_weighted': 'NoneType' object cannot be converted to 'PyBool'"),
        # Every argument is converted before any option text is examined.
        (lambda: vp.PyAlignPlan(sel, "bad", "str"), TypeError,
         "argument 'mass': 'str' object cannot be converted to 'PyBool'"),
        (lambda: vp.PyRmsdPlan(sel, "Topology"), RuntimeError, "reference must be 'topology' or 'frame0'"),
        (lambda: vp.PySuperposePlan(sel, "frame0 "), RuntimeError, "reference must be 'topology' or 'frame0'"),
        (lambda: vp.PyDistanceRmsdPlan(sel, "x", "y"), RuntimeError, "reference must be 'topology' or 'frame0'"),
        (lambda: vp.PyDistanceRmsdPlan(sel, "frame0", "Orthorhombic"), RuntimeError,
         "pbc must be 'orthorhombic' or 'none'"),
        (lambda: vp.PyPairwiseRmsdPlan(sel, "RMS", "bad"), RuntimeError, "metric must be 'rms', 'nofit', or 'dme'"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == text
    with pytest.raises(OverflowError):
        rg.run(traj, system, chunk_frames=-1)
    assert vp.PyRgPlan(sel, None).run(traj, system).shape == (N_FRAMES,)


@pytest.mark.parametrize("device,error", [
    ("auto", None), (" CPU ", None), ("cpu", None),
    ("gpu", "unsupported: unknown device spec 'gpu'"),
    ("", "unsupported: unknown device spec ''"),
    ("cudax", "parse error: invalid cuda device spec 'cudax'"),
])
def test_device_texts(vp, small, device, error):
    system, sel, traj, _ = small
    plan = vp.PyRmsdPlan(sel)
    if error is None:
        assert plan.run(traj, system, device=device).shape == (N_FRAMES,)
    else:
        with pytest.raises(RuntimeError) as info:
            plan.run(traj, system, device=device)
        assert str(info.value) == error


@pytest.mark.parametrize("frames,expected", [
    ([2, 0, 2], [2, 0, 2]), ([-1], [9]), ([], []), ([100], []), ([-100], []),
    ([-1, 3, 12, -20], [9, 3]), ((3, 1), [3, 1]), (np.array([0, 2, 2, 1]), [0, 2, 2, 1]),
])
def test_frame_lists(vp, small, frames, expected):
    system, sel, traj, coords = small
    got = vp.PyRgPlan(sel).run(traj, system, frame_indices=frames)
    traj.reset()
    full = vp.PyRgPlan(sel).run(traj, system)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, full[expected])


def test_mismatches(vp, small):
    system, sel, traj, _ = small
    other = vp.PyTrajectory.from_numpy(np.zeros((2, N_ATOMS + 1, 3), np.float32))
    with pytest.raises(RuntimeError) as info:
        vp.PyRgPlan(sel).run(other, system)
    assert str(info.value) == "mismatch: trajectory atom count does not match system"
    # A selection made on a larger system is refused by every class before
    # anything is read out of bounds.
    big = vp.PySystem.from_arrays({"name": ["A"] * 9}, positions0=np.zeros((9, 3), np.float32))
    far = big.select_indices([1, 7])
    for name, _, _ in CLASSES:
        traj.reset()
        with pytest.raises(RuntimeError) as info:
            getattr(vp, name)(far).run(traj, system)
        assert str(info.value) == "mismatch: selection index 7 out of bounds for trajectory with 5 atoms", name


def test_topology_reference_required(vp, small):
    _, _, traj, coords = small
    bare = vp.PySystem.from_arrays({"name": ["A"] * N_ATOMS})
    sel = bare.select_indices([0, 1, 2])
    for cls in (vp.PyRmsdPlan, vp.PyAlignPlan, vp.PySuperposePlan, vp.PyRmsdPerResPlan, vp.PyRotationMatrixPlan):
        traj.reset()
        with pytest.raises(RuntimeError, match="^mismatch: no topology reference coords$"):
            cls(sel).run(traj, bare)
    traj.reset()
    with pytest.raises(RuntimeError, match="^mismatch: distance_rmsd with topology reference does not support PBC$"):
        vp.PyDistanceRmsdPlan(sel, pbc="orthorhombic").run(traj, bare)
