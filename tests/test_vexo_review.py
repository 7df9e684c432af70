"""`vexo review` on a tiny tracked study, on a real two-process Dask cluster, its pages checked in Chromium;
the list pages' bounds and the attention ranking on synthetic entries."""
import csv
import json
import os
import random
import re
import shutil
from html.parser import HTMLParser
from pathlib import Path

import cv2
import numpy as np
import pytest

from vexo_pipeline import review_study
from vexo_pipeline.annotation_files import detection
from vexo_pipeline.cli import main
from vexo_pipeline.review.pages import (ROWS_PER_PAGE, ChainCounts, ChainListed, NamedBox, WindowListed,
                                        attention_pages, chain_pages, index_pages)
from vexo_pipeline.review.study_store import ATTENTION_RANKING, AttentionEntry, StudyStore
from vexo_pipeline.review.tasks import WindowReviewed
from worker_kills import has_file, worker_killed_when

WIDTH, HEIGHT = 200, 120
DAY1, DAY2 = "20230615", "20230616"
BUSY = f"{DAY1}/Camera7_1_20230615083000/0min_to_0.1min"
QUIET = f"{DAY1}/Camera7_1_20230615083000/0.1min_to_0.2min"
UNTRACKED = f"{DAY1}/Camera7_1_20230615083000/0.2min_to_0.3min"  # tracking failed: a summary row, no folder
BROKEN = f"{DAY1}/Camera9_1_20230615084000/0min_to_0.1min"       # its annotation file does not parse
CALM = f"{DAY1}/Camera9_1_20230615084000/0.1min_to_0.2min"
VANISHING = f"{DAY2}/Camera7_1_20230616090000/0min_to_0.1min"
# camera 9's second day: the recording started first is named second, and minute 10 comes after minute 2
LATE_DAY2 = [f"{DAY2}/Camera9_2_20230616080000/2min_to_2.1min", f"{DAY2}/Camera9_2_20230616080000/10min_to_10.1min",
             f"{DAY2}/Camera9_1_20230616090000/0min_to_0.1min"]
OVERLAP_FRAMES = [3, 4, 5, 6]   # Box1 lies inside Box0: one pair over the threshold, one episode
VANISHED_FRAME = 8              # Box2's mask is empty
VANISHING_FRAMES = [1, 2]       # in VANISHING, Box2's mask is empty
WINDOWS = {BUSY: (10, "busy"), QUIET: (6, "quiet"), BROKEN: (6, "quiet"), CALM: (4, "quiet"),
           VANISHING: (6, "vanishing"), **{name: (4, "quiet") for name in LATE_DAY2}}
REVIEWED = [name for name in WINDOWS if name != BROKEN]
SUMMARY = [("7", DAY1, "Camera7_1_20230615083000", "0min_to_0.1min", "10", "3", "initializer", "0", "3", "", "False",
            ""),
           ("7", DAY1, "Camera7_1_20230615083000", "0.1min_to_0.2min", "6", "3", "<b>matcher</b>", "0", "3", "",
            "False", ""),
           ("7", DAY1, "Camera7_1_20230615083000", "0.2min_to_0.3min", "6", "0", "none", "", "", "", "False",
            "no frame shows every pig <once>"),
           ("9", DAY1, "Camera9_1_20230615084000", "0min_to_0.1min", "6", "3", "initializer", "0", "3", "", "False",
            ""),
           ("9", DAY1, "notes", "0min_to_0.1min", "6", "3", "initializer", "0", "3", "", "False", ""),  # no video
           ("9", DAY1, "Camera9_1_20230615084000", "later", "6", "3", "initializer", "0", "3", "", "False", "")]
CHAIN_PAGES = [f"{DAY1}/camera-7.html", f"{DAY1}/camera-9.html", f"{DAY2}/camera-7.html", f"{DAY2}/camera-9.html"]


def ellipse(center, radii):
    mask = np.zeros((HEIGHT, WIDTH), np.uint8)
    cv2.ellipse(mask, center, radii, 0, 0, 360, 1, -1)
    return mask


def pigs_of(frame, kind):
    """Three pigs' masks; when busy the second walks into the first and the third vanishes once."""
    second = (60, 60) if kind == "busy" and frame in OVERLAP_FRAMES else (110 + frame, 30)
    gone = (kind == "busy" and frame == VANISHED_FRAME) or (kind == "vanishing" and frame in VANISHING_FRAMES)
    third = np.zeros((HEIGHT, WIDTH), np.uint8) if gone else ellipse((160, 85), (22, 14))
    return [ellipse((60, 60), (32, 22)), ellipse(second, (10, 7)), third]


def write_window(annotations, frames_folder, name, frames, kind):
    folder, images = annotations / name, frames_folder / name
    folder.mkdir(parents=True)
    images.mkdir(parents=True)
    for frame in range(frames):
        masks = pigs_of(frame, kind)
        image = np.full((HEIGHT, WIDTH, 3), (40, 70, 50), np.uint8)
        for number, mask in enumerate(masks):
            image[mask > 0] = (150 + 30 * number, 140, 200)
        image_path = images / f"{frame:04d}.jpg"
        cv2.imwrite(str(image_path), image)
        document = {"image_path": str(image_path),
                    "detections": [detection(number + 1, mask) for number, mask in enumerate(masks)]}
        (folder / f"output_pp_{frame}.json").write_text(json.dumps(document))


def write_study(root):
    annotations = root / "annotations"
    for name, (frames, kind) in WINDOWS.items():
        write_window(annotations, root / "frames", name, frames, kind)
    (annotations / BROKEN / "output_pp_2.json").write_text('{"image_path": "')
    (annotations / VANISHING).with_name("notes").mkdir()        # not a window: no number in its name
    (annotations / VANISHING).with_name("xmin_to_ymin").mkdir()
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


BROKEN_FAILURE = "loading the annotation files: output_pp_2.json: JSONDecodeError"


def test_the_windows_reports_pictures_and_log(reviewed):
    annotations, out, report = reviewed
    frames = sum(WINDOWS[name][0] for name in REVIEWED)
    assert (report.reviewed, report.flagged, report.frames, report.failed) == (len(REVIEWED), 2, frames, 1)
    assert [(failure.what, failure.error.startswith(BROKEN_FAILURE)) for failure in report.failures] == \
        [(str(annotations / BROKEN), True)]
    rows = report_rows(out / BUSY)
    assert [(row["Frame ID"], row["Box Pair"] or row["Box ID"]) for row in rows] == \
        [(str(frame), "Box1-Box0") for frame in OVERLAP_FRAMES] + [(str(VANISHED_FRAME), "Box2")]
    pictures = sorted(path.name for path in (out / BUSY).iterdir() if path.suffix in (".jpg", ".png"))
    assert pictures == sorted(f"frame_{frame}{suffix}" for frame in OVERLAP_FRAMES + [VANISHED_FRAME]
                              for suffix in (".jpg", "_heatmap.png"))
    assert sorted(path.name for path in (out / QUIET).iterdir()) == ["index.html"]
    assert not (out / BROKEN).exists() and not (out / UNTRACKED).exists()
    log = Path(report.log_path).read_text()
    assert f"Tracking question report saved to {out / BUSY / 'tracking_question_report.csv'}" in log
    assert "dict_keys" not in log  # no box is named without a predictor
    assert re.findall(r"^# (camera \d, \d+)$", log, re.MULTILINE) == \
        [f"camera 7, {DAY1}", f"camera 9, {DAY1}", f"camera 7, {DAY2}", f"camera 9, {DAY2}"]
    assert re.findall(r"^# window (\S+): ", log, re.MULTILINE) == \
        [BUSY, QUIET, UNTRACKED, BROKEN, CALM, VANISHING, *LATE_DAY2]


@pytest.fixture(scope="module")
def browser():
    from playwright.sync_api import sync_playwright

    assert shutil.which("chromium"), "scripts/bootstrap installs Chromium from the system's packages"
    with sync_playwright() as playwright:
        chromium = playwright.chromium.launch(executable_path=shutil.which("chromium"), args=["--no-sandbox"])
        yield chromium
        chromium.close()


class BrowserPage:
    """One tab: the console errors of every page it opens, a screenshot of each kept under `shots`."""

    def __init__(self, browser, shots):
        self.page = browser.new_page(viewport={"width": 1366, "height": 800})
        self.shots = shots
        self.errors = []
        self.page.on("console", lambda message: self.errors.append(message.text) if message.type == "error" else None)
        self.page.on("pageerror", lambda error: self.errors.append(str(error)))

    def opened(self, path):
        self.page.goto(path.as_uri())
        return self.shown()

    def followed(self, selector):
        """Clicks the link at `selector` and returns the page's path on disk."""
        self.page.click(selector)
        return self.shown()

    def shown(self):
        self.page.wait_for_load_state("load")
        path = Path(self.page.url.split("#")[0][len("file://"):])
        self.page.screenshot(path=str(self.shots / f"{len(list(self.shots.iterdir()))}.png"), full_page=True)
        return path

    def cells(self, selector, column):
        return [row.query_selector_all("td")[column].inner_text() for row in self.page.query_selector_all(selector)]

    def links(self, selector):
        return [link.get_attribute("href") for link in self.page.query_selector_all(selector)]

    def images_loaded(self):
        return self.page.evaluate("Array.from(document.images).map(i => i.complete && i.naturalWidth > 0)")

    def counts(self):
        return {element.get_attribute("data-count"): element.inner_text()
                for element in self.page.query_selector_all("[data-count]")}


@pytest.fixture
def tab(browser, tmp_path):
    return BrowserPage(browser, tmp_path)


def test_from_the_index_through_a_chain_to_a_window_in_a_browser(reviewed, tab):
    annotations, out, _ = reviewed
    tab.opened(out / "index.html")
    assert tab.links("table.chains a") == CHAIN_PAGES
    assert tab.cells("table.chains tbody tr", 2) == ["3", "2", "1", "3"]   # windows
    assert tab.cells("table.chains tbody tr", 4) == ["0", "1", "0", "0"]   # failed
    assert f"{len(REVIEWED)} reviewed, 2 with flagged frames, 1 failed to review" in tab.page.inner_text("body")

    assert tab.followed('table.chains a[href$="20230615/camera-7.html"]') == out / CHAIN_PAGES[0]
    windows = tab.cells("table.windows tbody tr", 1)
    assert windows == [name.split("/", 1)[1] for name in (BUSY, QUIET, UNTRACKED)]
    assert tab.links("table.windows a") == [f"{name.split('/', 1)[1]}/index.html" for name in (BUSY, QUIET)]
    assert tab.cells("table.windows tbody tr", 2)[2] == "no annotation files"
    assert tab.page.query_selector("table.windows tbody tr:nth-child(3)").inner_text().endswith(
        "no frame shows every pig <once>")

    assert tab.followed(f'table.windows a[href="{BUSY.split("/", 1)[1]}/index.html"]') == out / BUSY / "index.html"
    assert tab.followed(f"nav a:text('Camera 7, {DAY1}')") == out / CHAIN_PAGES[0]
    assert tab.page.url.endswith("#w-1")
    assert tab.followed("nav a:text('Study index')") == out / "index.html"

    tab.opened(out / CHAIN_PAGES[3])
    assert tab.cells("table.windows tbody tr", 1) == [name.split("/", 1)[1] for name in LATE_DAY2]
    for name, flagged in ((BUSY, 5), (QUIET, 0), (VANISHING, len(VANISHING_FRAMES))):
        tab.opened(out / name / "index.html")
        loaded = tab.images_loaded()
        assert all(loaded) and len(loaded) == 2 * flagged
        rows = report_rows(out / name)
        counts = tab.counts()
        assert counts["frames"] == str(WINDOWS[name][0])
        assert counts["objects"] == "3"
        assert counts["flagged-frames"] == str(flagged) == str(len({row["Frame ID"] for row in rows}))
        assert counts["vanished-masks"] == str(sum(row["Report type"] == "Zero area detected" for row in rows))
        assert counts["overlap-rows"] == str(sum(row["Report type"] == "High overlap mask detected" for row in rows))
        assert len(tab.page.query_selector_all("table.report tbody tr")) == len(rows)
        assert counts["episodes"] == ("1" if name == BUSY else "0")
        assert tab.page.query_selector_all("img:not([alt])") == []
        assert (tab.page.query_selector("p.quiet") is None) == bool(flagged)
        assert tab.page.query_selector("table.tracking td:nth-child(4)") is None or \
            tab.page.query_selector("table.tracking td:nth-child(4)").inner_text() == name.rsplit("/", 1)[1]
        for link in tab.links("body > nav a"):
            assert (out / name / link.split("#")[0]).resolve().is_file()
    assert tab.errors == []


def test_the_keys_step_through_the_flagged_frames(reviewed, tab):
    tab.opened(reviewed[1] / BUSY / "index.html")
    focused = []
    for key in ("j", "j", "k", "ArrowRight", "ArrowRight", "ArrowRight", "ArrowRight", "ArrowRight"):
        tab.page.keyboard.press(key)
        focused.append(tab.page.evaluate("document.activeElement.id"))
    assert focused == ["frame-3", "frame-4", "frame-3", "frame-4", "frame-5", "frame-6", "frame-8", "frame-8"]


def test_the_attention_page_in_a_browser(reviewed, tab):
    out = reviewed[1]
    tab.opened(out / "index.html")
    assert tab.followed("a:text('Needs attention')") == out / "attention.html"
    assert tab.cells("table.attention tbody tr", 1) == [BROKEN, BUSY, VANISHING]
    assert tab.links("table.attention td:nth-child(2) a") == [f"{BUSY}/index.html", f"{VANISHING}/index.html"]
    assert tab.followed(f'table.attention a[href="{VANISHING}/index.html"]') == out / VANISHING / "index.html"
    tab.opened(out / "attention.html")
    assert tab.followed("table.attention tr:nth-child(1) td:nth-child(3) a") == out / CHAIN_PAGES[1]
    assert tab.page.url.endswith("#w-1")
    assert tab.errors == []


class Text(HTMLParser):
    """A page's text and the tags it opens."""

    def __init__(self, html):
        super().__init__()
        self.text, self.tags = [], []
        self.feed(html)

    def handle_starttag(self, tag, attributes):
        self.tags.append(tag)

    def handle_data(self, data):
        self.text.append(data)


@pytest.mark.parametrize("page", [f"{QUIET}/index.html", CHAIN_PAGES[0]])
def test_text_from_files_is_shown_as_text(reviewed, page):
    parsed = Text((reviewed[1] / page).read_text())
    assert "b" not in parsed.tags and "once" not in parsed.tags
    assert "<b>matcher</b>" in parsed.text


# ---- the list pages on synthetic entries ------------------------------------------------------------

def synthetic_window(number):
    """A chain page's row as a busy study has them: most reviewed, some failed, a tracking row each."""
    row = {"camera": "7", "date": DAY1, "recording": "Camera7_1_20230615083000", "window": f"{number}min_to_{number + 1}min",
           "frames": "150", "pigs_seeded": "10", "seed_route": "initializer after a failed matcher", "seed_frame": "0",
           "tracks_kept": " ".join(f"Box{k}" for k in range(10)), "stacked_boxes": "Box3 Box7", "resumed": "False",
           "failure": ""}
    if number % 50 == 0:
        return WindowListed(row["recording"], row["window"], failure="loading the annotation files: output_pp_12.json: "
                            "its frame image is missing: /shared/frames/20230615/Camera7_1/0min_to_0.1min/0012.jpg",
                            tracking_row=row)
    named = NamedBox("Box4", 37, ["Box4"] * 5) if number % 7 == 0 else None
    return WindowListed(row["recording"], row["window"], tracking_row=row,
                        reviewed=WindowReviewed(150, 10, number % 40, number % 3, number % 5, named, []))


def synthetic_attention(number):
    return AttentionEntry(f"{DAY1}/Camera7_1_20230615083000/{number}min_to_{number + 1}min",
                          f"{DAY1}/camera-7-{number // ROWS_PER_PAGE + 1}.html#w-{number + 1}",
                          "loading the annotation files: JSONDecodeError" if number % 9 == 0 else "",
                          number % 40, number % 3, "Box4" if number % 7 == 0 else "", number % 5)


def pager_links(html):
    return re.findall(r'<a rel="(prev|next)" href="([^"]+)">', html)


def check_paged(pages, stem):
    """Every page under 2 MB, each linked to its neighbours."""
    names = [name for name, _ in pages]
    assert names == [f"{stem}.html"] + [f"{stem}-{number}.html" for number in range(2, len(pages) + 1)]
    for number, (name, html) in enumerate(pages):
        expected = ([("prev", names[number - 1])] if number else []) + \
                   ([("next", names[number + 1])] if number + 1 < len(pages) else [])
        assert pager_links(html) == expected
        assert len(html.encode()) < 2 * 1024 * 1024


def test_no_list_page_grows_with_the_study():
    windows = [synthetic_window(number) for number in range(7200)]
    header = list(windows[1].tracking_row)
    chain = list(chain_pages(DAY1, "7", windows, header, "index.html"))
    assert len(chain) == 7200 // ROWS_PER_PAGE + (7200 % ROWS_PER_PAGE > 0)
    check_paged(chain, "camera-7")
    assert sum(html.count("<tr class=") for _, html in chain) == 7200

    attention = list(attention_pages((synthetic_attention(number) for number in range(1234)), 1234, ATTENTION_RANKING))
    check_paged(attention, "attention")
    assert len(attention) == 3 and sum(html.count("<tr class=") for _, html in attention) == 1234

    counts = ChainCounts()
    for listed in windows:
        counts.add(listed)
    chains = [ChainListed(f"2023{number:04d}", str(camera), counts) for number in range(60) for camera in range(20)]
    check_paged(list(index_pages("/shared/annotations", chains, counts, 1234)), "index")


def test_the_attention_ranking():
    """Each key of the ranking decides one pair: a key ranked the wrong way round changes the order."""
    entries = [AttentionEntry(path, "20230615/camera-7.html#w-1", failure, flagged, vanished, named, episodes)
               for path, failure, flagged, vanished, named, episodes in [
                   ("d/v/a-failed", "JSONDecodeError", 0, 0, "", 0),
                   ("d/v/b-most-flagged", "", 9, 0, "", 0),
                   ("d/v/c-most-vanished", "", 3, 3, "", 0),
                   ("d/v/d-named", "", 3, 1, "Box2", 0),
                   ("d/v/e-most-episodes", "", 3, 1, "", 5),
                   ("d/v/f-tie", "", 3, 1, "", 2),
                   ("d/v/g-tie", "", 3, 1, "", 2),
                   ("d/v/h-least", "", 1, 0, "", 0)]]
    ranked = [entry.path for entry in entries]
    shuffled = entries[::-1]
    random.Random(5).shuffle(shuffled)
    with StudyStore() as store:
        store.add_attention(shuffled)
        [(_, html)] = attention_pages(store.ranked_attention(), store.attention_count(), ATTENTION_RANKING)
    assert re.findall(r'<tr class="[^"]*"><td class="number">\d+</td><td>(?:<a [^>]*>)?([^<]+)', html) == ranked
    assert "failed first, then those with the most flagged frames" in html


# ---- reruns and the user's files ----------------------------------------------------------------------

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
    linked = set()

    class Links(HTMLParser):
        def handle_starttag(self, tag, attributes):
            for name, value in attributes:
                if name in ("href", "src") and value and not value.startswith(("#", "data:")):
                    linked.add(os.path.normpath(os.path.join(folder, value.split("#")[0])))

    for page in out.rglob("*.html"):
        folder = page.parent
        linked.add(str(page))
        Links().feed(page.read_text())
    return linked


def files_under(out):
    return {str(path) for path in out.rglob("*") if path.is_file()}


def review_files(out):
    """The files under `out` a page could link: the run logs, the manifests and the user's files left out."""
    return {path for path in files_under(out) if not re.search(r"(/vexo-review-[\d-]+\.log|manifest|user\.txt)$", path)}


@pytest.mark.parametrize("out_inside_annotations", [False, True])
def test_a_rerun_replaces_the_pages_and_keeps_nothing_stale(reviewed, client, tmp_path, out_inside_annotations):
    annotations = copy_study(reviewed, tmp_path)
    out = annotations / "review" if out_inside_annotations else tmp_path / "review"
    first = review_study(annotations, out, client=client)
    users = [out / "user.txt", out / QUIET / "user.txt", out / LATE_DAY2[0] / "user.txt"]
    for path in users:
        path.write_text("kept: not the review's")
    # the vanished mask comes back, the quiet window is gone, so is camera 9's second day
    frame = annotations / BUSY / f"output_pp_{VANISHED_FRAME}.json"
    document = json.loads(frame.read_text())
    document["detections"][2] = detection(3, ellipse((160, 85), (22, 14)))
    frame.write_text(json.dumps(document))
    shutil.rmtree(annotations / QUIET)
    for name in LATE_DAY2:
        shutil.rmtree((annotations / name).parent, ignore_errors=True)
    second = review_study(annotations, out, client=client)

    assert (first.reviewed, second.reviewed, second.flagged) == (len(REVIEWED), len(REVIEWED) - 4, 2)
    assert review_files(out) == linked_files(out)
    assert all(path.read_text() == "kept: not the review's" for path in users)
    assert not (out / QUIET / "index.html").exists() and not (out / BUSY / f"frame_{VANISHED_FRAME}.jpg").exists()
    assert not (out / CHAIN_PAGES[3]).exists() and not (out / DAY2 / ".vexo-review-camera-9.manifest").exists()
    assert not (out / LATE_DAY2[2]).parent.exists()
    assert [row["Report type"] for row in report_rows(out / BUSY)] == ["High overlap mask detected"] * 4
    assert not list(out.rglob("*.journal"))


def test_a_chain_whose_worker_dies_is_reviewed_again_whole(reviewed, client, tmp_path):
    """The retry finds the pictures of the killed attempt in place: they are the review's, not the user's."""
    annotations = copy_study(reviewed, tmp_path)
    out = tmp_path / "review"
    with worker_killed_when(client, "review_chain", lambda: has_file(out / BUSY, lambda name: name.endswith(".jpg"))) \
            as killed:
        report = review_study(annotations, out, client=client)
    assert killed, "no picture was seen written"
    assert [failure.what for failure in report.failures] == [str(annotations / BROKEN)]
    assert report.reviewed == len(REVIEWED)
    assert review_files(out) == linked_files(out)


def test_a_rerun_clears_what_a_killed_attempt_left_half_written(reviewed, client, tmp_path):
    annotations = copy_study(reviewed, tmp_path)
    out = tmp_path / "review"
    review_study(annotations, out, client=client)
    left = [out / BUSY / ".report-k1ll3d0" / "tracking_question_report.csv", out / BUSY / ".frame_3.jpg.a1b2c3d4.tmp",
            out / DAY1 / ".camera-7.html.q9w8e7r6.tmp", out / DAY1 / "..vexo-review-camera-7.manifest.zz11yy22.tmp"]
    for path in left:
        path.parent.mkdir(exist_ok=True)
        path.write_text("cut short")
    kept = out / DAY1 / ".camera-70.html.q9w8e7r6.tmp"  # another camera's, and its chain is not reviewed here
    kept.write_text("not this chain's")

    review_study(annotations, out, client=client)
    assert [path for path in left if path.exists()] == [] and not (out / BUSY / ".report-k1ll3d0").exists()
    assert kept.exists()


def test_a_folder_of_other_files_is_refused_unless_overwrite(reviewed, client, tmp_path, capsys):
    out = tmp_path / "review"
    (out / "photos").mkdir(parents=True)
    (out / "photos" / "pig.jpg").write_text("the user's")
    arguments = ["review", str(reviewed[0]), "--out", str(out), "--scheduler", client.scheduler.address]
    assert main(arguments) == 2
    errors = capsys.readouterr().err.splitlines()
    assert len(errors) == 1 and errors[0].startswith("vexo review: error: ") and str(out / "photos" / "pig.jpg") in errors[0]
    assert files_under(out) == {str(out / "photos" / "pig.jpg")}

    assert main(arguments + ["--overwrite"]) == 1  # BROKEN fails
    assert (out / "index.html").is_file() and (out / "photos" / "pig.jpg").read_text() == "the user's"
    assert main(arguments) == 1  # now a review's folder
    assert (out / "photos" / "pig.jpg").read_text() == "the user's"


@pytest.mark.parametrize("overwrite", [False, True])
def test_a_window_never_overwrites_a_file_no_review_wrote(reviewed, client, tmp_path, overwrite):
    annotations = copy_study(reviewed, tmp_path)
    out = tmp_path / "review"
    shutil.move(annotations / QUIET, tmp_path / "quiet")
    review_study(annotations, out, client=client)
    (out / QUIET).mkdir()
    (out / QUIET / "index.html").write_text("the user's page")
    shutil.move(tmp_path / "quiet", annotations / QUIET)
    report = review_study(annotations, out, client=client, overwrite=overwrite)
    failed = {failure.what: failure.error for failure in report.failures}
    if overwrite:
        assert set(failed) == {str(annotations / BROKEN)}
        assert "Window" in (out / QUIET / "index.html").read_text()
    else:
        assert set(failed) == {str(annotations / BROKEN), str(annotations / QUIET)}
        assert f"{out / QUIET / 'index.html'} is in the way: no earlier review wrote it" in failed[str(annotations / QUIET)]
        assert (out / QUIET / "index.html").read_text() == "the user's page"
        assert "failed: " in (out / CHAIN_PAGES[0]).read_text().split("0.1min_to_0.2min")[1]


# ---- the named box, failures, bad input ------------------------------------------------------------

def test_the_named_box_with_a_real_sam2_image_predictor(reviewed, client, tmp_path, capsys):
    import torch
    from real_models import SAM2_CONFIG, SAM2_IMAGE_SIZE, sam2_model

    checkpoint = tmp_path / "sam2.pt"
    torch.save({"model": sam2_model().state_dict()}, checkpoint)
    annotations = copy_study(reviewed, tmp_path)
    for name in (QUIET, BROKEN, CALM):
        shutil.rmtree(annotations / name)
    shutil.rmtree(annotations / DAY2)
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
    assert f"{named} (test frame 3)" in (out / CHAIN_PAGES[0]).read_text()
    assert f"<td>{named}</td>" in (out / "attention.html").read_text()


def test_a_box_that_cannot_be_named_leaves_the_rest_of_the_page(reviewed, client, tmp_path):
    from track_models import PredictorWithoutImages

    annotations = copy_study(reviewed, tmp_path)
    shutil.rmtree(annotations / DAY2)
    out = tmp_path / "review"
    report = review_study(annotations, out, image_predictor_factory=PredictorWithoutImages(), client=client)
    assert [failure.what for failure in report.failures] == [str(annotations / BROKEN)] and report.reviewed == 3
    page = (out / BUSY / "index.html").read_text()
    assert "No box named: the overlap review failed (AttributeError: " in page
    assert page.count('<figure class="flagged"') == len(list((out / BUSY).glob("*.jpg")))  # every picture is there


@pytest.mark.parametrize("case, arguments, message", [
    ("no tracked recording", ["{empty}", "--out", "{out}"], "no tracked recording (<date>/Camera<n>_<n>_<YYYYMMDDhhmmss>/) under"),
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
    (places["empty"] / DAY1 / "Camera_without_a_number").mkdir(parents=True)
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
    shutil.rmtree(annotations / DAY2)
    damage(annotations, tmp_path / "frames")
    out = tmp_path / "review"
    status = main(["review", str(annotations), "--out", str(out), "--scheduler", client.scheduler.address])
    assert status == 1
    errors = capsys.readouterr().err
    assert f"vexo review: failed: {annotations / BUSY}: {failure}" in errors
    chain = (out / CHAIN_PAGES[0]).read_text()
    assert f"failed: {failure}" in chain and f'href="{BUSY.split("/", 1)[1]}/index.html"' not in chain
    attention = (out / "attention.html").read_text()
    assert attention.index(BUSY) < attention.index(BROKEN)  # both failed: by path
    assert (out / QUIET / "index.html").exists() and not (out / BUSY).exists()  # nothing half-done is left
