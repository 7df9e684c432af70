"""The hot functions keep no reference to their inputs and no memory, on success and on failure."""
import gc
import json
import pathlib
import subprocess
import sys
import tracemalloc

import numpy as np
from PIL import Image

import vexo_utils as vu

CALLS = 2000  # per case, once to fill the libraries' caches, then again in measured batches
BATCHES = 8
MAX_GROWTH_PER_CALL = 8  # bytes in the batch that grew least; a leaked object of any kind takes more, in
# every batch. Caches and free lists of the interpreter and the libraries still take and give back up to
# about 20 KB now and then, for a few batches in a row at times: only the least of many batches tells.


def square(top, left, size, dtype=np.uint8):
    mask = np.zeros((48, 64), dtype)
    mask[top:top + size, left:left + size] = 1
    return mask


def cases(tmp_path):
    """(label, inputs whose reference counts must not change, call, share of CALLS) for valid and failing calls."""
    masks = {"Box0": square(4, 4, 20), "Box1": square(10, 14, 16), "Box2": square(30, 40, 10)}
    areas = {key: int(np.count_nonzero(mask)) for key, mask in masks.items()}
    floats = {key: mask.astype(np.float64) for key, mask in masks.items()}
    wrong_shape = np.ones((5, 5), np.uint8)
    frame = tmp_path / "frame.png"
    Image.new("RGB", (64, 48)).save(frame)
    polygon = "0 0.1 0.1 0.5 0.1 0.5 0.5 0.1 0.5"
    annotation = tmp_path / "clip" / "output_pp_7.json"
    annotation.parent.mkdir()
    annotation.write_text(json.dumps({"image_path": str(frame), "detections": [
        {"object_id": 1, "formatted_polygon": [polygon]}, {"object_id": 2, "formatted_polygon": [polygon]}]}))
    broken = tmp_path / "broken.json"
    broken.write_text('{"image_path": "x", "detections": [{"formatted_polygon": ["0 1 x"]}]}')
    image = Image.new("RGBA", (64, 48))
    path, broken_path = str(annotation), str(broken)
    mask_list = list(masks.values())
    return [
        ("table", [masks, areas, *masks.values()], lambda: vu.intersection_between_masks(masks, areas), 1),
        ("table through NumPy", [floats, *floats.values()], lambda: vu.intersection_between_masks(floats, areas), 1),
        ("table, missing area", [masks, areas], lambda: vu.intersection_between_masks(masks, {"Box0": 400}), 1),
        ("pair", [masks["Box0"]], lambda: vu.calculate_masks_intersection_new(masks["Box0"], masks["Box1"], 400, 1), 1),
        ("pair of other shapes", [wrong_shape], lambda: vu.calculate_masks_intersection(masks["Box0"], wrong_shape), 1),
        ("unbound arguments", [masks], lambda: vu.intersection_between_masks(masks, x=1), 1),
        ("rasterise", [path], lambda: vu.process_json_and_generate_masks(path, 48, 64), 1),
        ("rasterise, bad polygon", [broken_path], lambda: vu.process_json_and_generate_masks(broken_path, 48, 64), 1),
        ("tint", [image, mask_list, *mask_list], lambda: vu.draw_masks_on_image(image, mask_list), 1),
    ]


def measure(tmp_path):
    """Labels of the cases that kept references or memory, with what they kept."""
    too_much = {}
    for label, inputs, call, share in cases(tmp_path):
        calls = int(CALLS * share)

        def run(times):
            for _ in range(times):
                try:
                    call()
                except Exception:
                    pass

        growth = []
        tracemalloc.start()  # before the first batch: blocks the libraries replace later are then traced too
        try:
            run(calls)
            gc.collect()
            counts = [sys.getrefcount(item) for item in inputs]
            for _ in range(BATCHES):
                before = tracemalloc.get_traced_memory()[0]
                run(calls // BATCHES * 2)
                gc.collect()
                growth.append(tracemalloc.get_traced_memory()[0] - before)
        finally:
            tracemalloc.stop()
        if [sys.getrefcount(item) for item in inputs] != counts:
            too_much[label] = "references to the inputs changed"
        elif min(growth) > calls // BATCHES * 2 * MAX_GROWTH_PER_CALL:
            too_much[label] = growth
    return too_much


def test_hot_functions_keep_nothing(tmp_path):
    # A fresh interpreter: what earlier tests left behind (threads, caches, garbage) stays out of the figures.
    result = subprocess.run([sys.executable, __file__, str(tmp_path)], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    assert json.loads(result.stdout.splitlines()[-1]) == {}


if __name__ == "__main__":
    print(json.dumps(measure(pathlib.Path(sys.argv[1]))))
