"""The timing the benchmark scripts share."""
import time


def _timed(fn, repeats):
    """Wall times of `repeats` calls of fn, sorted, with the last call's result."""
    times = []
    out = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return sorted(times), out


def best(fn, repeats):
    """Smallest wall time of `repeats` calls of fn, with the last call's result."""
    times, out = _timed(fn, repeats)
    return times[0], out


def median(fn, repeats):
    """Median wall time of `repeats` calls of fn, with the last call's result."""
    times, out = _timed(fn, repeats)
    mid = len(times) // 2
    return (times[mid] if len(times) % 2 else 0.5 * (times[mid - 1] + times[mid])), out
