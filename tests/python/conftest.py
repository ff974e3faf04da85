"""Test set-up: import vorn_py from the build tree when VORN_PY_BUILD_DIR is set,
else the installed module."""
import os
import sys
from pathlib import Path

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
def water_oxygens(vp):
    """(positions, cells) of the water oxygens in 20 frames of the NaCl-in-water
    fixture: periodic water in an 18.6 A cell, dense enough that the pair
    searches take their grid at cutoffs up to about 4.6 A."""
    import numpy as np

    system = vp.PySystem.from_gro(str(DATA / "nacl_water.gro"))
    o = np.asarray(system.select("name OW").indices)
    x = vp.PyTrajectory.open_xtc(str(DATA / "nacl_water.xtc"), system).read_frame_range(0, 20, 1)
    return np.ascontiguousarray(x["coords"][:, o]), np.ascontiguousarray(x["box"])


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
