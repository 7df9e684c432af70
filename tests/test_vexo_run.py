"""`vexo run` against `vexo extract` followed by `vexo track`, its store, and `vexo unpack`, on a real Dask cluster."""
import csv
import dataclasses
import gzip
import json
import os
import shutil
import subprocess
import tarfile

import cv2
import numpy as np
import pytest

import vexo_utils as vu
from run_study import FLOOR_BGR, PIG_BGR, RECORDINGS, Standins, write_pig_study
from study import FPS, FULL_H, FULL_W, tree, write_recording
from track_models import SAM2_CONFIG, SAM2_OVERRIDES, PinkVideoPredictor, disk_factory, save_tiny_models
from vexo_pipeline import ExtractSettings, TrackSettings, extract_study, track_study
from vexo_pipeline.cli import main
from vexo_pipeline.extract.tasks import first_crop_box
from vexo_pipeline.run.driver import plan_run, run_study
from vexo_pipeline.run.tasks import RunSettings, run_chain
from vexo_pipeline.store import TAR_BLOCK, RecordingStore, SettingsDiffer, StoreError
from vexo_pipeline.run.unpack import unpack_study, unpacked_window
from worker_kills import has_file, worker_killed_when

pytestmark = pytest.mark.filterwarnings("ignore:The given NumPy array is not writable:UserWarning")

DATE = "20230615"
EXTRACTION = dict(sample_step=1, time_step=0.05, frame_skip=3, resize_dim=(0, 360))
TRACKING = dict(pigs=2, seed_step=1)
OPTIONS = ["--sample-step", "1", "--time-step", "0.05", "--frame-skip", "3", "--frame-height", "360",
           "--pigs", "2", "--seed-step", "1"]


def run_settings(recordings, out, **options):
    extract = ExtractSettings(str(recordings), str(out / "frames"), **EXTRACTION)
    return RunSettings(extract, TrackSettings(extract.output, str(out), **TRACKING), **options)


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    return write_pig_study(tmp_path_factory.mktemp("pigs") / "recordings")


@pytest.fixture(scope="module")
def reference(recordings, dask_client, tmp_path_factory):
    """OUT after `vexo extract RECORDINGS OUT/frames` and `vexo track OUT/frames OUT/annotations`."""
    out = tmp_path_factory.mktemp("reference")
    extract_study(ExtractSettings(str(recordings), str(out / "frames"), **EXTRACTION), client=dask_client)
    track_study(TrackSettings(str(out / "frames"), str(out / "annotations"), **TRACKING), Standins(),
                client=dask_client)
    return out


def annotation_tree(folder, out=None):
    """The files of a tree `vexo track` lays out; image paths under `out` are written OUT."""
    found = {}
    for name, data in tree(folder).items():
        if data is not None and name != ".vexo-track.json" and not name.endswith(".csv"):
            found[name] = data.replace(str(out).encode(), b"OUT") if out else data
    return found


def unpacked(out, dest, **options):
    unpack_study(str(out), str(dest), **options)
    return annotation_tree(dest, out)


def files_left(out):
    return sorted(os.path.relpath(os.path.join(parent, name), out) for parent, folders, names in os.walk(out)
                  for name in names if not os.path.relpath(parent, out).startswith(("frames", "annotations")))


def archives(out):
    return {name: (out / name).read_bytes() for name in files_left(out) if name.endswith(".tar.gz")}


@pytest.fixture(scope="module")
def stored(recordings, reference, dask_client):
    """The report of `vexo run` into the reference's OUT: its frames there are the image paths the files name."""
    return run_study(run_settings(recordings, reference), Standins(), client=dask_client)


def test_run_stores_the_files_of_extract_then_track_in_two_files_per_recording(recordings, reference, stored,
                                                                                dask_client, tmp_path):
    report = stored

    expected = annotation_tree(reference / "annotations")
    assert {name.rsplit("/", 1)[1] for name in expected} >= {"output_pp_0.json", ".vexo-window.json"}
    unpack_study(str(reference), str(tmp_path / "unpacked"))
    assert annotation_tree(tmp_path / "unpacked") == expected
    assert (reference / "vexo-track-summary.csv").read_text() == \
        (reference / "annotations" / "vexo-track-summary.csv").read_text()
    assert report.failures == [] and report.tracked == 7
    videos = [name[:-len(".mp4")] for _, name, _, _ in RECORDINGS]
    assert files_left(reference) == sorted(
        [".vexo-run.json", os.path.basename(report.log_path), "vexo-track-summary.csv"]
        + [f"{DATE}/{video}.tar.gz" for video in videos] + [f"{DATE}/.{video}.vexo-store.json" for video in videos])

    # the system's tar reads a complete archive whole
    extracted = tmp_path / "tar"
    extracted.mkdir()
    subprocess.run(["tar", "-xzf", str(reference / DATE / f"{videos[1]}.tar.gz"), "-C", str(extracted)], check=True)
    prefix = f"{DATE}/{videos[1]}/"
    assert annotation_tree(extracted) == {name[len(prefix):]: data for name, data
                                          in annotation_tree(reference / "annotations").items()
                                          if name.startswith(prefix)}
    # and ends as a tar ends, though GNU tar and Python read one without its end-of-archive blocks too
    assert all(after_last_entry(gzip.decompress(data)) == bytes(2 * TAR_BLOCK)
               for data in archives(reference).values())

    before = archives(reference)
    again = run_study(run_settings(recordings, reference), Standins(), client=dask_client)
    assert (again.tracked, again.failures) == (0, [])
    assert archives(reference) == before


def after_last_entry(tar_bytes):
    """What follows the last entry of an uncompressed tar stream."""
    position = 0
    while tar_bytes[position:position + TAR_BLOCK].strip(b"\0"):
        size = tarfile.TarInfo.frombuf(tar_bytes[position:position + TAR_BLOCK], "utf-8", "surrogateescape").size
        position += TAR_BLOCK + -(-size // TAR_BLOCK) * TAR_BLOCK
    return tar_bytes[position:]


@pytest.fixture(scope="module")
def uninterrupted(reference):
    return annotation_tree(reference / "annotations", reference)


def test_a_worker_killed_mid_chain_costs_only_its_window_and_kept_frames_are_those_of_extract(
        recordings, reference, uninterrupted, dask_client, tmp_path):
    out = tmp_path / "out"
    def a_window_stored():
        return has_file(out, lambda name: name.endswith(".vexo-store.json"))

    with worker_killed_when(dask_client, "run-chain", a_window_stored) as killed:
        report = run_study(run_settings(recordings, out, keep_frames=True), Standins(), client=dask_client)
    assert killed and report.failures == []
    assert unpacked(out, tmp_path / "unpacked") == uninterrupted
    assert tree(out / "frames") == tree(reference / "frames")


class Interrupted(Exception):
    pass


def test_an_append_interrupted_before_its_commit_is_cut_off_and_redone(recordings, uninterrupted, dask_client,
                                                                       tmp_path, monkeypatch):
    out = tmp_path / "out"
    settings = run_settings(recordings, out)
    chains, folders = plan_run(settings)
    camera9 = chains[1]
    crop = first_crop_box("9", [f for f in folders if f.camera == "9"], settings.extract, True)
    commit = RecordingStore._write_record
    commits = []

    def killed_at_second_commit(store):
        commits.append(store.record_file)
        if len(commits) == 2:
            raise Interrupted()
        commit(store)

    monkeypatch.setattr(RecordingStore, "_write_record", killed_at_second_commit)
    with pytest.raises(Interrupted):
        run_chain(camera9, settings, Standins(), crop)
    monkeypatch.undo()

    store = RecordingStore(str(out), DATE, camera9.recordings[0].video_name)
    first, second = "0min_to_0.05min", "0.05min_to_0.1min"
    assert [entry["window"] for entry in store.windows()] == [first]
    assert os.path.getsize(store.archive) > store.record["length"]
    assert [name for name, _ in store.read_window(first)][:2] == [".vexo-window.json", "output_pp_0.json"]

    result = run_chain(camera9, settings, Standins(), crop)
    assert list(result.lines) == [f"{DATE}/{recording.video_name}/{window}" for recording in camera9.recordings
                                  for window in (first, second)][1:]
    assert [row.seed_route for row in result.rows] == ["initializer", "matcher", "matcher", "matcher"]
    run_study(settings, Standins(), client=dask_client)
    assert unpacked(out, tmp_path / "unpacked") == uninterrupted


def test_unpack_one_window_with_its_frames_as_extract_wrote_them(reference, stored, tmp_path):
    window = f"{DATE}/Camera9_1_20230615084100/0.05min_to_0.1min"
    dest = tmp_path / "one"
    assert main(["unpack", str(reference), str(dest), "--window", window, "--frames"]) == 0
    got = tree(dest)
    frames = {name: data for name, data in tree(reference / "frames").items()
              if name.startswith(window + "/") and data is not None}
    files = {name: data.replace(str(reference / "frames").encode(), str(dest).encode())
             for name, data in tree(reference / "annotations").items() if name.startswith(window + "/")}
    assert {name: data for name, data in got.items() if data is not None} == {**frames, **files}
    assert any(name.endswith(".jpg") for name in frames)
    # unpacked again over itself: the same files
    assert main(["unpack", str(reference), str(dest), "--window", window, "--frames"]) == 0
    assert tree(dest) == got


def test_one_window_opens_as_a_folder_the_module_loads(reference, stored):
    with unpacked_window(str(reference), DATE, "Camera9_1_20230615084000", "0min_to_0.05min") as folder:
        last, clip = vu.get_vexo_annotation_data(None, save_dir_base=folder)
        assert len(clip) > 1 and sorted(last["masks_dict"]) == ["Box0", "Box1"]
    assert not os.path.exists(folder)


@pytest.mark.parametrize("case, message", [
    ("missing recordings", "RECORDINGS is not a folder"),
    ("out is a file", "OUT exists and is not a folder"),
    ("other settings", "frame_skip: stored 3, this run 2"),
])
def test_bad_input_to_run_is_one_line_and_status_2_with_nothing_written(recordings, reference, stored, models,
                                                                        tmp_path, capsys, case, message):
    source, out, options = recordings, tmp_path / "out", list(OPTIONS)
    if case == "missing recordings":
        source = tmp_path / "nowhere"
    elif case == "out is a file":
        out.write_text("x")
    else:
        out = reference
        options[options.index("--frame-skip") + 1] = "2"
    before = tree(out) if out.is_dir() else None
    status = main(["run", str(source), str(out), *options, "--detector", models[0], "--sam2-config", SAM2_CONFIG,
                   "--sam2-checkpoint", models[1]])
    errors = capsys.readouterr().err.splitlines()
    assert status == 2
    assert len(errors) == 1 and errors[0].startswith("vexo run: error: ") and message in errors[0]
    assert (tree(out) if out.is_dir() else None) == before


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return save_tiny_models(tmp_path_factory.mktemp("models"))


def test_the_command_runs_the_models_from_disk_as_vexo_track_does(recordings, reference, models, dask_client,
                                                                  tmp_path, capsys):
    out = tmp_path / "out"
    status = main(["run", str(recordings), str(out), *OPTIONS, "--detector", models[0], "--sam2-config", SAM2_CONFIG,
                   "--sam2-checkpoint", models[1], *[f"--sam2-override={o}" for o in SAM2_OVERRIDES],
                   "--device", "cpu", "--scheduler", dask_client.scheduler.address])
    assert status == 0, capsys.readouterr().err
    assert "7 windows extracted and tracked" in capsys.readouterr().out
    track_study(TrackSettings(str(reference / "frames"), str(tmp_path / "annotations"), **TRACKING),
                disk_factory(*models), client=dask_client)
    assert unpacked(out, tmp_path / "unpacked") == annotation_tree(tmp_path / "annotations", reference)
    with open(out / "vexo-track-summary.csv") as file:
        assert [row["failure"] for row in csv.DictReader(file)] == [""] * 7


def write_edge_study(folder, camera2_marker):
    """Two cameras of one date; a marker at the left edge leaves no pixel left of it: those windows fail."""
    (folder / "day1").mkdir(parents=True, exist_ok=True)
    for camera, marker in (("1", 1200), ("2", camera2_marker)):
        write_recording(folder / "day1" / f"Camera{camera}_1_{DATE}080000.mp4", 30, marker)
    return folder


def without_weights(detector, folder):
    shutil.copytree(detector, folder, ignore=shutil.ignore_patterns("*.safetensors", "*.bin"))
    return str(folder)


@pytest.mark.parametrize("case", ["windows fail", "the models do not load on the workers"])
def test_failed_work_gives_status_1_and_the_rerun_once_mended_stores_it(models, dask_client, tmp_path, capsys, case):
    camera2 = f"{DATE}/Camera2_1_{DATE}080000"
    if case == "windows fail":
        recordings, detector = write_edge_study(tmp_path / "recordings", 100), models[0]
        failed = [f"{camera2}/0min_to_0.05min", f"{camera2}/0.05min_to_0.1min"]
    else:  # the folder the driver checks is incomplete where the workers read it
        recordings, detector = write_edge_study(tmp_path / "recordings", 1200), without_weights(models[0],
                                                                                                 tmp_path / "gd")
        failed = [f"camera 1, {DATE}", f"camera 2, {DATE}"]
    out = tmp_path / "out"
    argv = ["run", str(recordings), str(out), *OPTIONS, "--side", "left", "--sam2-config", SAM2_CONFIG,
            "--sam2-checkpoint", models[1], *[f"--sam2-override={o}" for o in SAM2_OVERRIDES], "--device", "cpu",
            "--scheduler", dask_client.scheduler.address]

    assert main([*argv, "--detector", detector]) == 1
    errors = capsys.readouterr().err
    listed = [line.split(": ")[2] for line in errors.splitlines() if line.startswith("vexo run: failed: ")]
    assert sorted(listed) == sorted(failed), errors  # in the order the chains finished
    assert f"vexo run: {len(failed)} failed; the run log is " in errors
    assert "\n\n" not in errors  # each failure on one line

    if case == "windows fail":
        write_edge_study(recordings, 1200)
    assert main([*argv, "--detector", models[0]]) == 0, capsys.readouterr().err
    assert unpack_study(str(out), str(tmp_path / "unpacked")).windows == 4


def copy_store(out, tmp_path, video="Camera9_1_20230615084000"):
    """A copy of one recording's store in a new OUT: (its OUT, its archive, its record)."""
    copy = tmp_path / "copy"
    (copy / DATE).mkdir(parents=True)
    for name in (f"{video}.tar.gz", f".{video}.vexo-store.json"):
        (copy / DATE / name).write_bytes((out / DATE / name).read_bytes())
    return copy, copy / DATE / f"{video}.tar.gz", copy / DATE / f".{video}.vexo-store.json"


def escaping_member(archive, record):
    """Appends a window whose tar entry climbs out of its folder, and names it in the record."""
    data = json.loads(record.read_text())
    entry = tarfile.TarInfo("../../escaped.json")
    entry.size = 2
    member = gzip.compress(entry.tobuf(tarfile.USTAR_FORMAT) + b"{}" + bytes(510))
    with open(archive, "ab") as file:
        file.write(member)
    data["windows"].append({"window": "9min_to_9.05min", "offset": data["length"], "length": len(member),
                            "start": 9, "end": 9.05, "crop": None})
    data["length"] += len(member)
    record.write_text(json.dumps(data))


@pytest.mark.parametrize("case, message", [
    ("no store", "OUT holds no store of vexo run"),
    ("unknown window", "holds no complete window 0min_to_9min"),
    ("not a window", "not a window DATE/VIDEO/WINDOW"),
])
def test_bad_input_to_unpack_is_one_line_and_status_2(reference, stored, tmp_path, capsys, case, message):
    out, archive, record = copy_store(reference, tmp_path)
    extra = []
    if case == "no store":
        out = tmp_path / "empty"
        out.mkdir()
    elif case == "unknown window":
        extra = ["--window", f"{DATE}/Camera9_1_20230615084000/0min_to_9min"]
    elif case == "not a window":
        extra = ["--window", f"{DATE}/../0min_to_9min"]
    dest = tmp_path / "deep" / "dest"
    status = main(["unpack", str(out), str(dest), *extra])
    errors = capsys.readouterr().err.splitlines()
    assert status == 2
    assert len(errors) == 1 and errors[0].startswith("vexo unpack: error: ") and message in errors[0]
    assert not (tmp_path / "deep").exists() and not (tmp_path / "0min_to_0.05min").exists()


def recording_gone(archive, record):
    data = json.loads(record.read_text())
    data["video_path"] += ".gone"
    record.write_text(json.dumps(data))


@pytest.mark.parametrize("damage, options, failed, message", [
    (escaping_member, [], ["9min_to_9.05min"], "holds an unexpected entry '../../escaped.json'"),
    (recording_gone, ["--frames"], ["0min_to_0.05min", "0.05min_to_0.1min"], "is gone"),
])
def test_a_window_that_cannot_be_unpacked_fails_alone(reference, stored, tmp_path, capsys, damage, options, failed,
                                                      message):
    video = "Camera9_1_20230615084000"
    out, archive, record = copy_store(reference, tmp_path, video)
    damage(archive, record)
    dest = tmp_path / "deep" / "dest"
    assert main(["unpack", str(out), str(dest), *options]) == 1
    errors = capsys.readouterr().err.splitlines()
    assert [error.split(": ")[2] for error in errors] == [f"{DATE}/{video}/{window}" for window in failed]
    assert all(error.startswith("vexo unpack: failed: ") and message in error for error in errors)
    assert not has_file(tmp_path, lambda name: name == "escaped.json")
    assert sorted(os.listdir(dest / DATE / video)) == sorted({"0.05min_to_0.1min", "0min_to_0.05min"} - set(failed))


@pytest.mark.parametrize("part, setting, value", [
    ("extract", "time_step", 0.1), ("extract", "resize_dim", (0, 240)), ("extract", "frame_skip", 2),
    ("extract", "left_crop", True), ("extract", "crop", False), ("track", "pigs", 3), ("track", "seed_step", 2),
    ("track", "pen", "/pens/pen.json"), ("track", "camera_pens", (("9", "/pens/pen.json"),)),
    ("track", "stack_min_frame", 1), ("track", "stack_area", 1), ("track", "stack_min_count", 1),
])
def test_a_rerun_that_differs_in_any_setting_of_the_files_is_refused(recordings, reference, stored, part, setting,
                                                                       value):
    settings = run_settings(recordings, reference)
    changed = dataclasses.replace(settings, **{part: dataclasses.replace(getattr(settings, part), **{setting: value})})
    with pytest.raises(SettingsDiffer, match=rf"\({setting}: stored "):
        plan_run(changed)


VIDEO = "Camera9_1_20230615084000"
WINDOW_FILES = [(".vexo-window.json", b'{"row": {}, "centroids": null}'), ("output_pp_0.json", b'{"image_path": "a"}')]


def small_store(out):
    return RecordingStore(str(out), DATE, VIDEO, {"frame_skip": 3}, {"video_path": "recording.mp4"})


def test_each_window_is_on_disk_before_the_record_names_it(tmp_path, monkeypatch):
    store, calls = small_store(tmp_path), []
    fsync, commit = os.fsync, RecordingStore._write_record

    def logged_fsync(descriptor):
        calls.append(os.readlink(f"/proc/self/fd/{descriptor}"))
        fsync(descriptor)

    def logged_commit(store):
        calls.append("record")
        commit(store)

    monkeypatch.setattr(os, "fsync", logged_fsync)
    monkeypatch.setattr(RecordingStore, "_write_record", logged_commit)
    store.append("0min_to_0.05min", WINDOW_FILES, {})
    store.append("0.05min_to_0.1min", WINDOW_FILES, {})
    store.finish()
    assert [call for call in calls if call in (store.archive, "record")] == [store.archive, "record"] * 3


def test_an_archive_shorter_than_its_record_takes_no_window(tmp_path):
    small_store(tmp_path).append("0min_to_0.05min", WINDOW_FILES, {})
    store = small_store(tmp_path)
    os.truncate(store.archive, os.path.getsize(store.archive) - 10)
    with pytest.raises(StoreError, match="is shorter"):
        store.append("0.05min_to_0.1min", WINDOW_FILES, {})
    assert [entry["window"] for entry in small_store(tmp_path).windows()] == ["0min_to_0.05min"]


def camera9_chain(settings):
    """(camera 9's chain, its crop box), as the run hands them to its task."""
    chains, folders = plan_run(settings)
    crop = first_crop_box("9", [folder for folder in folders if folder.camera == "9"], settings.extract, True)
    return chains[1], crop


def test_a_windows_frames_leave_scratch_once_the_next_window_is_seeded(recordings, tmp_path, monkeypatch):
    settings = run_settings(recordings, tmp_path / "out", scratch=str(tmp_path / "scratch"))
    chain, crop = camera9_chain(settings)
    append, seen = RecordingStore.append, []

    def counting_frames(store, window, files, details):
        frames = {}
        for path in (tmp_path / "scratch").rglob("*.jpg"):
            folder = path.parent.parent  # <video>/<window>/right_cropped_frames/<frame>.jpg
            name = f"{folder.parent.name}/{folder.name}"
            frames[name] = frames.get(name, 0) + 1
        seen.append((f"{os.path.basename(store.archive)[:-len('.tar.gz')]}/{window}", frames))
        return append(store, window, files, details)

    monkeypatch.setattr(RecordingStore, "append", counting_frames)
    run_chain(chain, settings, Standins(), crop)
    assert len(seen) == 4
    for stored_window, frames in seen:
        assert frames.pop(stored_window) > 1
        assert list(frames.values()) in ([], [1])  # the first frame of the window that seeded this one


SMALL_PIG, BIG_BLOB = ((700, 400), (60, 40)), ((2000, 1100), (300, 200))  # (centre, radii) on the full frame


@pytest.fixture(scope="module")
def memory_recordings(tmp_path_factory):
    """One recording of two windows: a small pig, then the pig and a bigger pink blob far from it. Every tracked
    mask is the frame's pink pixels; the refinement keeps the blob nearest the pig's last centroid, so only its
    memory of the first window keeps the pig in the second: without it the biggest blob wins."""
    folder = tmp_path_factory.mktemp("memory") / "recordings"
    (folder / "day1").mkdir(parents=True)
    writer = cv2.VideoWriter(str(folder / "day1" / f"{VIDEO}.mp4"), cv2.VideoWriter_fourcc(*"mp4v"), FPS,
                             (FULL_W, FULL_H))
    for number in range(2 * 15):
        image = np.full((FULL_H, FULL_W, 3), FLOOR_BGR, np.uint8)
        for (x, y), radii in [SMALL_PIG] + ([BIG_BLOB] if number >= 15 else []):
            cv2.ellipse(image, (x + 4 * number, y), radii, 0, 0, 360, PIG_BGR, -1)
        writer.write(image)
    writer.release()
    return folder


@dataclasses.dataclass(frozen=True)
class PinkMasks(Standins):
    """The stand-ins, with every tracked mask the pink pixels of its frame."""

    def __call__(self):
        return dataclasses.replace(super().__call__(), video_predictor=PinkVideoPredictor())


def test_a_resumed_chain_tracks_on_with_the_refinements_memory(memory_recordings, tmp_path):
    out = tmp_path / "out"
    settings = dataclasses.replace(run_settings(memory_recordings, out),
                                   extract=ExtractSettings(str(memory_recordings), str(out / "frames"),
                                                           **{**EXTRACTION, "crop": False}))
    settings = dataclasses.replace(settings, track=dataclasses.replace(settings.track, pigs=1))
    [chain], _ = plan_run(settings)
    run_chain(chain, settings, PinkMasks())
    uninterrupted = unpacked(out, tmp_path / "uninterrupted")

    record = out / DATE / f".{VIDEO}.vexo-store.json"  # as if the run had stopped after the first window
    data = json.loads(record.read_text())
    first = data["windows"][0]
    record.write_text(json.dumps({**data, "windows": [first], "length": first["length"], "complete": False}))
    run_chain(chain, settings, PinkMasks())
    assert unpacked(out, tmp_path / "resumed") == uninterrupted
