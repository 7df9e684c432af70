"""`vexo measure` on a pen whose pigs' paths are planned, run with `vexo run` on a real Dask cluster.

Three pigs on one camera's recording of six seconds at 5 frames per second,
cut into two windows of three seconds: pig A walks right along the top, pig B
walks left below it (their paths cross in x, 60 pixels apart in y) and stops
against pig C, which lies still in the zone "nest" the whole time. Positions
are planned in the frames' pixels as extracted (the crop right of the
marker, scaled to a height of 360).
"""
import json
import os

import cv2
import duckdb
import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest
import vexo_utils

from run_study import Standins
from pipeline_standins import FLOOR_BGR, PIG_BGR  # noqa: I100 (run_study puts the examples on the path)
from study import FPS, FULL_H, FULL_W, ORANGE, tree
from vexo_pipeline import ExtractSettings, RunSettings, TrackSettings, measure_study, run_study
from vexo_pipeline.cli import main
from vexo_pipeline.measure.frames import BadAnnotation, WindowFrames, measure_window
from vexo_pipeline.measure.seconds import SecondRows, Timing, huddle_sizes
from vexo_pipeline.run.unpack import unpack_study
from worker_kills import worker_killed_when

pytestmark = pytest.mark.filterwarnings("ignore:The given NumPy array is not writable:UserWarning")

FRAMES = 30
MARKER_X = 800
CROP_LEFT, SCALE = MARKER_X - 50, 4       # the crop box starts 50 pixels left of the marker; 1440 -> 360
RADII = (30, 20)                          # a pig's half length and half width, in extracted pixels
NEST = [[60, 160], [140, 160], [140, 235], [60, 235]]
MERGED_FROM = 22                          # B's and C's blobs are one from this recording frame on
DATE = "20230615"
VIDEO = "Camera4_1_20230615100000"


def planned(frame):
    """Each pig's planned centre on recording frame `frame`, in extracted pixels."""
    return {"A": (100 + 8 * frame, 100), "B": (max(340 - 10 * frame, 100), 160), "C": (100, 196)}


def recording_frame(number):
    image = np.full((FULL_H, FULL_W, 3), FLOOR_BGR, np.uint8)
    image[300:800, MARKER_X:MARKER_X + 60] = ORANGE
    for x, y in planned(number).values():
        cv2.ellipse(image, (CROP_LEFT + SCALE * x, SCALE * y), (SCALE * RADII[0], SCALE * RADII[1]), 0, 0, 360,
                    PIG_BGR, -1)
    return image


def expected_second(second):
    """The recording frames measured in `second`: the file of counter n holds recording frame n + 1."""
    return [frame for frame in range(1, FRAMES) if (frame - 1) // FPS == second]


@pytest.fixture(scope="module")
def pen(tmp_path_factory, dask_client):
    """(the `vexo run --measure` OUT, the same study unpacked as `vexo track` lays it out, the zones file)."""
    root = tmp_path_factory.mktemp("pen")
    (root / "recordings" / "day1").mkdir(parents=True)
    writer = cv2.VideoWriter(str(root / "recordings" / "day1" / f"{VIDEO}.mp4"), cv2.VideoWriter_fourcc(*"mp4v"), FPS,
                             (FULL_W, FULL_H))
    for number in range(FRAMES):
        writer.write(recording_frame(number))
    writer.release()
    extract = ExtractSettings(str(root / "recordings"), str(root / "out" / "frames"), sample_step=1,
                              time_step=0.05, resize_dim=(0, 360))
    run_study(RunSettings(extract, TrackSettings(extract.output, str(root / "out"), pigs=3, seed_step=1),
                          measure=True), Standins(), client=dask_client)
    unpack_study(str(root / "out"), str(root / "tree"))
    zones = root / "zones.json"
    zones.write_text('{"shapes": [{"label": "nest", "points": %s}]}' % NEST)
    return root / "out", root / "tree", zones


@pytest.fixture(scope="module")
def measured(pen, dask_client, tmp_path_factory):
    out, _, zones = pen
    measures = tmp_path_factory.mktemp("measures")
    report = measure_study(str(out), str(measures), zones={"": str(zones)}, scale={"4": 2.0}, client=dask_client)
    assert report.failures == [] and report.chains == 1
    return measures


def tables(measures):
    return {str(path.relative_to(measures)): pq.read_table(path) for path in sorted(measures.rglob("*.parquet"))}


def seconds_by_pig(measures):
    """Planned pig name -> its per-second rows (a DataFrame indexed by second), the pigs named by where
    their first second finds them."""
    rows = pq.read_table(next(measures.glob("per_second/**/*.parquet"))).to_pandas()
    rows["second"] = (rows["time"] - rows["time"].min()).dt.total_seconds().astype(int)
    first = planned(np.mean(expected_second(0)))
    named = {}
    for pig, group in rows.groupby("pig"):
        x, y = group.iloc[0][["x", "y"]]
        named[min(first, key=lambda name: np.hypot(first[name][0] - x, first[name][1] - y))] = group.set_index("second")
    assert sorted(named) == ["A", "B", "C"]
    return named


def plan_mean(name, second):
    return np.mean([planned(frame)[name] for frame in expected_second(second)], axis=0)


def test_per_second_rows_follow_the_planned_paths_contacts_and_zone(measured):
    pigs = seconds_by_pig(measured)
    apart = range(4)  # the seconds before B reaches C
    for name in "ABC":
        rows = pigs[name]
        assert list(rows.index) == list(range(6)) and list(rows["frames"]) == [5, 5, 5, 5, 5, 4]
        for second in apart:
            assert rows.loc[second, ["x", "y"]].to_numpy() == pytest.approx(plan_mean(name, second), abs=1.5)
            assert rows.loc[second, "contacts"] == 0 and rows.loc[second, "flagged"] == 0
            assert rows.loc[second, "length"] == pytest.approx(2 * RADII[0], abs=3)
            assert rows.loc[second, "width"] == pytest.approx(2 * RADII[1], abs=3)
            assert rows.loc[second, "zone_nest"] == (1.0 if name == "C" else 0.0)
        assert rows["x_cm"].to_numpy() == pytest.approx(rows["x"].to_numpy() / 2.0)
    # A walks 8 pixels a frame: four steps in the first second, five in each later one (one from the second before)
    assert list(pigs["A"]["distance"]) == pytest.approx([32, 40, 40, 40, 40, 32], abs=2.5)
    assert list(pigs["A"]["speed"]) == pytest.approx([40] * 6, abs=2.5)
    assert list(pigs["C"]["distance"][:4]) == pytest.approx([0] * 4, abs=1)
    for second in apart:
        frames = expected_second(second)
        nearest_a = np.mean([min(np.hypot(*np.subtract(planned(f)["A"], planned(f)[other])) for other in "BC")
                             for f in frames])
        assert pigs["A"].loc[second, "nearest"] == pytest.approx(nearest_a, abs=1.5)
    last = 5  # B lies against C: the tracker gives both the blob they make together
    for name in "BC":
        assert pigs[name].loc[last, "contacts"] == 1 and pigs[name].loc[last, "flagged"] == 4
        assert pigs[name].loc[last, "nearest"] == pytest.approx(0, abs=0.5)
        assert pigs[name].loc[last, "huddle"] == 2
    assert pigs["A"].loc[last, "contacts"] == 0 and pigs["A"].loc[last, "huddle"] == 1


def test_hourly_rows_sum_the_seconds(measured):
    seconds = pq.read_table(next(measured.glob("per_second/**/*.parquet"))).to_pandas()
    hours = pq.read_table(next(measured.glob("per_hour/**/*.parquet"))).to_pandas().set_index("pig")
    for pig, rows in seconds.groupby("pig"):
        hour = hours.loc[pig]
        assert hour["seconds"] == len(rows)
        assert hour["distance"] == pytest.approx(rows["distance"].sum(), rel=1e-5)
        assert hour["seconds_nest"] == pytest.approx(rows["zone_nest"].sum(), rel=1e-5)
        assert hour["contacts"] == rows["contacts"].sum()
        assert hour["nearest"] == pytest.approx(rows["nearest"].mean(), rel=1e-5)
        assert hour["flagged_share"] == pytest.approx(rows["flagged"].sum() / rows["frames"].sum(), rel=1e-5)
        assert hour["active_seconds"] == (rows["speed"] > 20).sum()
    assert str(hours["hour"].iloc[0]) == "2023-06-15 10:00:00"


def test_a_store_and_its_unpacked_tree_give_the_same_tables(pen, measured, dask_client, tmp_path):
    out, unpacked, zones = pen
    measure_study(str(unpacked), str(tmp_path), zones={"": str(zones)}, scale={"4": 2.0}, fps=FPS,
                  client=dask_client)
    from_tree = tables(tmp_path)
    assert from_tree.keys() == tables(measured).keys()
    for name, table in tables(measured).items():
        assert table.replace_schema_metadata(None).equals(from_tree[name].replace_schema_metadata(None)), name


def test_run_measure_writes_the_files_of_measure_motion_later(pen, dask_client, tmp_path):
    out = pen[0]
    measure_study(str(out), str(tmp_path), motion=True, client=dask_client)
    later = {name: data for name, data in tree(tmp_path).items() if name.endswith(".parquet")}
    during = {name: data for name, data in tree(out / "measures").items() if name.endswith(".parquet")}
    assert len(later) == 2 and during == later
    motion = pq.read_table(next(tmp_path.glob("per_second/**/*.parquet"))).column("motion").to_pylist()
    assert any(score is not None and score > 1 for score in motion)


def readme_query():
    """The README's example query."""
    with open(os.path.join(os.path.dirname(__file__), os.pardir, "README.md"), encoding="utf-8") as file:
        text = file.read()
    start = text.index("    SELECT camera, date, pig, sum(distance)")
    return " ".join(line.strip() for line in text[start:text.index(";", start)].splitlines())


def test_duckdb_reads_the_partitioned_dataset_as_the_readme_shows(measured):
    pigs = seconds_by_pig(measured)
    query = readme_query().replace("'MEASURES/per_second/**/*.parquet'", "?")
    rows = duckdb.execute(query, [str(measured / "per_second" / "**" / "*.parquet")]).fetchall()
    assert {(camera, str(date)) for camera, date, *_ in rows} == {(4, "2023-06-15")}
    by_pig = {pig: (distance, nest) for _, _, pig, distance, nest in rows}
    for name, seconds in pigs.items():
        distance, nest = by_pig[int(seconds["pig"].iloc[0])]
        assert distance == pytest.approx(seconds["distance"].sum(), rel=1e-5)
        assert nest == pytest.approx(seconds["zone_nest"].sum(), rel=1e-5)
    assert by_pig[int(pigs["C"]["pig"].iloc[0])][1] >= 4  # C lies in the nest until B reaches it


def test_a_killed_worker_leaves_whole_files_and_a_rerun_rewrites_nothing(pen, dask_client, tmp_path):
    out, _, zones = pen
    with worker_killed_when(dask_client, "measure_chain", lambda: True) as killed:
        report = measure_study(str(out), str(tmp_path), zones={"": str(zones)}, client=dask_client)
    assert killed and report.failures == []
    written = {name: data for name, data in tree(tmp_path).items() if data is not None}
    assert not [name for name in written if name.endswith(".tmp")]
    assert sorted(name for name in written if name.endswith(".parquet")) == [
        "per_hour/camera=4/date=2023-06-15/20230615_camera4.parquet",
        "per_second/camera=4/date=2023-06-15/20230615_camera4.parquet"]
    again = measure_study(str(out), str(tmp_path), zones={"": str(zones)}, client=dask_client)
    assert again.skipped == 1
    assert {name: data for name, data in tree(tmp_path).items() if data is not None} == written


def _zones_file(tmp_path, text):
    path = tmp_path / "zones.json"
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize("case, message", [
    ("zones not JSON", "is not a list of labelled polygons"),
    ("zone outside the frame", "reaches outside its frames (388 x 360 pixels)"),
    ("scale of an unknown camera", "a scale for camera 5, which no recording of the study shows"),
    ("measures inside the store", "must not be inside"),
    ("measures inside the tree", "must not be inside"),
    ("neither store nor tree", "no tracked recording"),
])
def test_bad_input_is_one_line_and_status_2_with_nothing_written(pen, tmp_path, capsys, case, message):
    out, unpacked, _ = pen
    source, measures, options = out, tmp_path / "measures", []
    if case == "zones not JSON":
        options = ["--zones", _zones_file(tmp_path, "{not json")]
    elif case == "zone outside the frame":
        far = '{"shapes": [{"label": "far", "points": [[0, 0], [400, 0], [0, 9]]}]}'
        options = ["--zones", f"4={_zones_file(tmp_path, far)}"]
    elif case == "scale of an unknown camera":
        options = ["--scale", "5=2.0"]
    elif case == "measures inside the store":
        measures = out / "tables"
    elif case == "measures inside the tree":
        source, measures, options = unpacked, unpacked / DATE / "measures", ["--fps", "5"]
    else:
        source = tmp_path / "empty"
        source.mkdir()
    before = tree(source)
    status = main(["measure", str(source), "--out", str(measures), *options])
    errors = capsys.readouterr().err.splitlines()
    assert status == 2
    assert len(errors) == 1 and errors[0].startswith("vexo measure: error: ") and message in errors[0], errors
    assert not measures.exists() and tree(source) == before


def test_a_second_folds_its_frames_median_means_flags_and_lasting_contacts():
    """Pigs 1 and 3 on four frames of a second, pig 2 on three; pig 1 touches 2 on frames 0 and 1 (half of
    its frames) and 3 on frame 3 only; a fifth frame opens the next second."""
    rows = [  # frame, pig, area, nearest, flagged, contacts
        (0, 1, 1.0, 5.0, False, [2]), (0, 2, 7.0, 5.0, False, [1]), (0, 3, 4.0, np.nan, False, []),
        (1, 1, 2.0, np.nan, True, [2]), (1, 2, 8.0, 6.0, True, [1]), (1, 3, 4.0, np.nan, True, []),
        (2, 1, 10.0, 9.0, True, []), (2, 2, 9.0, 6.0, False, []), (2, 3, 4.0, np.nan, False, []),
        (3, 1, 20.0, np.nan, False, [3]), (3, 3, 4.0, np.nan, False, [1]),
        (4, 1, 1.0, 1.0, False, []),
    ]
    frame, pig, area, nearest, flagged, contacts = (list(column) for column in zip(*rows))
    x = np.array([0.0, 500.0, 0.0])[np.array(pig) - 1]
    contact_row, contact_pig = zip(*((row, other) for row, others in enumerate(contacts) for other in others))
    frames = WindowFrames(frame=np.array(frame), pig=np.array(pig, np.int32), x=x, y=x[::-1].copy(),
                          box=np.zeros((len(rows), 4)), area=np.array(area), length=np.full(len(rows), 4.0),
                          width=np.full(len(rows), 2.0), nearest=np.array(nearest), flagged=np.array(flagged),
                          contact_row=np.array(contact_row), contact_pig=np.array(contact_pig), files=5)
    seconds = SecondRows()
    first = pd.DataFrame(seconds.add(frames, Timing(VIDEO, "0.0min_to_0.1min", 0.0, 4, 1))).set_index("pig")
    assert first["frames"].tolist() == [4, 3, 4]
    assert first["area"].tolist() == [6.0, 8.0, 4.0]                   # an even count's median is the middle two's mean
    assert first["nearest"].tolist()[:2] == [7.0, pytest.approx(17 / 3)] and np.isnan(first.loc[3, "nearest"])
    assert first["flagged"].tolist() == [2, 1, 1] and first["flagged"].dtype.kind == "i"
    assert first["contacts"].tolist() == [1, 1, 0]
    assert first["elongation"].tolist() == [2.0, 2.0, 2.0] and first["motion"].isna().all()
    assert pd.DataFrame(seconds.finish())[["pig", "frames"]].values.tolist() == [[1, 1]]


def module_cluster_sizes(xs, ys, eps):
    """Each point's cluster size by the module's own clustering, each point a 3 x 3 mask centred on it."""
    masks = {}
    for k, (x, y) in enumerate(zip(xs.astype(int), ys.astype(int))):
        mask = np.zeros((int(ys.max()) + 3, int(xs.max()) + 3), np.uint8)
        mask[y:y + 3, x:x + 3] = 1  # the block's contour centroid is (x + 1, y + 1): every point moves alike
        masks[f"Box{k}"] = mask
    sizes = np.ones(len(xs), np.int64)
    for name, keys in vexo_utils.cluster_masks_and_print(masks, eps=eps).items():
        for key in keys:
            sizes[int(key[len("Box"):])] = 1 if name == "Noise" else len(keys)
    return sizes


@pytest.mark.parametrize("eps", [100, 37.5])
def test_huddles_are_the_module_clusterings_of_each_seconds_centroids(eps):
    rng = np.random.default_rng(int(eps))
    seconds, xs, ys = [], [], []
    for second in range(40):
        pigs = rng.integers(1, 12)
        seconds += [second] * pigs
        xs += list(rng.uniform(0, 400, pigs))
        ys += list(rng.uniform(0, 300, pigs))
    seconds += [40, 40, 40]          # exactly eps apart is within reach (whole pixels, as the module takes them)
    xs += [10.9, 10 + 0.6 * eps, 10 + 1.2 * eps + 1]
    ys += [20.2, 20 + 0.8 * eps, 20 + 1.6 * eps + 1]
    seconds, xs, ys = np.array(seconds), np.array(xs), np.array(ys)
    found = huddle_sizes(seconds, xs, ys, eps)
    for second in np.unique(seconds):
        at = seconds == second
        assert found[at].tolist() == module_cluster_sizes(xs[at], ys[at], eps).tolist(), second


def test_an_outline_of_no_vertex_beside_others_is_a_bad_annotation_where_opencv_refuses_it():
    pig = {"object_id": 1, "xyxy": [[10, 10, 30, 30]], "formatted_polygon": ["0 0.1 0.1 0.3 0.1 0.3 0.3"]}
    empty = {"object_id": 2, "xyxy": [[0, 0, 0, 0]], "formatted_polygon": ["0 0.5 0.5 0.6 0.6", "0"]}
    files = [("output_pp_0.json", json.dumps({"image_path": "f.jpg", "detections": [pig, empty]}).encode())]
    try:
        cv2.fillPoly(np.zeros((2, 2), np.uint8), [np.zeros((0, 2), np.int32)], 1)
    except cv2.error:  # OpenCV 5 refuses a polygon without vertices; 4.x skips it
        with pytest.raises(BadAnnotation, match=r"output_pp_0.json\): error"):
            measure_window(files)
    else:
        assert measure_window(files).pig.tolist() == [1, 2]
