"""The demo's real-model mode, end to end on a tiny recording, with randomly
initialised weights saved where a researcher keeps real ones (the masks are noise;
the wiring must hold)."""
import argparse
import json
import re
import subprocess
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest
import torch

from real_models import SAM2_CONFIG, SAM2_IMAGE_SIZE, grounding_dino_model, grounding_dino_processor, sam2_model

DEMO = Path(__file__).resolve().parents[1] / "examples" / "demo.py"
sys.path.insert(0, str(DEMO.parent))
import demo_real_models  # noqa: E402  (lives beside the demo)


def write_recording(path, frames=10, size=(160, 96)):
    path.parent.mkdir(parents=True)
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"mp4v"), 25, size)
    for number in range(frames):
        frame = np.full((size[1], size[0], 3), (40, 70, 50), np.uint8)
        cv2.ellipse(frame, (50 + number, 40), (30, 15), 0, 0, 360, (170, 150, 235), -1)
        writer.write(frame)
    writer.release()


def test_real_models_mode_runs_every_step(tmp_path):
    write_recording(tmp_path / "recordings" / "week1" / "Camera61_2_20230615083000.mp4")
    detector = tmp_path / "detector"
    detector.mkdir()
    grounding_dino_processor(detector).save_pretrained(detector)
    grounding_dino_model().save_pretrained(detector)
    checkpoint = tmp_path / "sam2.pt"
    torch.save({"model": sam2_model().state_dict()}, checkpoint)
    output = tmp_path / "output"

    run = subprocess.run(
        [sys.executable, str(DEMO), str(tmp_path / "recordings"), "--detector", str(detector),
         "--sam2-config", SAM2_CONFIG, "--sam2-checkpoint", str(checkpoint),
         "--sam2-override", f"++model.image_size={SAM2_IMAGE_SIZE}", "--output", str(output),
         "--pigs", "1", "--minutes", "0.002", "--seed-step", "1", "--no-crop", "--frame-height", "0",
         "--device", "cpu"],
        capture_output=True, text=True, timeout=600)

    assert run.returncode == 0, run.stderr[-3000:]
    steps = re.findall(r"^=== (vexo \w+)", run.stdout, re.MULTILINE)
    assert steps == ["vexo extract", "vexo track", "vexo review"]
    assert re.search(r"^4 windows extracted \(9 frames\)", run.stdout, re.MULTILINE)
    windows = sorted(path.parent for path in (output / "annotations").rglob("output_pp_*.json"))
    assert windows, run.stdout
    for file in (output / "annotations").rglob("output_pp_*.json"):
        document = json.loads(file.read_text())
        assert Path(document["image_path"]).is_file()
        assert [d["object_id"] for d in document["detections"]] == [1]
    routes = [line.split(",")[6] for line in (output / "annotations" / "vexo-track-summary.csv").read_text().splitlines()[1:]]
    assert len(routes) == 4 and set(routes) <= {"initializer", "matcher", "initializer after a failed matcher", "none"}
    page = re.search(r"open the review: file://(\S+)$", run.stdout, re.MULTILINE).group(1)
    assert Path(page) == output.resolve() / "review" / "index.html" and Path(page).is_file()


@pytest.mark.parametrize("argv, real", [
    (["recordings", "--detector", "d", "--sam2-config", "c", "--sam2-checkpoint", "k"], True),
    (["kept_output"], False),
    (["recordings", "--detector", "d"], None),
    (["--detector", "d", "--sam2-config", "c", "--sam2-checkpoint", "k"], None),
])
def test_real_models_need_all_three_and_the_recordings(argv, real, capsys):
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", nargs="?")
    demo_real_models.add_arguments(parser)
    args = parser.parse_args(argv)

    if real is not None:
        assert demo_real_models.real_mode(parser, args) is real
        return
    with pytest.raises(SystemExit):
        demo_real_models.real_mode(parser, args)
    assert "need FOLDER (the recordings), --detector, --sam2-config and --sam2-checkpoint" in capsys.readouterr().err
