"""vexo_pipeline._outlines.measure_masks: a whole window's masks measured in one native call.

Every column must equal, bit for bit, what vexo measure's Python path gives
(measure/frames.py's literal_masks: rasterised(), cv2.moments(),
_neighbouring_pairs(), _pair()), and an input outside what the call reproduces exactly must come
back as None, for the caller to take that path.
"""
import os
import subprocess
import sys

import cv2
import numpy as np
import pytest

from vexo_pipeline._outlines import measure_masks
from vexo_pipeline.measure.frames import literal_masks, rasterised

def literal(detection_lists, width, height):
    """The columns measure_masks returns, measured mask by mask in Python (the window's fallback)."""
    return literal_masks([(frame, {"detections": detections}) for frame, detections in enumerate(detection_lists)],
                         width, height)


def assert_identical(got, expected):
    assert got is not None
    assert got.keys() == expected.keys()
    for name, want in expected.items():
        have = got[name]
        assert (have.dtype, have.shape) == (want.dtype, want.shape), name
        np.testing.assert_array_equal(have, want, err_msg=name)
        assert have.tobytes() == want.tobytes(), f"{name}: equal values, other bits (NaN or signed zero)"


def outline(points, width, height, number="{!r}", identifier="0", separator=" "):
    """An outline text of pixel points: normalised by the frame size and written with `number`."""
    values = [number.format(value) for x, y in points for value in (float(x) / width, float(y) / height)]
    return identifier + " " + separator.join(values)


def detection(*texts, pig=1, box=(0, 0, 1, 1)):
    return {"object_id": pig, "xyxy": [list(box)], "formatted_polygon": list(texts)}


# ---- The fill, pixel by pixel ----

def pixel_probes(width, height):
    """One detection per pixel of the frame, filling just that pixel (a polygon of one vertex)."""
    return [detection(outline([(x + 0.5, y + 0.5)], width, height), pig=y * width + x)
            for y in range(height) for x in range(width)]


def filled_frames(polygons, width, height):
    """Per polygon, the frame's pixels measure_masks fills for it, read back through probes.

    Each frame holds the polygon's detection and then one probe per pixel: a pixel
    is filled where the pair of the polygon's mask and that pixel's probe shares a pixel.
    """
    probes = pixel_probes(width, height)
    window = [[detection(outline(points, width, height))] + probes for points in polygons]
    got = measure_masks(window, width, height)
    assert got is not None
    polygon_mask = np.flatnonzero(np.diff(got["frame"], prepend=-1))  # the first mask of each frame
    frame = got["frame"][got["pair_first"]]
    shared = (got["pair_second"] == polygon_mask[frame]) & (got["pair_common"] > 0)
    pixel = got["pair_first"][shared] - polygon_mask[frame[shared]] - 1
    filled = np.zeros((len(polygons), height * width), bool)
    filled[frame[shared], pixel] = True
    return filled.reshape(len(polygons), height, width)


def drawn_frames(polygons, width, height):
    """Per polygon, the frame's pixels of its mask as the Python path fills it (cv2.fillPoly on the canvas)."""
    frames = np.zeros((len(polygons), height, width), bool)
    for at, points in enumerate(polygons):
        mask = rasterised(detection(outline(points, width, height)), width, height)
        frames[at, mask.top:mask.bottom, mask.left:mask.right] = mask.canvas > 0
    return frames


def assert_same_pixels(polygons, width, height):
    filled, drawn = filled_frames(polygons, width, height), drawn_frames(polygons, width, height)
    wrong = [at for at in range(len(polygons)) if not np.array_equal(filled[at], drawn[at])]
    assert not wrong, (f"{len(wrong)} of {len(polygons)} polygons filled otherwise, the first: {polygons[wrong[0]]}\n"
                       f"filled:\n{filled[wrong[0]].astype(int)}\ncv2.fillPoly:\n{drawn[wrong[0]].astype(int)}")


def random_polygon(rng, width, height):
    """Pixel vertices of a polygon of a random kind, its vertices often beyond the frame."""
    size = np.array((width, height), float)
    centre = rng.uniform(-0.5, 1.5, 2) * size
    radii = rng.uniform(0.02, 1.5, 2) * size + rng.uniform(0, 3, 2)
    count = int(rng.integers(3, 30))
    kind = rng.integers(6)
    if kind == 0:  # convex: an ellipse's points in order of angle
        angles = np.sort(rng.uniform(0, 2 * np.pi, count))
        points = centre + radii * np.column_stack([np.cos(angles), np.sin(angles)])
    elif kind == 1:  # concave: a star whose radii alternate
        angles = np.linspace(0, 2 * np.pi, count, endpoint=False)
        scale = np.where(np.arange(count) % 2, rng.uniform(0.1, 0.6), 1.0)[:, None]
        points = centre + scale * radii * np.column_stack([np.cos(angles), np.sin(angles)])
    elif kind == 2:  # self-intersecting: points in any order
        points = centre + rng.uniform(-1, 1, (count, 2)) * radii
    elif kind == 3:  # horizontal and vertical edges: a staircase of whole pixels
        steps = rng.integers(-4, 5, (count, 2))
        steps[::2, 1] = 0
        steps[1::2, 0] = 0
        points = np.floor(centre + np.cumsum(steps, axis=0)) + 0.5
    elif kind == 4:  # degenerate: one or two vertices, repeats, or all on one line
        points = centre + rng.uniform(-1, 1, (int(rng.integers(1, 3)), 2)) * radii
        if rng.random() < 0.5:
            along = rng.uniform(-1, 1, (count, 1))
            points = np.repeat(points[:1], count, axis=0) + along * rng.uniform(-1, 1, 2) * radii
    else:  # far: a vertex up to a thousand frames away
        points = centre + rng.uniform(-1, 1, (count, 2)) * radii
        points[rng.integers(count)] = rng.uniform(-1000, 1000, 2) * size
    return [tuple(point) for point in points]


@pytest.mark.parametrize("width, height", [(16, 12), (5, 4), (1, 1), (40, 3), (2, 30)])
def test_random_polygons_fill_the_pixels_cv2_fillpoly_fills(width, height):
    rng = np.random.default_rng(width * 100 + height)
    assert_same_pixels([random_polygon(rng, width, height) for _ in range(700)], width, height)


HAND_PICKED = {
    "bow tie": [(2, 2), (13, 10), (13, 2), (2, 10)],
    "thin spike": [(0, 0), (15.9, 1), (0, 2.5)],
    "horizontal segment": [(1, 5), (14.5, 5)],
    "one pixel": [(3, 3)],
    "covers the frame from beyond its corners": [(-50, -50), (100, -20), (10, 100)],
    "nearly horizontal, crossing the frame": [(-1000, 5), (1000, 6.5), (0, 11)],
    "steep, from far above": [(3, -10 ** 6), (4, 11), (12, 11)],
    "far on both axes": [(-5e6, 3), (5e6, 4.5), (5, 1e6)],
    "the frame's own border": [(0, 0), (15.5, 0), (15.5, 11.5), (0, 11.5)],
    "repeated vertices": [(2, 2), (2, 2), (9, 9), (9, 9), (2, 9)],
    "wound twice": [(2, 2), (12, 2), (12, 10), (2, 10)] * 2,
    "vertical edges one pixel apart": [(4, 1), (5, 1), (5, 11), (4, 11)],
}


@pytest.mark.parametrize("points", HAND_PICKED.values(), ids=HAND_PICKED.keys())
def test_hand_picked_polygons_fill_the_pixels_cv2_fillpoly_fills(points):
    assert_same_pixels([points], 16, 12)


# ---- Whole windows against the Python path ----

NUMBER_STYLES = ["{:.6f}", "{!r}", "{:.4e}", "{:.20f}", "{:+.5f}", "{:.17g}", "{:.3E}"]


def pig_polygon(rng, centre, half_axes, angle, vertices):
    t = np.linspace(0, 2 * np.pi, vertices, endpoint=False) + rng.uniform(0, np.pi)
    (a, b), cos, sin = half_axes, np.cos(angle), np.sin(angle)
    return np.column_stack([centre[0] + a * np.cos(t) * cos - b * np.sin(t) * sin,
                            centre[1] + a * np.cos(t) * sin + b * np.sin(t) * cos])


def random_outline(rng, points, width, height):
    text = outline(points, width, height, number=NUMBER_STYLES[rng.integers(len(NUMBER_STYLES))],
                   identifier=str(rng.choice(["0", "12", "pig"])), separator=str(rng.choice([" ", "  ", "\t", " \n"])))
    return text if rng.random() < 0.8 else f" \t{text}\n"


def random_pig(rng, centre, width, height):
    """A detection of one to three overlapping pieces, its fields sometimes absent, empty or of other types."""
    half_axes = rng.uniform(0.5, 25, 2)
    pieces = [pig_polygon(rng, centre + rng.normal(0, 4, 2), half_axes * rng.uniform(0.5, 1), rng.uniform(0, np.pi),
                          int(rng.integers(3, 50))) for _ in range(rng.choice([1, 1, 1, 2, 3]))]
    found = {"object_id": int(rng.integers(-5, 40)),
             "xyxy": [[float(v) for v in rng.uniform(0, width, 4)]],
             "formatted_polygon": [random_outline(rng, piece, width, height) for piece in pieces]}
    draw = rng.random()
    if draw < 0.05:
        found["formatted_polygon"] = []
    elif draw < 0.1:
        found["formatted_polygon"] = None
    elif draw < 0.15:
        del found["formatted_polygon"]
    draw = rng.random()
    if draw < 0.1:
        del found["object_id"]
    draw = rng.random()
    if draw < 0.1:
        del found["xyxy"]
    elif draw < 0.15:
        found["xyxy"] = []
    elif draw < 0.2:
        found["xyxy"] = ((1, 2, 3, 4),)
    elif draw < 0.25:
        found["xyxy"] = [[int(v) for v in rng.integers(0, width, 4)], [9, 9, 9, 9]]
    return found


def random_window(seed, width, height, frames=40):
    """Frames of up to eight pigs, crowded around a few spots so that they overlap and touch,
    some at and beyond the frame's edges."""
    rng = np.random.default_rng(seed)
    spots = rng.uniform(-0.1, 1.1, (3, 2)) * (width, height)
    window = []
    for _ in range(frames):
        count = int(rng.integers(0, 9))
        centres = spots[rng.integers(len(spots), size=count)] + rng.normal(0, 15, (count, 2))
        window.append([random_pig(rng, centre, width, height) for centre in centres])
    return window


@pytest.mark.parametrize("seed", range(6))
def test_random_windows_equal_the_python_path_bit_for_bit(seed):
    width, height = 160, 120
    window = random_window(seed, width, height)
    expected = literal(window, width, height)
    assert len(expected["pair_first"]) > 20 and expected["pair_touch"].any() and not expected["pair_touch"].all()
    assert (expected["area"] == 0).any()
    assert_identical(measure_masks(window, width, height), expected)


def square(left, top, side, width, height, pig):
    """A square of side x side pixels, its vertices at its corner pixels' centres."""
    near, far = (left + 0.5, top + 0.5), (left + side - 0.5, top + side - 0.5)
    return detection(outline([near, (far[0], near[1]), far, (near[0], far[1])], width, height, number="{:.6f}"),
                     pig=pig)


# Two squares of 4 pixels' side: the second's top-left corner, then the pair's (common, touch).
NEIGHBOURS = {
    "overlapping": ((12, 12), (4, True)),
    "side by side": ((14, 10), (0, True)),
    "corner to corner": ((14, 14), (0, True)),
    "a pixel apart": ((15, 10), (0, False)),
    "a pixel apart diagonally": ((15, 15), (0, False)),
    "covered": ((10, 10), (16, True)),
}


@pytest.mark.parametrize("corner, pair", NEIGHBOURS.values(), ids=NEIGHBOURS.keys())
def test_two_squares_pair_by_shared_pixels_and_touch(corner, pair):
    width, height = 30, 30
    window = [[square(10, 10, 4, width, height, pig=1), square(*corner, 4, width, height, pig=2)]]
    got = measure_masks(window, width, height)
    assert_identical(got, literal(window, width, height))
    assert (got["pair_first"].tolist(), got["pair_second"].tolist()) == ([1], [0])
    assert (int(got["pair_common"][0]), bool(got["pair_touch"][0])) == pair


def test_pairs_stay_within_a_frame_and_skip_masks_without_pixels():
    width, height = 30, 30
    beyond = detection(outline([(40, 40), (50, 40), (45, 50)], width, height))  # all of it past the frame
    frames = [[square(2, 2, 5, width, height, 1), beyond, square(5, 5, 5, width, height, 3)],
              [square(2, 2, 5, width, height, 1)], [], [square(20, 20, 5, width, height, 1)]]
    got = measure_masks(frames, width, height)
    assert_identical(got, literal(frames, width, height))
    assert got["area"].tolist() == [25, 0, 25, 25, 25]
    assert (got["pair_first"].tolist(), got["pair_second"].tolist(), got["pair_common"].tolist()) == ([2], [0], [4])


def test_an_empty_window_gives_empty_columns():
    got = measure_masks([], 100, 80)
    assert_identical(got, literal([], 100, 80))
    assert got["box"].shape == (0, 4)


# Texts whose reading hangs on str.strip(), str.partition(" "), str.split() and float() to the letter.
TEXTS = {
    "identifier ends at a tab": "0\t0.1 0.1 0.5 0.2 0.3",
    "white space around": " \x1c\t0 0.1 0.1 0.5 0.2 0.3 0.4\n\x1f ",
    "separators of every kind": "0  0.1\t0.1\n0.5\x0b0.2\x0c0.3\r0.4\x1d0.2\x1e0.9",
    "signs, bare points and exponents": "0 +.5 5. -0.0 00012.50e-2 1E+00 0.25e0",
    "six decimals, and shapes next to it": "0 0.000000 9.999999 1.000001 0.999999 5.500000 0.000001 0.1234567 "
                                           "00.123456 0.12345 0.123456e1 -0.123456 0.123456\t0.5 0.654321",
    "long digit strings": "0 0.1000000000000000055511151231257827 0.3 0.29999999999999998889776975 0.7 0.5 0.5",
    "halfway between two doubles": "0 0.500000000000000055511151231257827021181583404541015625 0.5 "
                                   "9007199254740993e-16 0.25 0.1 0.9",
}


@pytest.mark.parametrize("text", TEXTS.values(), ids=TEXTS.keys())
def test_texts_read_as_python_reads_them(text):
    window = [[detection(text), detection("0 0.4 0.4 0.6 0.45 0.5 0.7")]]
    assert_identical(measure_masks(window, 100, 80), literal(window, 100, 80))


def test_hostile_outlines_measure_as_the_python_path_does():
    width, height = 64, 48
    rng = np.random.default_rng(7)
    many = pig_polygon(rng, (30, 20), (25, 15), 0.3, 200_000)
    frames = [
        [detection(outline(many, width, height, number="{:.9f}"))],
        [detection(outline([(-5e8, 10), (5e8, 20), (3, 5e8)], width, height)),
         detection(outline([(-1e6, -1e6), (1e6, -1e6), (0, 30)], width, height))],
        [detection(outline(rng.uniform(-2e4, 2e4, (5000, 2)), width, height))],
    ]
    assert_identical(measure_masks(frames, width, height), literal(frames, width, height))


# ---- The rules of the cv2 at hand ----

@pytest.fixture
def without_ipp():
    used = cv2.ipp.useIPP()
    cv2.ipp.setUseIPP(False)
    yield
    cv2.ipp.setUseIPP(used)


def test_moments_follow_cv2_once_it_stops_using_ipp(without_ipp):
    window = random_window(2, 160, 120)
    assert_identical(measure_masks(window, 160, 120), literal(window, 160, 120))


def test_moments_follow_the_sse_code_of_ipp():
    """cv2 on a processor without AVX2 (OPENCV_IPP=sse42 picks that code here): unfused products."""
    check = ("import test_vexo_measure_outlines as t; w = t.random_window(4, 160, 120); "
             "t.assert_identical(t.measure_masks(w, 160, 120), t.literal(w, 160, 120))")
    path = os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")])
    subprocess.run([sys.executable, "-c", check], env={**os.environ, "OPENCV_IPP": "sse42", "PYTHONPATH": path},
                   check=True)


def moments_off_by_a_bit(canvas, real=cv2.moments):
    found = real(canvas)
    return {**found, "mu11": np.nextafter(found["mu11"], np.inf)}


@pytest.mark.parametrize("name, standin", [("moments", moments_off_by_a_bit),
                                           ("fillPoly", lambda canvas, polygons, color: canvas)],
                         ids=["moments off by a bit", "fillPoly filling nothing"])
def test_a_cv2_unlike_every_known_release_gives_none(monkeypatch, name, standin):
    monkeypatch.setattr(cv2, name, standin)
    assert measure_masks(window_of(), 100, 80) is None


# ---- Where the call gives way to the Python path ----

def window_of(**fields):
    return [[{"object_id": 1, "xyxy": [[1, 2, 3, 4]], "formatted_polygon": ["0 0.1 0.1 0.5 0.2 0.3 0.6"], **fields}]]


def polygon_window(*texts):
    return window_of(formatted_polygon=list(texts))


OUTSIDE = {
    "detections not a list": ([("a", "tuple")], 100, 80),
    "detections a dict": ([{"object_id": 1}], 100, 80),
    "detection not a dict": ([[["0 0.1 0.1"]]], 100, 80),
    "object_id a float": (window_of(object_id=1.0), 100, 80),
    "object_id a str": (window_of(object_id="1"), 100, 80),
    "object_id a bool": (window_of(object_id=True), 100, 80),
    "object_id None": (window_of(object_id=None), 100, 80),
    "object_id beyond int32": (window_of(object_id=2 ** 31), 100, 80),
    "object_id below int32": (window_of(object_id=-2 ** 31 - 1), 100, 80),
    "box of three": (window_of(xyxy=[[1, 2, 3]]), 100, 80),
    "box of five": (window_of(xyxy=[[1, 2, 3, 4, 5]]), 100, 80),
    "box with a str": (window_of(xyxy=[["1", 2, 3, 4]]), 100, 80),
    "box with None": (window_of(xyxy=[[1, 2, 3, None]]), 100, 80),
    "box beyond a double": (window_of(xyxy=[[10 ** 400, 2, 3, 4]]), 100, 80),
    "boxes a str": (window_of(xyxy="1234"), 100, 80),
    "boxes a dict": (window_of(xyxy={0: [1, 2, 3, 4]}), 100, 80),
    "boxes not a list of lists": (window_of(xyxy=[1, 2, 3, 4]), 100, 80),
    "polygons a str": (window_of(formatted_polygon="0 0.1 0.1 0.5 0.2"), 100, 80),
    "polygons a tuple": (window_of(formatted_polygon=("0 0.1 0.1 0.5 0.2",)), 100, 80),
    "polygon bytes": (polygon_window(b"0 0.1 0.1 0.5 0.2"), 100, 80),
    "polygon a number": (polygon_window(0.5), 100, 80),
    "non-ASCII space": (polygon_window("0 0.1 0.1\u00a00.5 0.2"), 100, 80),
    "non-ASCII digit": (polygon_window("0 0.1 0.1 \uff10.5 0.2"), 100, 80),
    "non-ASCII identifier": (polygon_window("\u00e9 0.1 0.1 0.5 0.2"), 100, 80),
    "inf": (polygon_window("0 0.1 inf 0.5 0.2"), 100, 80),
    "nan": (polygon_window("0 0.1 nan 0.5 0.2"), 100, 80),
    "underscore": (polygon_window("0 0.1 0.1 0.5 0_2"), 100, 80),
    "hexadecimal": (polygon_window("0 0.1 0x1 0.5 0.2"), 100, 80),
    "exponent without digits": (polygon_window("0 0.1 1e 0.5 0.2"), 100, 80),
    "a lone point": (polygon_window("0 0.1 . 0.5 0.2"), 100, 80),
    "two signs": (polygon_window("0 0.1 +-1 0.5 0.2"), 100, 80),
    "two points": (polygon_window("0 0.1 1.2.3 0.5 0.2"), 100, 80),
    "beyond a double": (polygon_window("0 0.1 1e400 0.5 0.2"), 100, 80),
    "below the smallest double": (polygon_window("0 0.1 1e-400 0.5 0.2"), 100, 80),
    "odd count": (polygon_window("0 0.1 0.1 0.5"), 100, 80),
    "identifier alone": (polygon_window("0"), 100, 80),
    "identifier and spaces": (polygon_window("0   "), 100, 80),
    "empty text": (polygon_window(""), 100, 80),
    "one polygon of several without vertices": (polygon_window("0 0.1 0.1 0.5 0.2", "0"), 100, 80),
    "vertex beyond 2**29 pixels": (polygon_window("0 0.1 0.1 6e6 0.2"), 100, 80),
    "frame wider than int32": (window_of(), 2 ** 31, 80),
    "frame taller than any int": (window_of(), 100, 10 ** 30),
    "canvas too large for exact moments": (polygon_window("0 0 0 1 0 1 1 0 1"), 20_000, 20_000),
}


@pytest.mark.parametrize("window, width, height", OUTSIDE.values(), ids=OUTSIDE.keys())
def test_input_outside_what_the_call_reproduces_gives_none(window, width, height):
    assert measure_masks(window, width, height) is None


@pytest.mark.parametrize("width, height", [(0, 80), (100, 0), (-1, 80), (100, -(2 ** 70))])
def test_a_frame_side_that_is_not_positive_raises(width, height):
    with pytest.raises(ValueError, match="must be positive"):
        measure_masks(window_of(), width, height)


@pytest.mark.parametrize("arguments", [(((),), 100, 80), (window_of(), 100.0, 80), (window_of(), 100, None)])
def test_arguments_of_other_types_raise(arguments):
    with pytest.raises(TypeError):
        measure_masks(*arguments)
