"""`vexo measure`'s outputs beside its tables: a chain's pictures, the MEASURES index, the tracks for `movement`,
and the review's chain page linking the pictures; all from small hand-made per-second tables."""
import sys
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
import xarray
from PIL import Image

from vexo_pipeline import review_study
from vexo_pipeline.cli import main
from vexo_pipeline.measure import index
from vexo_pipeline.measure.index import write_index
from vexo_pipeline.measure.movement import movement_dataset, movement_path, write_movement
from vexo_pipeline.measure.pictures import (ACTIVITY, ZONES, picture_path, picture_size, write_chain_pictures,
                                            zone_shares)
from test_vexo_review import browser, tab, write_window  # noqa: F401 (the browser fixtures)

START = pd.Timestamp("2023-06-15 08:00:00")
MINUTES = 4
MOVING_MINUTE = 2   # pig 0 walks in this minute only
ACTIVE_MINUTE = 1   # pig 0's optical flow is high in this minute only
PURPLE, YELLOW, GREY = (68, 1, 84), (253, 231, 37), (228, 228, 228)  # viridis' ends; a minute without a row


def seconds_table(zones=True, motion=False):
    """Three pigs over four minutes: pig 0 walks in minute 2, pig 2 has rows in minutes 0 and 1 only."""
    rows = []
    for pig in (0, 1, 2):
        for second in range(MINUTES * 60 if pig != 2 else 120):
            minute = second // 60
            x_min, y_min = 100.0 * pig + second, 20.0 + pig
            row = {"time": START + pd.Timedelta(seconds=second), "recording": "Camera7_1_20230615080000",
                   "window": "0min_to_0.1min", "pig": pig, "frames": 15 if pig != 1 else 12,
                   "x": x_min + 20, "y": y_min + 10, "box_x_min": x_min, "box_y_min": y_min,
                   "box_x_max": x_min + 40 + pig, "box_y_max": y_min + 20,
                   "distance": 10.0 if pig == 0 and minute == MOVING_MINUTE else 0.0,
                   "motion": (5.0 if pig == 0 and minute == ACTIVE_MINUTE else 0.1) if motion else None,
                   "flagged": 0}
            if zones:
                row["zone_feeder"] = (1.0, 0.0, 0.25)[pig]
                row["zone_drinker"] = (0.0, 0.5, 0.25)[pig]
            rows.append(row)
    return pd.DataFrame(rows)


def near(image, colour):
    return (np.abs(image.astype(int) - colour) <= 3).all(axis=2)


def data_span(mask):
    """(first, last) index of the first run of True in `mask`."""
    found = np.flatnonzero(mask)
    ends = np.flatnonzero(np.diff(found) > 1)
    return found[0], found[ends[0]] if len(ends) else found[-1]


def fraction_box(image, colour):
    """The box of `colour` in the picture's pigs × time area, as fractions of that area (x0, x1, y0, y1)."""
    data = near(image, PURPLE) | near(image, YELLOW) | near(image, GREY)
    # text's anti-aliased edges have a few such pixels; the colour bar, further right, is a second run
    left, right = data_span(data.sum(axis=0) > 30)
    top, bottom = data_span(data[:, left:right + 1].sum(axis=1) > 100)
    rows, columns = np.nonzero(near(image[top:bottom + 1, left:right + 1], colour))
    width, height = right - left + 1, bottom - top + 1
    return columns.min() / width, (columns.max() + 1) / width, rows.min() / height, (rows.max() + 1) / height


@pytest.mark.parametrize("motion, lit_minute", [(False, MOVING_MINUTE), (True, ACTIVE_MINUTE)])
@pytest.mark.parametrize("kind", ["pandas", "arrow"])
def test_the_pictures_show_where_a_pig_moved_and_its_zones(tmp_path, kind, motion, lit_minute):
    table = seconds_table(motion=motion)
    given = pa.Table.from_pandas(table) if kind == "arrow" else table
    written = write_chain_pictures(given, str(tmp_path), "7", "2023-06-15", "20230615_camera7")
    expected = [picture_path(str(tmp_path), "7", "2023-06-15", "20230615_camera7", kind) for kind in (ACTIVITY, ZONES)]
    assert written == expected
    for path in written:
        with Image.open(path) as picture:
            assert picture.format == "PNG" and picture.size == picture_size(3)
    activity = np.asarray(Image.open(written[0]).convert("RGB"))
    x0, x1, y0, y1 = fraction_box(activity, YELLOW)
    assert lit_minute / MINUTES - 0.02 <= x0 and x1 <= (lit_minute + 1) / MINUTES + 0.02 and x1 - x0 > 0.2
    assert y0 < 0.02 and 0.3 < y1 < 0.36   # pig 0 is the top row of three
    x0, x1, y0, y1 = fraction_box(activity, GREY)
    assert abs(x0 - 0.5) < 0.02 and x1 > 0.98 and abs(y0 - 2 / 3) < 0.03   # pig 2 has no row after minute 1


def test_the_zone_shares_count_each_second_by_its_frames():
    table = seconds_table()
    table.loc[(table.pig == 1) & (table.time < START + pd.Timedelta(minutes=2)), "frames"] = 4
    table.loc[(table.pig == 1) & (table.time < START + pd.Timedelta(minutes=2)), "zone_drinker"] = 1.0
    pigs, names, shares = zone_shares(table)
    assert list(pigs) == [0, 1, 2] and names == ["feeder", "drinker", "outside every zone"]
    drinker = (4 * 1.0 + 12 * 0.5) / (4 + 12)
    np.testing.assert_allclose(shares, [[1, 0, 0], [0, drinker, 1 - drinker], [0.25, 0.25, 0.5]])


def test_no_zones_no_zone_picture_and_no_rows_no_picture(tmp_path):
    measures = str(tmp_path)
    write_chain_pictures(seconds_table(), measures, "7", "2023-06-15", "c")
    zones = Path(picture_path(measures, "7", "2023-06-15", "c", ZONES))
    assert zones.is_file()
    assert write_chain_pictures(seconds_table(zones=False), measures, "7", "2023-06-15", "c") == [
        picture_path(measures, "7", "2023-06-15", "c", ACTIVITY)]
    assert not zones.exists()   # a rerun without zones leaves no picture of the earlier zones
    assert write_chain_pictures(seconds_table().iloc[:0], measures, "7", "2023-06-15", "c") == []
    assert not any(path.is_file() for path in tmp_path.rglob("*"))


class Links(HTMLParser):
    def __init__(self, html):
        super().__init__()
        self.links = []
        self.feed(html)

    def handle_starttag(self, tag, attributes):
        self.links += [unquote(value) for name, value in attributes if name in ("href", "src") and value
                       and not value.startswith("data:")]


def touch(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"")


def chain_on_disk(measures, camera, date, chain, zones=True, movement=False):
    write_chain_pictures(seconds_table(zones=zones), str(measures), camera, date, chain)
    touch(measures / "per_second" / f"camera={camera}" / f"date={date}" / f"{chain}.parquet")
    touch(measures / "per_hour" / f"camera={camera}" / f"date={date}" / f"{chain}.parquet")
    if movement:
        write_movement(seconds_table(), movement_path(str(measures), camera, date, chain), 15)


def test_the_index_links_every_chains_files(tmp_path):
    measures = tmp_path / "MEASURES"
    chain_on_disk(measures, "10", "2023-06-16", "20230616_camera10", movement=True)
    chain_on_disk(measures, "9", "2023-06-15", "a <b>&#1 chain", zones=False)
    touch(measures / "per_second" / "camera=9" / "date=2023-06-15" / ".a.parquet.x1y2z3w4.tmp")
    page = Path(write_index(str(measures)))
    html = page.read_text()
    links = Links(html).links
    on_disk = {str(path.relative_to(measures)) for path in measures.rglob("*") if path.is_file()
               and not path.name.startswith(".") and path != page}
    assert set(links) == on_disk and all((measures / link).is_file() for link in links)
    assert "<b>" not in html and "a &lt;b&gt;&amp;#1 chain" in html
    assert html.index("Camera 9") < html.index("Camera 10")   # cameras by number


def test_the_index_in_a_browser(tmp_path, tab):
    measures = tmp_path / "MEASURES"
    chain_on_disk(measures, "9", "2023-06-15", "a <b>&#1 50% chain")
    chain_on_disk(measures, "10", "2023-06-16", "20230616_camera10", zones=False)
    page = Path(write_index(str(measures)))
    tab.opened(page)
    assert tab.images_loaded() == [True, True] and tab.errors == []
    assert "a <b>&#1 50% chain" in tab.page.inner_text("body")
    opened = unquote(str(tab.followed('a[href$="zones.png"]')))
    assert opened == picture_path(str(measures), "9", "2023-06-15", "a <b>&#1 50% chain", ZONES)


def test_the_index_is_paged_and_a_smaller_study_leaves_no_stale_page(tmp_path, monkeypatch):
    monkeypatch.setattr(index, "ROWS_PER_PAGE", 2)
    measures = tmp_path / "MEASURES"
    for day in range(1, 6):
        touch(measures / "per_second" / "camera=3" / f"date=2023-06-0{day}" / f"chain{day}.parquet")
    write_index(str(measures))
    pages = sorted(path.name for path in measures.glob("index*.html"))
    assert pages == ["index-2.html", "index-3.html", "index.html"]
    for name in pages:
        links = Links((measures / name).read_text()).links
        assert all((measures / link).is_file() for link in links)
        assert len([link for link in links if link.endswith(".parquet")]) <= 2
    for day in range(3, 6):
        (measures / "per_second" / "camera=3" / f"date=2023-06-0{day}" / f"chain{day}.parquet").unlink()
    write_index(str(measures))
    assert [path.name for path in measures.glob("index*.html")] == ["index.html"]


def test_the_tracks_file_holds_the_table(tmp_path):
    table = seconds_table()
    table = table[(table.pig != 1) | (table.time != START + pd.Timedelta(seconds=30))]   # pig 1 is unseen once
    path = tmp_path / "tracks.nc"
    write_movement(pa.Table.from_pandas(table), str(path), 30, frame_skip=2)
    with xarray.open_dataset(path) as tracks:
        assert tracks.position.dims == ("time", "space", "individual")
        assert tracks.confidence.dims == ("time", "individual")
        assert list(tracks.individual.values) == ["pig_0", "pig_1", "pig_2"]
        assert list(tracks.time.values) == list(range(MINUTES * 60))
        assert {key: tracks.attrs[key] for key in ("ds_type", "fps", "source_software")} == {
            "ds_type": "bboxes", "fps": 30.0, "source_software": "vexo"}
        assert pd.Timestamp(tracks.attrs["time_origin"]) == START
        check_positions(tracks, table)
        pig_1 = tracks.sel(individual="pig_1")
        assert np.isnan(pig_1.position.sel(time=30)).all() and np.isnan(pig_1.confidence.sel(time=30))
        assert float(pig_1.confidence.sel(time=29)) == pytest.approx(12 * 2 / 30)
        assert np.isnan(tracks.confidence.sel(individual="pig_2", time=120))   # pig 2's rows end at minute 2


def check_positions(tracks, table):
    for row in table.itertuples():
        cell = tracks.sel(time=(row.time - START).total_seconds(), individual=f"pig_{row.pig}")
        centre = [(row.box_x_min + row.box_x_max) / 2, (row.box_y_min + row.box_y_max) / 2]
        np.testing.assert_allclose(cell.position.values, centre)
        np.testing.assert_allclose(cell.shape.values, [row.box_x_max - row.box_x_min, row.box_y_max - row.box_y_min])


@pytest.mark.parametrize("change, fps, message", [
    ("a pig twice in a second", 15, "two rows of one pig in the same second"),
    ("none", 0, "fps must be a positive number"),
    ("none", None, "fps must be a positive number"),
])
def test_tracks_refuse_what_they_cannot_hold(tmp_path, change, fps, message):
    table = seconds_table()
    if change == "a pig twice in a second":
        table = pd.concat([table, table.iloc[:1]])
    with pytest.raises(ValueError, match=message):
        write_movement(table, str(tmp_path / "tracks.nc"), fps)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(sys.version_info < (3, 12), reason="movement needs Python 3.12 or newer")
def test_movement_opens_the_tracks(tmp_path):
    from movement.io import load_bboxes
    from movement.kinematics import compute_velocity
    from movement.validators.datasets import ValidBboxesInputs

    table = seconds_table()
    path = movement_path(str(tmp_path), "7", "2023-06-15", "20230615_camera7")
    write_movement(table, path, 15)
    with xarray.open_dataset(path) as tracks:   # movement keeps its datasets as xarray's netCDF
        ValidBboxesInputs.validate(tracks)
        rebuilt = load_bboxes.from_numpy(tracks.position.values, tracks.shape.values, tracks.confidence.values,
                                         list(tracks.individual.values), fps=tracks.attrs["fps"],
                                         frame_array=np.rint(tracks.time.values * tracks.attrs["fps"]).astype(int).reshape(-1, 1))
        check_positions(rebuilt, table)
        np.testing.assert_allclose(rebuilt.time.values, tracks.time.values)
        velocity = compute_velocity(tracks.position).sel(individual="pig_0", space="x")
        np.testing.assert_allclose(velocity.sel(time=slice(1, 100)).values, 1.0)   # one pixel per second


# ---- the review's chain page ----------------------------------------------------------------------------

DAY = "20230615"


def test_the_review_chain_page_shows_the_chain_measure_pictures(tmp_path, dask_client, tab):
    annotations = tmp_path / "annotations"
    write_window(annotations, tmp_path / "frames", f"{DAY}/Camera7_1_20230615083000/0min_to_0.1min", 4, "quiet")
    write_window(annotations, tmp_path / "frames", f"{DAY}/Camera9_1_20230615084000/0min_to_0.1min", 4, "quiet")
    measures = tmp_path / "MEASURES"
    pictures = write_chain_pictures(seconds_table(), str(measures), "7", "2023-06-15", f"{DAY}_camera7")
    out = tmp_path / "review"
    review_study(annotations, out, client=dask_client, measures=measures)
    links = Links((out / DAY / "camera-7.html").read_text()).links
    shown = list(dict.fromkeys((out / DAY / link).resolve() for link in links if link.endswith(".png")))
    assert shown == [Path(path).resolve() for path in pictures]
    tab.opened(out / DAY / "camera-7.html")
    assert tab.images_loaded() == [True, True] and tab.errors == []
    assert "Measures" not in (out / DAY / "camera-9.html").read_text()   # camera 9 has no pictures


def test_review_measures_must_be_a_folder(tmp_path, capsys):
    (tmp_path / "annotations").mkdir()
    status = main(["review", str(tmp_path / "annotations"), "--out", str(tmp_path / "review"),
                   "--measures", str(tmp_path / "nothing")])
    errors = capsys.readouterr().err.splitlines()
    assert status == 2 and len(errors) == 1 and "--measures is not a folder" in errors[0]
    assert not (tmp_path / "review").exists()
