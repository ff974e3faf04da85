"""What the packer keeps fixed while it optimises: fixed molecules keep their
input pose under every option, free molecules stay in the periodic box,
rotation bounds hold to the end, and inputs that cannot be packed are refused
before placement (and only those). Poses are checked here with NumPy against
the molecule files and, where it is installed, against Packmol 21 on the same
input. The geometry helpers are the independent packing checker's
(bench/pack_checker.py: NumPy and SciPy only, no vorn_py)."""
import re
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import DATA, REPO, SHARED_DATA

sys.path.insert(0, str(REPO / "bench"))
from pack_checker import AXIS_ANGLE, euler_triples, fit, rot_x, rot_y, rot_z  # noqa: E402
from pack_checker import read_molecule as pdb_atoms  # noqa: E402

SHARED = SHARED_DATA / "packmol-tests"


def packmol_with_pbc():
    """Path of a Packmol that knows `pbc` (21.x, the PyPI wheel), or None."""
    exe = shutil.which("packmol")
    if exe is None:
        return None
    out = subprocess.run([exe], input="", capture_output=True, text=True, timeout=30).stdout
    m = re.search(r"Version (\d+)\.", out)
    return exe if m and int(m.group(1)) >= 21 else None


PACKMOL = packmol_with_pbc()
needs_packmol = pytest.mark.skipif(PACKMOL is None, reason="Packmol 21 (pip install packmol) not installed")


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    for name in ("water", "urea"):
        shutil.copy(DATA / f"pack_{name}.pdb", tmp_path / f"{name}.pdb")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def inp(workdir, body, seed=1, output="out.pdb", name="in.inp"):
    path = workdir / name
    path.write_text(f"tolerance 2.0\nfiletype pdb\nseed {seed}\noutput {output}\n{body}")
    return str(path)


# --------------------------------------------------------------- fixed poses

FIXED_OPTIONS = {
    "plain": "",
    "no_overlap_check": "avoid_overlap no\n",
    "periodic": "pbc 0. 0. 0. 16. 16. 16.\n",
    "periodic_no_overlap_check": "pbc 0. 0. 0. 16. 16. 16.\navoid_overlap no\n",
}


@pytest.mark.parametrize("centre", ["centerofmass", ""])
@pytest.mark.parametrize("angles", ["0. 0. 0.", "1.0 0.5 2.0"])
@pytest.mark.parametrize("option", list(FIXED_OPTIONS))
def test_a_fixed_molecule_keeps_its_input_pose(vp, workdir, option, angles, centre):
    # Waters crowd the fixed urea, so the optimiser pushes on it hard.
    # Without centerofmass the file's own origin is the turning point.
    body = (FIXED_OPTIONS[option] +
            f"structure urea.pdb\n number 1\n fixed 8. 8. 8. {angles}\n {centre}\nend structure\n"
            "structure water.pdb\n number 110\n inside box 0. 0. 0. 16. 16. 16.\nend structure\n")
    for seed in (1, 2):
        res = vp.pack_from_inp(inp(workdir, body, seed=seed))
        assert res["converged"]
        mol = np.asarray(res["mol_id"])
        names = np.asarray(res["name"])
        x = np.asarray(res["coords"], dtype=np.float64)
        fixed = [m for m in np.unique(mol) if list(names[mol == m]) == pdb_atoms("urea.pdb")[0]]
        assert len(fixed) == 1
        got = x[mol == fixed[0]]
        tmpl = pdb_atoms("urea.pdb")[1]
        if angles == "0. 0. 0.":
            # Translation only: every atom moved by the same vector, which
            # puts the centre at the given point.
            shift = got - tmpl
            assert np.abs(shift - shift[0]).max() < 2e-3
        # Packmol turns a fixed molecule by Rx(a1) Ry(a2) Rz(a3).
        a1, a2, a3 = (float(v) for v in angles.split())
        origin = tmpl.mean(axis=0) if centre else 0.0
        want = (tmpl - origin) @ (rot_x(a1) @ rot_y(a2) @ rot_z(a3)).T + 8.0
        assert np.abs(got - want).max() < 2e-3
        if PACKMOL is not None:
            body_pm = body.replace("seed 1", "")
            (workdir / "pm.inp").write_text(f"tolerance 2.0\nfiletype pdb\nseed {seed}\noutput pm.pdb\n{body_pm}")
            with open(workdir / "pm.inp") as f:
                out = subprocess.run([PACKMOL], stdin=f, cwd=workdir, capture_output=True, text=True, timeout=120)
            assert "Success!" in out.stdout
            ref = pdb_atoms(workdir / "pm.pdb")[1][: len(tmpl)]
            assert np.abs(got - ref).max() < 2e-3


# --------------------------------------------------------- rotation bounds

def within(angle, centre, delta, slack=0.5):
    return abs((angle - centre + 180.0) % 360.0 - 180.0) <= delta + slack


def test_rotation_bounds_hold_with_packmols_axes(vp, workdir):
    # Packmol's "constrain_rotation y c d" bounds the first angle, "z" the
    # second and "x" the third (measured on Packmol 21 output); a leaflet
    # with y 0 20 and z 180 20 keeps its chains along x.
    src = SHARED / "examples" / "palmitoil.pdb"
    if not src.is_file():
        pytest.skip("peer data ../shared/data/packmol-tests not present")
    shutil.copy(src, workdir / "palmitoil.pdb")
    bounds = {"y": (0.0, 20.0), "z": (180.0, 20.0), "x": (90.0, 30.0)}
    body = ("structure palmitoil.pdb\n number 16\n inside box 0. 0. 0. 14. 28. 28.\n" +
            "".join(f" constrain_rotation {k} {c} {d}\n" for k, (c, d) in bounds.items()) + "end structure\n")
    res = vp.pack_from_inp(inp(workdir, body))
    assert res["converged"]
    tmpl = pdb_atoms("palmitoil.pdb")[1]

    def check(x, mol):
        for m in np.unique(mol):
            r = fit(tmpl, x[mol == m])[0]
            assert any(all(within(t[AXIS_ANGLE[k]], c, d) for k, (c, d) in bounds.items())
                       for t in euler_triples(r)), m

    check(np.asarray(res["coords"], dtype=np.float64), np.asarray(res["mol_id"]))
    if PACKMOL is not None:  # the same reading of Packmol's own output
        (workdir / "pm.inp").write_text(f"tolerance 2.0\nfiletype pdb\nseed 1\noutput pm.pdb\n{body}")
        with open(workdir / "pm.inp") as f:
            subprocess.run([PACKMOL], stdin=f, cwd=workdir, capture_output=True, text=True, timeout=120)
        x = pdb_atoms(workdir / "pm.pdb")[1]
        check(x, np.repeat(np.arange(len(x) // len(tmpl)), len(tmpl)))


# ------------------------------------------------------------ periodic box

@pytest.mark.parametrize("avoid", ["", "avoid_overlap no\n"])
def test_free_molecules_stay_in_the_periodic_box(vp, workdir, avoid):
    # Waters start inside a fixed protein (avoid_overlap no) and are pushed
    # out hard; their centres must stay in the periodic cell all the same.
    shutil.copy(DATA / "plans_villin_protein.pdb", workdir / "protein.pdb")
    lo, hi = 0.0, 36.0
    body = (f"pbc {lo} {lo} {lo} {hi} {hi} {hi}\n{avoid}"
            "structure protein.pdb\n number 1\n fixed 18. 18. 18. 0. 0. 0.\n centerofmass\nend structure\n"
            "structure water.pdb\n number 800\nend structure\n")
    for seed in (1, 2):
        res = vp.pack_from_inp(inp(workdir, body, seed=seed))
        assert res["converged"]
        mol = np.asarray(res["mol_id"])
        x = np.asarray(res["coords"], dtype=np.float64)
        sizes = np.bincount(mol)
        centres = np.array([x[mol == m].mean(axis=0) for m in np.unique(mol) if sizes[m] == 3])
        assert len(centres) == 800
        outside = np.any((centres < lo - 1e-3) | (centres > hi + 1e-3), axis=1)
        assert not outside.any(), (seed, centres[outside])


# ------------------------------------------------- refused and accepted inputs

def fixed_water_at(x):
    return ("pbc 0. 0. 0. 16. 16. 16.\n"
            f"structure water.pdb\n number 1\n fixed {x} 8. 8. 0. 0. 0.\nend structure\n"
            "structure water.pdb\n number 10\nend structure\n")


@pytest.mark.parametrize("x, refused", [(15.2, True), (0.15, True), (15.0, False), (0.25, False)])
def test_a_fixed_molecule_outside_the_periodic_box_is_refused(vp, workdir, x, refused):
    # Packmol 21 draws the same line: an atom at 16.157 or -0.09 is refused,
    # one at 15.957 or 0.01 is not.
    path = inp(workdir, fixed_water_at(x))
    if refused:
        with pytest.raises(RuntimeError, match="Fixed molecules are outside the PBC box"):
            vp.pack_from_inp(path)
    else:
        assert vp.pack_from_inp(path)["converged"]


NO_BOX_INPUTS = {
    "atom groups only": "structure water.pdb\n number 5\n atoms 1\n  inside sphere 0. 0. 0. 10.\n end atoms\nend structure\n",
    "outside only": "structure water.pdb\n number 5\n outside sphere 0. 0. 0. 3.\nend structure\n",
    "over a plane only": "structure urea.pdb\n number 2\n over plane 0. 0. 1. 0.\nend structure\n",
}


@pytest.mark.parametrize("body", list(NO_BOX_INPUTS.values()), ids=list(NO_BOX_INPUTS))
def test_an_input_without_pbc_or_any_inside_region_says_what_is_missing(vp, workdir, body):
    structure = re.search(r"structure (\S+)", body).group(1)
    with pytest.raises(RuntimeError, match=rf"structure {structure} has no inside region at structure level.*set pbc"):
        vp.pack_from_inp(inp(workdir, body))


def test_a_fixed_molecule_outside_the_inside_regions_names_that_box(vp, workdir):
    # Without pbc the box spans the inside regions: (0, 0, 0) to (10, 10, 10).
    body = ("structure water.pdb\n number 1\n fixed 30. 5. 5. 0. 0. 0.\nend structure\n"
            "structure water.pdb\n number 5\n inside box 0. 0. 0. 10. 10. 10.\nend structure\n")
    with pytest.raises(RuntimeError) as err:
        vp.pack_from_inp(inp(workdir, body))
    msg = str(err.value)
    assert "no pbc, so the box is the union of the structures' inside regions" in msg
    assert re.search(r"atom \d+ of copy 1 of water.pdb has x = 30\.000, not in \[0\.000, 10\.000\]", msg), msg
    # The same molecule inside the regions packs.
    assert vp.pack_from_inp(inp(workdir, body.replace("fixed 30.", "fixed 5.")))["converged"]


def test_packmols_outside_box_input_is_refused_at_once(vp, workdir):
    src = SHARED / "testing"
    if not (src / "input_files" / "protein_outside_pbc_error.inp").is_file():
        pytest.skip("peer data ../shared/data/packmol-tests not present")
    shutil.copytree(src / "structure_files", workdir / "structure_files")
    text = (src / "input_files" / "protein_outside_pbc_error.inp").read_text()
    path = workdir / "outside.inp"
    path.write_text(text.replace("output output.pdb", "output o.pdb"))
    t0 = time.process_time()
    with pytest.raises(RuntimeError, match="Fixed molecules are outside the PBC box"):
        vp.pack_from_inp(str(path))
    assert time.process_time() - t0 < 2.0


def test_a_molecule_wider_than_an_edge_packs_once_turned(vp, workdir):
    # Palmitoyl chains are 14.2 A across their centre, wider than the 14 A
    # edge: only turned ones fit, as Packmol finds.
    src = SHARED / "examples" / "palmitoil.pdb"
    if not src.is_file():
        pytest.skip("peer data ../shared/data/packmol-tests not present")
    shutil.copy(src, workdir / "palmitoil.pdb")
    body = "structure palmitoil.pdb\n number 10\n inside box 0. 0. 0. 14. 40. 40.\nend structure\n"
    res = vp.pack_from_inp(inp(workdir, body))
    assert res["converged"]
    x = np.asarray(res["coords"])
    assert x.min() > -0.1 and x[:, 0].max() < 14.1 and x[:, 1:].max() < 40.1
    # No orientation fits a chain into a box whose diagonal is shorter than it.
    body = "structure palmitoil.pdb\n number 1\n inside box 0. 0. 0. 6. 6. 6.\nend structure\n"
    with pytest.raises(RuntimeError, match="does not fit inside its region"):
        vp.pack_from_inp(inp(workdir, body))
