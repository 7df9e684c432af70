"""`vexo extract` against the sequential extraction, on a real two-process Dask cluster."""
import contextlib
import io
import os
import shutil

import pytest

import vexo_utils as vu
from study import tree, write_study
from vexo_pipeline import ExtractSettings, extract_study
from vexo_pipeline.cli import main
from worker_kills import has_file, worker_killed_when

# frame_skip > 1 and a fractional time step: windows end at 0.07, 0.13333333333333333, ...
OPTIONS = ["--sample-step", "1", "--time-step", "0.07", "--frame-skip", "3", "--frame-height", "360"]


def settings_for(recordings, output):
    return ExtractSettings(str(recordings), str(output), sample_step=1, time_step=0.07, frame_skip=3,
                           resize_dim=(0, 360))


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    return write_study(tmp_path_factory.mktemp("study") / "recordings")


def run_sequential(recordings, output):
    """The printed lines of the sequential call with the same settings, OUTPUT for the output folder."""
    settings = settings_for(recordings, output)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        table = vu.VideoMetadata(settings.recordings, ["day1", "day2"], sample_step=1).get_filtered_video_dataframe()
        vu.VideoProcessor(resize_dim=(0, 360), frame_skip=3, time_step=0.07,
                          output_dir_base=settings.output).process_videos_to_frames(table)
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


def log_body(report, output):
    with open(report.log_path) as file:
        return [line.replace(str(output), "OUTPUT") for line in file.read().splitlines()
                if not line.startswith("#")]


def test_same_tree_and_log_as_the_sequential_run_and_a_rerun_writes_nothing(recordings, sequential, client,
                                                                             tmp_path):
    expected_tree, expected_lines = sequential
    output = tmp_path / "frames"
    report = extract_study(settings_for(recordings, output), client=client)
    assert tree(output) == expected_tree
    assert log_body(report, output) == expected_lines
    assert (report.extracted, report.skipped, report.failures) == (7, 0, [])
    # the windows of camera 7 before its marker shows stay empty, as in the sequential run
    assert report.frames == sum(1 for name in expected_tree if name.endswith(".jpg"))

    before = {path: os.stat(output / path).st_mtime_ns for path in expected_tree}
    again = extract_study(settings_for(recordings, output), client=client)
    assert (again.extracted, again.skipped, again.failures) == (0, 7, [])
    assert {path: os.stat(output / path).st_mtime_ns for path in expected_tree} == before
    assert tree(output) == expected_tree


def interrupt(output, window):
    """What an interrupted run leaves: the window's marker beside a folder holding a stray partial frame,
    and no record of its recording (written only once every window of it is complete)."""
    folder = output / window
    shutil.rmtree(folder)
    folder.mkdir()
    (folder / "0000.jpg").write_bytes(b"partial")
    (folder.parent / ".right_cropped_frames.unfinished").touch()
    record = folder.parent.parent / ".vexo-extracted-right_cropped_frames.json"
    if record.exists():
        record.unlink()


def test_unfinished_windows_are_extracted_again_whole_as_the_sequential_run_does(recordings, sequential, client,
                                                                                 tmp_path):
    # camera 9's second recording: its marker moved, and the rerun detects it afresh, as the sequential run does
    window = "20230616/Camera9_1_20230616090000/0.07min_to_0.13333333333333333min/right_cropped_frames"
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    extract_study(settings_for(recordings, ours), client=client)
    shutil.copytree(ours, theirs)
    for output in (ours, theirs):
        interrupt(output, window)
    report = extract_study(settings_for(recordings, ours), client=client)
    run_sequential(recordings, theirs)
    assert (report.extracted, report.skipped) == (1, 6)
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
    for default in ["06:00:00", "17:00:00", "default: 3", "default: -1", "default: 0.1", "default: 1",
                    "default: right"]:
        assert default in text
