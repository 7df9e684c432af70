"""`vexo track` with the real model classes (tiny, random weights, loaded from disk) on real Dask clusters."""
import csv
import json
import os
import shutil
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
from distributed import Client, LocalCluster
from PIL import Image, ImageDraw

import vexo_utils as vu
from study import tree
from track_models import (DesignedMasks, DesignedTrackingModels, SAM2_CONFIG, SAM2_OVERRIDES, disk_factory,
                          save_tiny_models)
from vexo_pipeline.track import tasks as track_tasks
from vexo_pipeline.annotation_files import write_frame_annotation
from vexo_pipeline.cli import main
from vexo_pipeline.track.driver import TrackSettings, plan_chains, track_study
from vexo_pipeline.track.tasks import track_chain
from worker_kills import has_file, worker_killed_when

pytestmark = pytest.mark.filterwarnings("ignore:The key `labels`:FutureWarning")

W, H = 120, 90
PIG = (20, 20, 55, 50)
WINDOWS = ["0min_to_0.05min", "0.05min_to_0.1min"]
RECORDINGS = {"7": "Camera7_1_20230615083000", "9": "Camera9_1_20230615090000"}


def write_frames(folder, count, shift=0, blobs=None):
    """`count` frames of a pink pig moving right from PIG shifted by `shift`, or of pink blobs standing at `blobs`."""
    folder.mkdir(parents=True)
    for number in range(count):
        image = Image.new("RGB", (W, H), (40, 70, 50))
        x = PIG[0] + shift + 2 * number
        for box in blobs or [(x, PIG[1], x + 35, PIG[3])]:
            ImageDraw.Draw(image).ellipse(box, fill=(235, 150, 170))
        image.save(folder / f"{number:04d}.jpg")


@pytest.fixture(scope="module")
def frames(tmp_path_factory):
    """Two cameras x two windows x four frames, laid out as the extraction writes them."""
    root = tmp_path_factory.mktemp("frames")
    for shift, recording in enumerate(RECORDINGS.values()):
        for window in WINDOWS:
            write_frames(root / "20230615" / recording / window / "right_cropped_frames", 4, shift)
    return root


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return save_tiny_models(tmp_path_factory.mktemp("models"))


@pytest.fixture(scope="module")
def factory(models):
    return DesignedTrackingModels(disk_factory(*models), (W, H), (PIG,))


@pytest.fixture(scope="module")
def client(dask_client):
    return dask_client


def settings(frames, annotations):
    return TrackSettings(str(frames), str(annotations), pigs=1, seed_step=1)


def summary(report):
    return summary_rows(report.summary_path)


def summary_rows(path):
    with open(path) as file:
        return list(csv.DictReader(file))


def track_command(frames, annotations, models, *options):
    detector, checkpoint = models
    return ["track", str(frames), str(annotations), "--detector", detector, "--sam2-config", SAM2_CONFIG,
            "--sam2-checkpoint", checkpoint, *[f"--sam2-override={o}" for o in SAM2_OVERRIDES], "--device", "cpu",
            "--pigs", "1", "--seed-step", "1", *options]


@pytest.fixture(scope="module")
def one_worker_tree(frames, factory, dask_client, tmp_path_factory):
    """The annotation files of a run on a single worker: the reference for every other run."""
    annotations = tmp_path_factory.mktemp("one-worker") / "annotations"
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        track_study(settings(frames, annotations), factory, client=client)
    return annotation_tree(annotations)


def annotation_tree(annotations):
    """The annotation files and the refinement memory each window ends with."""
    found = {}
    for name, data in tree(annotations).items():
        if os.path.basename(name).startswith("output_pp_"):
            found[name] = data
        elif name.endswith(".vexo-window.json"):
            found[name] = json.loads(data)["centroids"]
    return found


def test_every_chain_is_tracked_by_initializer_then_matcher_the_same_on_two_workers(frames, factory, client,
                                                                                    one_worker_tree, tmp_path):
    annotations = tmp_path / "annotations"
    report = track_study(settings(frames, annotations), factory, client=client)

    assert annotation_tree(annotations) == one_worker_tree
    rows = summary(report)
    assert [(row["camera"], row["window"], row["seed_route"], row["pigs_seeded"], row["resumed"]) for row in rows] \
        == [(camera, window, route, "1", "False") for camera in RECORDINGS
            for window, route in zip(WINDOWS, ["initializer", "matcher"])]
    assert (report.tracked, report.propagated, report.failures) == (4, 16, [])
    for recording in RECORDINGS.values():
        for window in WINDOWS:
            last, clip = vu.get_vexo_annotation_data(None, save_dir_base=str(annotations / "20230615" / recording
                                                                              / window))
            assert len(clip) == 4 and list(last["masks_dict"]) == ["Box0"]

    again = track_study(settings(frames, annotations), factory, client=client)
    assert (again.tracked, again.propagated) == (0, 0)
    assert annotation_tree(annotations) == one_worker_tree


def test_a_rerun_after_an_interruption_resumes_each_chain_where_it_stopped(frames, factory, client,
                                                                          one_worker_tree, tmp_path):
    annotations = tmp_path / "annotations"
    track_study(settings(frames, annotations), factory, client=client)
    # camera 7's second window was interrupted after two of its files; camera 9's never started
    second = annotations / "20230615" / RECORDINGS["7"] / WINDOWS[1]
    for name in [".vexo-window.json", "output_pp_2.json", "output_pp_3.json"]:
        (second / name).unlink()
    shutil.rmtree(annotations / "20230615" / RECORDINGS["9"] / WINDOWS[1])
    # a reader holding the earlier summary keeps reading it whole: the rerun's is a new file
    os.link(annotations / "vexo-track-summary.csv", tmp_path / "earlier-summary.csv")
    earlier = (tmp_path / "earlier-summary.csv").read_bytes()

    report = track_study(settings(frames, annotations), factory, client=client)

    assert (tmp_path / "earlier-summary.csv").read_bytes() == earlier
    assert (annotations / "vexo-track-summary.csv").read_bytes() != earlier
    assert annotation_tree(annotations) == one_worker_tree
    assert report.tracked == 2
    resumed = {(row["camera"], row["window"]): (row["seed_route"], row["resumed"]) for row in summary(report)}
    assert resumed[("7", WINDOWS[1])] == ("matcher", "True")
    assert resumed[("9", WINDOWS[1])] == ("matcher", "False")


def test_a_worker_killed_mid_chain_loses_only_its_window(frames, factory, client, one_worker_tree, tmp_path):
    annotations = tmp_path / "annotations"
    def files_written():
        return has_file(annotations, lambda name: name.startswith("output_pp_"))

    with worker_killed_when(client, "track-chain", files_written) as killed:
        report = track_study(settings(frames, annotations), factory, client=client)

    assert killed and report.failures == []
    assert annotation_tree(annotations) == one_worker_tree


def test_the_command_loads_the_models_from_disk(frames, models, client, tmp_path, capsys):
    annotations = tmp_path / "annotations"
    status = main(track_command(frames, annotations, models, "--scheduler", client.scheduler.address))
    # whatever random weights find, every window is tracked or recorded as not seeded, and the run goes on
    assert status == 0, capsys.readouterr().err
    rows = summary_rows(annotations / "vexo-track-summary.csv")
    assert [(row["window"], row["failure"]) for row in rows] == [(window, "") for _ in RECORDINGS for window in WINDOWS]
    assert {row["seed_route"] for row in rows} <= {"initializer", "matcher", "initializer after a failed matcher",
                                                   "none"}
    assert "4 windows tracked" in capsys.readouterr().out


def test_a_window_whose_frames_do_not_load_is_listed_with_status_1_and_the_others_tracked(frames, models, client,
                                                                                         tmp_path, capsys):
    study, annotations = tmp_path / "frames", tmp_path / "annotations"
    shutil.copytree(frames, study)
    (study / "20230615" / RECORDINGS["7"] / WINDOWS[0] / "right_cropped_frames" / "0000.jpg").write_bytes(b"no JPEG")
    failed = f"20230615/{RECORDINGS['7']}/{WINDOWS[0]}"

    status = main(track_command(study, annotations, models, "--scheduler", client.scheduler.address))

    assert status == 1
    errors = capsys.readouterr().err
    assert f"vexo track: failed: {failed}: " in errors
    [log] = annotations.glob("vexo-track-*.log")
    assert f"# failed: {failed}: " in log.read_text()
    rows = {f"{row['date']}/{row['recording']}/{row['window']}": row["failure"]
            for row in summary_rows(annotations / "vexo-track-summary.csv")}
    assert rows.pop(failed)
    assert list(rows.values()) == ["", "", ""]
    assert not (annotations / failed / ".vexo-window.json").exists()
    assert all((annotations / window / ".vexo-window.json").exists() for window in rows)


CALENDAR = [("20230615", "9"), ("20230615", "10"), ("20230616", "9"), ("20230616", "10")]  # in chain order


@pytest.fixture(scope="module")
def calendar(tmp_path_factory):
    """Cameras 9 and 10 on two dates, a window of two frames each. The first chain's window also holds the left
    side's frames, and its recording a folder named like a window whose bounds are no numbers."""
    root = tmp_path_factory.mktemp("calendar")
    for date, camera in CALENDAR:
        write_frames(root / date / f"Camera{camera}_1_{date}090000" / WINDOWS[0] / "right_cropped_frames", 2)
    first = root / "20230615" / "Camera9_1_20230615090000"
    write_frames(first / WINDOWS[0] / "left_cropped_frames", 2, shift=10)
    write_frames(first / "abcmin_to_defmin" / "right_cropped_frames", 2)
    return root


@pytest.fixture(scope="module")
def calendar_run(calendar, factory, client, tmp_path_factory):
    """(ANNOTATIONS, report) of the calendar tracked on the default side."""
    annotations = tmp_path_factory.mktemp("calendar-run") / "annotations"
    return annotations, track_study(settings(calendar, annotations), factory, client=client)


def image_paths(annotations):
    return {json.loads(data)["image_path"] for name, data in tree(annotations).items()
            if os.path.basename(name).startswith("output_pp_")}


def test_chains_go_by_date_then_camera_number_and_the_default_side_is_right(calendar_run):
    annotations, report = calendar_run
    assert (report.tracked, report.failures) == (4, [])
    assert [(row["date"], row["camera"]) for row in summary(report)] == CALENDAR
    with open(report.log_path) as file:
        chains = [line for line in file.read().splitlines() if line.startswith("# camera")]
    assert chains == [f"# camera {camera}, {date}" for date, camera in CALENDAR]
    paths = image_paths(annotations)
    assert len(paths) == 8 and all("/0min_to_0.05min/right_cropped_frames/" in path for path in paths)


def test_two_runs_started_together_on_one_client_both_track_every_window(calendar, calendar_run, factory, client,
                                                                         tmp_path):
    together = threading.Barrier(2)

    def run(annotations):
        together.wait()
        return track_study(settings(calendar, annotations), factory, client=client)

    folders = [tmp_path / "first", tmp_path / "second"]
    with ThreadPoolExecutor(2) as pool:
        reports = list(pool.map(run, folders))
    assert [(report.tracked, report.failures) for report in reports] == [(4, [])] * 2
    assert [annotation_tree(folder) for folder in folders] == [annotation_tree(calendar_run[0])] * 2


def test_each_side_is_tracked_into_a_folder_of_its_own(calendar, calendar_run, factory, models, client, tmp_path,
                                                        capsys):
    left = tmp_path / "left"
    report = track_study(TrackSettings(str(calendar), str(left), pigs=1, seed_step=1, side="left"), factory,
                         client=client)
    assert (report.tracked, report.failures) == (1, [])
    assert {os.path.dirname(path) for path in image_paths(left)} == \
        {str(calendar / "20230615" / "Camera9_1_20230615090000" / WINDOWS[0] / "left_cropped_frames")}

    right = tmp_path / "right"
    shutil.copytree(calendar_run[0], right)
    for annotations, side, other in [(right, ["--side", "left"], "right"), (left, [], "left")]:
        before = tree(annotations, ignore_top=())
        status = main(track_command(calendar, annotations, models, *side, "--scheduler", client.scheduler.address))
        errors = capsys.readouterr().err.splitlines()
        assert status == 2
        assert len(errors) == 1 and f"holds the tracking of the {other} side's frames" in errors[0]
        assert tree(annotations, ignore_top=()) == before


SMALL_PIG, BIG_BLOB = (10, 10, 26, 26), (60, 30, 110, 80)


@pytest.fixture(scope="module")
def memory_study(models, tmp_path_factory):
    """A chain whose first window shows a small pig and whose second a bigger blob beside it; every tracked mask
    is the frame's pink pixels. The refinement keeps the blob nearest the pig's last centroid, so only its
    memory of the first window keeps the pig: without it the biggest blob wins.
    (FRAMES, model factory, ANNOTATIONS of the uninterrupted chain tracked in this process)."""
    frames = tmp_path_factory.mktemp("memory") / "frames"
    recording = frames / "20230615" / RECORDINGS["7"]
    write_frames(recording / WINDOWS[0] / "right_cropped_frames", 3, blobs=[SMALL_PIG])
    write_frames(recording / WINDOWS[1] / "right_cropped_frames", 3, blobs=[SMALL_PIG, BIG_BLOB])
    masks = DesignedMasks(DesignedTrackingModels(disk_factory(*models), (W, H), (SMALL_PIG,)))
    annotations = frames.parent / "annotations"
    track_here(frames, annotations, masks)
    return frames, masks, annotations


def track_here(frames, annotations, model_factory):
    """The chains' task functions called in this process, as a worker calls them."""
    chosen = settings(frames, annotations)
    for chain in plan_chains(chosen):
        track_chain(chain, chosen, model_factory)


class StoppedAfter:
    """`function`, which after `calls` calls raises what nothing in a task catches, as a kill stops it."""

    def __init__(self, function, calls):
        self.function = function
        self.calls_left = calls

    def __call__(self, *args, **kwargs):
        if self.calls_left == 0:
            raise KeyboardInterrupt
        self.calls_left -= 1
        return self.function(*args, **kwargs)


@pytest.mark.parametrize("stop", ["after the chain", "in the second window"])
def test_a_resumed_chain_writes_what_the_uninterrupted_one_wrote(memory_study, tmp_path, monkeypatch, stop):
    frames, masks, uninterrupted = memory_study
    annotations = tmp_path / "annotations"
    second = annotations / "20230615" / RECORDINGS["7"] / WINDOWS[1]
    if stop == "after the chain":  # and the second window's record and files were lost
        shutil.copytree(uninterrupted, annotations)
        shutil.rmtree(second)
    else:  # before the second window's last file: its record is written only after it
        monkeypatch.setattr(track_tasks, "write_frame_annotation", StoppedAfter(write_frame_annotation, 3 + 2))
        with pytest.raises(KeyboardInterrupt):
            track_here(frames, annotations, masks)
        monkeypatch.undo()
        assert sorted(os.listdir(second)) == ["output_pp_0.json", "output_pp_1.json"]

    track_here(frames, annotations, masks)
    assert annotation_tree(annotations) == annotation_tree(uninterrupted)


@pytest.mark.parametrize("case, message", [
    ("no window", "no window folder"),
    ("missing detector", "not a Grounding DINO folder"),
    ("unreadable checkpoint", "cannot read the SAM2 checkpoint"),
    ("unknown configuration", "no SAM2 configuration"),
    ("bad pen", "does not parse"),
    ("annotations inside frames", "must be separate folders"),
])
def test_bad_input_is_one_line_and_status_2_with_nothing_written(frames, models, tmp_path, capsys, case, message):
    detector, checkpoint = models
    source, config, extra = frames, SAM2_CONFIG, []
    if case == "no window":
        source = tmp_path / "empty"
        source.mkdir()
    elif case == "missing detector":
        detector = str(tmp_path / "nowhere")
    elif case == "unreadable checkpoint":
        checkpoint = str(tmp_path / "missing.pt")
    elif case == "unknown configuration":
        config = "configs/none.yaml"
    elif case == "bad pen":
        (tmp_path / "pen.json").write_text('{"shapes": []}')
        extra = ["--pen", f"7={tmp_path / 'pen.json'}"]
    annotations = source / "annotations" if case == "annotations inside frames" else tmp_path / "annotations"
    status = main(["track", str(source), str(annotations), "--detector", detector, "--sam2-config", config,
                   "--sam2-checkpoint", checkpoint, *extra])
    errors = capsys.readouterr().err.splitlines()
    assert status == 2
    assert len(errors) == 1 and errors[0].startswith("vexo track: error: ") and message in errors[0]
    assert not annotations.exists()
