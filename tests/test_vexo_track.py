"""`vexo track` with the real model classes (tiny, random weights, loaded from disk) on real Dask clusters."""
import csv
import json
import os
import shutil

import pytest
from distributed import Client, LocalCluster
from PIL import Image, ImageDraw

import vexo_utils as vu
from study import tree
from track_models import DesignedTrackingModels, SAM2_CONFIG, SAM2_OVERRIDES, disk_factory, save_tiny_models
from vexo_pipeline.cli import main
from vexo_pipeline.track import TrackSettings, track_study
from worker_kills import has_file, worker_killed_when

pytestmark = pytest.mark.filterwarnings("ignore:The key `labels`:FutureWarning")

W, H = 120, 90
PIG = (20, 20, 55, 50)
WINDOWS = ["0min_to_0.05min", "0.05min_to_0.1min"]
RECORDINGS = {"7": "Camera7_1_20230615083000", "9": "Camera9_1_20230615090000"}


def write_frames(folder, count, shift):
    folder.mkdir(parents=True)
    for number in range(count):
        image = Image.new("RGB", (W, H), (40, 70, 50))
        x = PIG[0] + shift + 2 * number
        ImageDraw.Draw(image).ellipse((x, PIG[1], x + 35, PIG[3]), fill=(235, 150, 170))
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
    with open(report.summary_path) as file:
        return list(csv.DictReader(file))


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

    report = track_study(settings(frames, annotations), factory, client=client)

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
    detector, checkpoint = models
    annotations = tmp_path / "annotations"
    status = main(["track", str(frames), str(annotations), "--detector", detector, "--sam2-config", SAM2_CONFIG,
                   "--sam2-checkpoint", checkpoint, *[f"--sam2-override={o}" for o in SAM2_OVERRIDES],
                   "--device", "cpu", "--pigs", "1", "--seed-step", "1", "--scheduler", client.scheduler.address])
    # whatever random weights find, every window is tracked or recorded as not seeded, and the run goes on
    assert status == 0, capsys.readouterr().err
    with open(annotations / "vexo-track-summary.csv") as file:
        rows = list(csv.DictReader(file))
    assert [(row["window"], row["failure"]) for row in rows] == [(window, "") for _ in RECORDINGS for window in WINDOWS]
    assert {row["seed_route"] for row in rows} <= {"initializer", "matcher", "initializer after a failed matcher",
                                                   "none"}
    assert "4 windows tracked" in capsys.readouterr().out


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
