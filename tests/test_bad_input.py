"""Every public function and method survives wrong input with an ordinary host exception.

The names come from the module itself (its functions, and the methods of its
classes), so names added later are covered without being listed here. Each
parameter in turn gets each wrong value of a group while the others hold
plausible values, then every parameter gets it at once. This file, run as a
script, imports the module once and forks one process per group, so a crash or
a hang fails that group and its log shows the call that was running. A call
fails the group when it raises SystemError or a RuntimeError that carries a C++
exception's text.
"""
import faulthandler
import inspect
import json
import os
import re
import subprocess
import sys
import warnings

import pytest

GROUPS = ["values", "arrays", "containers", "files"]
CALL_LIMIT_SECONDS = 30  # one call running longer than this is a hang (the machine may be busy)

# What pybind11 and the module's own entry point make of a C++ exception that
# escaped a body: RuntimeError with the text of std::exception::what(), of a
# failed cast, or of an exception of unknown type.
ESCAPED_CPP = re.compile(
    r"Caught an unknown exception|unknown C\+\+ exception|Unable to cast|"
    r"Unable to convert (call argument|function return value)|make_tuple\(\): unable to convert|std::|"
    r"basic_string|_M_\w+|vector::|map::at|_Map_base|bad[ _](alloc|optional[ _]access|variant[ _]access|"
    r"function_call|cast|any[ _]cast|array_new_length|weak_ptr)|\bsto(i|l|ll|ul|ull|f|d|ld)\b|pybind11")


@pytest.fixture(scope="module")
def fuzz_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("fuzz")
    run = subprocess.run([sys.executable, __file__, *GROUPS], cwd=folder, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, errors="replace", timeout=900)
    assert run.returncode == 0, run.stderr[-3000:]
    return folder


@pytest.mark.parametrize("group", GROUPS)
def test_wrong_input_raises_host_exceptions(fuzz_run, group):
    status = (fuzz_run / f"{group}.status").read_text()
    log = (fuzz_run / f"{group}.log").read_text(errors="replace").splitlines()
    last_call = next((line for line in reversed(log) if line.startswith("call ")), "no call began")
    assert status == "exit 0", f"{status}, last {last_call}\n" + "\n".join(log[-40:])
    assert log and log[-1].startswith("done"), "\n".join(log[-40:])


# ---- the child: plausible arguments --------------------------------------------

def write_kit_files():
    """Small valid files the plausible arguments point to, in the working folder."""
    import cv2
    import numpy as np

    frame = np.zeros((12, 16, 3), np.uint8)
    frame[2:6, 10:13] = (0, 128, 255)  # an orange marker
    cv2.imwrite("frame.png", frame)
    writer = cv2.VideoWriter("clip.mp4", cv2.VideoWriter_fourcc(*"mp4v"), 5, (16, 12))
    for _ in range(5):
        writer.write(frame)
    writer.release()
    os.makedirs("annotations", exist_ok=True)
    polygon = "0 0.1 0.1 0.6 0.1 0.6 0.6 0.1 0.6"
    for number in range(2):
        with open(f"annotations/output_pp_{number}.json", "w") as file:
            json.dump({"image_path": "frame.png", "detections": [
                {"object_id": 1, "formatted_polygon": [polygon]},
                {"object_id": 2, "formatted_polygon": ["0 0.4 0.4 0.9 0.4 0.9 0.9"]}]}, file)
    with open("pen.json", "w") as file:
        json.dump({"shapes": [{"points": [[0, 0], [15, 0], [15, 11], [0, 11]]}]}, file)


def plausible_arguments():
    """Parameter name -> a maker of a fresh value such a parameter normally gets."""
    import numpy as np
    import pandas as pd
    from PIL import Image

    def mask(top=2):
        m = np.zeros((12, 16), np.uint8)
        m[top:top + 5, 3:9] = 1
        return m

    def masks_dict():
        return {"Box0": mask(), "Box1": mask(4)}

    def record(index):
        masks = masks_dict()
        return {"frame_index": index, "masks_dict": masks,
                "mask_areas": {k: int(np.count_nonzero(m)) for k, m in masks.items()},
                "json_path": f"annotations/output_pp_{index}.json", "image_path": "frame.png"}

    def clip():
        return {index: record(index) for index in range(2)}

    def catalogue():
        return pd.DataFrame([("61", "20230615", "08:30:00", "clip.mp4", "clip")],
                            columns=["Camera Number", "Date", "Time", "File Path", "Video Name"])

    kit = {
        "image": lambda: Image.new("RGB", (16, 12)), "image_pil": lambda: Image.new("RGB", (16, 12)),
        "frame": lambda: np.zeros((12, 16, 3), np.uint8),
        "mask": mask, "mask1": mask, "mask2": lambda: mask(4), "test_mask": mask,
        "blob_mask1": mask, "blob_mask2": lambda: mask(4),
        "masks": lambda: np.stack([mask(), mask(4)]), "masks_new": lambda: np.stack([mask(), mask(4)]),
        "masks_old": lambda: np.stack([mask(4), mask()]),
        "masks_dict": masks_dict, "mask_dict": masks_dict,
        "processed_mask_areas": lambda: {"Box0": 30, "Box1": 30},
        "mask_area_1": lambda: 30, "mask_area_2": lambda: 30,
        "video_path": lambda: "clip.mp4", "output_dir": lambda: "frames",
        "directory": lambda: "annotations", "video_dir": lambda: "annotations",
        "json_path": lambda: "annotations/output_pp_0.json", "image_path": lambda: "frame.png",
        "save_dir_base": lambda: "annotations", "save_path": lambda: None,
        "pen_json_path": lambda: "pen.json", "custom_pen_json_path": lambda: "pen.json",
        "height": lambda: 12, "width": lambda: 16,
        "frame_names": lambda: ["frame.png", "frame.png"],
        "polygon_points": lambda: [(0, 0), (15, 0), (15, 11), (0, 11)],
        "boxes": lambda: np.array([[1.0, 1.0, 6.0, 6.0]]), "box1": lambda: [0, 0, 5, 5], "box2": lambda: [2, 2, 8, 8],
        "ratio_threshold": lambda: 50, "frame_idx": lambda: 0, "object_id": lambda: 1,
        "laste_frame": clip, "vexo_annotation_data": clip, "df": catalogue,
        "intersections_df": lambda: pd.DataFrame(np.zeros((2, 2)), index=["Box0", "Box1"], columns=["Box0", "Box1"]),
        "video_segments": lambda: {0: {1: mask()[None]}, 1: {1: mask(4)[None]}},
        "base_dir": lambda: ".", "sub_dirs": lambda: ["."],
    }
    return kit


# ---- the child: wrong values by group ----------------------------------------------

SURROGATE_FILE = os.fsdecode(b"clip\xff.mp4")


class Fresh:
    """A wrong value that a call may change (or use up): made anew for every call."""

    def __init__(self, make):
        self.make = make


def fail(*args, **kwargs):
    raise ValueError("refused")


def raising(*names):
    """An object whose listed special methods raise."""
    return type("Raising_" + "_".join(names), (), dict.fromkeys(names, fail))()


def value_group():
    import pathlib

    class RaisingPath:
        def __fspath__(self):
            raise OSError("no path")

    class NumberPath:
        def __fspath__(self):
            return 3

    class BadText(str):
        def __eq__(self, other):
            raise ValueError("no comparing")

        def __hash__(self):
            raise ValueError("no hashing")

    return {
        "None": None, "True": True, "0": 0, "-1": -1, "2**63": 2 ** 63, "-2**63-1": -2 ** 63 - 1,
        "10**100": 10 ** 100, "2.5": 2.5, "-0.0": -0.0, "nan": float("nan"), "inf": float("inf"),
        "-inf": float("-inf"), "1e308": 1e308, "complex": 1j, "empty text": "", "text": "x", "Box0": "Box0",
        "NUL text": "a\x00b", "surrogate path": SURROGATE_FILE, "surrogate folder": os.fsdecode(b"out\xff"),
        "surrogate Path": pathlib.Path(SURROGATE_FILE), "empty bytes": b"", "bytes": b"\xff\x00",
        "bytearray": bytearray(b"ab"), "object": object(), "type": int, "builtin": print, "Ellipsis": ...,
        "slice": slice(None), "range": range(3), "raising fspath": RaisingPath(), "int fspath": NumberPath(),
        "str subclass that cannot compare": BadText("Box0"),
    }


def array_group():
    import numpy as np

    dtypes = [np.bool_, np.uint8, np.int8, np.int16, np.int32, np.int64, np.uint64, np.float16, np.float32,
              np.float64, np.complex128, object, "U3", "S3", "datetime64[s]", [("a", "u1"), ("b", "f4")]]
    values = {}
    for dtype in dtypes:
        name = np.dtype(dtype).str
        values[f"{name} 12x16"] = np.ones((12, 16), dtype)
        values[f"{name} 0-size"] = np.zeros((0, 16), dtype)
    values.update({
        "0-d": np.array(3), "1-d": np.arange(4), "empty 1-d": np.zeros(0), "3-d": np.ones((2, 12, 16), np.uint8),
        "4-d": np.ones((2, 1, 12, 16), np.uint8), "5-d": np.ones((1, 1, 1, 1, 1)),
        "RGB frame": np.zeros((12, 16, 3), np.uint8), "RGBA float": np.zeros((12, 16, 4), np.float32),
        "strided": np.ones((12, 32), np.uint8)[:, ::2], "transposed": np.ones((16, 12), np.uint8).T,
        "negative strides": np.ones((12, 16), np.uint8)[::-1, ::-1],
        "read-only": np.lib.stride_tricks.as_strided(np.ones(16, np.uint8), (12, 16), (0, 1), writeable=False),
        "big-endian": np.ones((12, 16), ">f8"), "nan mask": np.full((12, 16), np.nan),
        "other shape": np.ones((7, 5), np.uint8), "1x1": np.ones((1, 1), np.uint8),
        "masked": np.ma.masked_array(np.ones((12, 16)), mask=np.eye(12, 16, dtype=bool)),
        "matrix-like ints": np.full((12, 16), 2 ** 62, np.int64), "boxes of 3": np.ones((2, 3)),
    })
    # The same arrays where a mapping or list of masks is expected.
    for name, array in list(values.items()):
        values[f"{{Box0, Box1: {name}}}"] = Fresh(lambda array=array: {"Box0": array, "Box1": array})
        values[f"[{name}, {name}]"] = Fresh(lambda array=array: [array, array])
    return values


def container_group():
    import numpy as np
    import pandas as pd

    class LyingLength(list):
        def __len__(self):
            return 10 ** 6

    class ShrinkingList(list):
        def __getitem__(self, index):
            value = list.__getitem__(self, index)
            self.clear()
            return value

    class ChangingKeys:
        """keys() hands out its own list and empties it while items are read."""

        def __init__(self):
            self.masks = {"Box0": np.ones((12, 16), np.uint8), "Box1": np.ones((12, 16), np.uint8)}
            self.key_list = ["".join(key) for key in self.masks]

        def keys(self):
            return self.key_list

        def items(self):
            return [(key, self.masks[key]) for key in self.key_list]

        def values(self):
            return [self.masks[key] for key in self.key_list]

        def __iter__(self):
            return iter(self.key_list)

        def __len__(self):
            return len(self.key_list)

        def __getitem__(self, key):
            self.key_list.clear()
            return self.masks[key]

    class EmptyingDict(dict):
        def __getitem__(self, key):
            value = dict.__getitem__(self, key)
            self.clear()
            return value

    class MissingKeys(dict):
        def keys(self):
            return ["Box7", "Box8"]

    class ArrayRaising:
        def __array__(self, *args, **kwargs):
            raise ValueError("no array")

    class ArrayLying:
        def __array__(self, *args, **kwargs):
            return "not an array"

    class ArrayOfOtherShape:
        calls = 0

        def __array__(self, *args, **kwargs):
            ArrayOfOtherShape.calls += 1
            return np.ones((ArrayOfOtherShape.calls % 5 + 1, 3), np.uint8)

    def recursive():
        items = []
        items.append(items)
        return items

    mask = np.ones((12, 16), np.uint8)
    return {
        "empty list": Fresh(list), "empty dict": Fresh(dict), "empty tuple": (), "empty set": Fresh(set),
        "ragged": Fresh(lambda: [[1, 2], [3]]), "list of None": Fresh(lambda: [None, None]),
        "dict of None": Fresh(lambda: {"Box0": None}), "dict of text": Fresh(lambda: {"Box0": "x"}),
        "int keys": Fresh(lambda: {0: mask, 1: mask}), "len raises": raising("__len__", "__iter__"),
        "iter raises": raising("__iter__"), "getitem raises": raising("__getitem__", "__len__"),
        "bool raises": raising("__bool__"), "eq raises": raising("__eq__", "__lt__", "__gt__"),
        "index raises": raising("__index__", "__int__", "__float__"),
        "keys raise": Fresh(lambda: type("KeysRaise", (dict,), {"keys": fail, "items": fail})({"Box0": mask})),
        "lying length": Fresh(lambda: LyingLength([mask])),
        "shrinking list": Fresh(lambda: ShrinkingList([mask, mask, mask])), "changing keys": Fresh(ChangingKeys),
        "emptying dict": Fresh(lambda: EmptyingDict(Box0=mask, Box1=mask)),
        "keys not held": Fresh(lambda: MissingKeys(Box0=mask)), "array raises": ArrayRaising(),
        "array lies": ArrayLying(), "array changes shape": ArrayOfOtherShape(), "recursive list": Fresh(recursive),
        "clip of empty records": Fresh(lambda: {0: {}, 1: {}}),
        "clip of changing masks": Fresh(lambda: {0: {"masks_dict": ChangingKeys(), "mask_areas": {"Box0": 5}}}),
        "empty table": pd.DataFrame(), "table of other columns": pd.DataFrame({"a": [1, 2]}),
        "series": pd.Series([1, 2]), "generator": Fresh(lambda: (m for m in [mask, mask])),
    }


def file_group():
    """Broken files and folders, made in files/ of the working folder."""
    def path(name):
        return os.path.join("files", name)

    def write(name, content=b""):
        with open(path(name), "wb") as file:
            file.write(content)
        return path(name)

    def annotation(image_path):
        return json.dumps({"image_path": image_path, "detections": []}).encode()

    for folder in ["folder.json", "broken/sub", "odd_image", "surrogate", "output_pp_dir/output_pp_0.json"]:
        os.makedirs(path(folder), exist_ok=True)
    write("broken/output_pp_0.json", annotation("missing.png"))
    write("broken/sub/output_pp_1.json", b"\x00\xff")
    write("odd_image/output_pp_0.json", annotation(write("empty.png")))
    write("surrogate/output_pp_0.json", annotation(write(SURROGATE_FILE)))
    polygons = [{"object_id": "a", "formatted_polygon": ["1 2 3", "x y"]}, {"formatted_polygon": [5]}]
    return {
        "missing": path("missing.json"), "empty": write("empty.json"), "truncated": write("cut.json", b'{"shapes": [{'),
        "binary": write("binary.json", bytes(range(256))), "not JSON": write("text.json", b"pig pig pig"),
        "JSON list": write("list.json", b"[1, 2]"), "JSON number": write("number.json", b"3"),
        "JSON null": write("null.json", b"null"), "no shapes": write("noshapes.json", b'{"shapes": []}'),
        "wrong field types": write("types.json", b'{"image_path": 3, "detections": "x", "shapes": "y"}'),
        "bad polygon": write("poly.json", json.dumps({"image_path": "frame.png", "detections": polygons}).encode()),
        "huge numbers": write("huge.json", b'{"image_path": "frame.png", "detections": [{"object_id": 1e400, '
                                           b'"formatted_polygon": ["0 1e308 -1e308 1e999 5"]}]}'),
        "directory": path("folder.json"), "broken clip folder": path("broken"),
        "clip with empty image": path("odd_image"), "clip with surrogate image": path("surrogate"),
        "annotation file that is a folder": path("output_pp_dir"), "empty video": write("empty.mp4"),
        "text video": write("text.mp4", b"not a video"), "surrogate video": write(SURROGATE_FILE + ".mp4", b"x"),
        "truncated png": write("cut.png", b"\x89PNG\r\n\x1a\n\x00\x00"), "folder as image": path("broken"),
    }


# ---- the child: calls -------------------------------------------------------------------

def targets(vu, kit):
    """(name, callable, parameter names, names to vary) of every module function, class and method.

    Methods are called bound to an instance built from plausible arguments, and
    unbound with a wrong `self`.
    """
    function_type = type(vu.intersection_between_masks)
    for name, value in vars(vu).items():
        if isinstance(value, function_type):
            params = list(inspect.signature(value).parameters)
            yield name, value, params, params
        elif isinstance(value, type) and value.__module__ == vu.__name__:
            params = list(inspect.signature(value).parameters)
            yield name, value, params, params
            try:
                instance = value(**{p: kit[p]() for p in params if p in kit})
            except Exception:
                instance = None
            for attr, method in vars(value).items():
                if not isinstance(method, function_type):
                    continue
                params = list(inspect.signature(method).parameters)
                if instance is not None:
                    yield f"{name}.{attr}", getattr(instance, attr), params[1:], params[1:]
                yield f"{name}.{attr} unbound", method, params, params[:1]


def argument_lists(params, vary, plausible, bad):
    """Each parameter of `vary` in turn set to `bad` (the others plausible), then, for several, all of them."""
    for param in vary:
        args = [plausible(p) for p in params]
        args[params.index(param)] = bad
        yield param, args
    if len(vary) > 1:
        yield "all", [bad if p in vary else plausible(p) for p in params]


def attempt(description, call, args, failures):
    print("call", description, file=sys.stderr)
    faulthandler.dump_traceback_later(CALL_LIMIT_SECONDS, exit=True)
    try:
        call(*args)
    except SystemError as error:
        failures.append(f"{description}: SystemError {error}")
    except RuntimeError as error:
        if ESCAPED_CPP.search(str(error)):
            failures.append(f"{description}: escaped C++ exception: {error!r}")
    except Exception:
        pass
    finally:
        faulthandler.cancel_dump_traceback_later()


def run_group(group):
    import vexo_utils as vu

    os.makedirs(group)
    os.chdir(group)
    write_kit_files()
    kit = plausible_arguments()
    makers = {"values": value_group, "arrays": array_group, "containers": container_group, "files": file_group}
    bad_values = makers[group]()

    failures, calls = [], 0
    for name, call, params, vary in targets(vu, kit):
        defaults = {p.name: p.default for p in inspect.signature(call).parameters.values() if p.default is not p.empty}

        def plausible(param):
            return kit[param]() if param in kit else defaults.get(param)

        for label, bad in bad_values.items():
            for param, args in argument_lists(params, vary, plausible, bad):
                args = [arg.make() if isinstance(arg, Fresh) else arg for arg in args]
                attempt(f"{name}({param}={label})", call, args, failures)
                calls += 1
    print("\n".join(failures), file=sys.stderr)
    print("done", group, calls, "calls", file=sys.stderr)
    return 1 if failures else 0


def run_groups(groups):
    """Imports the module once, then runs each group in a forked process writing <group>.log and <group>.status."""
    os.environ["MPLBACKEND"] = "Agg"
    warnings.simplefilter("ignore")
    import vexo_utils  # noqa: F401  (imported before forking, so that each group starts at once)

    for group in groups:
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            log = os.open(f"{group}.log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(log, 2)  # crash reports of the process land in the log too
            faulthandler.enable()
            code = 3
            try:
                code = run_group(group)
            finally:
                sys.stderr.flush()
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        outcome = f"exit {os.WEXITSTATUS(status)}" if os.WIFEXITED(status) else f"signal {os.WTERMSIG(status)}"
        with open(f"{group}.status", "w") as file:
            file.write(outcome)


if __name__ == "__main__":
    run_groups(sys.argv[1:])
