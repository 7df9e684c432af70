"""`vexo review` of a `vexo run` OUT against `vexo review` of the same windows unpacked, with the frames kept."""
import json
import os
import shutil

import cv2
import pytest

from run_study import Standins, write_pig_study
from study import tree
from vexo_pipeline import ExtractSettings, RunSettings, TrackSettings, review_study, run_study
from vexo_pipeline.review import window_files as review_files
from vexo_pipeline.cli import main
from vexo_pipeline.review.plan import find_store_chains
from vexo_pipeline.review.tasks import ChainJob, ReviewSettings, review_chain
from vexo_pipeline.store import RecordingStore
from vexo_pipeline.run.unpack import unpack_study

pytestmark = pytest.mark.filterwarnings("ignore:The given NumPy array is not writable:UserWarning")

DATE = "20230615"
VIDEO = "Camera9_1_20230615084000"
FLAGGED = "0.05min_to_0.1min"  # its first frames get two pigs in one place and a vanished pig
EXTRACTION = dict(sample_step=1, time_step=0.05, frame_skip=3, resize_dim=(0, 360))


def flag_window(out, date, video, window):
    """Rewrites a recording's store with one window's first frames flagged: the second pig's outline is the
    first's in frame 0, and it has none in frame 1."""
    store = RecordingStore(str(out), date, video)
    record, windows = store.record, [(entry, store.read_window(entry["window"])) for entry in store.windows()]
    os.remove(store.archive)
    os.remove(store.record_file)
    rewritten = RecordingStore(str(out), date, video, record["settings"],
                               {key: record[key] for key in ("video_path", "camera", "side")})
    for entry, files in windows:
        if entry["window"] == window:
            files = [(name, _flagged(name, data)) for name, data in files]
        rewritten.append(entry["window"], files, {key: entry[key] for key in ("start", "end", "crop")})
    if record["complete"]:
        rewritten.finish()


def _flagged(name, data):
    if name not in ("output_pp_0.json", "output_pp_1.json"):
        return data
    document = json.loads(data)
    first, second = document["detections"][:2]
    if name == "output_pp_0.json":
        second.update(xyxy=first["xyxy"], formatted_polygon=first["formatted_polygon"])
    else:
        second.update(xyxy=[], formatted_polygon=[])
    return json.dumps(document).encode()


@pytest.fixture(scope="module")
def out(tmp_path_factory, dask_client):
    """A `vexo run` OUT of the pig study with its frames kept, one window of camera 9 flagged."""
    root = tmp_path_factory.mktemp("review-store")
    recordings = write_pig_study(root / "recordings")
    out = root / "out"
    extract = ExtractSettings(str(recordings), str(out / "frames"), **EXTRACTION)
    settings = RunSettings(extract, TrackSettings(extract.output, str(out), pigs=2, seed_step=1), keep_frames=True)
    assert run_study(settings, Standins(), client=dask_client).failures == []
    flag_window(out, DATE, VIDEO, FLAGGED)
    return out


@pytest.fixture
def frames_gone(out, tmp_path):
    """OUT as a run without --keep-frames leaves it, for the test's time."""
    aside = tmp_path / "frames-aside"
    os.rename(out / "frames", aside)
    try:
        yield out
    finally:
        os.rename(aside, out / "frames")


def pages(review, root):
    """The review's files but its log, by path; the paths that name where the files were read made alike."""
    found = {}
    for name, data in tree(review).items():
        if data is not None:
            found[name] = data.replace(str(root).encode(), b"ROOT").replace(b".tar.gz/", b"/")
    return found


def image_size(path):
    return cv2.imread(str(path)).shape


@pytest.fixture(scope="module")
def unpacked_review(out, dask_client, tmp_path_factory):
    """The pages `vexo review` writes for the unpacked windows, their frames read from OUT/frames."""
    folder = tmp_path_factory.mktemp("unpacked")
    unpack_study(str(out), str(folder / "annotations"))
    report = review_study(folder / "annotations", folder / "review", client=dask_client)
    assert report.failed == 0 and report.flagged == 1
    return report, pages(folder / "review", folder / "annotations")


@pytest.mark.parametrize("frames", ["extracted again", "kept"])
def test_a_store_is_reviewed_as_its_unpacked_windows(request, out, unpacked_review, dask_client, tmp_path, frames):
    if frames == "extracted again":
        request.getfixturevalue("frames_gone")
    report = review_study(out, tmp_path / "review", client=dask_client)
    expected_report, expected = unpacked_review
    assert (report.failed, report.flagged, report.reviewed, report.frames) == \
        (0, 1, expected_report.reviewed, expected_report.frames)
    got = pages(tmp_path / "review", out)
    assert got.keys() == expected.keys()
    assert [name for name in got if got[name] != expected[name]] == []
    assert f"{DATE}/{VIDEO}/{FLAGGED}/frame_0.jpg" in got
    window_page = (tmp_path / "review" / DATE / VIDEO / FLAGGED / "index.html").read_text()
    assert f"<code>{out / DATE / VIDEO}.tar.gz/{FLAGGED}</code>" in window_page


def test_only_the_flagged_window_is_extracted_again_and_scratch_is_emptied(out, frames_gone, tmp_path,
                                                                          monkeypatch):
    extracted = []
    extract = review_files.extract_stored_frames
    kept = tmp_path / "frames-aside" / DATE

    def counted(store, entry, folder, first_only=False):
        extracted.append((entry["window"], first_only))
        written = extract(store, entry, folder, first_only)
        if first_only:  # the frame the clip loader sizes the masks by has the size of the window's frames
            side = store.record["side"]
            video = os.path.basename(store.archive)[:-len(".tar.gz")]
            assert image_size(os.path.join(folder, side, "0000.jpg")) == \
                image_size(kept / video / entry["window"] / side / "0000.jpg")
        return written

    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(review_files, "extract_stored_frames", counted)
    monkeypatch.setattr("tempfile.tempdir", str(scratch))
    chain = next(chain for chain in find_store_chains(str(out)) if chain.camera == "9")
    settings = ReviewSettings(str(out), str(tmp_path / "review"), stored=True)
    result = review_chain(ChainJob(chain, [], None), settings)
    assert result.failures == [] and result.counts.flagged_windows == 1
    windows = [window for video in chain.recordings for window in
               (entry["window"] for entry in RecordingStore(str(out), DATE, video).windows())]
    assert len(windows) == 4
    assert [window for window, first_only in extracted if not first_only] == [FLAGGED]
    assert sorted(window for window, first_only in extracted if first_only) == sorted(windows)
    assert os.listdir(scratch) == []


def copy_store(out, copy):
    (copy / DATE).mkdir(parents=True)
    for name in (".vexo-run.json", f"{DATE}/{VIDEO}.tar.gz", f"{DATE}/.{VIDEO}.vexo-store.json"):
        shutil.copy(out / name, copy / name)
    return copy


def test_a_stored_window_that_does_not_read_fails_alone(out, dask_client, tmp_path, capsys):
    copy = copy_store(out, tmp_path / "copy")
    store = RecordingStore(str(copy), DATE, VIDEO)
    damaged, kept = (entry["window"] for entry in store.windows())
    with open(store.archive, "r+b") as archive:
        archive.seek(store.entry(damaged)["offset"] + 20)
        archive.write(bytes(40))
    status = main(["review", str(copy), "--out", str(tmp_path / "review"), "--scheduler", dask_client.scheduler.address])
    failed = [line for line in capsys.readouterr().err.splitlines() if line.startswith("vexo review: failed: ")]
    assert status == 1
    assert len(failed) == 1 and failed[0].startswith(f"vexo review: failed: {store.archive}/{damaged}: ")
    assert "does not read" in failed[0]
    assert (tmp_path / "review" / DATE / VIDEO / kept / "index.html").exists()
    assert not (tmp_path / "review" / DATE / VIDEO / damaged).exists()


def damaged_study_record(out):
    (out / ".vexo-run.json").write_text("{")


@pytest.mark.parametrize("damage, message", [
    (damaged_study_record, "cannot read the study record"),
])
def test_a_bad_store_is_one_line_and_status_2_with_nothing_written(out, dask_client, tmp_path, capsys, damage,
                                                                   message):
    copy = copy_store(out, tmp_path / "copy")
    damage(copy)
    status = main(["review", str(copy), "--out", str(tmp_path / "deep" / "review"),
                   "--scheduler", dask_client.scheduler.address])
    errors = capsys.readouterr().err.splitlines()
    assert status == 2
    assert len(errors) == 1 and errors[0].startswith("vexo review: error: ") and message in errors[0]
    assert not (tmp_path / "deep").exists()
