"""`vexo run` under a cluster's faults: a full disk, a recording cut short, a damaged store, files a killed run
left, and tasks that outlive their run."""
import contextlib
import errno
import os
import shutil
import signal
import subprocess
import sys
import time

import cv2
import numpy as np
import pytest

import vexo_utils as vu
from run_study import Standins
from vexo_pipeline import ExtractSettings, TrackSettings
from vexo_pipeline.cli import main
from vexo_pipeline.extract.driver import plan_recordings
from vexo_pipeline.extract.tasks import extract_recording
from vexo_pipeline.run.driver import plan_run
from vexo_pipeline.run.tasks import RunSettings, run_chain
from vexo_pipeline.store import RecordingStore
from vexo_pipeline.run.unpack import unpack_study

pytestmark = pytest.mark.filterwarnings("ignore:The given NumPy array is not writable:UserWarning")

DATE = "20230615"
WIDTH, HEIGHT, FPS, FRAMES = 640, 360, 5, 30
EXTRACTION = dict(sample_step=1, time_step=0.04, frame_skip=3, crop=False)  # windows of 12, 12 and 6 frames
CUT = "Camera7_1_20230615083000"
CHAIN = ("Camera9_1_20230615084000", "Camera9_1_20230615084100")
OPTIONS = ["--sample-step", "1", "--time-step", "0.04", "--frame-skip", "3", "--no-crop", "--pigs", "2",
           "--seed-step", "1"]


def frame(number):
    image = np.full((HEIGHT, WIDTH, 3), (40, 70, 50), np.uint8)
    for row, column in [(120, 150), (250, 380)]:
        cv2.ellipse(image, (column + 4 * number, row), (45, 30), 0, 0, 360, (170, 150, 235), -1)
    return image


def write_recording(path, fourcc="mp4v"):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*fourcc), FPS, (WIDTH, HEIGHT))
    assert writer.isOpened()
    for number in range(FRAMES):
        writer.write(frame(number))
    writer.release()


def write_cut_recording(path):
    """A recording that opens and states 30 frames, of which only the first 11 decode: a camera lost power."""
    whole = path.with_suffix(".avi")  # whose index is at its end: cut, it still opens
    write_recording(whole, "MJPG")
    data = whole.read_bytes()
    path.write_bytes(data[:len(data) // 2])
    whole.unlink()
    capture = cv2.VideoCapture(str(path))
    assert capture.isOpened() and capture.get(cv2.CAP_PROP_FRAME_COUNT) == FRAMES


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    folder = tmp_path_factory.mktemp("study") / "recordings"
    (folder / "day1").mkdir(parents=True)
    write_cut_recording(folder / "day1" / f"{CUT}.mp4")
    for video in CHAIN:
        write_recording(folder / "day1" / f"{video}.mp4")
    return folder


def run_settings(recordings, out, **options):
    extract = ExtractSettings(str(recordings), str(out / "frames"), **EXTRACTION)
    return RunSettings(extract, TrackSettings(extract.output, str(out), pigs=2, seed_step=1), **options)


def chain_of(settings, camera):
    chains, _ = plan_run(settings)
    (chain,) = [chain for chain in chains if chain.camera == camera]
    return chain


def stored_windows(out, video):
    store = RecordingStore(str(out), DATE, video)
    return [entry["window"] for entry in store.windows()], store.complete


@contextlib.contextmanager
def small_file_system(folder, size):
    """A tmpfs of `size` mounted at `folder`; skips where this machine cannot mount one."""
    folder.mkdir(parents=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                             capture_output=True)
    if mounted.returncode:
        pytest.skip(f"cannot mount a small file system here: {mounted.stderr.decode().strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=True)


def test_a_frame_that_cannot_be_written_raises_the_oserror_naming_it(recordings, tmp_path):
    folder = tmp_path / "window"
    folder.mkdir()
    (folder / "0000.jpg").symlink_to("/dev/full")
    video = vu.VideoProcessor(frame_skip=3, crop=False)
    with pytest.raises(OSError) as raised:
        video.crop_video_to_frames(str(recordings / "day1" / f"{CHAIN[0]}.mp4"), str(folder), 0, 0.04, "9", False)
    assert raised.value.errno == errno.ENOSPC and raised.value.filename == str(folder / "0000.jpg")
    assert os.listdir(folder) == []


def test_a_full_scratch_fails_its_windows_and_the_rerun_completes_them(recordings, tmp_path):
    out = tmp_path / "out"
    with small_file_system(tmp_path / "scratch", "16k") as scratch:
        settings = run_settings(recordings, out, scratch=str(scratch))
        result = run_chain(chain_of(settings, "9"), settings, Standins())
        assert os.listdir(scratch) == []
    assert result.rows and all("No space left on device" in row.failure for row in result.rows)
    assert all(stored_windows(out, video) == ([], False) for video in CHAIN if os.path.exists(
        out / DATE / f".{video}.vexo-store.json"))

    rerun = run_chain(chain_of(settings, "9"), run_settings(recordings, out), Standins())
    assert [row.failure for row in rerun.rows] == [""] * 6
    assert all(stored_windows(out, video)[1] for video in CHAIN)


def test_a_recording_cut_short_fails_the_windows_it_cannot_fill_and_is_not_marked_complete(recordings, tmp_path):
    study = tmp_path / "recordings"
    shutil.copytree(recordings, study)
    out = tmp_path / "out"
    settings = run_settings(study, out)
    result = run_chain(chain_of(settings, "7"), settings, Standins())

    path = study / "day1" / f"{CUT}.mp4"
    assert [row.failure for row in result.rows] == [
        "",
        f"the recording {path} ends at frame 15 (0.05 minutes), before the 30 frames (0.1 minutes) it states: "
        f"1 of the window's 5 frames written",
        f"the recording {path} ends before frame 24 (0.08 minutes), before the 30 frames (0.1 minutes) it states: "
        f"0 of the window's 2 frames written"]
    assert stored_windows(out, CUT) == (["0min_to_0.04min"], False)
    done = extract_recording(plan_recordings(settings.extract)[0][0], settings.extract)
    assert [os.path.basename(os.path.dirname(window)) for window, _ in done.failures] == [
        "0.04min_to_0.08min", "0.08min_to_0.1min"]
    assert not os.path.exists(out / "frames" / DATE / CUT / ".vexo-extracted-right_cropped_frames.json")

    shutil.copy(study / "day1" / f"{CHAIN[0]}.mp4", study / "day1" / f"{CUT}.mp4")
    rerun = run_chain(chain_of(settings, "7"), settings, Standins())
    assert [row.failure for row in rerun.rows] == [""] * 3
    assert stored_windows(out, CUT)[1]


def test_a_damaged_store_fails_its_recording_alone_and_the_chain_goes_on(recordings, tmp_path):
    out = tmp_path / "out"
    settings = run_settings(recordings, out)
    chain = chain_of(settings, "9")
    run_chain(chain, settings, Standins())
    first, second = (out / DATE / f"{video}.tar.gz" for video in CHAIN)
    records = [out / DATE / f".{video}.vexo-store.json" for video in CHAIN]
    with open(first, "r+b") as archive:
        archive.truncate(first.stat().st_size - 100)
    second.unlink()
    records[1].unlink()

    result = run_chain(chain, settings, Standins())
    failed = [row for row in result.rows if row.failure]
    assert [(row.recording, row.window) for row in failed] == [(CHAIN[0], "")]
    assert str(first) in failed[0].failure and "move its archive and record aside" in failed[0].failure
    assert [row.seed_route for row in result.rows if row.recording == CHAIN[1]][0] == "initializer"
    assert stored_windows(out, CHAIN[1]) == (["0min_to_0.04min", "0.04min_to_0.08min", "0.08min_to_0.1min"], True)

    first.unlink()
    records[0].unlink()
    again = run_chain(chain, settings, Standins())
    assert [row.failure for row in again.rows] == [""] * 6 and stored_windows(out, CHAIN[0])[1]
