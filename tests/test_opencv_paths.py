"""File names OpenCV cannot take are refused before they reach it.

A Linux file name holding a byte that is not UTF-8 arrives as text with a lone
surrogate (os.fsdecode); OpenCV's own argument conversion crashes the process
on such text, so the module raises the host's UnicodeEncodeError instead, with
a note naming the path.
"""
import json
import os
import shutil

import cv2
import numpy as np
import pandas as pd
import pytest

import vexo_utils as vu
from recordings import write_recording

NOT_UTF8 = b"\xff"


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    return write_recording(tmp_path_factory.mktemp("clip") / "clip.mp4", 12, fps=5)


@pytest.fixture
def odd_clip(tmp_path, clip):
    """A real recording whose file name holds a byte that is not UTF-8."""
    path = os.fsdecode(os.fsencode(str(tmp_path)) + b"/cam" + NOT_UTF8 + b".mp4")
    shutil.copy(clip, path)
    return path


def odd_folder(tmp_path):
    return os.fsdecode(os.fsencode(str(tmp_path)) + b"/out" + NOT_UTF8)


def refused(call, path):
    with pytest.raises(UnicodeEncodeError) as caught:
        call()
    assert any(repr(path)[1:-1] in note for note in caught.value.__notes__)
    return caught.value


def catalogue(path):
    # Object columns: with pyarrow installed, pandas keeps inferred text as Arrow strings, which would refuse
    # the path's undecodable byte while the table is made (the module's walk of its rows adds the note).
    return pd.DataFrame([("61", "20230615", "08:30:00", path, "cam")], dtype=object,
                        columns=["Camera Number", "Date", "Time", "File Path", "Video Name"])


def test_recording_paths(odd_clip, tmp_path, capsys):
    processor = vu.VideoProcessor(output_dir_base=str(tmp_path / "frames"))
    refused(lambda: processor.get_video_duration(odd_clip), odd_clip)
    refused(lambda: processor.crop_video_to_frames(odd_clip, str(tmp_path / "w"), 0, 0.1), odd_clip)
    refused(lambda: processor.process_videos_to_frames(catalogue(odd_clip)), odd_clip)
    assert not (tmp_path / "frames").exists()
    assert capsys.readouterr().out == ""


def test_output_folders(clip, tmp_path, capsys):
    folder = odd_folder(tmp_path)
    refused(lambda: vu.VideoProcessor().crop_video_to_frames(clip, folder, 0, 0.1, crop=False), folder)
    processor = vu.VideoProcessor(output_dir_base=folder, crop=False)
    refused(lambda: processor.process_videos_to_frames(catalogue(clip)), folder + "/20230615/cam/0min_to_")
    assert os.listdir(tmp_path) == []  # refused before any folder was made
    assert capsys.readouterr().out.startswith("Video FPS: 5.0\n")


def test_frame_file_paths_are_checked_where_they_are_written(clip, tmp_path, monkeypatch):
    # A replaced path join may hand OpenCV a name the output folder did not hold.
    real_join = os.path.join
    monkeypatch.setattr(vu, "os", type("os", (), {"makedirs": os.makedirs, "path": type("path", (), {
        "join": staticmethod(lambda folder, name: real_join(folder, os.fsdecode(NOT_UTF8) + name))})}))
    with pytest.raises(UnicodeEncodeError):
        vu.VideoProcessor().crop_video_to_frames(clip, str(tmp_path), 0, 0.1, crop=False)
    assert os.listdir(tmp_path) == []


def test_frame_image_named_by_an_annotation_file(tmp_path):
    image = os.fsdecode(os.fsencode(str(tmp_path)) + b"/frame" + NOT_UTF8 + b".png")
    cv2.imwrite(str(tmp_path / "plain.png"), np.zeros((8, 8, 3), np.uint8))
    os.rename(tmp_path / "plain.png", image)
    annotations = tmp_path / "annotations"
    annotations.mkdir()
    (annotations / "output_pp_0.json").write_text(json.dumps({"image_path": image, "detections": []}))
    error = refused(lambda: vu.get_vexo_annotation_data(None, save_dir_base=str(annotations)), image)
    assert any(str(annotations / "output_pp_0.json") in note for note in error.__notes__)
