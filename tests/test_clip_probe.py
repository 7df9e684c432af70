import pathlib
import types

import cv2
import numpy as np
import pytest

import vexo_utils as vu
from recordings import write_recording


@pytest.mark.parametrize("fourcc, ext", [("mp4v", "mp4"), ("MJPG", "avi")])
def test_duration_of_a_recording(tmp_path, capsys, fourcc, ext):
    path = write_recording(tmp_path / f"clip.{ext}", 30, fps=5, fourcc=fourcc)
    minutes = vu.VideoProcessor().get_video_duration(path)
    assert minutes == pytest.approx(0.1) and type(minutes) is float
    assert capsys.readouterr().out == "Video FPS: 5.0\nTotal frames: 30.0\nVideo duration: 6.00 seconds\n"


def test_unopenable_recording_gives_integer_zero(tmp_path, capsys):
    path = str(tmp_path / "missing.mp4")
    result = vu.VideoProcessor().get_video_duration(path)
    assert result == 0 and type(result) is int
    assert capsys.readouterr().out == f"Error: Could not open video {path}\n"


def test_recording_is_named_by_a_path(tmp_path, capsys):
    path = write_recording(tmp_path / "clip.mp4", 30, fps=5)
    assert vu.VideoProcessor().get_video_duration(pathlib.Path(path)) == pytest.approx(0.1)
    try:  # bytes reach OpenCV as given; older releases refuse them with their own error
        cv2.VideoCapture(path.encode()).release()
    except cv2.error:
        with pytest.raises(cv2.error):
            vu.VideoProcessor().get_video_duration(path.encode())
    else:
        assert vu.VideoProcessor().get_video_duration(path.encode()) == pytest.approx(0.1)
    # An integer would make OpenCV probe for a camera.
    for not_a_path in (-1, 0, 2.5, None):
        with pytest.raises(TypeError, match="video_path must be a path"):
            vu.VideoProcessor().get_video_duration(not_a_path)
        with pytest.raises(TypeError, match="video_path must be a path"):
            vu.VideoProcessor().crop_video_to_frames(not_a_path, str(tmp_path / "w"))


class FakeCapture:
    """An opened stream reporting `fps` frames per second and 15000 frames."""

    def __init__(self, fps):
        self.fps = fps

    def isOpened(self):
        return True

    def get(self, prop):
        return {"fps": self.fps, "count": 15000.0}[prop]

    def release(self):
        pass


@pytest.fixture
def fake_cv2(monkeypatch):
    def install(fps):
        fake = types.SimpleNamespace(VideoCapture=lambda path: FakeCapture(fps),
                                     CAP_PROP_FPS="fps", CAP_PROP_FRAME_COUNT="count")
        monkeypatch.setattr(vu, "cv2", fake)
    return install


def test_long_recording_and_zero_frame_rate(fake_cv2, capsys):
    fake_cv2(25.0)
    assert vu.VideoProcessor().get_video_duration("any") == 10.0
    assert capsys.readouterr().out == "Video FPS: 25.0\nTotal frames: 15000.0\nVideo duration: 600.00 seconds\n"
    fake_cv2(0.0)
    with pytest.raises(ZeroDivisionError):
        vu.VideoProcessor().get_video_duration("any")
    assert capsys.readouterr().out == "Video FPS: 0.0\nTotal frames: 15000.0\n"


ORANGE = (0, 128, 255)


def frame_with(*blobs, size=(120, 200)):
    """A grey BGR frame with orange rectangles (x1, y1, x2, y2), exclusive ends."""
    frame = np.full(size + (3,), 90, np.uint8)
    for x1, y1, x2, y2 in blobs:
        frame[y1:y2, x1:x2] = ORANGE
    return frame


@pytest.mark.parametrize("blobs, expected", [
    ([(30, 40, 52, 61)], (30, 40, 52, 61)),
    # Areas 500, 400, 300 (contour areas 456, 361, 266): the smallest is furthest right but never competes.
    ([(10, 10, 35, 30), (60, 50, 80, 70), (150, 10, 165, 30)], (60, 50, 80, 70)),
    ([(90, 10, 115, 30), (10, 50, 30, 70), (150, 80, 165, 100)], (90, 10, 115, 30)),
    ([], None),
])
def test_orange_region_picks_rightmost_of_two_largest(blobs, expected):
    assert vu.VideoProcessor().find_orange_region(frame_with(*blobs)) == expected


def test_equal_blobs_stacked_vertically_take_first_listed():
    frame = frame_with((40, 10, 60, 30), (40, 70, 60, 90))
    contours, _ = cv2.findContours(cv2.inRange(frame, ORANGE, ORANGE), cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    x, y, w, h = cv2.boundingRect(contours[0])
    assert vu.VideoProcessor().find_orange_region(frame) == (x, y, x + w, y + h)


def bgr_for_hsv(h, s, v):
    """A BGR colour whose OpenCV HSV is exactly (h, s, v), found by search."""
    low = v - round(s * v / 255)
    for g in range(low, v + 1):
        bgr = np.array([[[low, g, v]]], np.uint8)
        if tuple(cv2.cvtColor(bgr, cv2.COLOR_BGR2HSV)[0, 0]) == (h, s, v):
            return tuple(int(c) for c in bgr[0, 0])
    raise AssertionError(f"no BGR colour for HSV {(h, s, v)}")


@pytest.mark.parametrize("hsv, orange", [
    ((10, 255, 255), True), ((25, 255, 255), True), ((9, 255, 255), False), ((26, 255, 255), False),
    ((15, 150, 255), True), ((15, 149, 255), False), ((15, 255, 150), True), ((15, 255, 149), False),
])
def test_orange_bounds_are_inclusive(hsv, orange):
    frame = np.full((40, 40, 3), 90, np.uint8)
    frame[10:20, 10:20] = bgr_for_hsv(*hsv)
    assert vu.VideoProcessor().find_orange_region(frame) == ((10, 10, 20, 20) if orange else None)


def test_frame_that_is_not_bgr_raises():
    with pytest.raises(cv2.error):
        vu.VideoProcessor().find_orange_region(np.zeros((10, 10), np.uint8))
