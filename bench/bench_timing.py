"""The timing the benchmark scripts share."""
import time


def best(fn, repeats):
    """Smallest wall time of `repeats` calls of fn, with the last call's result."""
    times = []
    out = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out
