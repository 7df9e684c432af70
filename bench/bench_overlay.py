"""Tint overlay of 10 pig-shaped masks on a 720 x 1070 frame, and the first-frame
search's own work per tried frame on that frame size (the caller's models are
instant stand-ins)."""
import json
import os
import tempfile
import types

import numpy as np
import pandas as pd
import torch
from PIL import Image, ImageDraw
from shapely.geometry import Polygon, box

import vexo_utils as vu
from common import median_seconds, quietly, report

HEIGHT, WIDTH = 720, 1070


def pig_masks(dtype):
    """10 ellipses of about 15 500 pixels each, in two rows; a fifth of the frame is tinted."""
    rows, cols = np.ogrid[:HEIGHT, :WIDTH]
    masks = []
    for k in range(10):
        cy, cx = 180 + (k // 5) * 330, 107 + (k % 5) * 214
        inside = ((rows - cy) / 45.0) ** 2 + ((cols - cx) / 110.0) ** 2 <= 1.0
        masks.append(inside.astype(dtype))
    return masks


def point_drawing(image, masks):
    """The tint as a user would write it: each mask's coordinates handed to Pillow's point."""
    overlay = Image.new("RGBA", image.size, (255, 255, 255, 0))
    draw = ImageDraw.Draw(overlay)
    for index, mask in enumerate(masks):
        np.random.seed(42 + index)
        color = tuple(int(c) for c in np.random.randint(0, 256, 3)) + (128,)
        ys, xs = np.nonzero(mask > 0)
        if len(xs):
            draw.point(list(zip(xs.tolist(), ys.tolist())), fill=color)
    return Image.alpha_composite(image.convert("RGBA"), overlay)


def tint_benchmark():
    rng = np.random.default_rng(0)
    image = Image.fromarray(rng.integers(0, 256, (HEIGHT, WIDTH, 3), dtype=np.uint8))
    blank = Image.new("RGBA", image.size, (255, 255, 255, 0))
    tinted = Image.new("RGBA", image.size, (255, 255, 255, 0))  # the overlay these masks produce
    ImageDraw.Draw(tinted).bitmap((0, 0), Image.fromarray(np.any(pig_masks(bool), axis=0)), fill=(200, 100, 50, 128))
    for dtype in (bool, np.float32):
        masks = pig_masks(dtype)
        assert vu.draw_masks_on_image(image, masks).tobytes() == point_drawing(image, masks).tobytes()
        baseline = median_seconds(lambda: point_drawing(image, masks), repeats=5)
        native = median_seconds(lambda: vu.draw_masks_on_image(image, masks), repeats=31)
        floor = median_seconds(lambda: Image.alpha_composite(image.convert("RGBA"), blank), repeats=31)
        tinted_floor = median_seconds(lambda: Image.alpha_composite(image.convert("RGBA"), tinted), repeats=31)
        report(f"draw_masks_on_image, 10 masks {HEIGHT}x{WIDTH} {np.dtype(dtype).name}", [
            ("point drawing in Python", baseline), ("native", native),
            ("floor: alpha_composite, blank overlay", floor),
            ("alpha_composite, overlay with this tint", tinted_floor)])
        print(f"  native / floor = {native / floor:.2f}")


# ---- first-frame search ------------------------------------------------------------

class Inputs(dict):
    input_ids = torch.tensor([[101, 13021, 1012, 102]])


class Processor:
    """Instant detector: the same 10 pigs (and one dog) in every frame."""

    def __init__(self, masks):
        boxes = [[float(v) for v in (xs.min(), ys.min(), xs.max(), ys.max())]
                 for ys, xs in (np.nonzero(m[0]) for m in masks)]
        self.result = [{"scores": torch.linspace(0.9, 0.5, 11), "labels": ["pig"] * 10 + ["dog"],
                        "boxes": torch.tensor(boxes + [[5.0, 5.0, 50.0, 50.0]])}]

    def __call__(self, images, text, return_tensors):
        return types.SimpleNamespace(to=lambda device: Inputs(pixel_values=torch.zeros(1)))

    def post_process_grounded_object_detection(self, outputs, input_ids, text_threshold, target_sizes):
        return self.result


class Predictor:
    """Instant segmenter: float32 masks, N x 1 x H x W, as the predictor hands them over."""

    def __init__(self, masks):
        self.masks = masks

    def set_image(self, image):
        pass

    def predict(self, point_coords, point_labels, box, multimask_output):
        return self.masks[: len(box)], np.ones((len(box), 1), np.float32), None


def baseline_round(img_path, processor, model, predictor, pen_path, close_set_num):
    """One tried frame of the search as plain Python/NumPy, from the same description."""
    image = Image.open(img_path)
    inputs = processor(images=image, text="pig.", return_tensors="pt").to("cpu")
    with torch.no_grad():
        outputs = model(**inputs)
    result = processor.post_process_grounded_object_detection(
        outputs, inputs.input_ids, text_threshold=0.25, target_sizes=[image.size[::-1]])[0]
    scores, labels, boxes = result["scores"].cpu().numpy(), np.array(result["labels"]), result["boxes"].cpu().numpy()
    order = np.lexsort((boxes[:, 0], boxes[:, 1]))
    boxes, scores, labels = boxes[order], scores[order], labels[order]
    keep = labels == "pig" if (labels == "pig").any() else np.ones(len(labels), bool)
    boxes, scores, labels = boxes[keep], scores[keep], labels[keep]
    with open(pen_path) as f:
        polygon = Polygon([tuple(p) for p in json.load(f)["shapes"][0]["points"]])
    in_pen = [polygon.intersection(box(*b[:4])).area / box(*b[:4]).area * 100 >= 40 for b in boxes]
    boxes, scores, labels = boxes[in_pen], scores[in_pen], labels[in_pen]
    areas = (boxes[:, 2] - boxes[:, 0]) * (boxes[:, 3] - boxes[:, 1])
    keep = np.where(boxes[:, 1] < 0.5 * image.size[1], areas < 1500000, areas < 4000000)
    boxes, scores, labels = boxes[keep], scores[keep], labels[keep]
    predictor.set_image(np.array(image.convert("RGB")))
    masks, _, _ = predictor.predict(point_coords=None, point_labels=None, box=boxes, multimask_output=False)
    masks = masks.squeeze(1)
    keys = [f"Box{i}" for i in range(len(masks))]
    mask_areas = [int(np.count_nonzero(m)) for m in masks]
    table = np.zeros((len(keys), len(keys)))
    for i in range(len(keys)):
        for j in range(i):
            if mask_areas[i] <= 1:
                continue
            common = np.count_nonzero(masks[i] * masks[j])
            table[i, j] = common / mask_areas[i] * 100 if mask_areas[i] > 0 else 0
            table[j, i] = common / mask_areas[j] * 100 if mask_areas[j] > 0 else 0
    table = pd.DataFrame(table, index=keys, columns=keys)
    removed = []
    for row in table.index:
        for col in table.columns:
            if table.loc[row, col] > 8:
                r, c = int(row.replace("Box", "")), int(col.replace("Box", ""))
                ix = c if scores[r] > scores[c] else r
                if ix not in removed:
                    removed.append(ix)
    kept = np.array([i for i in range(len(keys)) if i not in removed])
    print(f"Boxes will be kept: {kept}, totally {len(kept)} keys")
    return len(kept) == close_set_num


def pen_frame(folder):
    """A smooth synthetic frame (it decodes like a camera frame, unlike noise) and a pen around it."""
    rows, cols = np.mgrid[:HEIGHT, :WIDTH]
    pixels = np.stack([rows * 255 // HEIGHT, cols * 255 // WIDTH, (rows + cols) % 256], axis=2).astype(np.uint8)
    frame = os.path.join(folder, "frame.jpg")
    Image.fromarray(pixels).save(frame)
    pen = os.path.join(folder, "pen.json")
    with open(pen, "w") as f:
        json.dump({"shapes": [{"points": [[0, 0], [WIDTH, 0], [WIDTH, HEIGHT], [0, HEIGHT]]}]}, f)
    return frame, pen


def search_benchmark():
    frames = 5
    model = lambda **inputs: None  # noqa: E731
    with tempfile.TemporaryDirectory() as folder:
        frame, pen = pen_frame(folder)
        names = [frame] * frames
        decode = median_seconds(lambda: np.array(Image.open(frame).convert("RGB")), repeats=11)
        for dtype in (bool, np.float32):
            masks = np.stack(pig_masks(dtype))[:, None]
            processor, predictor = Processor(masks), Predictor(masks)
            failing = quietly(lambda: vu.initializer("clip", names, processor, model, "cpu", predictor, step=1,
                                                   close_set_num=11, custom_pen_json_path=pen))
            accepted = quietly(lambda: vu.initializer("clip", names[:1], processor, model, "cpu", predictor,
                                                    custom_pen_json_path=pen))
            baseline = quietly(lambda: [baseline_round(n, processor, model, predictor, pen, 11) for n in names])
            assert accepted()[2] == 0
            report(f"initializer, per tried frame, 10 pigs, {HEIGHT}x{WIDTH}, {np.dtype(dtype).name} masks", [
                ("plain Python/NumPy round", median_seconds(baseline, repeats=7) / frames),
                ("native round", median_seconds(failing, repeats=11) / frames),
                ("floor: decode the frame to an RGB array", decode)])
            report("  the accepted frame, with the annotated overlay", [("native", median_seconds(accepted, repeats=11))])


def main():
    tint_benchmark()
    search_benchmark()


if __name__ == "__main__":
    main()
