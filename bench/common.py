"""Shared timing helpers for the benchmarks."""
import statistics
import time


def median_seconds(func, repeats=15, warmup=2):
    for _ in range(warmup):
        func()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def report(title, rows):
    """rows: (label, seconds) pairs; ratios are against the first row."""
    print(title)
    base = rows[0][1]
    for label, seconds in rows:
        print(f"  {label:<44} {seconds * 1e3:9.3f} ms   {base / seconds:7.2f}x")
