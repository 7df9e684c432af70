"""`vexo run` under a cluster's faults: a full disk, a recording cut short, a damaged store, files a killed run
left, and tasks that outlive their run; and the module's writes that failed silently (a frame image, a PDF's
title)."""
import contextlib
import errno
import io
import itertools
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import cv2
import numpy as np
import pytest

import vexo_utils as vu
from distributed import Client
from run_study import Standins
from vexo_pipeline import ExtractSettings, TrackSettings
from vexo_pipeline.extract.driver import plan_recordings
from vexo_pipeline.extract.tasks import extract_recording
from vexo_pipeline.run.driver import OutOfSpace, plan_run, run_study
from vexo_pipeline.run.tasks import RunSettings, run_chain
from vexo_pipeline.store import RecordingStore
from vexo_pipeline.run.unpack import unpack_study

pytestmark = pytest.mark.filterwarnings("ignore:The given NumPy array is not writable:UserWarning")

DATE = "20230615"
WIDTH, HEIGHT, FPS, FRAMES = 640, 360, 5, 30
EXTRACTION = dict(sample_step=1, time_step=0.04, frame_skip=3, crop=False)  # windows of 12, 12 and 6 frames
CUT = "Camera7_1_20230615083000"
CHAIN = ("Camera9_1_20230615084000", "Camera9_1_20230615084100")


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
    assert list(out.rglob("*.vexo-store.json")) == []  # no window stored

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
    (folder,) = [folder for folder in plan_recordings(settings.extract)[0] if folder.camera == "7"]
    done = extract_recording(folder, settings.extract)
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


def fill(folder, leave):
    """Fills the file system of `folder` but for `leave` bytes."""
    with open(folder / "filler", "wb", buffering=0) as filler:
        with contextlib.suppress(OSError):
            while True:
                filler.write(bytes(1 << 16))
        filler.truncate(max(filler.tell() - leave, 0))


def chain_study_and_reference(recordings, tmp_path):
    """(a study of camera 9's chain, the OUT of that chain run whole without a fault to compare with)."""
    study = tmp_path / "recordings"
    (study / "day1").mkdir(parents=True)
    for video in CHAIN:
        shutil.copy(recordings / "day1" / f"{video}.mp4", study / "day1")
    reference = tmp_path / "reference"
    settings = run_settings(study, reference)
    run_chain(chain_of(settings, "9"), settings, Standins())
    return study, reference


def test_a_full_out_stops_the_run_with_one_line_and_the_rerun_after_freeing_space_completes(
        recordings, dask_client, tmp_path):
    study, reference = chain_study_and_reference(recordings, tmp_path)
    scratch = tmp_path / "scratch"
    with small_file_system(tmp_path / "out", "1m") as out:
        fill(out, 4 * 4096)  # the lock, the study's record and the run's two spools
        with pytest.raises(OutOfSpace, match=re.escape(f"{out} is out of space (")):
            run_study(run_settings(study, out), Standins(), client=dask_client)
        left = sorted(path.name for path in out.iterdir() if path.is_file())
        assert left == [".vexo-run.json", "filler"]  # neither the lock nor the run's log, summary or spools

        (out / "filler").unlink()
        spool = out / ".vexo-run-20230615-083000.log.abcd1234.spool"  # what a killed run leaves
        spool.write_text("killed")
        gone = subprocess.Popen(["true"])
        gone.wait()
        orphaned = scratch / f"vexo-run-{socket.gethostname()}-{gone.pid}-x"
        orphaned.mkdir(parents=True)
        report = run_study(run_settings(study, out, scratch=str(scratch)), Standins(), client=dask_client)
        assert report.failures == [] and not spool.exists() and not orphaned.exists()
        unpack_study(str(reference), str(tmp_path / "expected"))
        unpack_study(str(out), str(tmp_path / "unpacked"))
        assert tree_bytes(tmp_path / "unpacked", out) == tree_bytes(tmp_path / "expected", reference)


class GatedStandins(Standins):
    """The stand-ins of the run to be killed: after its first window its chain waits for `gate`."""

    def __init__(self, gate):
        self.gate = gate

    def __call__(self):
        models = super().__call__()
        propagate = models.video_predictor.propagate_in_video
        windows = itertools.count()

        def gated(*args, **kwargs):
            if next(windows):
                wait_for(lambda: os.path.exists(self.gate), "the rerun", seconds=900)
            yield from propagate(*args, **kwargs)

        models.video_predictor.propagate_in_video = gated
        return models


DRIVER = """
import sys
from pathlib import Path
from test_vexo_cluster_faults import GatedStandins, Standins, run_settings
from vexo_pipeline.run.driver import run_study
study, out, scheduler, gate = sys.argv[1:]
run_study(run_settings(Path(study), Path(out)), GatedStandins(gate) if gate else Standins(), scheduler=scheduler)
"""


def wait_for(condition, what, seconds=600):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.2)


@contextlib.contextmanager
def processes_apart(tmp_path, environment):
    """A Dask scheduler and a worker of two threads on 127.0.0.1, started apart from any driver."""
    scheduler_file = tmp_path / "scheduler.json"
    started = []
    try:
        started.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
             "--no-dashboard", "--scheduler-file", str(scheduler_file)], env=environment,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(scheduler_file.exists, "the scheduler")
        started.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", str(scheduler_file),
             "--nthreads", "2", "--host", "127.0.0.1", "--no-dashboard"], env=environment,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with Client(scheduler_file=str(scheduler_file), timeout=60) as client:
            client.wait_for_workers(1, timeout=60)
            yield client
    finally:
        for process in reversed(started):
            process.terminate()
            process.wait(timeout=60)


def test_tasks_of_a_killed_driver_stop_once_a_rerun_takes_the_lock(recordings, tmp_path):
    study, reference = chain_study_and_reference(recordings, tmp_path)
    out = tmp_path / "out"
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    gate = tmp_path / "rerun-done"
    with processes_apart(tmp_path, environment) as client:
        def driver(gated):
            return [sys.executable, "-c", DRIVER, str(study), str(out), client.scheduler.address,
                    str(gate) if gated else ""]

        with open(tmp_path / "killed.log", "w") as log:
            killed = subprocess.Popen(driver(True), env=environment, stdout=log, stderr=log)
        wait_for(lambda: (out / DATE / f".{CHAIN[0]}.vexo-store.json").exists() or killed.poll() is not None,
                 "a window stored")
        assert killed.poll() is None, (tmp_path / "killed.log").read_text()
        killed.send_signal(signal.SIGKILL)
        killed.wait()

        rerun = subprocess.run(driver(False), env=environment, capture_output=True, text=True)
        assert rerun.returncode == 0, rerun.stderr
        gate.touch()  # the killed driver's chain goes on with its second window
        written = {path: path.stat().st_mtime_ns for path in (out / DATE).iterdir()}
        wait_for(lambda: not any(client.run(lambda dask_worker: dask_worker.state.executing_count).values()),
                 "the killed driver's chain to end")
    assert {path: path.stat().st_mtime_ns for path in (out / DATE).iterdir()} == written
    unpack_study(str(reference), str(tmp_path / "expected"))
    unpack_study(str(out), str(tmp_path / "unpacked"))
    assert tree_bytes(tmp_path / "unpacked", out) == tree_bytes(tmp_path / "expected", reference)


def tree_bytes(folder, out):
    """The windows' files below `folder` (not the run summary's rows), their image paths under `out` written OUT."""
    return {str(path.relative_to(folder)): path.read_bytes().replace(str(out).encode(), b"OUT")
            for path in sorted(folder.rglob("*")) if path.is_file() and path.parent != folder}


def pdf_title(path):
    return re.search(rb"/Title\s*(\([^)]*\)|<[^>]*>)", path.read_bytes()).group(1)


def test_a_rendering_saved_as_pdf_is_titled_as_a_direct_save_to_its_path(tmp_path):
    from PIL import Image

    Image.fromarray(frame(0)[:, :, ::-1]).save(tmp_path / "frame.png")
    document = tmp_path / "output_pp_0.json"
    document.write_text(json.dumps({"image_path": str(tmp_path / "frame.png"), "detections": []}))
    (tmp_path / "direct").mkdir()
    rendered = vu.retrieve_annotation(str(document), str(tmp_path / "pen 7.pdf"))
    rendered.save(tmp_path / "direct" / "pen 7.pdf")
    assert pdf_title(tmp_path / "pen 7.pdf") == pdf_title(tmp_path / "direct" / "pen 7.pdf")


class Terminal(io.StringIO):
    def isatty(self):
        return True


def last_bar(terminal):
    return terminal.getvalue().replace("\n", "\r").split("\r")[-2 if terminal.getvalue().endswith("\n") else -1]


def test_the_progress_bar_counts_the_windows_done_out_of_those_the_chains_plan(recordings, dask_client, tmp_path):
    study = tmp_path / "recordings"
    (study / "day1").mkdir(parents=True)
    for video in CHAIN:
        shutil.copy(recordings / "day1" / f"{video}.mp4", study / "day1")
    first, rerun = Terminal(), Terminal()
    report = run_study(run_settings(study, tmp_path / "out"), Standins(), client=dask_client, progress_stream=first)
    assert report.tracked > 1 and f" {report.tracked}/{report.tracked} windows, " in last_bar(first)
    run_study(run_settings(study, tmp_path / "out"), Standins(), client=dask_client, progress_stream=rerun)
    assert " 0 windows, " in last_bar(rerun)  # the stored windows are planned by no chain
