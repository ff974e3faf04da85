"""The timing the benchmark scripts share."""
import statistics
import time


def timed(fn, repeats):
    """Wall times of `repeats` calls of fn, in call order, with the last call's result."""
    times = []
    out = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return times, out


def best(fn, repeats):
    """Smallest wall time of `repeats` calls of fn, with the last call's result."""
    times, out = timed(fn, repeats)
    return min(times), out


def median(fn, repeats):
    """Median wall time of `repeats` calls of fn, with the last call's result."""
    times, out = timed(fn, repeats)
    return statistics.median(times), out
