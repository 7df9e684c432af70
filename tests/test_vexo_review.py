"""`vexo review` on a tiny tracked study, on a real two-process Dask cluster, its pages checked in Chromium."""
import csv
import json
import os
import shutil
from pathlib import Path

import cv2
import numpy as np
import pytest

from vexo_pipeline import review_study
from vexo_pipeline.annotation_files import detection
from vexo_pipeline.cli import main

WIDTH, HEIGHT = 200, 120
BUSY = "20230615/Camera7_1_20230615083000/0min_to_0.1min"
QUIET = "20230615/Camera7_1_20230615083000/0.1min_to_0.2min"
OVERLAP_FRAMES = [3, 4, 5, 6]   # Box1 lies inside Box0: one pair over the threshold, one episode
VANISHED_FRAME = 8              # Box2's mask is empty
SUMMARY = [("7", "20230615", "Camera7_1_20230615083000", "0min_to_0.1min", "10", "3", "detector", "0", "3", "0",
            "no", ""),
           ("7", "20230615", "Camera7_1_20230615083000", "0.1min_to_0.2min", "6", "3", "matcher", "", "3", "0",
            "no", ""),
           ("7", "20230615", "Camera7_1_20230615083000", "0.2min_to_0.3min", "6", "0", "", "", "0", "0", "no",
            "no frame shows every pig <once>")]


def ellipse(center, radii):
    mask = np.zeros((HEIGHT, WIDTH), np.uint8)
    cv2.ellipse(mask, center, radii, 0, 0, 360, 1, -1)
    return mask


def pigs_of(frame, busy):
    """Three pigs' masks; in the busy window the second walks into the first and the third vanishes once."""
    second = (60, 60) if busy and frame in OVERLAP_FRAMES else (110 + frame, 30)
    third = np.zeros((HEIGHT, WIDTH), np.uint8) if busy and frame == VANISHED_FRAME else ellipse((160, 85), (22, 14))
    return [ellipse((60, 60), (32, 22)), ellipse(second, (10, 7)), third]


def write_window(annotations, frames_folder, name, frames, busy):
    folder, images = annotations / name, frames_folder / name
    folder.mkdir(parents=True)
    images.mkdir(parents=True)
    for frame in range(frames):
        masks = pigs_of(frame, busy)
        image = np.full((HEIGHT, WIDTH, 3), (40, 70, 50), np.uint8)
        for number, mask in enumerate(masks):
            image[mask > 0] = (150 + 30 * number, 140, 200)
        image_path = images / f"{frame:04d}.jpg"
        cv2.imwrite(str(image_path), image)
        document = {"image_path": str(image_path),
                    "detections": [detection(number + 1, mask) for number, mask in enumerate(masks)]}
        (folder / f"output_pp_{frame}.json").write_text(json.dumps(document))
    return folder


def write_study(root):
    annotations = root / "annotations"
    write_window(annotations, root / "frames", BUSY, 10, busy=True)
    write_window(annotations, root / "frames", QUIET, 6, busy=False)
    with open(annotations / "vexo-track-summary.csv", "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(["camera", "date", "recording", "window", "frames", "pigs_seeded", "seed_route",
                         "seed_frame", "tracks_kept", "stacked_boxes", "resumed", "failure"])
        writer.writerows(SUMMARY)
    return annotations


@pytest.fixture(scope="module")
def client(dask_client):
    return dask_client


@pytest.fixture(scope="module")
def reviewed(tmp_path_factory, client):
    """(annotations, out, report) of one review of the tiny study."""
    annotations = write_study(tmp_path_factory.mktemp("study"))
    out = annotations.parent / "review"
    return annotations, out, review_study(annotations, out, client=client)


def report_rows(page_folder):
    path = page_folder / "tracking_question_report.csv"
    if not path.exists():
        return []
    with open(path, newline="") as file:
        return list(csv.DictReader(file))


def test_the_windows_reports_and_pictures(reviewed):
    annotations, out, report = reviewed
    assert (report.reviewed, report.flagged, report.frames, report.failures) == (2, 1, 16, [])
    rows = report_rows(out / BUSY)
    assert [(row["Frame ID"], row["Box Pair"] or row["Box ID"]) for row in rows] == \
        [(str(frame), "Box1-Box0") for frame in OVERLAP_FRAMES] + [(str(VANISHED_FRAME), "Box2")]
    pictures = sorted(path.name for path in (out / BUSY).iterdir() if path.suffix in (".jpg", ".png"))
    assert pictures == sorted(f"frame_{frame}{suffix}" for frame in OVERLAP_FRAMES + [VANISHED_FRAME]
                              for suffix in (".jpg", "_heatmap.png"))
    assert sorted(path.name for path in (out / QUIET).iterdir()) == ["index.html"]
    log = Path(report.log_path).read_text()
    assert f"Tracking question report saved to {out / BUSY / 'tracking_question_report.csv'}" in log
    assert "dict_keys" not in log  # no box is named without a predictor


@pytest.fixture(scope="module")
def browser():
    from playwright.sync_api import sync_playwright

    assert shutil.which("chromium"), "scripts/bootstrap installs Chromium from the system's packages"
    with sync_playwright() as playwright:
        chromium = playwright.chromium.launch(executable_path=shutil.which("chromium"), args=["--no-sandbox"])
        yield chromium
        chromium.close()


def open_page(browser, path, screenshot):
    """A page opened from disk, with the console errors it logs; its screenshot is kept at `screenshot`."""
    page = browser.new_page(viewport={"width": 1366, "height": 800})
    errors = []
    page.on("console", lambda message: errors.append(message.text) if message.type == "error" else None)
    page.on("pageerror", lambda error: errors.append(str(error)))
    page.goto(path.as_uri())
    page.wait_for_load_state("load")
    page.screenshot(path=str(screenshot), full_page=True)
    return page, errors


def images_loaded(page):
    return page.evaluate("Array.from(document.images).map(i => i.complete && i.naturalWidth > 0)")


def shown_counts(page):
    return {element.get_attribute("data-count"): element.inner_text()
            for element in page.query_selector_all("[data-count]")}


def test_the_pages_in_a_browser(reviewed, browser, tmp_path):
    annotations, out, _ = reviewed
    index, errors = open_page(browser, out / "index.html", tmp_path / "index.png")
    assert errors == []
    links = [link.get_attribute("href") for link in index.query_selector_all("table.windows a")]
    assert links == [f"{BUSY}/index.html", f"{QUIET}/index.html"]
    summary = index.query_selector_all("table.summary tbody tr")
    assert [row.query_selector_all("td")[3].inner_text() for row in summary] == [row[3] for row in SUMMARY]
    assert [len(row.query_selector_all("a")) for row in summary] == [1, 1, 0]  # the failed tracking run has no page
    assert "<once>" in summary[2].inner_text()

    for name, flagged in ((BUSY, True), (QUIET, False)):
        index.goto((out / "index.html").as_uri())
        index.click(f'table.windows a[href="{name}/index.html"]')
        assert index.url == (out / name / "index.html").as_uri()
        page, errors = open_page(browser, out / name / "index.html", tmp_path / f"{name.replace('/', '_')}.png")
        assert errors == []
        loaded = images_loaded(page)
        assert all(loaded) and len(loaded) == (2 * 5 if flagged else 0)
        rows = report_rows(out / name)
        counts = shown_counts(page)
        assert counts["frames"] == str(10 if flagged else 6)
        assert counts["objects"] == "3"
        assert counts["flagged-frames"] == str(len({row["Frame ID"] for row in rows}))
        assert counts["vanished-masks"] == str(sum(row["Report type"] == "Zero area detected" for row in rows))
        assert counts["overlap-rows"] == str(sum(row["Report type"] == "High overlap mask detected" for row in rows))
        assert len(page.query_selector_all("table.report tbody tr")) == len(rows)
        assert counts["episodes"] == ("1" if flagged else "0")
        assert page.query_selector_all("img:not([alt])") == []
        assert (page.query_selector("p.quiet") is None) == flagged
        assert page.query_selector("table.tracking td:nth-child(4)").inner_text() == name.rsplit("/", 1)[1]

    page, _ = open_page(browser, out / BUSY / "index.html", tmp_path / "keys.png")
    focused = []
    for key in ("j", "j", "k", "ArrowRight", "ArrowRight", "ArrowRight", "ArrowRight", "ArrowRight"):
        page.keyboard.press(key)
        focused.append(page.evaluate("document.activeElement.id"))
    assert focused == ["frame-3", "frame-4", "frame-3", "frame-4", "frame-5", "frame-6", "frame-8", "frame-8"]


def copy_study(reviewed, tmp_path):
    """A copy of the tiny study's annotation and frame folders, its image paths pointing into the copy."""
    annotations = reviewed[0]
    shutil.copytree(annotations.parent / "frames", tmp_path / "frames")
    shutil.copytree(annotations, tmp_path / "annotations")
    for path in (tmp_path / "annotations").rglob("output_pp_*.json"):
        path.write_text(path.read_text().replace(str(annotations.parent), str(tmp_path)))
    return tmp_path / "annotations"


def linked_files(out):
    """Every file a page under `out` links or shows, and the pages themselves."""
    from html.parser import HTMLParser

    linked = set()

    class Links(HTMLParser):
        def handle_starttag(self, tag, attributes):
            for name, value in attributes:
                if name in ("href", "src") and value and not value.startswith(("#", "data:")):
                    linked.add(os.path.normpath(os.path.join(folder, value)))

    for page in out.rglob("index.html"):
        folder = page.parent
        linked.add(str(page))
        Links().feed(page.read_text())
    return linked


def files_under(out):
    return {str(path) for path in out.rglob("*") if path.is_file()}


@pytest.mark.parametrize("out_inside_annotations", [False, True])
def test_a_rerun_replaces_the_pages_and_keeps_nothing_stale(reviewed, client, tmp_path, out_inside_annotations):
    annotations = copy_study(reviewed, tmp_path)
    out = annotations / "review" if out_inside_annotations else tmp_path / "review"
    first = review_study(annotations, out, client=client)
    (out / "notes.txt").write_text("kept: not the review's")
    # the vanished mask comes back, the quiet window is gone
    frame = annotations / BUSY / f"output_pp_{VANISHED_FRAME}.json"
    document = json.loads(frame.read_text())
    document["detections"][2] = detection(3, ellipse((160, 85), (22, 14)))
    frame.write_text(json.dumps(document))
    shutil.rmtree(annotations / QUIET)
    second = review_study(annotations, out, client=client)

    assert (first.reviewed, second.reviewed, second.flagged) == (2, 1, 1)
    logs = {first.log_path, second.log_path} if first.log_path != second.log_path else {first.log_path}
    left = files_under(out) - logs - {str(out / "notes.txt"), str(out / ".vexo-review-files")}
    assert left == linked_files(out)
    assert not (out / QUIET).exists() and not (out / BUSY / f"frame_{VANISHED_FRAME}.jpg").exists()
    assert [row["Report type"] for row in report_rows(out / BUSY)] == ["High overlap mask detected"] * 4


def test_the_named_box_with_a_real_sam2_image_predictor(reviewed, client, tmp_path, capsys):
    import torch
    from real_models import SAM2_CONFIG, SAM2_IMAGE_SIZE, sam2_model

    checkpoint = tmp_path / "sam2.pt"
    torch.save({"model": sam2_model().state_dict()}, checkpoint)
    annotations = copy_study(reviewed, tmp_path)
    shutil.rmtree(annotations / QUIET)
    out = tmp_path / "review"
    status = main(["review", str(annotations), "--out", str(out), "--sam2-config", SAM2_CONFIG,
                   "--sam2-checkpoint", str(checkpoint), "--sam2-override", f"++model.image_size={SAM2_IMAGE_SIZE}",
                   "--device", "cpu", "--scheduler", client.scheduler.address])
    assert status == 0, capsys.readouterr().err
    page = (out / BUSY / "index.html").read_text()
    named = page.split('data-count="named-box">')[1].split("<")[0]
    assert named in ("Box0", "Box1")
    # test frame 3: frames 0, 1 and 2 are each compared with frame 4
    assert f"<strong>{named}</strong> as the box most likely" in page and 'test frame <a href="#frame-3">3</a>' in page
    assert f"{named} (test frame 3)" in (out / "index.html").read_text()


def test_a_box_that_cannot_be_named_leaves_the_rest_of_the_page(reviewed, client, tmp_path):
    from track_models import PredictorWithoutImages

    annotations = copy_study(reviewed, tmp_path)
    out = tmp_path / "review"
    report = review_study(annotations, out, image_predictor_factory=PredictorWithoutImages(), client=client)
    assert report.failures == [] and report.reviewed == 2
    page = (out / BUSY / "index.html").read_text()
    assert "No box named: the overlap review failed (AttributeError: " in page
    assert page.count('<figure class="flagged"') == len(list((out / BUSY).glob("*.jpg")))  # every picture is there


@pytest.mark.parametrize("case, arguments, message", [
    ("no annotation files", ["{empty}", "--out", "{out}"], "no frame annotation files (output_pp_<n>.json) under"),
    ("missing folder", ["{empty}/nothing", "--out", "{out}"], "ANNOTATIONS is not a folder"),
    ("--out is a file", ["{study}", "--out", "{file}"], "--out exists and is not a folder"),
    ("--out is ANNOTATIONS", ["{study}", "--out", "{study}"], "must not be the annotation folder itself"),
    ("checkpoint without configuration", ["{study}", "--out", "{out}", "--sam2-checkpoint", "{file}"],
     "--sam2-config and --sam2-checkpoint go together"),
    ("unknown configuration", ["{study}", "--out", "{out}", "--sam2-config", "c.yaml", "--sam2-checkpoint",
                               "{empty}/sam2.pt"], "no SAM2 configuration 'c.yaml'"),
    ("missing checkpoint", ["{study}", "--out", "{out}", "--sam2-config", "configs/sam2.1/sam2.1_hiera_t.yaml",
                            "--sam2-checkpoint", "{empty}/sam2.pt"], "cannot read the SAM2 checkpoint"),
])
def test_bad_input_is_one_line_and_status_2(reviewed, client, tmp_path, capsys, case, arguments, message):
    places = {"empty": tmp_path / "empty", "out": tmp_path / "review", "file": tmp_path / "file.txt",
              "study": reviewed[0]}
    places["empty"].mkdir()
    places["file"].write_text("")
    status = main(["review", *[argument.format(**places) for argument in arguments],
                   "--scheduler", client.scheduler.address])
    errors = capsys.readouterr().err.splitlines()
    assert status == 2
    assert len(errors) == 1 and errors[0].startswith("vexo review: error: ") and message in errors[0]
    assert not places["out"].exists() and not (reviewed[0] / "index.html").exists()


def corrupt_json(annotations, frames):
    (annotations / BUSY / "output_pp_4.json").write_text('{"image_path": "')


def remove_first_image(annotations, frames):
    (frames / BUSY / "0000.jpg").unlink()


def remove_flagged_image(annotations, frames):
    (frames / BUSY / f"{VANISHED_FRAME:04d}.jpg").unlink()


def break_a_box(annotations, frames):
    """A box of three numbers: the frame loads, and its picture, drawn after those of four frames, fails."""
    frame = annotations / BUSY / f"output_pp_{VANISHED_FRAME}.json"
    document = json.loads(frame.read_text())
    document["detections"][0]["xyxy"] = [[1, 2, 3]]
    frame.write_text(json.dumps(document))


@pytest.mark.parametrize("damage, failure", [
    (corrupt_json, "loading the annotation files: output_pp_4.json: JSONDecodeError"),
    (remove_first_image, "loading the annotation files: output_pp_0.json: its frame image is missing"),
    (remove_flagged_image, "loading the annotation files: output_pp_8.json: its frame image is missing"),
    (break_a_box, "the pictures of frame 8: ValueError"),
])
def test_a_window_that_does_not_load_fails_alone(reviewed, client, tmp_path, capsys, damage, failure):
    annotations = copy_study(reviewed, tmp_path)
    damage(annotations, tmp_path / "frames")
    out = tmp_path / "review"
    status = main(["review", str(annotations), "--out", str(out), "--scheduler", client.scheduler.address])
    assert status == 1
    errors = capsys.readouterr().err
    assert f"vexo review: failed: {annotations / BUSY}: {failure}" in errors
    index = (out / "index.html").read_text()
    assert f"failed: {failure}" in index and f'href="{BUSY}/index.html"' not in index
    assert index.index(BUSY) < index.index(QUIET)  # the failed window needs attention first
    assert (out / QUIET / "index.html").exists() and not (out / BUSY).exists()  # nothing half-done is left
