"""A study's frame extraction: `vexo extract` on 1 and 2 local Dask workers against the sequential call.

The synthetic study of the tests at full frame size (2560 x 1440), its
recordings eight times as long (160 to 200 s of 5 frames per second, windows
of 0.5 minutes), every frame written at 720 rows. Prints frames per second of each run and the 2-worker /
1-worker ratio, then projects a 7,200 recording-hour study from the measured
rate per core (single-core workers). Cluster start-up (workers importing the module) is timed apart.
"""
import contextlib
import io
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import vexo_utils as vu  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402
from study import write_study  # noqa: E402
from vexo_pipeline import ExtractSettings, extract_study  # noqa: E402

STUDY_HOURS = 7200
LENGTH, TIME_STEP = 8, 0.5
SOURCE_FPS = 25  # the study's recordings; frame_skip 1 decodes and writes every frame


def settings(recordings, output):
    return ExtractSettings(str(recordings), str(output), sample_step=1, time_step=TIME_STEP, resize_dim=(0, 720))


def frames_written(output):
    return sum(name.endswith(".jpg") for _, _, names in os.walk(output) for name in names)


def sequential(recordings, output):
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        table = vu.VideoMetadata(str(recordings), ["day1", "day2"], sample_step=1).get_filtered_video_dataframe()
        vu.VideoProcessor(resize_dim=(0, 720), time_step=TIME_STEP,
                          output_dir_base=str(output)).process_videos_to_frames(table)
    return time.perf_counter() - start


def on_cluster(recordings, output, workers):
    started = time.perf_counter()
    with LocalCluster(n_workers=workers, threads_per_worker=1, host="127.0.0.1", dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        client.run(lambda: __import__("vexo_utils"))
        ready = time.perf_counter()
        extract_study(settings(recordings, output), client=client, progress_stream=io.StringIO())
        return time.perf_counter() - ready, ready - started


def main():
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        recordings = write_study(folder / "recordings", LENGTH)
        seconds = sequential(recordings, folder / "sequential")
        frames = frames_written(folder / "sequential")
        print(f"vexo extract: {frames} frames of 2560 x 1440 written at 720 rows, every frame")
        print(f"  {'sequential process_videos_to_frames':<40} {frames / seconds:7.1f} frames/s")
        rates = {}
        for workers in (1, 2):
            seconds, startup = on_cluster(recordings, folder / f"workers{workers}", workers)
            assert frames_written(folder / f"workers{workers}") == frames
            rates[workers] = frames / seconds
            print(f"  {f'vexo extract, {workers} worker(s)':<40} {rates[workers]:7.1f} frames/s "
                  f"(cluster start {startup:.1f} s)")
        print(f"  2 workers / 1 worker: {rates[2] / rates[1]:.2f}x")
        # One worker's OpenCV and FFmpeg threads already use more than one core: the rate per core is
        # that of every core busy, two workers on this machine's cores.
        per_core = rates[2] / (os.cpu_count() or 1)
        print(f"  per core, every core busy: {per_core:.1f} frames/s")
        study_frames = STUDY_HOURS * 3600 * SOURCE_FPS
        for workers in (1, 16, 64):
            hours = study_frames / (per_core * workers) / 3600
            print(f"  {STUDY_HOURS} recording-hours at {SOURCE_FPS} fps on {workers:>2} workers: {hours:,.0f} h "
                  f"({hours / 24:,.1f} days)")


if __name__ == "__main__":
    main()
