"""vexo measure's cost: windows per second against reading the same files, bytes per recording-hour, driver memory.

A synthetic `vexo run` OUT of ten-pig windows (1070 x 720 frames, 25 fps,
windows of 0.1 minute: 150 frame annotation files each, the pigs walking
slowly), written straight into stores. Per window it times:

- the floor: reading the window from its store and parsing its JSON files, nothing else;
- a chain measured in this process (the frame-free columns), as the worker does it, at the two
  study sizes: each of the two takes a chain's windows plus its closing work once (the
  pictures, the per-hour file), so their difference gives the cost of a window in a chain
  and the rest the closing, which a real chain (a camera's day) spreads over its hundreds of windows;

and their ratio; then the bytes of the per-second dataset per recording-hour
and projected to a study of 7,200 recording-hours, and the driver's peak
Python memory running the command on one local worker at two study sizes.

Last, `vexo measure --motion`, which extracts each window's frames again from
its recording, on an OUT whose stores point at a real recording: the `vexo run`
bench's textured 2560 x 1440 recording of four pigs (24 seconds at 25 fps),
run by `vexo run` with the demo's stand-in models on that worker, frames at
720 rows, windows of 0.1 minute. Per window it times:

- extracting the window's frames again into scratch, nothing else;
- one chain measured with the motion score, as the worker does it;
- one chain of the same study measured without it (the frame-free columns), for reference;

and the ratio of the first two.

    scripts/bench vexo_measure
    VEXO_MEASURE_WINDOWS="20 80" scripts/bench vexo_measure   (other study sizes)
"""
import io
import json
import os
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import cv2
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_vexo_run import floor_texture, write_recording  # noqa: E402 (puts the examples on the path)
from common import pig_polygon  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402
from pipeline_standins import StandinModels  # noqa: E402
from vexo_pipeline import ExtractSettings, RunSettings, TrackSettings, measure_study, run_study  # noqa: E402
from vexo_pipeline.measure.plan import MeasureSettings  # noqa: E402
from vexo_pipeline.measure.tasks import ChainJob, measure_chain  # noqa: E402
from vexo_pipeline.review.plan import find_store_chains  # noqa: E402
from vexo_pipeline.run.driver import STUDY_RECORD  # noqa: E402
from vexo_pipeline.run.unpack import extract_stored_frames  # noqa: E402
from vexo_pipeline.store import RecordingStore, stores_in  # noqa: E402

WIDTH, HEIGHT, FPS, PIGS = 1070, 720, 25, 10
WINDOW_MINUTES = 0.1
FRAMES = round(WINDOW_MINUTES * 60 * FPS)
WINDOWS_PER_RECORDING = 10
STUDY_HOURS = 7_200
MOTION_SECONDS = 24    # four windows of 0.1 minute
MOTION_PIGS = 4        # the pigs of the `vexo run` bench's recording


def detections(centres, angles):
    found = []
    for pig, ((cx, cy), angle) in enumerate(zip(centres, angles), start=1):
        polygon = pig_polygon(cx, cy, angle, (60, 28), (HEIGHT, WIDTH))
        values = np.array(polygon.split()[1:], float).reshape(-1, 2) * (WIDTH, HEIGHT)
        box = [int(values[:, 0].min()), int(values[:, 1].min()), int(values[:, 0].max()), int(values[:, 1].max())]
        found.append({"object_id": pig, "xyxy": [box], "formatted_polygon": [polygon]})
    return found


def write_study(out, windows, rng):
    """A `vexo run` OUT of `windows` windows: one camera, a store of WINDOWS_PER_RECORDING windows per recording."""
    os.makedirs(out)
    with open(os.path.join(out, STUDY_RECORD), "w") as file:
        json.dump({"settings": {}}, file)
    centres = np.column_stack([rng.uniform(80, WIDTH - 80, PIGS), rng.uniform(80, HEIGHT - 80, PIGS)])
    angles = rng.uniform(0, np.pi, PIGS)
    for recording in range(windows // WINDOWS_PER_RECORDING):
        video = f"Camera1_1_20230615{8 + recording // 6:02d}{recording % 6 * 10:02d}00"
        store = RecordingStore(out, "20230615", video, {"frame_skip": 1},
                               {"video_path": "", "camera": "1", "side": "right_cropped_frames"})
        for number in range(WINDOWS_PER_RECORDING):
            start = round(number * WINDOW_MINUTES, 6)
            name = f"{start}min_to_{round(start + WINDOW_MINUTES, 6)}min"
            files = [(".vexo-window.json", b"{}")]
            for frame in range(FRAMES):
                centres = np.clip(centres + rng.normal(0, 1.5, centres.shape), 80, (WIDTH - 80, HEIGHT - 80))
                document = {"image_path": f"/frames/{video}/{name}/{frame:04d}.jpg",
                            "detections": detections(centres, angles)}
                files.append((f"output_pp_{frame}.json", json.dumps(document).encode()))
            store.append(name, files, {"start": start, "end": start + WINDOW_MINUTES, "crop": None})
        store.finish()


def floor_seconds(out):
    """Reading and parsing every window's files from the stores; seconds per window."""
    started, windows = time.perf_counter(), 0
    for date, video in stores_in(out):
        store = RecordingStore(out, date, video)
        for entry in store.windows():
            for _, data in store.read_window(entry["window"]):
                json.loads(data)
            windows += 1
    return (time.perf_counter() - started) / windows


def measure_seconds(out, measures, motion=False):
    """One chain measured in this process, as its worker measures it; seconds per window."""
    seconds, windows = chain_seconds(out, measures, motion)
    return seconds / windows


def chain_seconds(out, measures, motion=False):
    """(seconds, windows) of measuring OUT's one chain in this process, as its worker measures it."""
    settings = MeasureSettings(out, measures, stored=True, fps=FPS, motion=motion)
    (chain,) = find_store_chains(out)
    started = time.perf_counter()
    result = measure_chain(ChainJob(chain), settings)
    return time.perf_counter() - started, result.windows


def dataset_bytes(measures):
    return sum(path.stat().st_size for path in Path(measures, "per_second").rglob("*.parquet"))


def driver_peak(out, measures, client):
    tracemalloc.start()
    measure_study(out, measures, fps=FPS, client=client)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def write_motion_study(folder, client):
    """A `vexo run` OUT of one camera's recording, which its stores name, so their frames can be extracted again."""
    recordings = folder / "recordings"
    (recordings / "day1").mkdir(parents=True)
    write_recording(recordings / "day1" / "Camera3_1_20230615083000.mp4", MOTION_SECONDS, floor_texture())
    out = folder / "out"
    extract = ExtractSettings(str(recordings), str(out / "frames"), sample_step=1, resize_dim=(0, 720))
    settings = RunSettings(extract, TrackSettings(extract.output, str(out), pigs=MOTION_PIGS),
                           scratch=str(folder / "scratch"))
    run_study(settings, StandinModels(), client=client, progress_stream=io.StringIO())
    return str(out)


def stored_windows(out):
    """(store, entry) of every window of OUT."""
    for date, video in stores_in(out):
        store = RecordingStore(out, date, video)
        for entry in store.windows():
            yield store, entry


def extractions(out):
    """(seconds, frames) of extracting each window's frames again into scratch, nothing else."""
    found = []
    for store, entry in stored_windows(out):
        with tempfile.TemporaryDirectory(prefix="vexo-measure-bench-frames-") as scratch:
            started = time.perf_counter()
            frames = extract_stored_frames(store, entry, scratch)
            found.append((time.perf_counter() - started, frames))
    return found


def extracted_size(out):
    """(width, height) of OUT's frames as they are extracted again."""
    store, entry = next(stored_windows(out))
    with tempfile.TemporaryDirectory(prefix="vexo-measure-bench-frames-") as scratch:
        extract_stored_frames(store, entry, scratch, first_only=True)
        folder = os.path.join(scratch, store.record["side"])
        height, width = cv2.imread(os.path.join(folder, os.listdir(folder)[0])).shape[:2]
    return width, height


def motion_figures(scratch, client):
    """--motion against extracting the same windows' frames alone, and the frame-free measurement."""
    out = write_motion_study(Path(scratch, "motion"), client)
    timed = extractions(out)
    extraction = sum(seconds for seconds, _ in timed) / len(timed)
    motion = measure_seconds(out, os.path.join(scratch, "m-motion"), motion=True)
    frame_free = measure_seconds(out, os.path.join(scratch, "m-frame-free"))
    width, height = extracted_size(out)
    print(f"vexo measure --motion, {MOTION_PIGS} pigs, {len(timed)} windows of {timed[0][1]} frames extracted again "
          f"({width} x {height})")
    print(f"  extracting the frames alone           {1 / extraction:8.2f} windows/s")
    print(f"  measuring with --motion               {1 / motion:8.2f} windows/s   "
          f"{motion / extraction:5.2f}x the extraction's time")
    print(f"  measuring the frame-free columns      {1 / frame_free:8.2f} windows/s   (the same study)")


def main():
    sizes = [int(n) for n in os.environ.get("VEXO_MEASURE_WINDOWS", "20 60").split()]
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory(prefix="vexo-measure-bench-") as scratch:
        studies = {}
        for windows in sizes:
            studies[windows] = os.path.join(scratch, f"study-{windows}")
            write_study(studies[windows], windows, rng)
        small, large = sizes[0], sizes[-1]
        floor = min(floor_seconds(studies[small]) for _ in range(3))
        timed = {windows: min(chain_seconds(studies[windows], os.path.join(scratch, f"m{windows}-{attempt}"))[0]
                              for attempt in range(2)) for windows in (small, large)}
        window = (timed[large] - timed[small]) / (large - small)
        closing = timed[small] - small * window
        hours = small * WINDOW_MINUTES / 60
        size = dataset_bytes(os.path.join(scratch, f"m{small}-0"))
        print(f"vexo measure, {PIGS} pigs, {FRAMES} frames a window ({WIDTH} x {HEIGHT}), chains of {small} and "
              f"{large} windows")
        print(f"  reading and parsing the files (floor) {1 / floor:8.2f} windows/s")
        print(f"  measuring the frame-free columns      {1 / window:8.2f} windows/s   {floor / window:5.2f}x the floor"
              "   (a window in a chain)")
        print(f"  closing a chain (pictures, per-hour file) {closing:.2f} s; a chain of {small} windows in all: "
              f"{small / timed[small]:.2f} windows/s")
        print(f"  per-second dataset: {size / hours / 1e6:.2f} MB per recording-hour, "
              f"{size / hours * STUDY_HOURS / 1e9:.1f} GB for {STUDY_HOURS:,} recording-hours")
        with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=":0") as cluster, Client(cluster) as client:
            for windows in sizes:
                peak = driver_peak(studies[windows], os.path.join(scratch, f"m-{windows}"), client)
                print(f"  driver's peak Python memory, {windows:5d} windows: {peak / 1e6:6.2f} MB")
            motion_figures(scratch, client)


if __name__ == "__main__":
    main()
