"""The tracking question report: vanished and heavily overlapping masks of a loaded clip."""
import os

import numpy as np
import pandas as pd
import pytest

import vexo_utils as vu
from plain_review import COLUMNS, REPORT, plain_report

def record(areas, cells):
    """A frame record: box key -> area, and the intersection table given as a square list of rows."""
    keys = list(areas)
    return {"mask_areas": dict(areas), "intersections_df": pd.DataFrame(np.array(cells, float), index=keys,
                                                                         columns=keys)}


def quiet_record(areas):
    return record(areas, np.zeros((len(areas), len(areas))))


def assert_same_result(got, expected):
    pd.testing.assert_frame_equal(got[0], expected[0], check_exact=True)
    assert got[1] == expected[1] and got[2] == expected[2]
    pd.testing.assert_frame_equal(got[3], expected[3], check_exact=True)
    for a, b in zip(got[0].itertuples(), expected[0].itertuples()):
        assert list(map(type, a)) == list(map(type, b))


def random_clip(rng, frames, boxes, area_type=int, table_dtype=float, labels=None):
    keys = labels or [f"Box{k}" for k in range(boxes)]
    clip = {}
    for f in range(frames):
        areas = {key: area_type(rng.choice([0, 1, 50, 400, 2 ** 40])) for key in keys}
        cells = rng.choice([0.0, 12.5, 79.999, 80.0, 80.004, 95.123456, 100.0, np.nan], size=(boxes, boxes),
                           p=[.5, .1, .05, .05, .05, .1, .1, .05])
        clip[f] = {"mask_areas": areas, "intersections_df": pd.DataFrame(cells.astype(table_dtype), index=keys,
                                                                         columns=keys)}
    return clip


@pytest.mark.parametrize("variant", [
    {},                                            # plain tables and int areas
    {"area_type": np.int64},                       # areas of another type
    {"area_type": float},
    {"table_dtype": np.float32},                   # tables of another dtype
    {"labels": ["Box0", "Box1", "Box0", "Box3"]},  # repeated labels
    {"labels": [0, 1, 2, 3]},                      # labels that are not text
])
def test_matches_a_plain_python_report_on_random_clips(tmp_path, rng, variant, capsys):
    for trial in range(4):
        clip = random_clip(rng, frames=12, boxes=4, **variant)
        (tmp_path / "ours").mkdir(exist_ok=True)
        (tmp_path / "plain").mkdir(exist_ok=True)
        try:
            expected = plain_report(clip, tmp_path / "plain")
        except Exception as exc:  # the same host error must come out of the module
            with pytest.raises(type(exc)):
                vu.generate_tracking_report(clip, str(tmp_path / "ours"))
            continue
        got = vu.generate_tracking_report(clip, str(tmp_path / "ours"))
        labels = variant.get("labels", [])
        if len(set(labels)) == len(labels):  # repeated labels make cells of whole Series: only the text is compared
            assert_same_result(got, expected)
        assert (tmp_path / "ours" / REPORT).read_text() == (tmp_path / "plain" / REPORT).read_text()


def test_a_vanished_mask_gives_one_row_with_empty_pair_fields(tmp_path, capsys):
    clip = {0: quiet_record({"Box0": 50, "Box1": 60}), 7: quiet_record({"Box2": 40, "Box3": 0})}
    overlap, zero, frames, last = vu.generate_tracking_report(clip, str(tmp_path))
    path = os.path.join(str(tmp_path), REPORT)
    assert capsys.readouterr().out == ("Generating tracking question report...\n\n"
                                       f"Tracking question report saved to {path}\n")
    assert (tmp_path / REPORT).read_text() == ",".join(COLUMNS) + "\n7,,,,,Zero area detected,Box3,0\n"
    assert zero == [dict(zip(COLUMNS, [7, None, None, None, None, "Zero area detected", "Box3", 0]))]
    assert frames == [] and overlap.empty and last.empty
    assert list(overlap.columns) == COLUMNS and list(last.columns) == COLUMNS


@pytest.mark.parametrize("area, reported", [(0, True), (0.1, True), (0.11, False), (-3, True)])
def test_zero_area_limit_is_inclusive(tmp_path, area, reported, capsys):
    _, zero, _, _ = vu.generate_tracking_report({0: quiet_record({"Box0": area})}, str(tmp_path))
    assert (len(zero) == 1) is reported and (tmp_path / REPORT).exists() is reported


@pytest.mark.parametrize("cell, threshold, value", [
    (80.0, 80, None), (80.004, 80, 80.0), (80.006, 80, 80.01), (50.0, 49.5, 50.0),
    (2.675, 2, 2.68),  # round() of the cell's numpy float64 (Python's float would give 2.67)
])
def test_overlap_is_strictly_above_the_threshold_and_rounded(tmp_path, cell, threshold, value, capsys):
    clip = {3: record({"Box0": 10, "Box1": 20}, [[0, cell], [0, 0]])}
    overlap, _, frames, last = vu.generate_tracking_report(clip, str(tmp_path), threshold)
    if value is None:
        assert frames == [] and not (tmp_path / REPORT).exists() and capsys.readouterr().out == ""
        return
    assert frames == [3]
    assert overlap.to_dict("records") == [dict(zip(COLUMNS, [3, "Box0-Box1", value, 10, 20,
                                                             "High overlap mask detected", None, None]))]
    # column types follow pandas' concatenation rules of the running release (checked against the plain
    # version elsewhere); the values are the last frame's rows
    pd.testing.assert_frame_equal(last, overlap, check_dtype=False)


def test_asymmetric_and_symmetric_overlaps(tmp_path, capsys):
    clip = {0: record({"Box0": 10, "Box1": 20, "Box2": 30}, [[0, 90, 0], [30, 0, 85], [0, 99, 0]])}
    overlap, *_ = vu.generate_tracking_report(clip, str(tmp_path))
    assert list(overlap["Box Pair"]) == ["Box0-Box1", "Box1-Box2", "Box2-Box1"]  # row-major cell order
    assert list(overlap["Mask Area1"]) == [10, 20, 30] and list(overlap["Mask Area2"]) == [20, 30, 20]


def test_overlap_rows_come_before_zero_area_rows_and_the_last_frame_is_returned(tmp_path, capsys):
    clip = {0: record({"Box0": 0, "Box1": 20}, [[0, 0], [90, 0]]),
            1: quiet_record({"Box0": 5, "Box1": 6}),
            2: record({"Box0": 5, "Box1": 6}, [[0, 81], [82, 0]])}
    overlap, zero, frames, last = vu.generate_tracking_report(clip, str(tmp_path))
    assert frames == [0, 2]
    assert list(overlap.index) == [0, 1, 2] and list(overlap["Frame ID"]) == [0, 2, 2]
    assert list(last.index) == [0, 1] and list(last["Box Pair"]) == ["Box0-Box1", "Box1-Box0"]
    lines = (tmp_path / REPORT).read_text().splitlines()
    assert [line.split(",")[5] for line in lines[1:]] == ["High overlap mask detected"] * 3 + ["Zero area detected"]


def test_nothing_found_prints_and_writes_nothing(tmp_path, capsys):
    for clip in ({}, {0: quiet_record({"Box0": 5, "Box1": 6})}):
        overlap, zero, frames, last = vu.generate_tracking_report(clip, str(tmp_path / "missing"))
        assert capsys.readouterr().out == "" and not (tmp_path / "missing").exists()
        assert zero == [] and frames == []
        for table in (overlap, last):
            assert table.empty and list(table.columns) == COLUMNS


def test_an_existing_report_is_replaced(tmp_path, capsys):
    (tmp_path / REPORT).write_text("old report\n" * 1000)
    vu.generate_tracking_report({0: quiet_record({"Box0": 0})}, str(tmp_path))
    assert (tmp_path / REPORT).read_text().count("\n") == 2
    assert sorted(os.listdir(tmp_path)) == [REPORT]


def test_a_failing_write_keeps_the_old_report_and_leaves_no_temporary(tmp_path, monkeypatch, capsys):
    (tmp_path / REPORT).write_text("old report\n")

    def interrupted(self, path, **kwargs):
        with open(path, "w") as f:
            f.write("Frame ID,Box")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(pd.DataFrame, "to_csv", interrupted)
    with pytest.raises(OSError, match="No space left"):
        vu.generate_tracking_report({0: quiet_record({"Box0": 0})}, str(tmp_path))
    assert (tmp_path / REPORT).read_text() == "old report\n" and os.listdir(tmp_path) == [REPORT]
    assert "saved to" not in capsys.readouterr().out


@pytest.mark.parametrize("folder", ["nowhere", "taken"])  # no such folder; a folder named like the report in it
def test_a_failed_write_raises_what_pandas_raises_for_that_path(tmp_path, monkeypatch, folder, capsys):
    (tmp_path / "taken" / REPORT).mkdir(parents=True)
    monkeypatch.chdir(tmp_path)
    clip = {0: quiet_record({"Box0": 0})}
    report = pd.DataFrame([[0, None, None, None, None, "Zero area detected", "Box0", 0]], columns=COLUMNS)
    with pytest.raises(OSError) as plain:
        report.to_csv(os.path.join(folder, REPORT), index=False)
    with pytest.raises(type(plain.value)) as caught:
        vu.generate_tracking_report(clip, folder)
    assert str(caught.value) == str(plain.value)
    assert sorted(os.listdir(tmp_path)) == ["taken"] and os.listdir(tmp_path / "taken" / REPORT) == []


@pytest.mark.parametrize("clip, folder, error", [
    ({0: {"mask_areas": {"Box0": 3}}}, "ok", KeyError),                              # no intersections_df
    ({0: {"intersections_df": pd.DataFrame()}}, "ok", KeyError),                       # no mask_areas
    ({0: record({"Box0": 3, "Box1": 4}, [[0, 90], [0, 0]])}, "missing", OSError),  # folder not there
    ({0: {"mask_areas": {"Box0": 3}, "intersections_df": pd.DataFrame([[0, 90]], index=["Box0"],
                                                                       columns=["Box0", "Box9"])}}, "ok", KeyError),
    ({0: {"mask_areas": {"Box0": "x"}, "intersections_df": pd.DataFrame()}}, "ok", TypeError),
])
def test_bad_records_raise_the_host_error(tmp_path, clip, folder, error, capsys):
    (tmp_path / "ok").mkdir()
    with pytest.raises(error):
        vu.generate_tracking_report(clip, str(tmp_path / folder))
    assert not (tmp_path / "ok" / REPORT).exists()
