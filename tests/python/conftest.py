"""Test set-up: import vorn_py from the build tree when VORN_PY_BUILD_DIR is set,
else the installed module."""
import os
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
DATA = REPO / "tests" / "data"
SHARED_DATA = REPO.parent / "shared" / "data"

_build = os.environ.get("VORN_PY_BUILD_DIR")
if _build:
    sys.path.insert(0, str(Path(_build).resolve() / "python"))


@pytest.fixture(scope="session")
def vp():
    import vorn_py

    return vorn_py


@pytest.fixture(scope="session")
def villin():
    """Directory of the full peer-written villin files; skips when absent."""
    d = SHARED_DATA / "villin"
    if not d.is_dir():
        pytest.skip("peer data directory ../shared/data/villin not present")
    return d


@pytest.fixture(scope="session")
def villin_run(vp, villin):
    """Villin in water as mdrun wrote it: (system, coords (101, n, 3), cell
    rows (101, 3, 3))."""
    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    x = vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system).read_frame_range(0, 101, 1)
    return system, np.asarray(x["coords"], np.float32), np.asarray(x["box_matrix"], np.float64)


@pytest.fixture(scope="session")
def villin_whole(vp, villin, villin_run):
    """The protein made whole along its bonds in every frame (MDAnalysis
    make_whole with the AMBER topology's bonds): (indices, positions (101, n,
    3), force-field charges)."""
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.mdamath import make_whole

    warnings.filterwarnings("ignore")
    system, coords, cells = villin_run
    ip = np.asarray(system.select("protein").indices)
    u = mda.Universe(str(villin / "vil.gro"), str(villin / "vil.xtc"))
    top = mda.Universe(str(villin / "vil_protein.prmtop"), str(villin / "vil_protein.rst7"), format="INPCRD")
    whole = []
    for f in range(len(coords)):
        top.atoms.positions = coords[f, ip]
        top.dimensions = u.trajectory[f].dimensions
        make_whole(top.atoms)
        whole.append(top.atoms.positions.astype(np.float64))
    return ip, np.array(whole), top.atoms.charges.astype(np.float64)


@pytest.fixture(scope="session")
def water_oxygens(vp):
    """(positions, cells) of the water oxygens in 20 frames of the NaCl-in-water
    fixture: periodic water in an 18.6 A cell, dense enough that the pair
    searches take their grid at cutoffs up to about 4.6 A."""
    import numpy as np

    system = vp.PySystem.from_gro(str(DATA / "nacl_water.gro"))
    o = np.asarray(system.select("name OW").indices)
    x = vp.PyTrajectory.open_xtc(str(DATA / "nacl_water.xtc"), system).read_frame_range(0, 20, 1)
    return np.ascontiguousarray(x["coords"][:, o]), np.ascontiguousarray(x["box"])


@pytest.fixture(scope="session")
def far_walk():
    """(frames, 4, 3) float32: four particles 1e3 to 1e4 A from the origin over
    10,000 frames, three drifting up to 0.3 A per frame, all with a 0.1 A
    random step (the run of a long simulation once unwrapped)."""
    import numpy as np

    rng = np.random.default_rng(5)
    start = np.array([[1000.0, 2000.0, 1500.0], [3000.0, 1200.0, 4000.0], [6000.0, 5000.0, 1000.0],
                      [2500.0, 6500.0, 3000.0]])
    drift = np.array([[0.3, 0.0, 0.1], [0.0, 0.25, 0.0], [-0.2, 0.1, 0.3], [0.0, 0.0, 0.0]])
    coords = (start + np.cumsum(drift + rng.normal(scale=0.1, size=(10000, 4, 3)), axis=0)).astype(np.float32)
    assert coords.min() > 900.0 and coords.max() < 1.01e4
    return coords


@pytest.fixture(scope="session")
def far_groups():
    """(coords, masses, centres): 2,000 frames of 16 three-atom molecules
    (masses 16, 1, 1) about 10,000 A from the origin, stored in single
    precision as a trajectory holds them; each molecule takes 0.1 A random
    steps, its atoms jittering 0.02 A about a fixed shape, and none comes
    near another or a face of a 3e4 A cell. centres: the molecules' centres
    of mass summed in double from the stored coordinates, (frames, 16, 3)."""
    import numpy as np

    rng = np.random.default_rng(9)
    frames, groups = 2000, 16
    start = 1e4 + rng.uniform(-60.0, 60.0, size=(groups, 3))
    walk = start + np.cumsum(rng.normal(scale=0.1, size=(frames, groups, 3)), axis=0)
    shape = np.array([[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]])
    atoms = walk[:, :, None, :] + shape + rng.normal(scale=0.02, size=(frames, groups, 3, 3))
    coords = atoms.reshape(frames, 3 * groups, 3).astype(np.float32)
    masses = np.array([16.0, 1.0, 1.0] * groups)
    x = coords.astype(np.float64).reshape(frames, groups, 3, 3)
    m = masses.reshape(groups, 3)
    centres = np.einsum("fgac,ga->fgc", x, m) / m.sum(axis=1)[None, :, None]
    return coords, masses, centres


@pytest.fixture(scope="session")
def long_pair(vp):
    """Builder of (system, trajectory, centre) for two atoms of one residue
    (equal masses) at the given x per frame in a 10 A cube, 1 ps apart;
    centre is the pair's centre with each atom unwrapped in time (its step
    at the minimum image), in double precision."""
    import numpy as np

    def build(xs):
        xs = np.asarray(xs, np.float64)
        coords = np.zeros((len(xs), 2, 3), np.float32)
        coords[:, :, 0] = xs
        coords[:, :, 1:] = 5.0
        system = vp.PySystem.from_arrays({"name": ["C", "C"], "resid": [1, 1], "mass": [12.0, 12.0]})
        traj = vp.PyTrajectory.from_numpy(coords, box=np.float32([10, 10, 10]), time_ps=np.arange(len(xs)) * 1.0)
        x = coords.astype(np.float64)
        step = np.diff(x, axis=0)
        step -= 10.0 * np.round(step / 10.0)
        unwrapped = np.concatenate([x[:1], x[:1] + np.cumsum(step, axis=0)])
        return system, traj, unwrapped.mean(axis=1)

    return build


class _Gromacs:
    """Runs `gmx -quiet <args>` in a directory, feeding group choices on stdin."""

    def __init__(self, workdir):
        self.workdir = workdir

    def __call__(self, *args, stdin=""):
        import subprocess

        r = subprocess.run(["gmx", "-quiet", *map(str, args)], input=stdin, capture_output=True, text=True,
                           cwd=self.workdir)
        assert r.returncode == 0, r.stderr[-2000:]
        return r.stdout + r.stderr

    def index(self, groups):
        """An index file of named groups of 0-based atom indices, 15 to a line as GROMACS writes them
        (its reader splits long lines); returns its path."""
        path = self.workdir / "groups.ndx"
        with open(path, "w") as f:
            for name, atoms in groups.items():
                f.write(f"[ {name} ]\n")
                ids = [str(int(a) + 1) for a in atoms]
                for k in range(0, len(ids), 15):
                    f.write(" ".join(ids[k:k + 15]) + "\n")
        return path


@pytest.fixture
def gmx(tmp_path):
    """GROMACS as a reference tool; skips when it is not installed."""
    import shutil

    if shutil.which("gmx") is None:
        pytest.skip("GROMACS (gmx) not installed")
    return _Gromacs(tmp_path)


@pytest.fixture(scope="session")
def xvg():
    return _read_xvg


def _read_xvg(path):
    """The numeric rows of a GROMACS .xvg file as a 2-D array."""
    import numpy as np

    rows = [list(map(float, line.split())) for line in open(path) if line.strip() and line[0] not in "#@"]
    return np.array(rows)


@pytest.fixture(scope="session")
def water_slab():
    """A GROMACS-made water slab (462 TIP3P waters, 2 Na+, 2 Cl-) in a 2.4 x 2.4 x 6.0 nm box, 21 frames:
    paths of its .gro, .xtc, .tpr and the atom charges (e) by atom name."""
    import numpy as np

    gro = DATA / "water_slab_ions.gro"
    names = [line[10:15].strip() for line in open(gro).read().splitlines()[2:-1]]
    q = {"OW": -0.834, "HW1": 0.417, "HW2": 0.417, "NA": 1.0, "CL": -1.0}
    return {"gro": gro, "xtc": DATA / "water_slab_ions.xtc", "tpr": DATA / "water_slab_ions.tpr",
            "charges": np.array([q[n] for n in names]), "names": names}


@pytest.fixture(scope="session")
def salt_far(vp):
    """(system, near, far, box, time): the NaCl box's 101 frames as read,
    moved 10,000 A off the origin in single precision (far), and the same
    frames moved back exactly (near: far - 10,000 rounds nothing). Atoms
    cross the 18.6 A cell, so their unwrapped positions are no single-
    precision numbers."""
    import numpy as np

    system = vp.PySystem.from_gro(str(DATA / "nacl_water.gro"))
    x = vp.PyTrajectory.open_xtc(str(DATA / "nacl_water.xtc"), system).read_frame_range(0, 101, 1)
    far = (x["coords"] + np.float32(1e4)).astype(np.float32)
    near = far - np.float32(1e4)
    assert np.array_equal(near + np.float32(1e4), far)
    box = np.asarray(x["box"], dtype=np.float32).reshape(len(far), -1)[:, :3]
    return system, near, far, np.ascontiguousarray(box), np.arange(len(far)) * 0.1


@pytest.fixture
def unwritable_folder(tmp_path):
    """A folder in which no file can be created: a read-only folder, or for
    root (whom permission bits do not stop) a sysfs folder; skips when there
    is none."""
    if os.geteuid() != 0:
        folder = tmp_path / "read_only"
        folder.mkdir()
        folder.chmod(0o555)
        yield folder
        folder.chmod(0o755)
        return
    folder = Path("/sys/kernel")
    if not folder.is_dir():
        pytest.skip("no folder refuses root a new file here")
    try:
        probe = folder / f".probe-{os.getpid()}"
        os.close(os.open(probe, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
        os.unlink(probe)
    except OSError:
        yield folder
        return
    pytest.skip("no folder refuses root a new file here")
