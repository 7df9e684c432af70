"""What a study leaves on disk: `vexo extract` + `vexo track` against `vexo run`, per recording-hour.

A synthetic study of full-size recordings (2560 x 1440, 25 fps) whose floor
is a photograph shipped with matplotlib, tiled, toned to the floor's green
and moving a little every frame (so the JPEG frames weigh what textured
frames weigh), with an orange marker and four pink pigs walking; two cameras,
each a recording of SECONDS seconds. Both paths run with the module's default
extraction settings (windows of 0.1 minutes, every frame, no resizing) and the
demo's stand-in models on a local cluster of two single-threaded workers. It
prints, scaled to one recording-hour: the bytes and files each path leaves, the
store's bytes against the raw annotation files', the peak scratch space of
`vexo run` (all workers together, sampled), and the wall time of each path;
then projects the files and bytes to 100 and 7,200 recording-hours.

    scripts/bench vexo_run [SECONDS]   (default: 60)
"""
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

import cv2
import matplotlib.cbook
import numpy as np

EXAMPLES = str(Path(__file__).resolve().parents[1] / "examples")
sys.path.insert(0, EXAMPLES)
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [EXAMPLES, os.environ.get("PYTHONPATH")]))  # the workers'

from distributed import Client, LocalCluster  # noqa: E402
from pipeline_standins import FLOOR_BGR, PIG_BGR, StandinModels  # noqa: E402
from vexo_pipeline import ExtractSettings, RunSettings, TrackSettings, extract_study, run_study, track_study  # noqa

W, H, FPS = 2560, 1440, 25
MARKER_X = 700
CAMERAS = ("3", "5")
TOP_LEVEL = (".vexo-run.json", "vexo-track-summary.csv", "vexo-run-<time>.log")  # what a run adds to OUT's top


def floor_texture():
    photo = cv2.imread(matplotlib.cbook.get_sample_data("grace_hopper.jpg", asfileobj=False), cv2.IMREAD_GRAYSCALE)
    photo = cv2.resize(photo, None, fx=2, fy=2, interpolation=cv2.INTER_CUBIC)  # a floor seen from above
    tiled = np.tile(photo, (H // photo.shape[0] + 2, W // photo.shape[1] + 2))
    toned = np.array(FLOOR_BGR, np.float32) + (tiled[..., None].astype(np.float32) - 128) * 0.3
    return np.clip(toned, 0, 255).astype(np.uint8)


def write_recording(path, seconds, texture):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"mp4v"), FPS, (W, H))
    for number in range(seconds * FPS):
        shift = number % 200
        image = np.ascontiguousarray(texture[shift:shift + H, shift:shift + W])
        for pig in range(4):
            center = (1100 + 300 * pig + (3 * number) % 400, 350 + 220 * pig)
            cv2.ellipse(image, center, (130, 75), 15 * pig + number % 90, 0, 360, PIG_BGR, -1)
        image[200:900, MARKER_X:MARKER_X + 60] = (0, 128, 255)
        writer.write(image)
    writer.release()


def write_study(folder, seconds):
    texture = floor_texture()
    (folder / "day1").mkdir(parents=True)
    for camera in CAMERAS:
        write_recording(folder / "day1" / f"Camera{camera}_1_20230615083000.mp4", seconds, texture)
    return folder


def disk_use(folder, skip=()):
    """(bytes, files) below `folder`, leaving out the top-level entries named in `skip`."""
    total = files = 0
    for parent, folders, names in os.walk(folder):
        if parent == str(folder):
            folders[:] = [name for name in folders if name not in skip]
        for name in names:
            total += os.path.getsize(os.path.join(parent, name))
            files += 1
    return total, files


class PeakUse:
    """Samples the bytes below a folder while a block runs; `peak` is the largest seen."""

    def __init__(self, folder):
        self.folder = folder
        self.peak = 0
        self.running = True

    def __enter__(self):
        self.thread = threading.Thread(target=self._sample)
        self.thread.start()
        return self

    def _sample(self):
        while self.running:
            try:
                self.peak = max(self.peak, disk_use(self.folder)[0])
            except OSError:  # a file removed while it was counted
                pass
            time.sleep(0.05)

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()


def timed(run):
    started = time.perf_counter()
    run()
    return time.perf_counter() - started


def main(seconds):
    per_hour = 3600 / (seconds * len(CAMERAS))
    with tempfile.TemporaryDirectory(dir=os.getcwd(), prefix=".bench-vexo-run-") as folder, \
            LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                         dashboard_address=":0") as cluster, Client(cluster) as client:
        root = Path(folder)
        recordings = write_study(root / "recordings", seconds)
        two = root / "two"
        extract = ExtractSettings(str(recordings), str(two / "frames"), sample_step=1)
        track = TrackSettings(extract.output, str(two / "annotations"), pigs=4)
        two_seconds = timed(lambda: extract_study(extract, client=client)) + \
            timed(lambda: track_study(track, StandinModels(), client=client))
        one = root / "one"
        settings = RunSettings(ExtractSettings(str(recordings), str(one / "frames"), sample_step=1),
                               TrackSettings(str(one / "frames"), str(one), pigs=4), scratch=str(root / "scratch"))
        with PeakUse(root / "scratch") as scratch:
            one_seconds = timed(lambda: run_study(settings, StandinModels(), client=client))
        frames = disk_use(two / "frames")
        annotations = disk_use(two / "annotations")
        stores = disk_use(one)
    # a store is two files whatever the recording's length: its files are counted per recording, of one hour
    store_files = (stores[1] - len(TOP_LEVEL)) / len(CAMERAS)
    rows = [("extract + track: frames", frames[0] * per_hour, frames[1] * per_hour),
            ("extract + track: annotation files", annotations[0] * per_hour, annotations[1] * per_hour),
            ("run: a recording's store", stores[0] * per_hour, store_files)]
    print(f"vexo run against vexo extract + vexo track: {len(CAMERAS)} cameras x {seconds} s at 25 fps, "
          f"{W} x {H}, default extraction settings; per recording-hour (x{per_hour:.0f}):")
    for label, size, files in rows:
        print(f"  {label:<36} {size / 1e9:9.2f} GB {files:12,.0f} files")
    print(f"  store against raw annotation files   {stores[0] / annotations[0]:9.1%} of the bytes")
    print(f"  peak scratch of vexo run (2 workers)  {scratch.peak / 1e6:9.1f} MB")
    print(f"  wall time: extract + track {two_seconds * per_hour / 3600:.2f} h, run {one_seconds * per_hour / 3600:.2f} h "
          f"per recording-hour on 2 workers ({one_seconds / two_seconds:.2f}x)")
    for hours in (100, 7200):
        both = (frames[0] + annotations[0]) * per_hour * hours, (frames[1] + annotations[1]) * per_hour * hours
        print(f"  {hours:>5} recording-hours: extract + track {both[0] / 1e12:8.2f} TB {both[1]:14,.0f} files; "
              f"run {stores[0] * per_hour * hours / 1e12:8.3f} TB {store_files * hours + len(TOP_LEVEL):10,.0f} files")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 60)
