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
