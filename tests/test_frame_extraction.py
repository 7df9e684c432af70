import os
import signal
import subprocess
import sys

import cv2
import numpy as np
import pandas as pd
import pytest

import vexo_utils as vu
from recordings import MARKER, WIDTH, write_recording, written_numbers


@pytest.fixture(scope="module", params=[("mp4v", "mp4"), ("MJPG", "avi")], ids=["mp4v", "mjpg"])
def any_clip(request, tmp_path_factory):
    fourcc, ext = request.param
    return write_recording(tmp_path_factory.mktemp("clip") / f"clip.{ext}", 64, fps=5, fourcc=fourcc)


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    """64 frames at 5 frames per second (0.1 minutes = 30 frames), marker at MARKER."""
    return write_recording(tmp_path_factory.mktemp("clip") / "clip.mp4", 64, fps=5)


def lines(capsys):
    return capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("frame_skip, counters", [(1, list(range(30))), (4, list(range(0, 30, 4)) + [29])])
def test_window_writes_the_frames_after_the_detection_frame(any_clip, tmp_path, capsys, frame_skip, counters):
    out = tmp_path / "a" / "b"
    vu.VideoProcessor(frame_skip=frame_skip).crop_video_to_frames(any_clip, str(out), 0, 0.1, crop=False)
    assert written_numbers(out) == [c + 1 for c in counters]
    assert lines(capsys) == [f"Processing frame {c} (saved as {i:04d}.jpg)" for i, c in enumerate(counters)] + [
        f"Cropped frames from 0 to 0.1 minutes saved to {out}.", "Dim: (128, 320, 3)"]


def test_fractional_window_counts_whole_frames(tmp_path, capsys):
    # 2 fps x 60 x 0.30000000000000004 is 36.00000000000001: counted as frame 36.0.
    clip = write_recording(tmp_path / "clip.mp4", 50, fps=2)
    start = 0.1 + 0.1 + 0.1
    vu.VideoProcessor().crop_video_to_frames(clip, str(tmp_path / "w"), start, 0.4, crop=False)
    assert written_numbers(tmp_path / "w") == list(range(37, 49))
    out = lines(capsys)
    assert out[0] == "Processing frame 36.0 (saved as 0000.jpg)"
    assert out[11] == "Processing frame 47.0 (saved as 0011.jpg)"
    assert out[12] == f"Cropped frames from 0.30000000000000004 to 0.4 minutes saved to {tmp_path / 'w'}."


@pytest.mark.parametrize("end_min, numbers, dim", [
    (float("inf"), list(range(1, 12)), "Dim: (128, 320, 3)"),  # open end: read to the end of the recording
    (float("nan"), [], "Dim: no frame written"),  # no counter is below NaN
])
def test_end_without_a_nearest_frame_is_kept(tmp_path, capsys, end_min, numbers, dim):
    clip = write_recording(tmp_path / "clip.mp4", 12, fps=5)
    vu.VideoProcessor().crop_video_to_frames(clip, str(tmp_path / "w"), 0, end_min, crop=False)
    assert written_numbers(tmp_path / "w") == numbers
    assert lines(capsys)[-1] == dim


def reference_window(path, out, start_frame, end_frame, box, height, frame_skip):
    """The window written by a plain loop over the same OpenCV calls."""
    capture = cv2.VideoCapture(path)
    capture.set(cv2.CAP_PROP_POS_FRAMES, start_frame)
    capture.read()
    x1, y1, x2, y2 = box
    count = 0
    for counter in range(start_frame, end_frame):
        ok, frame = capture.read()
        if not ok:
            break
        if counter % frame_skip == 0 or counter == end_frame - 1:
            image = frame[y1:y2, x1:x2]
            width = int(np.ceil(height * (image.shape[1] / image.shape[0])))
            image = cv2.resize(image, (width, height), interpolation=cv2.INTER_AREA)
            cv2.imwrite(os.path.join(out, f"{count:04d}.jpg"), image)
            count += 1


def test_remembered_crop_and_resize_match_plain_loop(clip, tmp_path, capsys):
    box = (19, 0, 2300, 1440)  # 301 columns of the 320-wide frame
    processor = vu.VideoProcessor(resize_dim=(999, 64), frame_skip=3, camera_crop_coords={"61": box})
    processor.find_orange_region = None  # never called for a remembered camera
    processor.crop_video_to_frames(clip, str(tmp_path / "native"), 0, 0.2, "61")
    (tmp_path / "plain").mkdir()
    reference_window(clip, str(tmp_path / "plain"), 0, 60, box, 64, 3)

    names = sorted(os.listdir(tmp_path / "plain"))
    assert len(names) == 21 and sorted(os.listdir(tmp_path / "native")) == names
    for name in names:
        assert (tmp_path / "native" / name).read_bytes() == (tmp_path / "plain" / name).read_bytes()
    out = lines(capsys)
    assert out[0] == "Detected crop region for Camera 61: x1=19, y1=0, x2=2300, y2=1440"
    assert out[-1] == "Dim: (64, 151, 3)"  # 64 x 301 / 128 = 150.5, rounded up
    assert processor.camera_crop_coords == {"61": box}


@pytest.mark.parametrize("left_crop, marker, box", [
    (True, (2400, 100, 2450, 900), (380, 0, 2355, 1440)),
    (True, (2260, 0, 2300, 10), (380, 0, 2215, 1440)),
    (True, (1200, 300, 1260, 800), (120, 0, 1155, 1440)),
    (False, (2400, 100, 2450, 900), (2350, 0, 2560, 1440)),
    (False, (1200, 300, 1260, 800), (1150, 0, 2300, 1440)),
    (0, (1200, 300, 1260, 800), (1150, 0, 2300, 1440)),
    (None, (1200, 300, 1260, 800), (1200, 300, 1260, 800)),
])
def test_crop_box_beside_marker(clip, tmp_path, capsys, left_crop, marker, box):
    processor = vu.VideoProcessor(left_crop=left_crop)
    processor.find_orange_region = lambda frame: marker
    processor.crop_video_to_frames(clip, str(tmp_path), 0, 0, 7)  # an empty window: nothing is written
    assert processor.camera_crop_coords == {7: box}
    text = "x1={}, y1={}, x2={}, y2={}"
    assert lines(capsys) == [f"cv2 crop region for Camera 7: {text.format(*marker)}",
                             f"Detected crop region for Camera 7: {text.format(*box)}",
                             f"Cropped frames from 0 to 0 minutes saved to {tmp_path}.",
                             "Dim: no frame written"]
    assert os.listdir(tmp_path) == []


def test_marker_found_once_per_camera(clip, tmp_path, capsys):
    processor = vu.VideoProcessor()
    frames_searched = []

    def spy(frame):
        frames_searched.append(frame.copy())
        return vu.VideoProcessor.find_orange_region(processor, frame)

    processor.find_orange_region = spy
    processor.crop_video_to_frames(clip, str(tmp_path / "w1"), 0.1, 0.2, "61")
    x1, y1, x2, y2 = processor.camera_crop_coords["61"]
    assert abs(x1 - (MARKER[0] - 50)) <= 2 and (y1, x2, y2) == (0, 2300, 1440)
    first = lines(capsys)
    assert first[0].startswith("cv2 crop region for Camera 61: ")
    assert first[1] == f"Detected crop region for Camera 61: x1={x1}, y1=0, x2=2300, y2=1440"
    assert first[-1] == f"Dim: (128, {WIDTH - x1}, 3)"
    assert len(frames_searched) == 1

    processor.left_crop = True  # a remembered box is used whatever the side now says
    processor.crop_video_to_frames(clip, str(tmp_path / "w2"), 0, 0.1, "61")
    second = lines(capsys)
    assert second[0] == first[1] and second[-1] == first[-1]
    assert not any(line.startswith("cv2 crop") for line in second)
    assert len(frames_searched) == 1


@pytest.fixture(scope="module")
def clip_without_marker(tmp_path_factory):
    return write_recording(tmp_path_factory.mktemp("clip") / "plain.mp4", 10, fps=5, marker=None)


@pytest.mark.parametrize("recording, start, message", [
    ("clip_without_marker", 0, "No orange region detected. Exiting."),
    ("clip", 1, "Error: Could not read the first frame."),
    (None, 0, "Error: Could not open video."),
])
def test_early_exits_leave_an_empty_folder(request, tmp_path, capsys, recording, start, message):
    path = request.getfixturevalue(recording) if recording else str(tmp_path / "missing.mp4")
    processor = vu.VideoProcessor()
    out = tmp_path / "window"
    assert processor.crop_video_to_frames(path, str(out), start, start + 0.1, "61") is None
    assert lines(capsys) == [message]
    assert os.listdir(out) == [] and processor.camera_crop_coords == {}


@pytest.mark.parametrize("settings, error", [
    (dict(frame_skip=0), ZeroDivisionError),
    (dict(camera_crop_coords={"61": (400, 0, 500, 1440)}), cv2.error),  # no column left
    (dict(camera_crop_coords={"61": (0, 200, 2300, 1440)}, resize_dim=(0, 64)), ZeroDivisionError),  # no row left
])
def test_bad_settings_raise(clip, tmp_path, settings, error):
    with pytest.raises(error):
        vu.VideoProcessor(**settings).crop_video_to_frames(clip, str(tmp_path), 0, 0.1, "61")


def catalogue(*names):
    return pd.DataFrame([("61", "20230615", "08:30:00", f"/videos/{n}.mp4", n) for n in names],
                        columns=["Camera Number", "Date", "Time", "File Path", "Video Name"])


class Recorder(vu.VideoProcessor):
    """Fixed recording lengths, and the extraction calls instead of extraction."""

    def get_video_duration(self, video_path):
        return {"/videos/A.mp4": 0.45, "/videos/B.mp4": 0.1}[video_path]

    def crop_video_to_frames(self, *args):
        self.calls.append(args)


def test_windows_folders_and_calls(tmp_path, capsys):
    base = str(tmp_path) + "/"
    processor = Recorder(output_dir_base=base, crop=False)
    processor.calls = []
    folder = base + "/20230615/{}/{}min_to_{}min/right_cropped_frames"
    os.makedirs(folder.format("A", 0.1, 0.2))

    processor.process_videos_to_frames(catalogue("A", "B"))
    windows = [("A", 0, 0.1), ("A", 0.2, 0.30000000000000004), ("A", 0.30000000000000004, 0.4),
               ("A", 0.4, 0.45), ("B", 0, 0.1)]
    assert processor.calls == [(f"/videos/{v}.mp4", folder.format(v, s, e), s, e, "61", False)
                               for v, s, e in windows]
    assert type(processor.calls[0][2]) is int and all(os.path.isdir(c[1]) for c in processor.calls)
    assert lines(capsys) == [f"Skipping {folder.format('A', 0.1, 0.2)}, already exists."]


def test_left_side_folders_and_single_row_table(tmp_path):
    processor = Recorder(output_dir_base=str(tmp_path), left_crop=True, time_step=0.25)
    processor.calls = []
    processor.process_videos_to_frames(catalogue("A"))
    assert [c[1][len(str(tmp_path)):] for c in processor.calls] == [
        "/20230615/A/0min_to_0.25min/left_cropped_frames", "/20230615/A/0.25min_to_0.45min/left_cropped_frames"]


@pytest.mark.parametrize("time_step", [0, -0.1])
def test_time_step_that_never_advances_is_refused(tmp_path, time_step):
    processor = Recorder(output_dir_base=str(tmp_path), time_step=time_step)
    processor.calls = []
    with pytest.raises(ValueError, match="time_step"):
        processor.process_videos_to_frames(catalogue("A"))
    assert processor.calls == [] and os.listdir(tmp_path) == []


def test_unopenable_recording_makes_no_folder(tmp_path, capsys):
    vu.VideoProcessor(output_dir_base=str(tmp_path)).process_videos_to_frames(catalogue("missing"))
    assert lines(capsys) == ["Error: Could not open video /videos/missing.mp4"]
    assert os.listdir(tmp_path) == []


def test_catalogue_to_frames_end_to_end(tmp_path, capsys):
    videos = tmp_path / "videos" / "week1"
    videos.mkdir(parents=True)
    # 26 frames at 1 frame per second: 0.43333333333333335 minutes, 6 frames per 0.1-minute window.
    write_recording(videos / "Camera61_2_20230615083000.mp4", 26, fps=1)
    table = vu.VideoMetadata(str(tmp_path / "videos"), ["week1"]).get_filtered_video_dataframe()
    processor = vu.VideoProcessor(output_dir_base=str(tmp_path / "out"))
    processor.process_videos_to_frames(table)

    video = tmp_path / "out" / "20230615" / "Camera61_2_20230615083000"
    windows = {"0min_to_0.1min": [1, 2, 3, 4, 5, 6], "0.1min_to_0.2min": [7, 8, 9, 10, 11, 12],
               "0.2min_to_0.30000000000000004min": [13, 14, 15, 16, 17, 18],
               "0.30000000000000004min_to_0.4min": [19, 20, 21, 22, 23, 24],
               "0.4min_to_0.43333333333333335min": [25]}
    assert sorted(os.listdir(video)) == sorted(windows)
    for window, numbers in windows.items():
        assert written_numbers(video / window / "right_cropped_frames") == numbers
    assert sum(line.startswith("cv2 crop region") for line in lines(capsys)) == 1

    processor.process_videos_to_frames(table)
    second = lines(capsys)
    assert second[3:] == [f"Skipping {tmp_path}/out/20230615/Camera61_2_20230615083000/{w}/right_cropped_frames, "
                          "already exists." for w in windows]


# ---- interrupted windows ------------------------------------------------------

def folder_contents(base):
    """Every file below `base` (hidden ones too) by relative path, with its bytes."""
    return {os.path.relpath(os.path.join(root, name), base): open(os.path.join(root, name), "rb").read()
            for root, _, names in os.walk(base) for name in names}


@pytest.fixture(scope="module")
def two_window_clip(tmp_path_factory):
    """40 frames at 5 frames per second: windows 0-0.1 (30 frames) and 0.1-0.13333333333333333 (9 frames)."""
    folder = tmp_path_factory.mktemp("two")
    path = write_recording(folder / "Camera61_2_20230615083000.mp4", 40, fps=5)
    table = pd.DataFrame([("61", "20230615", "08:30:00", path, "cam")],
                         columns=["Camera Number", "Date", "Time", "File Path", "Video Name"])
    reference = folder / "reference"
    vu.VideoProcessor(output_dir_base=str(reference)).process_videos_to_frames(table)
    return table, folder_contents(reference)


class Cv2FailingOnWrite:
    """cv2 as imported, except that the n-th imwrite raises `error` instead of writing."""

    def __init__(self, n, error):
        self.n, self.error, self.writes = n, error, 0

    def __getattr__(self, name):
        return getattr(cv2, name)

    def imwrite(self, path, image):
        self.writes += 1
        if self.writes == self.n:
            raise self.error
        return cv2.imwrite(path, image)


def assert_rerun_completes_then_skips(table, reference, base, capsys):
    capsys.readouterr()
    vu.VideoProcessor(output_dir_base=str(base)).process_videos_to_frames(table)
    assert folder_contents(base) == reference
    capsys.readouterr()
    vu.VideoProcessor(output_dir_base=str(base)).process_videos_to_frames(table)
    assert [line for line in lines(capsys) if line.startswith(("Skipping", "Processing"))] == [
        f"Skipping {base}/20230615/cam/{window}/right_cropped_frames, already exists."
        for window in ("0min_to_0.1min", "0.1min_to_0.13333333333333333min")]
    assert folder_contents(base) == reference


@pytest.mark.parametrize("n", [1, 4, 32], ids=["first-frame", "first-window", "second-window"])
@pytest.mark.parametrize("error", [OSError(28, "No space left on device"), KeyboardInterrupt()],
                         ids=["disk-full", "ctrl-c"])
def test_interrupted_window_is_extracted_again_whole(two_window_clip, tmp_path, monkeypatch, capsys, n, error):
    table, reference = two_window_clip
    monkeypatch.setattr(vu, "cv2", Cv2FailingOnWrite(n, error))
    with pytest.raises(type(error)):
        vu.VideoProcessor(output_dir_base=str(tmp_path)).process_videos_to_frames(table)
    monkeypatch.undo()
    assert len([name for name in folder_contents(tmp_path) if name.endswith(".jpg")]) == n - 1
    assert_rerun_completes_then_skips(table, reference, tmp_path, capsys)


KILLED_RUN = """
import os, signal, sys
import cv2
import pandas as pd
import vexo_utils as vu

class Cv2KilledOnWrite:
    writes = 0
    def __getattr__(self, name):
        return getattr(cv2, name)
    def imwrite(self, path, image):
        Cv2KilledOnWrite.writes += 1
        if Cv2KilledOnWrite.writes == int(sys.argv[3]):
            os.kill(os.getpid(), signal.SIGKILL)
        return cv2.imwrite(path, image)

vu.cv2 = Cv2KilledOnWrite()
vu.VideoProcessor(output_dir_base=sys.argv[2]).process_videos_to_frames(pd.read_pickle(sys.argv[1]))
"""


@pytest.mark.parametrize("n", [5, 33])
def test_window_of_a_killed_process_is_extracted_again_whole(two_window_clip, tmp_path, capsys, n):
    table, reference = two_window_clip
    table.to_pickle(tmp_path / "table.pkl")
    base = tmp_path / "out"
    run = subprocess.run([sys.executable, "-c", KILLED_RUN, str(tmp_path / "table.pkl"), str(base), str(n)],
                         capture_output=True, timeout=300)
    assert run.returncode == -signal.SIGKILL, run.stderr.decode()[-2000:]
    assert len([name for name in folder_contents(base) if name.endswith(".jpg")]) == n - 1
    assert_rerun_completes_then_skips(table, reference, base, capsys)


class StubExtraction(vu.VideoProcessor):
    """A fixed recording length; extraction records what the window folder held when it was called."""

    def get_video_duration(self, video_path):
        return 0.1

    def crop_video_to_frames(self, video_path, output_dir, *args):
        self.seen = sorted(os.listdir(output_dir))


WINDOW = "20230615/A/0min_to_0.1min/right_cropped_frames"
MARKER_FILE = "20230615/A/0min_to_0.1min/.right_cropped_frames.unfinished"


@pytest.mark.parametrize("left_behind, extracted, seen", [
    # a folder of an earlier run, finished or from before markers existed
    ({WINDOW + "/0000.jpg": b"old"}, False, None),
    # a file of the window's name, with or without a marker beside it
    ({WINDOW: b""}, False, None),
    ({WINDOW: b"", MARKER_FILE: b""}, False, None),
    # an unfinished folder: its frames go, anything else in it stays
    ({WINDOW + "/0000.jpg": b"x", WINDOW + "/0001.jpg": b"x", WINDOW + "/notes.txt": b"x", MARKER_FILE: b""},
     True, ["notes.txt"]),
    # a marker whose folder never got made
    ({MARKER_FILE: b""}, True, []),
])
def test_what_counts_as_an_unfinished_window(tmp_path, capsys, left_behind, extracted, seen):
    for name, content in left_behind.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(content)
    processor = StubExtraction(output_dir_base=str(tmp_path))
    processor.seen = None
    processor.process_videos_to_frames(catalogue("A"))
    assert processor.seen == seen
    skipped = f"Skipping {tmp_path}/{WINDOW}, already exists."
    assert lines(capsys) == ([] if extracted else [skipped])
    assert (tmp_path / MARKER_FILE).exists() == (not extracted and MARKER_FILE in left_behind)
