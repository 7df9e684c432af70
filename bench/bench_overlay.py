"""Tint overlay of 10 pig-shaped masks on a 720 x 1070 frame."""
import numpy as np
from PIL import Image, ImageDraw

import vexo_utils as vu
from common import median_seconds, report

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


def main():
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


if __name__ == "__main__":
    main()
