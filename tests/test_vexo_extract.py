"""`vexo extract` against the sequential extraction, on a real two-process Dask cluster."""
import contextlib
import io
import os
import shutil

import cv2
import pytest

import vexo_utils as vu
from study import tree, write_recording, write_study
from vexo_pipeline import ExtractSettings, extract_study
from vexo_pipeline.cli import main
from vexo_pipeline.extract.driver import catalogue
from vexo_pipeline.extract.plan import recording_folders, recordings_of
from vexo_pipeline.extract.tasks import extract_recording, first_crop_box
from worker_kills import has_file, worker_killed_when

# frame_skip > 1 and a time step whose running sum drifts from its multiples: a recording's seventh window
# starts at 0.12000000000000001 (six steps added up), where 6 * 0.02 is 0.12
OPTIONS = ["--sample-step", "1", "--time-step", "0.02", "--frame-skip", "3", "--frame-height", "360"]


def settings_for(recordings, output, **fields):
    return ExtractSettings(str(recordings), str(output), sample_step=1, time_step=0.02, frame_skip=3,
                           resize_dim=(0, 360), **fields)


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    return write_study(tmp_path_factory.mktemp("study") / "recordings")


def run_sequential(recordings, output, **fields):
    """The printed lines of the sequential call with the same settings, OUTPUT for the output folder."""
    settings = settings_for(recordings, output, **fields)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        table = vu.VideoMetadata(settings.recordings, settings.subfolders(), sample_step=1,
                                 camera_number=settings.camera_number).get_filtered_video_dataframe()
        vu.VideoProcessor(resize_dim=(0, 360), frame_skip=3, time_step=0.02, output_dir_base=settings.output,
                          left_crop=settings.left_crop).process_videos_to_frames(table)
    return printed.getvalue().replace(settings.output, "OUTPUT").splitlines()


@pytest.fixture(scope="module")
def sequential(recordings, tmp_path_factory):
    """(tree, printed lines) of the sequential call."""
    output = tmp_path_factory.mktemp("sequential") / "frames"
    lines = run_sequential(recordings, output)
    return tree(output), lines


@pytest.fixture(scope="module")
def client(dask_client):
    return dask_client


def window_count(found):
    return sum(name.endswith("_cropped_frames") for name in found)


def log_body(report, output):
    with open(report.log_path) as file:
        return [line.replace(str(output), "OUTPUT") for line in file.read().splitlines()
                if not line.startswith("#")]


def test_same_tree_and_log_as_the_sequential_run_and_a_rerun_writes_nothing(recordings, sequential, client,
                                                                             tmp_path):
    expected_tree, expected_lines = sequential
    windows = window_count(expected_tree)
    output = tmp_path / "frames"
    report = extract_study(settings_for(recordings, output), client=client)
    assert tree(output) == expected_tree
    assert log_body(report, output) == expected_lines
    assert (report.extracted, report.skipped, report.failures) == (windows, 0, [])
    # the windows of camera 7 before its marker shows stay empty, as in the sequential run
    assert report.frames == sum(1 for name in expected_tree if name.endswith(".jpg"))

    before = {path: os.stat(output / path).st_mtime_ns for path in expected_tree}
    again = extract_study(settings_for(recordings, output), client=client)
    assert (again.extracted, again.skipped, again.failures) == (0, windows, [])
    assert {path: os.stat(output / path).st_mtime_ns for path in expected_tree} == before
    assert tree(output) == expected_tree


def interrupt(output, window):
    """What an interrupted run leaves: the window's marker beside a folder holding a partial frame and a
    frame numbered beyond the window's count (an earlier run's), and no record of its recording (written
    only once every window of it is complete)."""
    folder = output / window
    shutil.rmtree(folder)
    folder.mkdir()
    (folder / "0000.jpg").write_bytes(b"partial")
    (folder / "0999.jpg").write_bytes(b"stray")
    (folder.parent / ".right_cropped_frames.unfinished").touch()
    record = folder.parent.parent / ".vexo-extracted-right_cropped_frames.json"
    if record.exists():
        record.unlink()


def test_unfinished_windows_are_extracted_again_whole_as_the_sequential_run_does(recordings, sequential, client,
                                                                                 tmp_path):
    # camera 9's second recording: its marker moved, and the rerun detects it afresh, as the sequential run does
    window = "20230616/Camera9_1_20230616090000/0.02min_to_0.04min/right_cropped_frames"
    # a folder named like a window whose bounds are no numbers is no window
    stray = "20230616/Camera9_1_20230616090000/abcmin_to_defmin/right_cropped_frames"
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    extract_study(settings_for(recordings, ours), client=client)
    shutil.copytree(ours, theirs)
    for output in (ours, theirs):
        interrupt(output, window)
        (output / stray).mkdir(parents=True)
    report = extract_study(settings_for(recordings, ours), client=client)
    run_sequential(recordings, theirs)
    windows = window_count(sequential[0])
    assert (report.extracted, report.skipped, report.failures) == (1, windows - 1, [])
    assert tree(ours) == tree(theirs)
    assert tree(ours)[window + "/0000.jpg"] != sequential[0][window + "/0000.jpg"]


def test_a_worker_killed_mid_window_does_not_fail_the_run(recordings, sequential, client, tmp_path):
    output = tmp_path / "frames"
    def window_started():
        return has_file(output, lambda name: name.endswith(".unfinished"))

    with worker_killed_when(client, "extract_recording", window_started) as killed:
        report = extract_study(settings_for(recordings, output), client=client)
    assert killed, "no window was seen running"
    assert report.failures == []
    assert tree(output) == sequential[0]


def test_a_corrupt_recording_fails_only_itself(recordings, sequential, client, tmp_path, capsys):
    study = tmp_path / "recordings"
    shutil.copytree(recordings, study)
    (study / "day2" / "Camera3_1_20230616100000.mp4").write_bytes(b"\x00\x00\x00\x18ftypmp42 not a recording")
    output = tmp_path / "frames"
    status = main(["extract", str(study), str(output), *OPTIONS,
                   "--scheduler", client.scheduler.address])
    assert status == 1
    assert tree(output) == sequential[0]
    errors = capsys.readouterr().err
    assert "Camera3_1_20230616100000.mp4: the recording could not be opened" in errors


@pytest.fixture(scope="module")
def edge_study(tmp_path_factory):
    """Camera 1's marker stands mid-frame; camera 2's at the left edge, so left of it lies no pixel to keep."""
    folder = tmp_path_factory.mktemp("edge") / "recordings"
    (folder / "day1").mkdir(parents=True)
    write_recording(folder / "day1" / "Camera1_1_20230615080000.mp4", 10, 1200)
    write_recording(folder / "day1" / "Camera2_1_20230615080000.mp4", 10, 100)
    return folder


def test_windows_that_raise_are_listed_with_status_1_and_the_others_written(edge_study, client, tmp_path, capsys):
    output, expected = tmp_path / "frames", tmp_path / "camera1"
    argv = ["extract", str(edge_study), str(output), *OPTIONS, "--side", "left", "--scheduler",
            client.scheduler.address]
    status = main(argv)
    run_sequential(edge_study, expected, left_crop=True, camera_number="1")

    assert status == 1
    failed = [f"{output}/20230615/Camera2_1_20230615080000/{window}/left_cropped_frames"
              for window in ("0min_to_0.02min", "0.02min_to_0.03333333333333333min")]
    errors = capsys.readouterr().err
    [log] = output.glob("vexo-extract-*.log")
    for folder in failed:
        assert f"vexo extract: failed: {folder}: " in errors
        assert f"# failed: {folder}: " in log.read_text()
    assert {name: data for name, data in tree(output).items() if "Camera2" not in name} == tree(expected)

    # the failed windows are tried again, not taken as done
    assert main(argv) == 1
    errors = capsys.readouterr().err
    assert all(f"vexo extract: failed: {folder}: " in errors for folder in failed)


class Cv2StoppedAfter:
    """OpenCV whose imwrite, after `frames` frames, raises what nothing in a task catches, as a kill stops it."""

    def __init__(self, frames):
        self.frames_left = frames

    def __getattr__(self, name):
        return getattr(cv2, name)

    def imwrite(self, path, image):
        if self.frames_left == 0:
            raise KeyboardInterrupt
        self.frames_left -= 1
        return cv2.imwrite(path, image)


def test_a_window_stopped_part_way_stays_unfinished_and_is_redone_as_the_sequential_run_wrote_it(
        recordings, sequential, tmp_path, monkeypatch):
    settings = settings_for(recordings, tmp_path / "frames")
    folder = next(found for found in recording_folders(recordings_of(catalogue(settings)[0]))
                  if found.first.video_name == "Camera9_1_20230615084000")
    crop = first_crop_box(folder.camera, [folder], settings)
    monkeypatch.setattr(vu, "cv2", Cv2StoppedAfter(7))  # two windows of three frames, and one of the third
    with pytest.raises(KeyboardInterrupt):
        extract_recording(folder, settings, crop)
    monkeypatch.undo()
    assert [name for name in tree(tmp_path / "frames") if name.endswith(".unfinished")] == \
        ["20230615/Camera9_1_20230615084000/0.04min_to_0.06min/.right_cropped_frames.unfinished"]

    done = extract_recording(folder, settings, crop)
    expected = {name: data for name, data in sequential[0].items()
                if name == "20230615" or name.startswith("20230615/Camera9_1_20230615084000")}
    assert tree(tmp_path / "frames") == expected
    assert (done.skipped, done.failures) == (2, [])


@pytest.mark.parametrize("case, message", [
    ("missing recordings", "RECORDINGS is not a folder"),
    ("nothing catalogued", "no recording catalogued"),
    ("output is a file", "OUTPUT exists and is not a folder"),
    ("unreachable scheduler", "cannot reach the Dask scheduler at tcp://127.0.0.1:9"),
    ("not an address", "cannot reach the Dask scheduler at nowhere"),
])
def test_bad_input_is_one_line_and_status_2_with_nothing_written(recordings, tmp_path, capsys, case, message):
    source, output, extra = recordings, tmp_path / "frames", []
    if case == "missing recordings":
        source = tmp_path / "nowhere"
    elif case == "nothing catalogued":
        extra = ["--start", "20:00:00", "--end", "21:00:00"]
    elif case == "output is a file":
        output.write_text("x")
    elif case == "unreachable scheduler":
        extra = ["--scheduler", "tcp://127.0.0.1:9"]
    else:
        extra = ["--scheduler", "nowhere"]
    before = sorted(os.listdir(tmp_path))
    assert main(["extract", str(source), str(output), *extra]) == 2
    errors = capsys.readouterr().err.splitlines()
    assert len(errors) == 1 and errors[0].startswith("vexo extract: error: ") and message in errors[0]
    assert sorted(os.listdir(tmp_path)) == before


def test_help_names_every_option_with_its_default(capsys):
    with pytest.raises(SystemExit):
        main(["extract", "--help"])
    text = capsys.readouterr().out
    for option in ["--folders", "--start", "--end", "--sample-step", "--top-n", "--camera", "--time-step",
                   "--frame-height", "--frame-skip", "--side", "--no-crop", "--workers", "--scheduler"]:
        assert option in text
    for default in ["06:00:00", "17:00:00", "default: 1, every recording", "default: -1", "default: 0.1",
                    "default: 1", "default: right"]:
        assert default in text
