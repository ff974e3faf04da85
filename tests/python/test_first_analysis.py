"""The example the README's first command runs: it finishes and shows its
analysis, a built polymer and a packed box."""
import os
import subprocess
import sys

from conftest import REPO


def test_first_analysis_example_runs(vp, tmp_path):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    r = subprocess.run([sys.executable, str(REPO / "examples" / "first_analysis.py")], capture_output=True,
                       text=True, cwd=tmp_path, env=env, timeout=600)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("vorn_py release build; 596 atoms")
    assert lines[-3].startswith("mean")
    assert lines[-2].startswith("built polymer: 52 atoms")
    assert lines[-1].startswith("packed box: ") and " waters, " in lines[-1]
    assert os.listdir(tmp_path) == []
