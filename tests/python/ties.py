"""Comparisons with a peer that do not hinge on last-bit ties: two candidates
whose scores (distances) agree within rounding are equally right answers,
and the engine and the peer may break such a tie differently, on another
CPU differently again."""
import numpy as np


def assert_choices_agree(got, want, score_got, score_want, rtol=1e-6, atol=1e-6):
    """Chosen indices (any shape, element by element) agree, or where they
    differ the scores behind the two choices are equal within rounding."""
    got, want = np.asarray(got), np.asarray(want)
    score_got, score_want = np.asarray(score_got, np.float64), np.asarray(score_want, np.float64)
    assert got.shape == want.shape, (got.shape, want.shape)
    tie = np.abs(score_got - score_want) <= atol + rtol * np.abs(score_want)
    bad = (got != want) & ~tie
    assert not bad.any(), list(zip(got[bad].tolist(), want[bad].tolist(), score_got[bad].tolist(),
                                   score_want[bad].tolist()))
    return int((got != want).sum())


def assert_count_within(got, low, high):
    """A count of values at or below a threshold lies between the peer's
    counts at the threshold less and plus its rounding."""
    got, low, high = (np.asarray(a) for a in (got, low, high))
    bad = (got < low) | (got > high)
    assert not bad.any(), (np.flatnonzero(bad).tolist(), got[bad].tolist(), low[bad].tolist(), high[bad].tolist())


def assert_histogram_within(got, values, edges, rtol=1e-6, atol=1e-6):
    """Histogram counts against the values a peer measured: a value within
    rounding of a bin edge may be counted on either side of it (or, at the
    outer edges, in or out of the range)."""
    got = np.asarray(got, np.int64)
    v = np.asarray(values, np.float64).ravel()
    eps = atol + rtol * np.abs(v)
    nb = len(edges) - 1
    lo = np.searchsorted(edges, v - eps, side="right") - 1
    hi = np.searchsorted(edges, v + eps, side="right") - 1
    sure, possible = np.zeros(nb, np.int64), np.zeros(nb, np.int64)
    same = (lo == hi) & (lo >= 0) & (lo < nb)
    np.add.at(sure, lo[same], 1)
    for a, b in zip(np.clip(lo, -1, nb)[~same], np.clip(hi, -1, nb)[~same]):
        possible[max(a, 0): min(b, nb - 1) + 1] += 1
    possible += sure
    bad = (got < sure) | (got > possible)
    assert got.shape == (nb,) and not bad.any(), (np.flatnonzero(bad).tolist(), got[bad].tolist(),
                                                   sure[bad].tolist(), possible[bad].tolist())
