"""`vexo unpack` and `vexo review` of a `vexo run` OUT whose stores are damaged, incomplete or unpacked on their
own, and what the commands say of the recordings they keep, on a real Dask cluster."""
import csv
import io
import json
import os
import shutil
import subprocess
import sys
import time

import cv2
import pytest

import vexo_utils as vu
from run_study import RECORDINGS, Standins, write_pig_study
from run_study import frame as pig_frame
from study import FPS, tree
from vexo_pipeline import ExtractSettings, RunSettings, TrackSettings, review_study, run_study
from vexo_pipeline.cli import main
from vexo_pipeline.progress import RunProgress
from vexo_pipeline.store import RecordingStore
from vexo_pipeline.track.driver import TrackingRun

pytestmark = pytest.mark.filterwarnings("ignore:The given NumPy array is not writable:UserWarning")

DATE = "20230615"
DAMAGED = "Camera9_1_20230615084000"
VIDEOS = [name[:-len(".mp4")] for _, name, _, _ in RECORDINGS]
EXTRACTION = dict(sample_step=1, time_step=0.05, frame_skip=3, resize_dim=(0, 360))
OPTIONS = ["--time-step", "0.05", "--frame-skip", "3", "--frame-height", "360"]


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    return write_pig_study(tmp_path_factory.mktemp("pigs") / "recordings")


@pytest.fixture(scope="module")
def out(recordings, tmp_path_factory, dask_client):
    """A `vexo run` OUT of the pig study, its frames not kept."""
    out = tmp_path_factory.mktemp("damaged") / "out"
    extract = ExtractSettings(str(recordings), str(out / "frames"), **EXTRACTION)
    settings = RunSettings(extract, TrackSettings(extract.output, str(out), pigs=2, seed_step=1))
    assert run_study(settings, Standins(), client=dask_client).failures == []
    return out


@pytest.fixture
def copy(out, tmp_path):
    return shutil.copytree(out, tmp_path / "copy")


def record_of(out, video=DAMAGED):
    return out / DATE / f".{video}.vexo-store.json"


def half_written_record(out):
    text = record_of(out).read_text()
    record_of(out).write_text(text[:len(text) // 2])


def garbage_record(out):
    record_of(out).write_bytes(b"\x00\x17garbage")


def edited_record(edit):
    def damage(out):
        record = json.loads(record_of(out).read_text())
        edit(record)
        record_of(out).write_text(json.dumps(record))
    return damage


def escaping_window(record):
    record["windows"][0]["window"] = "../../0min_to_0.05min"


def entries_not_windows(record):
    record["windows"] = [1, 2]


def record_gone(out):
    os.remove(record_of(out))


def archive_gone(out):
    os.remove(out / DATE / f"{DAMAGED}.tar.gz")


DAMAGES = [
    (half_written_record, "cannot read the store record"),
    (garbage_record, "cannot read the store record"),
    (edited_record(escaping_window), "names a window '../../0min_to_0.05min' that is no window's folder name"),
    (edited_record(entries_not_windows), "is damaged"),
    (record_gone, "has no store record"),
    (archive_gone, "is missing"),
]


@pytest.mark.parametrize("damage, message", DAMAGES)
def test_unpack_fails_an_unreadable_recording_alone(copy, tmp_path, capsys, damage, message):
    damage(copy)
    dest = tmp_path / "dest"
    assert main(["unpack", str(copy), str(dest)]) == 1
    errors = capsys.readouterr().err.splitlines()
    assert len(errors) == 1 and errors[0].startswith(f"vexo unpack: failed: {DATE}/{DAMAGED}: ")
    assert message in errors[0] and "rerun vexo run" in errors[0]
    assert sorted(os.listdir(dest / DATE)) == sorted(set(VIDEOS) - {DAMAGED})
    assert all(os.listdir(dest / DATE / video) for video in os.listdir(dest / DATE))
    assert not os.path.exists(tmp_path / "0min_to_0.05min")


@pytest.mark.parametrize("damage, message", DAMAGES)
def test_review_fails_an_unreadable_recording_alone(copy, tmp_path, capsys, dask_client, damage, message):
    damage(copy)
    review = tmp_path / "review"
    assert main(["review", str(copy), "--out", str(review), "--scheduler", dask_client.scheduler.address]) == 1
    failed = [line for line in capsys.readouterr().err.splitlines() if line.startswith("vexo review: failed: ")]
    assert len(failed) == 1 and failed[0].startswith(f"vexo review: failed: {copy / DATE / DAMAGED}.tar.gz: ")
    assert message in failed[0]
    assert DAMAGED not in os.listdir(review / DATE)
    assert all((review / DATE / video).is_dir() for video in set(VIDEOS) - {DAMAGED})
    [log] = review.glob("vexo-review-*.log")
    assert f"# failed: {copy / DATE / DAMAGED}.tar.gz: " in log.read_text()
    assert "the store of its recording does not read" in (review / DATE / "camera-9.html").read_text()


def left_incomplete(out, video=DAMAGED):
    """The store as a run stopped before the recording's end leaves it: its windows, no end-of-archive blocks."""
    record = json.loads(record_of(out, video).read_text())
    last = record["windows"][-1]
    record.update(complete=False, length=last["offset"] + last["length"])
    os.truncate(out / DATE / f"{video}.tar.gz", record["length"])
    record_of(out, video).write_text(json.dumps(record))


@pytest.mark.parametrize("command, locked, why", [
    ("unpack", False, "the run that wrote them was interrupted"),
    ("unpack", True, "a run holds the lock of OUT: it may still be writing them"),
    ("review", False, "the run that wrote them was interrupted"),
])
def test_incomplete_stores_are_counted_and_their_windows_read(copy, tmp_path, capsys, dask_client, command,
                                                              locked, why):
    left_incomplete(copy)
    if locked:
        (copy / ".vexo-lock").write_text(json.dumps({"host": "elsewhere", "pid": 1, "started": "", "id": "x"}))
    if command == "unpack":
        status = main(["unpack", str(copy), str(tmp_path / "dest")])
    else:
        status = main(["review", str(copy), "--out", str(tmp_path / "dest"),
                       "--scheduler", dask_client.scheduler.address])
    notes = [line for line in capsys.readouterr().err.splitlines() if line.startswith(f"vexo {command}: ")]
    assert status == 0
    assert notes == [f"vexo {command}: 1 recording is incomplete (for example {DATE}/{DAMAGED}): {why}; their "
                      "stored windows were read, and a rerun of vexo run into OUT stores the rest"]
    stored = [entry["window"] for entry in RecordingStore(str(copy), DATE, DAMAGED).windows()]
    assert sorted(os.listdir(tmp_path / "dest" / DATE / DAMAGED)) == sorted(stored)


def pages(review, root):
    """The review's files but its log, by path; the paths that name where the files were read made alike."""
    return {name: data.replace(str(root).encode(), b"ROOT").replace(b".tar.gz/", b"/")
            for name, data in tree(review).items() if data is not None}


def test_an_unpacked_store_with_its_frames_is_a_study_of_its_own(out, tmp_path, dask_client):
    dest = tmp_path / "unpacked"
    assert main(["unpack", str(out), str(dest), "--frames"]) == 0
    assert not (out / "frames").exists()

    window = dest / DATE / DAMAGED / "0min_to_0.05min"
    last, clip = vu.get_vexo_annotation_data(None, save_dir_base=str(window))
    assert len(clip) > 1 and sorted(last["masks_dict"]) == ["Box0", "Box1"]
    image = json.loads((window / "output_pp_0.json").read_text())["image_path"]
    assert os.path.dirname(image) == str(window / "right_cropped_frames") and os.path.isfile(image)

    assert (dest / "vexo-track-summary.csv").read_text() == (out / "vexo-track-summary.csv").read_text()
    unpacked = review_study(dest, tmp_path / "review-unpacked", client=dask_client)
    stored = review_study(out, tmp_path / "review-stored", client=dask_client)
    assert (unpacked.failed, unpacked.reviewed) == (0, stored.reviewed) and stored.failed == 0
    assert pages(tmp_path / "review-unpacked", dest) == pages(tmp_path / "review-stored", out)
    assert "<h2>Tracking run</h2>" in (tmp_path / "review-unpacked" / DATE / DAMAGED / window.name /
                                       "index.html").read_text()


def test_unpack_of_chosen_windows_adds_their_summary_rows(out, tmp_path):
    dest = tmp_path / "dest"
    videos = sorted(VIDEOS)
    for video in videos[:2]:
        window = f"{DATE}/{video}/0min_to_0.05min"
        assert main(["unpack", str(out), str(dest), "--window", window]) == 0
        assert main(["unpack", str(out), str(dest), "--window", window]) == 0
    with open(dest / "vexo-track-summary.csv") as file:
        rows = [line.split(",")[:4] for line in file.read().splitlines()[1:]]
    assert sorted(row[2:4] for row in rows) == [[video, "0min_to_0.05min"] for video in videos[:2]]


def can_mount_a_small_file_system(folder):
    probe = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o size=4k tmpfs "$0"', str(folder)],
                           capture_output=True)
    return probe.returncode == 0


def test_unpack_into_a_full_file_system_is_one_line_and_leaves_no_window_half_written(out, tmp_path):
    dest = tmp_path / "small"
    dest.mkdir()
    if shutil.which("unshare") is None or not can_mount_a_small_file_system(dest):
        pytest.skip("no user namespace here to mount a small file system in")
    script = ('mount -t tmpfs -o size=8k tmpfs "$0" && "$1" -m vexo_pipeline.cli unpack "$2" "$0"; status=$?; '
              'find "$0" -name "*.unpacking"; exit $status')
    done = subprocess.run(["unshare", "-rm", "sh", "-c", script, str(dest), sys.executable, str(out)],
                          capture_output=True, text=True)
    errors = done.stderr.splitlines()
    assert done.returncode == 1
    assert len(errors) == 1 and errors[0].startswith(f"vexo unpack: error: the file system of {dest} is full ")
    assert "bytes free" in errors[0]
    assert done.stdout == ""


@pytest.mark.parametrize("options, kept", [([], len(RECORDINGS)), (["--sample-step", "3"], 1)])
def test_extraction_keeps_every_recording_unless_told_and_says_how_many(recordings, tmp_path, capsys, dask_client,
                                                                         options, kept):
    output = tmp_path / "frames"
    assert main(["extract", str(recordings), str(output), *OPTIONS, *options,
                 "--scheduler", dask_client.scheduler.address]) == 0
    errors = capsys.readouterr().err
    assert f"the catalogue lists {len(RECORDINGS)} recordings; the filters" in errors
    assert f") keep {kept}\n" in errors
    assert len(os.listdir(output / DATE)) == kept


def test_out_inside_recordings_is_named_as_out(recordings, capsys):
    status = main(["run", str(recordings), str(recordings / "day1" / "out"), "--detector", "d", "--sam2-config", "c",
                   "--sam2-checkpoint", "k"])
    errors = capsys.readouterr().err.splitlines()
    assert status == 2
    assert len(errors) == 1 and errors[0].startswith("vexo run: error: OUT must not be RECORDINGS or inside it")
    assert "frames" not in errors[0].rsplit(": ", 1)[1]


def test_unpack_help_promises_no_run_log_and_no_workers(capsys):
    with pytest.raises(SystemExit):
        main(["unpack", "--help"])
    shown = capsys.readouterr().out
    assert "run log" not in shown and "worker" not in shown and "exit status:" in shown


def write_camera_changing_size(folder, sizes):
    """One camera's recordings of one date, each at its (width, height), the pig study's frames scaled down."""
    (folder / "day1").mkdir(parents=True)
    for minute, size in enumerate(sizes):
        writer = cv2.VideoWriter(str(folder / "day1" / f"Camera5_1_2023061509{minute:02d}00.mp4"),
                                 cv2.VideoWriter_fourcc(*"mp4v"), FPS, size)
        for number in range(30):
            writer.write(cv2.resize(pig_frame(number, False), size, interpolation=cv2.INTER_AREA))
        writer.release()
    return folder


def test_a_recording_of_another_frame_size_is_seeded_by_the_initializer_and_says_so(tmp_path, dask_client):
    recordings = write_camera_changing_size(tmp_path / "recordings", [(640, 360), (480, 360)])
    extract = ExtractSettings(str(recordings), str(tmp_path / "out" / "frames"), sample_step=1, time_step=0.05,
                              crop=False)
    settings = RunSettings(extract, TrackSettings(extract.output, str(tmp_path / "out"), pigs=2, seed_step=1))
    report = run_study(settings, Standins(), client=dask_client)
    assert report.failures == [] and report.tracked == 4
    with open(report.summary_path) as file:
        routes = [(row["recording"][-6:-2], row["seed_route"]) for row in csv.DictReader(file)]
    assert routes == [("0900", "initializer"), ("0900", "matcher"),
                      ("0901", "initializer after a frame size change"), ("0901", "matcher")]
    with open(report.log_path) as file:
        assert ("the frames are 480x360, those of the previous window 20230615/Camera5_1_20230615090000/"
                "0.05min_to_0.1min 640x360: seeded by the initializer, not the matcher") in file.read()


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_the_progress_bar_runs_its_clock_before_any_task_reports(dask_client):
    terminal = Terminal()
    with RunProgress(dask_client, "vexo-run-quiet", 3, "chains", terminal):
        time.sleep(2.5)
        drawn = terminal.getvalue()
    assert "0/3" in drawn and "00:02" in drawn


def test_an_interrupted_run_logs_the_windows_its_unfinished_chains_stored(recordings, tmp_path, dask_client,
                                                                           monkeypatch):
    out = tmp_path / "out"
    extract = ExtractSettings(str(recordings), str(out / "frames"), **EXTRACTION)
    settings = RunSettings(extract, TrackSettings(extract.output, str(out), pigs=2, seed_step=1))
    other = []

    def stopped_once_the_other_chain_stored_a_window(self, order, chain, *rest):
        video = next(video for video in VIDEOS if video not in {r.video_name for r in chain.recordings})
        other.append(video)
        deadline = time.monotonic() + 300
        while not (record_of(out, video).exists() and RecordingStore(str(out), DATE, video).windows()):
            assert time.monotonic() < deadline, "the other chain stored no window"
            time.sleep(0.2)
        raise KeyboardInterrupt

    monkeypatch.setattr(TrackingRun, "_record", stopped_once_the_other_chain_stored_a_window)
    with pytest.raises(KeyboardInterrupt):
        run_study(settings, Standins(), client=dask_client)
    [log] = out.glob("vexo-run-*.log")
    text = log.read_text()
    first = RecordingStore(str(out), DATE, other[0]).windows()[0]["window"]
    assert f"\n## {DATE}/{other[0]}/{first}\n" in text and text.endswith("# interrupted\n")
