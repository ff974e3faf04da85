"""Polymer bulks through the agent's pack run, at the densities users ask for.

Builds random-walk chains from the example bundle (20-, 50- and 60-mers, an
isotactic 30-mer, and for a mix of three kinds 70-mers, atactic 25-mers and
extended 10-mers), then runs each bulk of the list below through
pack_agent_run in a child process of its own (with a time limit), and checks
every converged result with bench/pack_checker.py against the regions the run
reports (minimum-image distances under the run's periodic box).

    VORN_PY_BUILD_DIR=build python3 bench/bench_bulk_agent.py [--limit S] [--only NAME ...]

Prints one line per bulk: converged or not, exit code, seconds, checker verdict.
"""
import argparse
import json
import multiprocessing as mp
import os
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
if os.environ.get("VORN_PY_BUILD_DIR"):
    sys.path.insert(0, str(Path(os.environ["VORN_PY_BUILD_DIR"]).resolve() / "python"))

# name: ([(chain, count), ...], density g/cm3, morphology)
BULKS = {
    "10x20mer@1.0": ([("rw20", 10)], 1.0, "amorphous_bulk"),
    "27x20mer@0.75": ([("rw20", 27)], 0.75, "amorphous_bulk"),
    "27x20mer@1.0": ([("rw20", 27)], 1.0, "amorphous_bulk"),
    "50x20mer@0.75": ([("rw20", 50)], 0.75, "amorphous_bulk"),
    "50x20mer@1.0": ([("rw20", 50)], 1.0, "amorphous_bulk"),
    "5x50mer@0.5": ([("rw50", 5)], 0.5, "amorphous_bulk"),
    "mix@0.75": ([("rw20", 5), ("iso30", 5)], 0.75, "amorphous_bulk"),
    "mix@1.0": ([("rw20", 5), ("iso30", 5)], 1.0, "amorphous_bulk"),
    "aligned 10x20mer@0.5": ([("rw20", 10)], 0.5, "backbone_aligned_bulk"),
    # melts whose chains are about as long as the box, or longer
    "20x60mer@0.9": ([("rw60", 20)], 0.9, "amorphous_bulk"),
    "20x60mer@1.0": ([("rw60", 20)], 1.0, "amorphous_bulk"),
    "10x50mer@0.9": ([("rw50", 10)], 0.9, "amorphous_bulk"),
    "5x60mer@0.9": ([("rw60", 5)], 0.9, "amorphous_bulk"),
    "5x60mer@1.0": ([("rw60", 5)], 1.0, "amorphous_bulk"),
    # three kinds: 70-mers longer than the 25.1 A box, atactic 25-mers and extended 10-mers
    "4x70mer+10x25mer+20x10mer@1.0": ([("rw70", 4), ("ata25", 10), ("ext10", 20)], 1.0, "amorphous_bulk"),
}


def build_chain(vp, root, name, n_repeat, tacticity=None, mode="random_walk", seed=None):
    """(build manifest, coordinates) of a chain from the example bundle: a random walk, or
    with `mode` "extended" a stretched chain; `seed` the build's own when given."""
    bundle = root / "bundle" / "source.bundle.json"
    if not bundle.exists():
        vp.build_agent_write_example_bundle(str(bundle))
    request = vp.build_agent_example(mode, str(bundle))
    request["target"]["n_repeat"] = n_repeat
    if tacticity:
        request["target"]["stereochemistry"] = {"mode": tacticity}
    if seed is not None:
        request["realization"]["seed"] = seed
    request["artifacts"] = {k: v and str(root / v.replace("pmma_50mer", name)) for k, v in request["artifacts"].items()}
    code, env = vp.build_agent_run(json.dumps(request))
    assert code == 0, env
    return request["artifacts"]["build_manifest"], request["artifacts"]["coordinates"]


def mix_chains(vp, root):
    """The chains of the three-kind mix, each built with seed 3: random-walk 70-mers, atactic
    random-walk 25-mers and extended 10-mers."""
    return {"rw70": build_chain(vp, root, "rw70", 70, seed=3),
            "ata25": build_chain(vp, root, "ata25", 25, "atactic", seed=3),
            "ext10": build_chain(vp, root, "ext10", 10, mode="extended", seed=3)}


def bulk_request(built, parts, density, mode, out):
    request = {
        "schema_version": "vorn-pack.agent.v1",
        "components": [{"name": name, "count": count,
                        "source": {"kind": "polymer_build", "polymer_build": {"build_manifest": built[name][0]}}}
                       for name, count in parts],
        "environment": {"box": {"mode": "fixed_size", "shape": "cubic"}, "solvent": {"mode": "none"}, "ions": {},
                        "morphology": {"mode": mode, "target_density_g_cm3": density}},
        "outputs": {"coordinates": str(out / "packed.pdb"), "manifest": str(out / "manifest.json")},
    }
    if mode == "backbone_aligned_bulk":
        request["environment"]["morphology"]["alignment_axis"] = "z"
    return request


def checker_input(path, env, built):
    """The run's regions as a Packmol input (one copy per region) under its periodic box. An amorphous
    bulk's copies are bound by the periodic box alone (the checker then wants their centres in it)."""
    manifest = json.loads(Path(env["artifacts"]["manifest"]).read_text())
    details = manifest["engine_decisions"]["details"]
    box = details["box_resolution"]["resolved_box_size_angstrom"]
    lines = ["tolerance 2.0", "filetype pdb", "output out.pdb", "pbc 0. 0. 0. " + " ".join(f"{v:.6f}" for v in box)]
    for h in details["morphology_policy"]["component_packing_hints"]:
        lo, hi = h["region_box_angstrom"]["min"], h["region_box_angstrom"]["max"]
        lines += [f"structure {built[h['component']][1]}", " number 1"]
        if h["morphology_mode"] != "amorphous_bulk":
            lines.append(" inside box " + " ".join(f"{v:.6f}" for v in [*lo, *hi]))
        lines.append("end structure")
    Path(path).write_text("\n".join(lines) + "\n")
    return path


def _child(text, queue):
    import vorn_py

    t = time.perf_counter()
    code, env = vorn_py.pack_agent_run(text)
    queue.put((code, env, time.perf_counter() - t))


def run_limited(text, limit):
    """(exit code, envelope, seconds) of one run, or None past the limit."""
    queue = mp.get_context("fork").Queue()
    proc = mp.get_context("fork").Process(target=_child, args=(text, queue))
    proc.start()
    try:
        return queue.get(timeout=limit)
    except Exception:
        return None
    finally:
        proc.join(1)
        if proc.is_alive():
            proc.kill()
            proc.join()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--limit", type=float, default=120.0, help="seconds per run")
    parser.add_argument("--only", nargs="*", help="names of the bulks to run")
    args = parser.parse_args()
    import numpy as np
    import vorn_py
    import pack_checker

    root = Path(tempfile.mkdtemp(prefix="bulk_agent_"))
    built = {"rw20": build_chain(vorn_py, root, "rw20", 20), "rw50": build_chain(vorn_py, root, "rw50", 50),
             "rw60": build_chain(vorn_py, root, "rw60", 60), "iso30": build_chain(vorn_py, root, "iso30", 30, "isotactic"),
             **mix_chains(vorn_py, root)}
    for name, (parts, density, mode) in BULKS.items():
        if args.only and name not in args.only:
            continue
        out = root / name.replace(" ", "_").replace("@", "_")
        request = bulk_request(built, parts, density, mode, out)
        r = run_limited(json.dumps(request), args.limit)
        if r is None:
            print(f"{name:24s} no result in {args.limit:.0f} s", flush=True)
            continue
        code, env, seconds = r
        verdict = ""
        if code == 0:
            _, xyz = pack_checker.read_molecule(env["artifacts"]["coordinates"])
            check = pack_checker.check(checker_input(out / "check.inp", env, built), np.asarray(xyz))
            verdict = "checker ok" if check["ok"] else f"checker FAILED {check}"
        converged = code == 0
        message = "" if code == 0 else (env.get("errors") or [{}])[0].get("message", "")[:150]
        print(f"{name:24s} code {code} converged {converged!s:5s} {seconds:7.2f} s {verdict} {message}", flush=True)


if __name__ == "__main__":
    main()
