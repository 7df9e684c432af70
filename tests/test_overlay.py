import types

import matplotlib.font_manager
import numpy as np
import pytest
import supervision as sv
from PIL import Image, ImageDraw, ImageFont

import vexo_utils

H, W = 37, 53


def position_color(index):
    np.random.seed(42 + index)
    return tuple(int(c) for c in np.random.randint(0, 256, 3))


def literal_draw_masks_on_image(image, masks):
    """Point-by-point tinting, as written out in plain Python."""
    overlay = Image.new("RGBA", image.size, (255, 255, 255, 0))
    draw = ImageDraw.Draw(overlay)
    for index, mask in enumerate(masks):
        color = position_color(index) + (128,)
        rows, cols = len(mask), len(mask[0])
        mask_coords = [(x, y) for y in range(rows) for x in range(cols) if mask[y][x] > 0]
        if mask_coords:
            draw.point(mask_coords, fill=color)
    return Image.alpha_composite(image.convert("RGBA"), overlay)


def literal_img_bbx_drawing(image, mask_dict, load_font):
    image = literal_draw_masks_on_image(image, list(mask_dict.values()))
    draw = ImageDraw.Draw(image)
    for ii, (key, mask) in enumerate(mask_dict.items()):
        x0, y0, x1, y1 = (int(v) for v in sv.mask_to_xyxy(np.expand_dims(mask, axis=0))[0])
        color = position_color(ii)
        draw.rectangle([x0, y0, x1, y1], outline=color, width=3)
        font = load_font()
        text = f"{key}"
        left, top, right, bottom = draw.textbbox((x0, y0), text, font=font)
        draw.rectangle([x0, y0 - (bottom - top) - 4, x0 + (right - left) + 4, y0], fill=color)
        draw.text((x0 + 2, y0 - (bottom - top) - 4), text, fill="white", font=font)
    return image


def frame(rng, mode="RGB", size=(W, H)):
    pixels = rng.integers(0, 256, (size[1], size[0], 4), dtype=np.uint8)
    return Image.fromarray(pixels, "RGBA").convert(mode)


def random_masks(rng, kind):
    """Masks of one storage kind; neighbours overlap so later masks must win."""
    shape = (H, W)
    if kind == "bool":
        return [rng.random(shape) > 0.6 for _ in range(4)]
    if kind == "uint8 up to 255":
        return [np.where(rng.random(shape) > 0.6, rng.integers(1, 256, shape), 0).astype(np.uint8) for _ in range(4)]
    if kind == "float32 signed with nan":
        masks = [rng.normal(size=shape).astype(np.float32) for _ in range(3)]
        masks[1][::3, ::4] = np.nan
        return masks
    if kind == "float64 fractions":
        return [rng.random(shape) * (rng.random(shape) > 0.5) for _ in range(3)]
    if kind == "int64":
        return [rng.integers(-2, 3, shape) for _ in range(3)]
    if kind == "non-contiguous":
        return [(rng.random((W, H)) > 0.5).T, (rng.random((H, 2 * W)) > 0.5)[:, ::2]]
    if kind == "nested lists":
        return [(rng.random(shape) > 0.5).astype(int).tolist() for _ in range(2)]
    if kind == "one array, first axis":
        return rng.random((3, H, W)) > 0.7
    if kind == "all-zero mask in the middle":
        return [rng.random(shape) > 0.5, np.zeros(shape, bool), rng.random(shape) > 0.5]
    if kind == "larger and smaller than the frame":
        return [rng.random((H + 9, W + 4)) > 0.5, np.ones((H - 10, W - 20), np.uint8)]
    raise AssertionError(kind)


MASK_KINDS = [
    "bool", "uint8 up to 255", "float32 signed with nan", "float64 fractions", "int64", "non-contiguous",
    "nested lists", "one array, first axis", "all-zero mask in the middle", "larger and smaller than the frame",
]


@pytest.mark.parametrize("kind", MASK_KINDS)
@pytest.mark.parametrize("mode", ["RGB", "RGBA", "L"])
def test_tint_matches_point_by_point_drawing(rng, kind, mode):
    image = frame(rng, mode)
    masks = random_masks(rng, kind)

    result = vexo_utils.draw_masks_on_image(image, masks)
    state_after = np.random.get_state()
    expected = literal_draw_masks_on_image(image, masks)

    assert result.mode == "RGBA" and result.size == image.size
    assert result.tobytes() == expected.tobytes()
    # the generator is left where the last mask's draws leave it
    assert all(np.array_equal(a, b) for a, b in zip(state_after, np.random.get_state()))


def test_no_masks_return_the_frame_as_rgba(rng):
    image = frame(rng, "RGB")

    result = vexo_utils.draw_masks_on_image(image, [])

    assert result.mode == "RGBA"
    assert result.tobytes() == image.convert("RGBA").tobytes()


def test_all_zero_mask_consumes_its_colour_seed(rng):
    image = frame(rng)
    hit = np.zeros((H, W), bool)
    hit[5, 7] = True

    result = vexo_utils.draw_masks_on_image(image, [np.zeros((H, W)), hit])

    tinted = Image.new("RGBA", (1, 1), position_color(1) + (128,))
    expected = Image.alpha_composite(image.convert("RGBA").crop((7, 5, 8, 6)), tinted).getpixel((0, 0))
    assert result.getpixel((7, 5)) == expected
    assert result.getpixel((8, 5)) == image.convert("RGBA").getpixel((8, 5))


@pytest.mark.parametrize(
    "masks, error",
    [
        ([np.ones((1, H, W), bool)], ValueError),  # one mask per object, two-dimensional
        ([np.ones(W, bool)], ValueError),
        ([None], TypeError),
        (5, TypeError),
    ],
)
def test_bad_masks_raise(rng, masks, error):
    with pytest.raises(error):
        vexo_utils.draw_masks_on_image(frame(rng), masks)


# ---- img_bbx_drawing -------------------------------------------------------------


def blob_masks(shape=(60, 90)):
    masks = {}
    for n, (top, left, height, width) in zip((7, 2, 11), [(20, 5, 15, 20), (30, 40, 25, 30), (2, 70, 8, 15)]):
        mask = np.zeros(shape, np.uint8)
        mask[top : top + height, left : left + width] = 1
        masks[f"Box{n}"] = mask
    return masks


def failing_truetype(*args, **kwargs):
    raise OSError("cannot open resource")


# A TrueType file that every supported matplotlib ships, standing in for arial.ttf.
TRUETYPE_FILE = matplotlib.font_manager.findfont("DejaVu Sans")

FONTS = {
    "font file absent": (failing_truetype, ImageFont.load_default),
    "font file present": (lambda name, size: ImageFont.truetype(TRUETYPE_FILE, size),
                          lambda: ImageFont.truetype(TRUETYPE_FILE, 11)),
}


@pytest.mark.parametrize("fonts", FONTS.values(), ids=FONTS.keys())
def test_boxes_and_labels_match_plain_drawing(monkeypatch, rng, fonts):
    truetype, literal_font = fonts
    calls = []

    def recording_truetype(name, size):
        calls.append((name, size))
        return truetype(name, size)

    monkeypatch.setattr(
        vexo_utils, "ImageFont", types.SimpleNamespace(truetype=recording_truetype, load_default=ImageFont.load_default)
    )
    image = frame(rng, "RGB", (90, 60))
    masks = blob_masks()

    result = vexo_utils.img_bbx_drawing(image, masks)
    expected = literal_img_bbx_drawing(image, masks, literal_font)

    assert calls == [("arial.ttf", 11)] * 3  # loaded anew for every mask
    assert result.mode == "RGBA"
    assert result.tobytes() == expected.tobytes()


def test_colours_follow_the_position_not_the_key(rng):
    image = Image.new("RGB", (90, 60), (0, 0, 0))

    result = vexo_utils.img_bbx_drawing(image, blob_masks())

    # "Box7" comes first: its outline (left edge) is drawn in the colour of seed 42
    assert result.getpixel((5, 27))[:3] == position_color(0)
    assert result.getpixel((40, 45))[:3] == position_color(1)


def test_colour_function_failure_has_its_own_traceback_entry(monkeypatch, rng):
    class BrokenRandom:
        def seed(self, value):
            pass

        def randint(self, *args):
            raise RuntimeError("no colours today")

    numpy_proxy = types.SimpleNamespace(expand_dims=np.expand_dims, random=BrokenRandom())
    monkeypatch.setattr(vexo_utils, "draw_masks_on_image", lambda image, masks: image.convert("RGBA"))
    monkeypatch.setattr(vexo_utils, "np", numpy_proxy)

    with pytest.raises(RuntimeError) as raised:
        vexo_utils.img_bbx_drawing(frame(rng), {"Box0": np.ones((H, W), bool)})

    names = [entry.name for entry in raised.traceback]
    assert "vexo_utils.img_bbx_drawing.generate_random_color" in names
    assert "vexo_utils.img_bbx_drawing" in names


def test_replaced_tint_function_is_used(monkeypatch, rng):
    seen = []

    def plain(image, masks):
        seen.append(masks)
        return Image.new("RGBA", image.size, (1, 2, 3, 255))

    monkeypatch.setattr(vexo_utils, "draw_masks_on_image", plain)
    masks = blob_masks()

    result = vexo_utils.img_bbx_drawing(frame(rng, "RGB", (90, 60)), masks)

    assert len(seen) == 1 and type(seen[0]) is list
    assert [m is masks[k] for m, k in zip(seen[0], masks)] == [True] * 3
    assert result.getpixel((89, 59)) == (1, 2, 3, 255)


@pytest.mark.parametrize(
    "mask_dict, error",
    [
        ({"Box0": np.ones((1, H, W), bool)}, ValueError),
        ({"Box0": None}, TypeError),
        ([np.ones((H, W))], AttributeError),
    ],
)
def test_bad_mask_dicts_raise(rng, mask_dict, error):
    with pytest.raises(error):
        vexo_utils.img_bbx_drawing(frame(rng), mask_dict)
