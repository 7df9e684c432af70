"""The pipeline's own cost at a study's size: windows per second and the driver's memory, at 10 k and 100 k windows.

A synthetic study of tiny recordings (32 x 24, 25 fps, two minutes each),
cut into windows of 0.01 minutes (200 a recording) with `--no-crop` and a
frame skip of 1,000, so each window writes one or two frames and the
pipeline's bookkeeping is what is measured. Five cameras; each camera's
day holds ten recordings (2,000 windows a chain). Per command it prints the
windows per second of the sequential call and of the command on one local
worker (their ratio), the tasks submitted, and the driver's peak memory
(Python allocations in the driver process, whose local scheduler runs there
too), then projects the driver to 4.32 million windows.

    scripts/bench vexo_scale                                  (10 k and 100 k windows)
    VEXO_SCALE_WINDOWS="2000 20000" scripts/bench vexo_scale  (other sizes)
"""
import contextlib
import io
import os
import shutil
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import cv2
import numpy as np

EXAMPLES = str(Path(__file__).resolve().parents[1] / "examples")
sys.path.insert(0, EXAMPLES)
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [EXAMPLES, os.environ.get("PYTHONPATH")]))  # the workers'

import vexo_utils as vu  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402
from pipeline_standins import StandinModels  # noqa: E402
from vexo_pipeline import ExtractSettings, TrackSettings, extract_study, review_study, track_study  # noqa: E402
from vexo_pipeline.annotation_files import write_frame_annotation  # noqa: E402
from vexo_pipeline.track.driver import plan_chains  # noqa: E402
from vexo_pipeline.track.tasks import track_chain  # noqa: E402

FPS, MINUTES, TIME_STEP, FRAME_SKIP = 25, 2, 0.01, 1000
WINDOWS_PER_RECORDING = 200
CAMERAS, RECORDINGS_PER_DAY = 5, 10
STUDY_WINDOWS = 4_320_000


def write_source(path):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"mp4v"), FPS, (32, 24))
    for number in range(FPS * 60 * MINUTES):
        writer.write(np.full((24, 32, 3), number * 7 % 255, np.uint8))
    writer.release()


def write_study(folder, source, windows):
    """Copies of the source recording: CAMERAS cameras, RECORDINGS_PER_DAY a day each, as many days as it takes."""
    recordings = windows // WINDOWS_PER_RECORDING
    for number in range(recordings):
        camera = number % CAMERAS + 1
        day, slot = divmod(number // CAMERAS, RECORDINGS_PER_DAY)
        date = f"2023{6 + day // 28:02d}{day % 28 + 1:02d}"
        minutes = 3 * slot
        subfolder = folder / f"day{day:03d}"
        subfolder.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, subfolder / f"Camera{camera}_1_{date}{8 + minutes // 60:02d}{minutes % 60:02d}00.mp4")
    return folder


class CountingClient:
    """Counts the tasks a run submits, passing everything else to the client."""

    def __init__(self, client):
        self._client = client
        self.submitted = 0

    def submit(self, *args, **kwargs):
        self.submitted += 1
        return self._client.submit(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._client, name)


def on_one_worker(run):
    """(seconds, tasks submitted, peak bytes of the driver) of run(client) on a fresh one-worker cluster."""
    with LocalCluster(n_workers=1, threads_per_worker=1, host="127.0.0.1", dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        client.run(lambda: __import__("vexo_utils"))
        counting = CountingClient(client)
        tracemalloc.start()
        started = time.perf_counter()
        try:
            run(counting)
            return time.perf_counter() - started, counting.submitted, tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()


def extract_settings(recordings, output):
    return ExtractSettings(str(recordings), str(output), sample_step=0, time_step=TIME_STEP, frame_skip=FRAME_SKIP,
                           crop=False)


def sequential_extract(recordings, output):
    settings = extract_settings(recordings, output)
    started = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        table = vu.VideoMetadata(settings.recordings, settings.subfolders(), sample_step=0).get_filtered_video_dataframe()
        vu.VideoProcessor(frame_skip=FRAME_SKIP, time_step=TIME_STEP, output_dir_base=settings.output,
                          crop=False).process_videos_to_frames(table)
    return time.perf_counter() - started


def sequential_track(frames, annotations):
    """The same chains tracked in this process, one after the other, without Dask."""
    settings = TrackSettings(str(frames), str(annotations), pigs=1)
    started = time.perf_counter()
    for chain in plan_chains(settings):
        track_chain(chain, settings, StandinModels())
    return time.perf_counter() - started


def write_annotations(frames, annotations):
    """One annotation file per window, two pigs on its first frame; every hundredth window has them overlap."""
    height, width = 24, 32
    rows, cols = np.ogrid[:height, :width]
    left = ((rows - 12) / 8) ** 2 + ((cols - 9) / 6) ** 2 <= 1
    right = ((rows - 12) / 8) ** 2 + ((cols - 23) / 6) ** 2 <= 1
    windows = 0
    for folder, _, names in os.walk(frames):
        if folder.endswith("_cropped_frames") and names:
            window = os.path.relpath(os.path.dirname(folder), frames)
            target = os.path.join(annotations, window)
            os.makedirs(target, exist_ok=True)
            second = left if windows % 100 == 0 else right
            write_frame_annotation(target, 0, os.path.join(folder, sorted(names)[0]), {1: left, 2: second})
            windows += 1
    return windows


def sequential_review(annotations, scratch):
    """What a user's loop does for each window: load it and write its tracking question report."""
    started = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        for folder, _, names in os.walk(annotations):
            if any(name.startswith("output_pp_") for name in names):
                _, clip = vu.get_vexo_annotation_data(None, save_dir_base=folder)
                vu.generate_tracking_report(clip, str(scratch))
    return time.perf_counter() - started


def largest_page(folder):
    return max(os.path.getsize(os.path.join(parent, name)) for parent, _, names in os.walk(folder)
               for name in names if name.endswith(".html"))


def line(label, windows, seconds, baseline=None, tasks=None, peak=None):
    text = f"  {label:<34} {windows / seconds:8.0f} windows/s"
    if baseline is not None:
        text += f"  {baseline / seconds:5.2f}x the sequential call"
    if tasks is not None:
        text += f"  {tasks:6d} tasks  driver peak {peak / 1e6:6.1f} MB"
    print(text, flush=True)


def measure(folder, source, windows):
    recordings = write_study(folder / "recordings", source, windows)
    frames, annotations = folder / "frames", folder / "annotations"
    count = windows // WINDOWS_PER_RECORDING
    chains = len({(number % CAMERAS, number // CAMERAS // RECORDINGS_PER_DAY) for number in range(count)})
    print(f"{windows} windows: {count} recordings, {chains} chains", flush=True)
    sequential = sequential_extract(recordings, folder / "sequential-frames")
    line("extract, sequential call", windows, sequential)
    seconds, tasks, peak = on_one_worker(
        lambda client: extract_study(extract_settings(recordings, frames), client=client, progress_stream=io.StringIO()))
    line("vexo extract, 1 worker", windows, seconds, sequential, tasks, peak)
    shutil.rmtree(folder / "sequential-frames")

    sequential = sequential_track(frames, folder / "sequential-annotations")
    line("track, the chains in this process", windows, sequential)
    seconds, tasks, peak = on_one_worker(
        lambda client: track_study(TrackSettings(str(frames), str(annotations), pigs=1), StandinModels(),
                                   client=client, progress_stream=io.StringIO()))
    line("vexo track, 1 worker", windows, seconds, sequential, tasks, peak)
    shutil.rmtree(folder / "sequential-annotations")
    shutil.rmtree(annotations)

    reviewed = folder / "reviewed-annotations"
    windows = write_annotations(frames, reviewed)
    sequential = sequential_review(reviewed, folder)
    line(f"review ({windows} windows with frames), load + report", windows, sequential)
    seconds, tasks, peak = on_one_worker(
        lambda client: review_study(reviewed, folder / "review", client=client, progress_stream=io.StringIO()))
    line("vexo review, 1 worker", windows, seconds, sequential, tasks, peak)
    print(f"  largest review page: {largest_page(folder / 'review') / 1e3:.0f} kB", flush=True)
    shutil.rmtree(folder)


def main():
    sizes = [int(size) for size in os.environ.get("VEXO_SCALE_WINDOWS", "10000 100000").split()]
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        source = scratch / "source.mp4"
        write_source(source)
        for windows in sizes:
            measure(scratch / f"study-{windows}", source, windows)
    print(f"  the driver follows the tasks in flight, not the windows: at {STUDY_WINDOWS:,} windows its peak "
          "is that of the largest study above (see the README)")


if __name__ == "__main__":
    main()
