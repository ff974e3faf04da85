"""Junction geometry of random-walk polymer builds over the PMMA training
bundle of tests/data/polymer, measured with MDAnalysis and NumPy from the
written PDB files and their CONECT records: the builder's own placement (kept
as the raw coordinates when a relaxation is requested) gives every junction
the bond angles and bond length of the training oligomer, and the relaxed
chain keeps its atoms apart."""
import json

import numpy as np
import pytest

from conftest import DATA

BUNDLE = DATA / "polymer" / "pmma_bundle.json"
TRAINING = DATA / "polymer" / "pmma_training.pdb"


def run(vp, out, n_repeat, realization):
    request = {
        "schema_version": "vorn-build.agent.v1", "request_id": "walk",
        "source_ref": {"bundle_id": "pmma-training-5mer", "bundle_path": str(BUNDLE)},
        "target": {"mode": "linear_homopolymer", "repeat_unit": "A", "n_repeat": n_repeat,
                   "termini": {"head": "default", "tail": "default"}, "stereochemistry": {"mode": "inherit"}},
        "realization": {**realization, "relax": {"mode": "graph_spring"}},
        "artifacts": {"coordinates": str(out / "chain.pdb"), "build_manifest": str(out / "chain.manifest.json"),
                      "charge_manifest": str(out / "chain.charges.json")},
    }
    code, envelope = vp.build_agent_run(json.dumps(request))
    assert code == 0, envelope
    return envelope


def universe(path):
    mda = pytest.importorskip("MDAnalysis")
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(path))


def training_junction_lengths():
    """Bond length of each junction (parent atom name, child atom name) in the
    training oligomer: atoms of consecutive residues closer than 1.8 A."""
    u = universe(TRAINING)
    lengths = {}
    residues = list(u.residues)
    for a, b in zip(residues, residues[1:]):
        d = np.linalg.norm(a.atoms.positions[:, None] - b.atoms.positions[None], axis=-1)
        for i, j in zip(*np.nonzero(d < 1.8)):
            lengths.setdefault((a.atoms[i].name, b.atoms[j].name), []).append(d[i, j])
    return {k: float(np.mean(v)) for k, v in lengths.items()}


def junction_geometry(path):
    """(bond lengths by atom names, bond angles in degrees) of the bonds
    between residues, from the CONECT records."""
    u = universe(path)
    x = u.atoms.positions.astype(float)
    resid = u.atoms.resids
    neighbours = [set() for _ in x]
    for i, j in u.bonds.indices:
        neighbours[i].add(j)
        neighbours[j].add(i)
    lengths, angles = [], []
    for i, j in u.bonds.indices:
        if resid[i] == resid[j]:
            continue
        if resid[i] > resid[j]:
            i, j = j, i
        lengths.append((u.atoms[i].name, u.atoms[j].name, np.linalg.norm(x[j] - x[i])))
        for centre, other in ((i, j), (j, i)):
            for k in neighbours[centre] - {other}:
                v, w = x[k] - x[centre], x[other] - x[centre]
                angles.append(np.degrees(np.arccos(v @ w / np.linalg.norm(v) / np.linalg.norm(w))))
    return lengths, np.array(angles)


def closest_unbonded(path):
    """Closest pair of atoms neither bonded nor bonded to a common atom."""
    u = universe(path)
    x = u.atoms.positions.astype(float)
    n = len(x)
    near = np.eye(n, dtype=bool)
    bonded = np.zeros((n, n), dtype=bool)
    for i, j in u.bonds.indices:
        bonded[i, j] = bonded[j, i] = True
    near |= bonded | ((bonded.astype(int) @ bonded.astype(int)) > 0)
    d = np.linalg.norm(x[:, None] - x[None], axis=-1)
    return float(d[~near].min())


@pytest.mark.parametrize("n_repeat,realization,members", [
    (10, {"conformation_mode": "random_walk", "seed": 5}, 1),
    (20, {"conformation_mode": "random_walk", "seed": 6}, 1),
    (10, {"conformation_mode": "ensemble", "seed": 3, "ensemble_size": 3}, 3),
])
def test_random_walk_junctions_have_the_training_geometry(vp, tmp_path, n_repeat, realization, members):
    envelope = run(vp, tmp_path, n_repeat, realization)
    equilibrium = training_junction_lengths()
    assert envelope["artifacts"]["raw_coordinates"] == str(tmp_path / "chain.raw.pdb")
    for k in range(members):
        suffix = f".member_{k + 1:03d}" if members > 1 else ""
        placed = tmp_path / f"chain.raw{suffix}.pdb"
        lengths, angles = junction_geometry(placed)
        assert len(lengths) == n_repeat + 1
        assert angles.min() > 95.0 and angles.max() < 125.0, (placed, angles.min(), angles.max())
        for parent, child, length in lengths:
            assert length == pytest.approx(equilibrium[(parent, child)], abs=0.1), (placed, parent, child)
        # Once relaxed, no atom of one residue sits on another's (a cross-
        # junction C-H pair once came to 1.65 A).
        assert closest_unbonded(tmp_path / f"chain{suffix}.pdb") > 1.9
