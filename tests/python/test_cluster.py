"""Trajectory clustering: class shape, options, errors, frame lists, and
agreement with a NumPy reference of the seeded k-means and of DBSCAN on the
minimal-RMSD matrix, with MDAnalysis (pairwise RMSD) and scikit-learn
(DBSCAN on a precomputed matrix, Lloyd k-means from the same start) as peers
on the villin protein."""
import inspect
import shutil
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"
CTOR = ('(selection, method="dbscan", eps=2.0, min_samples=5, n_clusters=8, max_iter=100, tol=1.0e-4, seed=0, '
        'memory_budget_bytes=None)')
LIST_RUN = '($self, zodi, system, chunk_frames=None, device="auto", frame_indices=None)'
MASK = (1 << 64) - 1
KEYS = ["labels", "centroids", "sizes", "method", "n_frames"]


# ---- NumPy reference of the algorithm ------------------------------------------

class Xorshift:
    def __init__(self, seed):
        self.x = seed & MASK

    def next(self):
        x = self.x or 0x9E3779B97F4A7C15
        x ^= (x << 13) & MASK
        x ^= x >> 7
        x ^= (x << 17) & MASK
        self.x = x
        return x


def min_rmsd(a, b):
    a = a.astype(np.float64) - a.astype(np.float64).mean(0)
    b = b.astype(np.float64) - b.astype(np.float64).mean(0)
    u, s, vt = np.linalg.svd(a.T @ b)
    tot = s.sum() if np.linalg.det(u @ vt) >= 0 else s[0] + s[1] - s[2]
    m = ((a * a).sum() + (b * b).sum() - 2 * tot) / len(a)
    return np.float32(np.sqrt(m)) if m > 0 else np.float32(0)


def rmsd_matrix(frames):
    n = len(frames)
    d = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1, n):
            d[i, j] = d[j, i] = float(min_rmsd(frames[i], frames[j]))
    return d


def ref_dbscan(d, eps, min_samples):
    n = len(d)
    min_samples = max(min_samples, 1)
    labels = [-2] * n
    visited = [False] * n
    c = 0
    for j in range(n):
        if visited[j]:
            continue
        visited[j] = True
        nb = [q for q in range(n) if d[j, q] <= eps]
        if len(nb) < min_samples:
            labels[j] = -1
            continue
        labels[j] = c
        queued = [False] * n
        queue = []
        for q in nb:
            if q != j:
                queued[q] = True
                queue.append(q)
        while queue:
            p = queue.pop(0)
            if not visited[p]:
                visited[p] = True
                nbp = [q for q in range(n) if d[p, q] <= eps]
                if len(nbp) >= min_samples:
                    for q in nbp:
                        if not queued[q]:
                            queued[q] = True
                            queue.append(q)
            if labels[p] in (-2, -1):
                labels[p] = c
        c += 1
    labels = np.array(labels)
    cents, sizes = [], []
    score = np.zeros(n)  # a member's summed distance to its cluster: the centroid has the least
    for k in range(c):
        mem = np.flatnonzero(labels == k)
        sizes.append(len(mem))
        score[mem] = d[np.ix_(mem, mem)].sum(1)
        cents.append(int(mem[np.argmin(score[mem])]))
    return labels, cents, sizes, score


def assert_representatives(got, want, labels, score, rtol=1e-5):
    """Each cluster's representative is the member of least score; members
    whose scores tie within rounding are equally right (the engine and NumPy
    may break such a tie either way, and by the last bit differently on
    another CPU)."""
    assert len(got) == len(want)
    for c, (g, w) in enumerate(zip(got, want)):
        if g == w:
            continue
        assert labels[g] == c, (c, g)
        tol = rtol * max(abs(score[w]), 1e-12)
        assert abs(score[g] - score[w]) <= tol, (c, g, w, score[g], score[w])


def superposed_features(frames):
    ref = frames[0].astype(np.float64)
    cb = ref.mean(0)
    out = []
    for f in frames:
        a = f.astype(np.float64)
        ca = a.mean(0)
        u, _, vt = np.linalg.svd((a - ca).T @ (ref - cb))
        dm = np.diag([1.0, 1.0, -1.0 if np.linalg.det(u @ vt) < 0 else 1.0])
        r = vt.T @ dm @ u.T
        out.append(((a - ca) @ r.T + cb).ravel())
    return np.array(out)


def ref_kmeans(frames, n_clusters, seed=0, max_iter=100, tol=1e-4):
    x = superposed_features(frames)
    n = len(x)
    k = 1 if n_clusters == 0 else min(n_clusters, n)
    tol = max(float(np.float32(tol)), 0.0)
    g = Xorshift(seed)
    perm = list(range(n))
    for m in range(n, 1, -1):
        r = g.next() % m
        perm[m - 1], perm[r] = perm[r], perm[m - 1]
    cent = x[perm[:k]].copy()
    start = cent.copy()
    for _ in range(max(max_iter, 1)):
        d2 = ((x[:, None, :] - cent[None, :, :]) ** 2).sum(2)
        labels = np.argmin(d2, axis=1)
        shift = 0.0
        for c in range(k):
            mem = labels == c
            new = x[mem].mean(0) if mem.any() else x[g.next() % n].copy()
            shift = max(shift, np.linalg.norm(new - cent[c]))
            cent[c] = new
        if shift <= tol:
            break
    sizes = np.bincount(labels, minlength=k)
    reps = []
    score = ((x - cent[labels]) ** 2).sum(1)  # squared distance to the own centroid
    for c in range(k):
        mem = np.flatnonzero(labels == c)
        reps.append(int(mem[np.argmin(score[mem])]) if len(mem) else 0)
    return labels, reps, sizes, start, x, score


# ---- fixtures ------------------------------------------------------------------

def small(vp, frames=12, n=6, seed=3):
    """Frames drawn around three shapes, each rigidly moved."""
    rng = np.random.default_rng(seed)
    shapes = [rng.normal(size=(n, 3)) * 2 for _ in range(3)]
    out = []
    for f in range(frames):
        s = shapes[f % 3] + rng.normal(size=(n, 3)) * 0.05
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        q *= np.sign(np.linalg.det(q))
        out.append(s @ q.T + rng.normal(size=3) * 5)
    coords = np.array(out, dtype=np.float32)
    system = vp.PySystem.from_arrays({"name": ["X"] * n, "mass": [1.0] * n})
    return system, system.select_indices(list(range(n))), coords


def villin_files(tmp_path):
    for name in ("plans_villin_protein.pdb", "plans_villin_protein.xtc"):
        shutil.copy(DATA / name, tmp_path / name)
    return tmp_path / "plans_villin_protein.pdb", tmp_path / "plans_villin_protein.xtc"


# ---- tests -----------------------------------------------------------------------

def test_class_shape_and_options(vp):
    cls = vp.PyTrajectoryClusterPlan
    assert cls.__text_signature__ == CTOR
    params = inspect.signature(cls).parameters
    assert list(params) == ["selection", "method", "eps", "min_samples", "n_clusters", "max_iter", "tol", "seed",
                            "memory_budget_bytes"]
    assert params["method"].default == "dbscan" and params["tol"].default == 1.0e-4
    assert cls.run.__text_signature__ == LIST_RUN
    system, sel, coords = small(vp)
    out = cls(sel, " KMeans\t", n_clusters=3, eps=0.0).run(vp.PyTrajectory.from_numpy(coords), system)
    assert list(out) == KEYS
    assert out["method"] == "kmeans" and out["n_frames"] == 12
    assert out["labels"].dtype == np.int32
    assert out["centroids"].dtype == np.uint32 and out["sizes"].dtype == np.uint32
    for bad in ("k-means", "", "optics"):
        with pytest.raises(RuntimeError) as e:
            cls(sel, bad)
        assert str(e.value) == "method must be 'dbscan' or 'kmeans'"
    with pytest.raises(TypeError):
        cls(sel, None)
    for kw in ("min_samples", "n_clusters", "max_iter", "seed", "memory_budget_bytes"):
        with pytest.raises(OverflowError):
            cls(sel, **{kw: -1})


def test_errors_and_empty_runs(vp):
    cls = vp.PyTrajectoryClusterPlan
    system, sel, coords = small(vp, frames=4)
    traj = vp.PyTrajectory.from_numpy(coords)
    plan = cls(sel, eps=0.0)  # accepted; fails only when the run ends
    with pytest.raises(RuntimeError) as e:
        plan.run(traj, system)
    assert str(e.value) == "parse error: trajectory_cluster DBSCAN eps must be > 0"
    # The trajectory is spent: no frames, an empty result even with eps 0.
    out = plan.run(traj, system)
    assert out["labels"].shape == (0,) and out["sizes"].shape == (0,) and out["centroids"].shape == (0,)
    assert out["method"] == "dbscan" and out["n_frames"] == 0
    # 4 frames: 6 pairs of 4 bytes.
    assert cls(sel, memory_budget_bytes=24).run(vp.PyTrajectory.from_numpy(coords), system)["n_frames"] == 4
    with pytest.raises(RuntimeError) as e:
        cls(sel, memory_budget_bytes=23).run(vp.PyTrajectory.from_numpy(coords), system)
    assert str(e.value) == ("unsupported: trajectory_cluster distance matrix requires 24 bytes but "
                            "memory_budget_bytes=23")
    assert cls(sel, "kmeans", memory_budget_bytes=0).run(vp.PyTrajectory.from_numpy(coords), system)["n_frames"] == 4
    with pytest.raises(RuntimeError) as e:
        cls(system.select_indices([])).run(vp.PyTrajectory.from_numpy(coords), system)
    assert str(e.value) == "mismatch: trajectory_cluster requires a non-empty selection"


def test_frame_lists(vp):
    system, sel, coords = small(vp)
    out = vp.PyTrajectoryClusterPlan(sel, min_samples=2, eps=0.5).run(
        vp.PyTrajectory.from_numpy(coords), system, frame_indices=[0, 0, 1])
    assert out["n_frames"] == 3
    assert out["labels"].tolist() == [0, 0, -1]
    assert out["sizes"].tolist() == [2] and out["centroids"].tolist() == [0]


@pytest.mark.parametrize("eps,min_samples", [(0.2, 3), (0.2, 5), (0.01, 2), (100.0, 0), (3.5, 6)])
def test_dbscan_matches_reference(vp, eps, min_samples):
    system, sel, coords = small(vp, frames=15)
    out = vp.PyTrajectoryClusterPlan(sel, eps=eps, min_samples=min_samples).run(
        vp.PyTrajectory.from_numpy(coords), system)
    d = rmsd_matrix(coords)
    # no pair distance sits at the threshold within rounding
    assert not (np.abs(d - np.float32(eps)) < 1e-4 * max(eps, 1.0)).any()
    labels, cents, sizes, score = ref_dbscan(d, np.float32(eps), min_samples)
    assert out["labels"].tolist() == labels.tolist() and out["sizes"].tolist() == sizes
    assert_representatives(out["centroids"].tolist(), cents, labels, score)


@pytest.mark.parametrize("k,seed,max_iter,tol", [(3, 0, 100, 1e-4), (3, 0x9E3779B97F4A7C15, 100, 1e-4),
                                                 (5, 12345, 100, 1e-4), (4, 7, 0, -1.0), (0, 1, 100, 1e-4),
                                                 (40, 2, 100, 1e-4)])
def test_kmeans_matches_reference(vp, k, seed, max_iter, tol):
    system, sel, coords = small(vp, frames=15)
    out = vp.PyTrajectoryClusterPlan(sel, "kmeans", n_clusters=k, seed=seed, max_iter=max_iter, tol=tol).run(
        vp.PyTrajectory.from_numpy(coords), system)
    labels, reps, sizes, _, _, score = ref_kmeans(coords, k, seed, max_iter, tol)
    assert out["labels"].tolist() == labels.tolist() and out["sizes"].tolist() == sizes.tolist()
    # a cluster of two frames has both at exactly the same distance from its mean
    assert_representatives(out["centroids"].tolist(), reps, labels, score)


def test_villin_against_peers(vp, tmp_path):
    """Minimal-RMSD matrix against MDAnalysis, DBSCAN labels against
    scikit-learn on the same matrix, k-means against scikit-learn's Lloyd
    iterations from the same initial centroids."""
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis import rms
    pdb, xtc = villin_files(tmp_path)
    u = mda.Universe(str(pdb), str(xtc))
    ca = u.select_atoms("name CA")
    frames = np.array([ca.positions.copy() for _ in u.trajectory], dtype=np.float32)
    n = len(frames)
    assert n >= 10
    d = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1, n):
            d[i, j] = d[j, i] = rms.rmsd(frames[i], frames[j], center=True, superposition=True)
    mine = rmsd_matrix(frames)
    np.testing.assert_allclose(mine, d, atol=2e-5)

    system = vp.PySystem.from_pdb(str(pdb))
    sel = system.select("name CA")
    # Near the 5% quantile of the pair distances (four clusters and some
    # noise), in the middle of the widest gap there, so that no distance is
    # within rounding of the threshold.
    pairs = np.sort(mine[np.triu_indices(n, 1)])
    at = int(0.05 * len(pairs))
    gap = at - 5 + int(np.argmax(np.diff(pairs[at - 5: at + 6])))
    eps = float(np.float32(0.5 * (pairs[gap] + pairs[gap + 1])))
    assert pairs[gap + 1] - pairs[gap] > 1e-3
    out = vp.PyTrajectoryClusterPlan(sel, eps=eps, min_samples=3).run(vp.PyTrajectory.open_xtc(str(xtc), system),
                                                                      system)
    labels, cents, sizes, score = ref_dbscan(mine, np.float32(eps), 3)
    assert out["labels"].tolist() == labels.tolist()
    assert_representatives(out["centroids"].tolist(), cents, labels, score)
    assert len(sizes) > 1 and (out["labels"] == -1).any()
    skl = pytest.importorskip("sklearn.cluster")
    sk = skl.DBSCAN(eps=eps, min_samples=3, metric="precomputed").fit(mine).labels_
    # Both number clusters in the order of their first core frame; a border
    # frame reachable from two clusters could differ, none does here.
    assert sk.tolist() == out["labels"].tolist()

    out = vp.PyTrajectoryClusterPlan(sel, "kmeans", n_clusters=3, seed=5, tol=0.0, max_iter=300).run(
        vp.PyTrajectory.open_xtc(str(xtc), system), system)
    labels, reps, sizes, start, x, score = ref_kmeans(frames, 3, 5, 300, 0.0)
    assert out["labels"].tolist() == labels.tolist()
    assert_representatives(out["centroids"].tolist(), reps, labels, score)
    km = skl.KMeans(n_clusters=3, init=start, n_init=1, algorithm="lloyd", tol=0.0, max_iter=300).fit(x)
    assert km.labels_.tolist() == out["labels"].tolist()
