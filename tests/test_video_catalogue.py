import os
import re

import pytest

import vexo_utils as vu

COLUMNS = ["Camera Number", "Date", "Time", "File Path", "Video Name"]


def touch(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"")


def printed_paths(capsys):
    out = capsys.readouterr().out
    assert out.count("\n") == 1
    return out.rstrip("\n")


def test_names_parse_into_text_columns(tmp_path, capsys):
    week = tmp_path / "week1"
    for name in ["Camera061_2_20230615083000.mp4", "Camera61_2_20230615083000.mp4.mp4",
                 "camera61_2_20230615083000.mp4", "Camera61_2_20230615083000.MP4",
                 "Camera61_2_2023061508300.mp4", "notes.txt"]:
        touch(week / name)
    # A folder whose name looks like a recording is catalogued too.
    (week / "Camera5_1_20230616120000.mp4").mkdir()
    table = vu.VideoMetadata(str(tmp_path), ["week1"], sample_step=0).get_filtered_video_dataframe()

    assert list(table.columns) == COLUMNS
    catalogued = {"Camera061_2_20230615083000.mp4", "Camera61_2_20230615083000.mp4.mp4",
                  "Camera5_1_20230616120000.mp4"}
    order = [n for n in os.listdir(week) if n in catalogued]
    assert list(table["Video Name"]) == [n[:-4] for n in order]
    assert list(table.index) == list(range(len(order)))
    rows = {r["Video Name"]: r for _, r in table.iterrows()}
    assert dict(rows["Camera061_2_20230615083000"]) == {
        "Camera Number": "061", "Date": "20230615", "Time": "08:30:00",
        "File Path": os.path.join(str(tmp_path), "week1", "Camera061_2_20230615083000.mp4"),
        "Video Name": "Camera061_2_20230615083000"}
    assert rows["Camera61_2_20230615083000.mp4"]["Time"] == "08:30:00"
    assert rows["Camera5_1_20230616120000"]["Camera Number"] == "5"
    assert printed_paths(capsys) == str(list(table["File Path"]))


@pytest.fixture
def six_windowed(tmp_path):
    """One recording per subfolder so the discovery order is fixed: a 05:00 one
    outside the window, then six inside it alternating cameras 61 and 62."""
    names = ["Camera61_1_20230615050000.mp4"]
    names += [f"Camera{61 + i % 2}_1_20230615{h:02d}0000.mp4" for i, h in enumerate(range(7, 13))]
    for i, name in enumerate(names):
        touch(tmp_path / f"d{i}" / name)
    return tmp_path, [f"d{i}" for i in range(len(names))]


@pytest.mark.parametrize("settings, labels", [
    (dict(), [1, 4]),
    (dict(sample_step=3, camera_number="62"), [4]),
    (dict(sample_step=2, camera_number="61"), [1, 3, 5]),
    (dict(sample_step=2, camera_number="62"), []),
    (dict(sample_step=-2), [6, 4, 2]),
    (dict(sample_step=0, top_n=0), [1, 2, 3, 4, 5, 6]),
    (dict(sample_step=0, top_n=2, camera_number="62"), [2, 4]),
    (dict(sample_step=0, top_n=10), [1, 2, 3, 4, 5, 6]),
    (dict(sample_step=0, camera_number=61), []),
    (dict(sample_step=0, filter_start="08:00:00", filter_end="11:00:00"), [3, 4]),
])
def test_window_thinning_camera_and_count(six_windowed, settings, labels, capsys):
    base, subs = six_windowed
    table = vu.VideoMetadata(str(base), subs, **settings).get_filtered_video_dataframe()
    assert list(table.index) == labels
    assert list(table.columns) == COLUMNS
    assert printed_paths(capsys) == str([os.path.join(str(base), f"d{i}", os.listdir(base / f"d{i}")[0])
                                         for i in labels])


def test_window_bounds_are_exclusive(tmp_path):
    times = ["060000", "060001", "165959", "170000"]
    for i, t in enumerate(times):
        touch(tmp_path / f"d{i}" / f"Camera1_1_20230615{t}.mp4")
    table = vu.VideoMetadata(str(tmp_path), [f"d{i}" for i in range(4)], sample_step=0).get_filtered_video_dataframe()
    assert list(table["Time"]) == ["06:00:01", "16:59:59"]
    assert list(table.index) == [1, 2]


def test_nothing_found_gives_empty_table_with_columns(tmp_path, capsys):
    touch(tmp_path / "empty" / "notes.txt")
    table = vu.VideoMetadata(str(tmp_path), ["missing", "empty"]).get_filtered_video_dataframe()
    assert table.empty and list(table.columns) == COLUMNS
    assert capsys.readouterr().out == "[]\n"


def test_backslashes_print_doubled(tmp_path, capsys):
    touch(tmp_path / "a\\b" / "Camera1_1_20230615080000.mp4")
    vu.VideoMetadata(str(tmp_path), ["a\\b"], sample_step=0).get_filtered_video_dataframe()
    assert "a\\\\b" in capsys.readouterr().out


def test_folder_errors_and_bad_pattern(tmp_path):
    touch(tmp_path / "file.mp4")
    with pytest.raises(NotADirectoryError):
        vu.VideoMetadata(str(tmp_path), ["file.mp4"]).get_filtered_video_dataframe()
    # The pattern is only compiled when a name is tested.
    assert vu.VideoMetadata(str(tmp_path), ["missing"], match_pattern="(").get_filtered_video_dataframe().empty
    touch(tmp_path / "d" / "Camera1_1_20230615080000.mp4")
    with pytest.raises(re.error):
        vu.VideoMetadata(str(tmp_path), ["d"], match_pattern="(").get_filtered_video_dataframe()


def test_list_all_files_is_sorted_pre_order(tmp_path):
    for rel in ["b.txt", "a.jpg", "x/c.jpg", "x/y/d.jpg", "w/e.jpg", "B.jpg"]:
        touch(tmp_path / rel)
    root = str(tmp_path)
    assert vu.list_all_files(root, ".jpg") == [os.path.join(root, *p.split("/")) for p in
                                               ["B.jpg", "a.jpg", "w/e.jpg", "x/c.jpg", "x/y/d.jpg"]]
    assert vu.list_all_files(root)[:3] == [os.path.join(root, n) for n in ["B.jpg", "a.jpg", "b.txt"]]
    assert vu.list_all_files(str(tmp_path / "missing")) == []
