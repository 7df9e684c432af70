"""`vexo export` and `vexo evaluate`: the metrics' known answers, CVAT's own files, a round trip through a
tracked study, and bad input."""
import json
import os
import shutil
import xml.etree.ElementTree as ElementTree

import cv2
import motmetrics
import numpy as np
import pytest

from run_study import Standins, write_pig_study
from vexo_pipeline import ExtractSettings, TrackSettings, evaluate_study, export_study
from vexo_pipeline.annotation_files import write_frame_annotation
from vexo_pipeline.cli import main
from vexo_pipeline.evaluate.scores import LabelledFrames, sequence_scores, summary
from vexo_pipeline.evaluate.seams import Switch, frame_matches, switches
from vexo_pipeline.run.driver import run_study
from vexo_pipeline.run.tasks import RunSettings
from vexo_pipeline.store import RecordingStore

pytestmark = pytest.mark.filterwarnings("ignore:The given NumPy array is not writable:UserWarning")


# ---- the metrics' known answers, in memory ------------------------------------------------------------

def sequence(truth, tracked):
    """`truth`: per frame, the pigs present; `tracked`: per frame, {tracked id: the pig it covers}."""
    similarity = [np.array([[1.0 if covered == pig else 0.0 for covered in ids.values()] for pig in pigs])
                  .reshape(len(pigs), len(ids)) for pigs, ids in zip(truth, tracked)]
    return LabelledFrames(tuple(range(len(truth))), tuple(truth), tuple(list(ids) for ids in tracked),
                          tuple(similarity))


TEN = 10
PERFECT = sequence([["A", "B"]] * TEN, [{1: "A", 2: "B"}] * TEN)
# A is followed as 1, then as the new id 3 from frame 5 on: one switch
SWAPPED = sequence([["A", "B"]] * TEN, [{1: "A", 2: "B"}] * 5 + [{3: "A", 2: "B"}] * 5)
MISSED = sequence([["A", "B", "C"]] * TEN, [{1: "A", 2: "B"}] * TEN)


def motmetrics_scores(labelled):
    accumulator = motmetrics.MOTAccumulator(auto_id=False)
    for frame, pigs, ids, scores in zip(labelled.frames, labelled.ground_truth, labelled.tracked,
                                        labelled.similarity):
        # its event table holds ids as numbers under pandas 3
        accumulator.update([ord(pig) for pig in pigs], ids, np.where(scores >= 0.5, 1 - scores, np.nan), frameid=frame)
    found = motmetrics.metrics.create().compute(accumulator, metrics=["idf1", "mota", "num_switches"])
    return found.iloc[0].to_dict()


def test_ground_truth_against_itself_scores_one():
    scores = summary(sequence_scores(PERFECT))
    assert {key: scores[key] for key in ("HOTA", "DetA", "AssA", "IDF1", "MOTA", "IDSW")} == pytest.approx(
        {"HOTA": 1, "DetA": 1, "AssA": 1, "IDF1": 1, "MOTA": 1, "IDSW": 0})


def test_a_planted_switch_is_one_switch_and_costs_the_idf1_counted_by_hand():
    scores = summary(sequence_scores(SWAPPED))
    # IDTP: B's 10 frames and the larger half of A's; IDFN and IDFP: the other 5 each
    assert scores["IDF1"] == pytest.approx(2 * 15 / (2 * 15 + 5 + 5))
    assert scores["IDSW"] == 1
    assert switches(SWAPPED, frame_matches(SWAPPED)) == [Switch(5, "A", 1, 3, None)]


def test_a_missed_pig_lowers_deta_and_not_assa():
    scores = summary(sequence_scores(MISSED))
    assert scores["DetA"] == pytest.approx(2 / 3)
    assert scores["AssA"] == pytest.approx(1)


@pytest.mark.parametrize("labelled", [PERFECT, SWAPPED, MISSED], ids=["perfect", "swapped", "missed"])
def test_the_two_libraries_agree_on_idf1_mota_and_switches(labelled):
    ours, theirs = summary(sequence_scores(labelled)), motmetrics_scores(labelled)
    assert (ours["IDF1"], ours["MOTA"], ours["IDSW"]) == pytest.approx(
        (theirs["idf1"], theirs["mota"], theirs["num_switches"]))


# ---- a small tracked study written by hand: CVAT's own files -----------------------------------------

DATE, VIDEO = "20230615", "Camera5_1_20230615080000"
WINDOWS = ("0min_to_0.1min", "0.1min_to_0.2min")
WIDTH, HEIGHT, PER_WINDOW = 64, 48, 4
ABSENT = (2, 3)  # the span's frames where pig 2 has no mask


def rectangles(frame):
    """Pig id -> its rectangle (x, y, width, height) in the span's frame `frame`."""
    found = {1: (4 + 2 * frame, 4, 16, 12)}
    if frame not in ABSENT:
        found[2] = (40 - 2 * frame, 28, 14, 10)
    return found


@pytest.fixture
def tracked_tree(tmp_path):
    """ANNOTATIONS as vexo track writes it, its frames beside it: two windows of four frames, two pigs."""
    annotations = tmp_path / "annotations"
    for place, window in enumerate(WINDOWS):
        folder = annotations / DATE / VIDEO / window
        frames = tmp_path / "frames" / window
        folder.mkdir(parents=True)
        frames.mkdir(parents=True)
        for number in range(PER_WINDOW):
            image = str(frames / f"{number:04d}.jpg")
            cv2.imwrite(image, np.full((HEIGHT, WIDTH, 3), 120, np.uint8))
            masks = {}
            for pig, (x, y, w, h) in rectangles(place * PER_WINDOW + number).items():
                masks[pig] = np.zeros((HEIGHT, WIDTH), np.uint8)
                masks[pig][y:y + h, x:x + w] = 1
            write_frame_annotation(str(folder), number, image, masks)
    return annotations


@pytest.fixture
def span(tracked_tree, tmp_path):
    report = export_study(str(tracked_tree), str(tmp_path / "cvat"), every=3)
    assert report.frames == len(WINDOWS) * PER_WINDOW
    (folder,) = report.spans
    return folder


def shape_lines(frame, pig, tag, outside=False):
    x, y, w, h = rectangles(frame).get(pig, rectangles(0)[pig])
    common = f'frame="{frame}" keyframe="1" outside="{int(outside)}" occluded="0"'
    if tag == "box":
        return f'<box {common} xtl="{x}" ytl="{y}" xbr="{x + w}" ybr="{y + h}"/>'
    # the corner pixels' centres, as the tracked outlines are traced
    return f'<polygon {common} points="{x},{y};{x + w - 1},{y};{x + w - 1},{y + h - 1};{x},{y + h - 1}"/>'


def cvat_xml(tag, frames):
    """A "CVAT for video 1.1" file as CVAT writes it: pig 2 outside in the frames where it has no mask."""
    tracks = []
    for number, pig in enumerate((1, 2)):
        shapes = [shape_lines(frame, pig, tag, outside=pig not in rectangles(frame)) for frame in frames]
        tracks.append(f'<track id="{number}" label="pig" source="manual">{"".join(shapes)}</track>')
    return (f'<?xml version="1.0" encoding="utf-8"?><annotations><version>1.1</version><meta><task><size>'
            f'{2 * PER_WINDOW}</size><mode>interpolation</mode></task></meta>{"".join(tracks)}</annotations>')


def mot_lines(frames):
    rows = []
    for frame in frames:
        for pig, (x, y, w, h) in rectangles(frame).items():
            rows.append(f"{frame + 1},{pig + 10},{x},{y},{w},{h},1,1,1.0")
    return "\n".join(rows) + "\n"


EVERY_FRAME, SPARSE = range(2 * PER_WINDOW), (0, 3, 6)


@pytest.mark.parametrize("name, text, labelled", [
    ("annotations.xml", cvat_xml("polygon", EVERY_FRAME), len(EVERY_FRAME)),
    ("annotations.xml", cvat_xml("polygon", SPARSE), len(SPARSE)),
    ("annotations.xml", cvat_xml("box", EVERY_FRAME), len(EVERY_FRAME)),
    ("gt/gt.txt", mot_lines(EVERY_FRAME), len(EVERY_FRAME)),
    ("gt/gt.txt", mot_lines(SPARSE), len(SPARSE)),
], ids=["polygons", "sparse polygons", "boxes", "mot", "sparse mot"])
def test_cvat_files_of_the_tracked_pigs_score_one(span, tmp_path, name, text, labelled):
    path = os.path.join(span, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)
    report = evaluate_study(span, str(tmp_path / "annotations"), out=str(tmp_path / "scores"))
    overall = report.overall
    assert overall["labelled_frames"] == labelled
    assert {key: overall[key] for key in ("HOTA", "IDF1", "MOTA", "seam_score")} == pytest.approx(
        {"HOTA": 1, "IDF1": 1, "MOTA": 1, "seam_score": 1})
    assert overall["seam_crossings"] > 0 and report.switches == []
    assert sorted(os.listdir(tmp_path / "scores")) == ["scores.csv", "scores.json", "switches.html"]


def test_the_export_is_a_cvat_task_whose_tracks_keep_every_nth_frame_and_mark_the_absent_pig(span):
    root = ElementTree.parse(os.path.join(span, "tracks.xml")).getroot()
    assert root.find("meta/task/size").text == str(2 * PER_WINDOW)
    assert root.find("meta/task/original_size/width").text == str(WIDTH)
    keyframes = {track.get("id"): [(int(shape.get("frame")), shape.get("outside")) for shape in track]
                 for track in root.iter("track")}
    assert keyframes["0"] == [(0, "0"), (3, "0"), (6, "0"), (7, "0")]
    # pig 2: last seen at 1, outside from 2, seen again from 4
    assert keyframes["1"] == [(0, "0"), (1, "0"), (2, "1"), (4, "0"), (6, "0"), (7, "0")]
    with open(os.path.join(span, "vexo-span.json")) as file:
        manifest = json.load(file)
    assert manifest["frames"][PER_WINDOW] == {"window": f"{DATE}/{VIDEO}/{WINDOWS[1]}", "frame": 0,
                                              "image": "images/000004.jpg"}
    assert sorted(os.listdir(os.path.join(span, "images"))) == [f"{n:06d}.jpg" for n in range(2 * PER_WINDOW)]


def test_a_window_missing_from_the_chain_ends_the_span(tracked_tree, tmp_path):
    """No identity is carried across a window that was not tracked: its neighbours are no seam."""
    shutil.copytree(tracked_tree / DATE / VIDEO / WINDOWS[1], tracked_tree / DATE / VIDEO / "0.3min_to_0.4min")
    report = export_study(str(tracked_tree), str(tmp_path / "cvat"))
    assert [os.path.basename(span) for span in report.spans] == [f"{DATE}_{VIDEO}_{WINDOWS[0]}",
                                                                 f"{DATE}_{VIDEO}_0.3min_to_0.4min"]


# ---- bad input: one line, exit status 2, nothing written ----------------------------------------------

def run(argv):
    try:
        return main(argv)
    except SystemExit as exit:
        return exit.code


def unknown_frame(span):
    with open(os.path.join(span, "annotations.xml"), "w") as file:
        file.write(cvat_xml("polygon", (0, 99)))


def unknown_window(span):
    shutil.copy(os.path.join(span, "tracks.xml"), os.path.join(span, "annotations.xml"))
    path = os.path.join(span, "vexo-span.json")
    with open(path) as file:
        manifest = json.load(file)
    manifest["windows"][1]["window"] = f"{DATE}/{VIDEO}/9min_to_9.1min"
    with open(path, "w") as file:
        json.dump(manifest, file)


def unparsable(span):
    with open(os.path.join(span, "annotations.xml"), "w") as file:
        file.write("<annotations><track id='0'>")


def two_ground_truths(span):
    shutil.copy(os.path.join(span, "tracks.xml"), os.path.join(span, "annotations.xml"))
    os.makedirs(os.path.join(span, "gt"))
    with open(os.path.join(span, "gt", "gt.txt"), "w") as file:
        file.write(mot_lines(SPARSE))


@pytest.mark.parametrize("spoil, message", [
    (unparsable, "does not parse as XML"),
    (unknown_frame, "labels frame 99, which the span's manifest does not know"),
    (unknown_window, "holds a window its tracking does not"),
    (two_ground_truths, "holds both"),
], ids=["unparsable", "unknown frame", "unknown window", "two ground truths"])
def test_evaluate_refuses_bad_ground_truth_with_one_line(span, tmp_path, capsys, spoil, message):
    spoil(span)
    out = tmp_path / "scores"
    assert run(["evaluate", span, str(tmp_path / "annotations"), "--out", str(out)]) == 2
    errors = capsys.readouterr().err.splitlines()
    assert len(errors) == 1 and errors[0].startswith("vexo evaluate: error: ") and message in errors[0]
    assert not out.exists()


@pytest.mark.parametrize("options, message", [
    (["--window", f"{DATE}/{VIDEO}/5min_to_5.1min"], "no tracked window"),
    ([], "exists (it may hold ground truth)"),
], ids=["unknown window", "span exists"])
def test_export_refuses_with_one_line_and_keeps_what_is_there(span, tmp_path, capsys, options, message):
    before = sorted(os.listdir(os.path.dirname(span)))
    argv = ["export", str(tmp_path / "annotations"), "--cvat", os.path.dirname(span), *options]
    assert run(argv) == 2
    errors = capsys.readouterr().err.splitlines()
    assert len(errors) == 1 and message in errors[0]
    assert sorted(os.listdir(os.path.dirname(span))) == before


# ---- the round trip through a tracked study ------------------------------------------------------------

@pytest.fixture(scope="module")
def tracked_out(tmp_path_factory, dask_client):
    """The OUT of `vexo run` on the tiny pig study (two pigs, camera 9's chain across two recordings)."""
    folder = tmp_path_factory.mktemp("evaluate")
    recordings = write_pig_study(folder / "recordings")
    extract = ExtractSettings(str(recordings), str(folder / "out" / "frames"), sample_step=1, time_step=0.05,
                              frame_skip=3, resize_dim=(0, 360))
    run_study(RunSettings(extract, TrackSettings(extract.output, str(folder / "out"), pigs=2, seed_step=1)),
              Standins(), client=dask_client)
    return str(folder / "out")


CHAIN = [f"{DATE}/Camera9_1_20230615084000/0min_to_0.05min", f"{DATE}/Camera9_1_20230615084000/0.05min_to_0.1min",
         f"{DATE}/Camera9_1_20230615084100/0min_to_0.05min"]


def swap_tails(xml_path, frame):
    """The ground truth with the two pigs' shapes exchanged from `frame` on: an identity swap at `frame`."""
    tree = ElementTree.parse(xml_path)
    first, second = tree.getroot().iter("track")
    tails = [[shape for shape in track if int(shape.get("frame")) >= frame] for track in (first, second)]
    for track, own, other in ((first, tails[0], tails[1]), (second, tails[1], tails[0])):
        for shape in own:
            track.remove(shape)
        track.extend(other)
    tree.write(xml_path)


def test_an_exported_span_read_back_scores_one_and_a_swapped_track_is_exactly_its_switches(tracked_out, tmp_path,
                                                                                          capsys):
    assert run(["export", tracked_out, "--cvat", str(tmp_path / "cvat"), "--every", "1", "--window", *CHAIN]) == 0
    (span,) = [str(path) for path in (tmp_path / "cvat").iterdir()]
    shutil.copy(os.path.join(span, "tracks.xml"), os.path.join(span, "annotations.xml"))
    assert run(["evaluate", str(tmp_path / "cvat"), tracked_out, "--out", str(tmp_path / "same")]) == 0
    assert "all" in capsys.readouterr().out
    with open(tmp_path / "same" / "scores.json") as file:
        overall = json.load(file)["scores"][-1]
    # the exported outlines are the masks' largest polygons with two decimals: IoU a hair under 1
    assert {key: overall[key] for key in ("HOTA", "DetA", "AssA", "IDF1", "IDP", "IDR", "MOTA", "seam_score")} == \
        pytest.approx(dict.fromkeys(("HOTA", "DetA", "AssA", "IDF1", "IDP", "IDR", "MOTA", "seam_score"), 1.0),
                      abs=0.02)
    assert overall["IDSW"] == 0 and overall["seam_crossings"] == 4  # two pigs, two seams

    with open(os.path.join(span, "vexo-span.json")) as file:
        seam = [index for index, frame in enumerate(json.load(file)["frames"]) if frame["window"] == CHAIN[1]][0]
    swap_tails(os.path.join(span, "annotations.xml"), seam)
    review_page = tmp_path / "review" / CHAIN[1] / "index.html"
    review_page.parent.mkdir(parents=True)
    review_page.write_text("a window's review")
    report = evaluate_study(str(tmp_path / "cvat"), tracked_out, out=str(tmp_path / "swapped"),
                            review=str(tmp_path / "review"))
    assert report.overall["IDSW"] == 2  # one swap: each pig takes the other's id
    assert {(row["frame"], row["window"], row["window_frame"]) for row in report.switches} == {(seam, CHAIN[1], 0)}
    assert {(row["pig"], row["taken_from"]) for row in report.switches} == {("0", "1"), ("1", "0")}
    assert report.overall["seam_survived"] == 2 and len(report.seam_losses) == 2
    with open(tmp_path / "swapped" / "switches.html") as file:
        assert f'href="../review/{CHAIN[1]}/index.html"' in file.read()


def with_window_untracked(out, copy, window):
    """A copy of OUT whose store holds `window` as a window tracked to no pig: its record, no annotation file."""
    date, video, name = window.split("/")
    shutil.copytree(out, copy, ignore=shutil.ignore_patterns(f"{video}.tar.gz", f".{video}.vexo-store.json"))
    stored = RecordingStore(out, date, video)
    copied = RecordingStore(str(copy), date, video, stored.record["settings"],
                            {key: stored.record[key] for key in ("video_path", "camera", "side")})
    for entry in stored.windows():
        files = stored.read_window(entry["window"])
        copied.append(entry["window"], files[:1] if entry["window"] == name else files,
                      {key: entry[key] for key in ("start", "end", "crop")})
    return str(copy)


def test_a_window_tracked_to_no_pig_is_exported_and_scored_with_no_pig_tracked(tracked_out, tmp_path):
    out = with_window_untracked(tracked_out, tmp_path / "out", CHAIN[1])
    (span,) = export_study(out, str(tmp_path / "cvat"), CHAIN).spans
    with open(os.path.join(span, "vexo-span.json")) as file:
        frames = json.load(file)["frames"]
    untracked = [index for index, frame in enumerate(frames) if frame["window"] == CHAIN[1]]
    assert untracked and len(os.listdir(os.path.join(span, "images"))) == len(frames)
    os.makedirs(os.path.join(span, "gt"))
    with open(os.path.join(span, "gt", "gt.txt"), "w") as file:  # a pig the tracking missed there
        file.write(f"{untracked[0] + 1},1,10,10,40,30,1,1,1.0\n")
    overall = evaluate_study(span, out, out=str(tmp_path / "scores")).overall
    assert overall["labelled_frames"] == 1 and overall["IDR"] == 0 and overall["DetA"] == 0
