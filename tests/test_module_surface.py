"""Loading, the namespace, argument binding, tracebacks and name lookup."""
import builtins
import dataclasses
import inspect
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest

import vexo_utils as vu

IMPORTED = [
    "os", "cv2", "np", "pd", "re", "dataclass", "field", "json", "Image", "ImageDraw",
    "ImageFont", "sv", "plt", "Polygon", "box", "DBSCAN", "sns", "transforms", "groupby",
    "itemgetter", "cosine_similarity", "Counter", "random", "torch",
]
PUBLIC_ORDER = [
    "VideoMetadata", "VideoProcessor", "list_all_files", "draw_masks_on_image",
    "img_bbx_drawing", "draw_pen", "calculate_pen_intersection_ratio", "calculate_iou",
    "fix_polygon_scaling", "initializer", "retrieve_annotation", "get_pen_json_path",
    "process_json_and_generate_masks", "calculate_masks_intersection",
    "calculate_masks_intersection_new", "intersection_between_masks",
    "cluster_masks_and_print", "compute_motion_score_in_polygon",
    "draw_intersection_heatmap", "process_gdino_results", "get_vexo_annotation_data",
    "enhance_dark_text", "generate_sam2_image_features", "cal_masks_iou_scores",
    "cal_centroid_distance", "get_in_pen_mask", "find_best_laste_frame",
    "find_continuous_frames", "cosine_scores_cal", "process_overlap_frames",
    "video_segments_mask_visual", "Mask_Refinement", "matcher",
    "generate_tracking_report", "find_boxes_with_small_area_from_last_video",
]


def run_python(code, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=300, **kwargs)


def test_namespace_holds_imports_then_public_names_in_order():
    names = [n for n in vars(vu) if not n.startswith("__")]
    assert names[: len(IMPORTED)] == IMPORTED
    public = names[len(IMPORTED):]
    assert public == [n for n in PUBLIC_ORDER if n in public]
    assert {"VideoMetadata", "VideoProcessor", "Mask_Refinement", "intersection_between_masks"} <= set(public)
    assert vu.np is np and vu.Polygon.__name__ == "Polygon" and vu.plt.__name__ == "matplotlib.pyplot"


def test_import_again_returns_the_same_module_without_rerunning_the_body():
    result = run_python("""
        import sys, vexo_utils
        first = vexo_utils
        vexo_utils.np = "replaced"
        del sys.modules["vexo_utils"]
        import vexo_utils
        assert vexo_utils is first and vexo_utils.np == "replaced"
        print("ok")
    """)
    assert result.stdout.strip() == "ok", result.stderr


def test_failed_import_reaches_the_importer_and_can_be_retried():
    result = run_python("""
        import sys, traceback
        sys.modules["seaborn"] = None
        try:
            import vexo_utils
        except ImportError as exc:
            print(type(exc).__name__, "vexo_utils" in sys.modules)
            print("".join(traceback.format_tb(exc.__traceback__)))
        del sys.modules["seaborn"]
        import vexo_utils
        print(hasattr(vexo_utils, "intersection_between_masks"))
    """)
    lines = result.stdout.splitlines()
    assert lines[0] == "ModuleNotFoundError False", result.stderr
    assert any("init vexo_utils" in line for line in lines)
    assert lines[-1] == "True"


def test_missing_builtin_fails_the_import_with_name_error():
    result = run_python("""
        import builtins
        del builtins.round
        try:
            import vexo_utils
        except NameError as exc:
            print(exc)
    """)
    assert result.stdout.strip() == "name 'round' is not defined", result.stderr


MODULE_REFUSAL = "Interpreter change detected - this module can only be loaded into one interpreter per process."
HOST_REFUSAL = "module vexo_utils does not support loading in subinterpreters"

# The subinterpreters this host can make, each with who refuses the import there: the
# module's own create step in a legacy one (shared lock, extensions unchecked); the host
# itself in one that checks its extensions, as an isolated one does, since the module
# declares that it does not support several interpreters.
if sys.version_info >= (3, 13):
    SUBINTERPRETERS = [
        pytest.param("_interpreters", "create('legacy')", MODULE_REFUSAL, id="legacy"),
        pytest.param("_interpreters", "create('isolated')", HOST_REFUSAL, id="isolated"),
        pytest.param("_interpreters", "create(interpreters.new_config('legacy', check_multi_interp_extensions=True))",
                     HOST_REFUSAL, id="shared-lock-checked"),
    ]
elif sys.version_info >= (3, 12):
    SUBINTERPRETERS = [
        pytest.param("_xxsubinterpreters", "create(isolated=False)", MODULE_REFUSAL, id="legacy"),
        pytest.param("_xxsubinterpreters", "create()", HOST_REFUSAL, id="isolated"),
    ]
else:
    SUBINTERPRETERS = [pytest.param("_xxsubinterpreters", "create()", MODULE_REFUSAL, id="legacy")]


@pytest.mark.parametrize(("interpreters", "create", "refusal"), SUBINTERPRETERS)
def test_second_interpreter_is_refused(interpreters, create, refusal):
    pytest.importorskip(interpreters)
    inner = "try:\n    import vexo_utils\nexcept ImportError as exc:\n    print(exc)\n"
    result = run_python(f"""
        import vexo_utils, {interpreters} as interpreters
        second = interpreters.{create}
        interpreters.run_string(second, {inner!r})
        interpreters.destroy(second)
    """)
    assert (result.stdout.strip(), result.returncode) == (refusal, 0), result.stderr


# ---- the callable type -------------------------------------------------------

def test_function_attributes():
    f = vu.intersection_between_masks
    assert (f.__name__, f.__qualname__, f.__module__) == (
        "intersection_between_masks", "intersection_between_masks", "vexo_utils")
    assert f.__doc__.startswith("Calculate intersection percentages between masks.")
    assert f.__defaults__ == (None,)
    assert vu.calculate_masks_intersection.__doc__ is None
    assert str(inspect.signature(f)) == "(masks_dict, processed_mask_areas=None)"
    init = vu.Mask_Refinement.__init__
    assert (init.__name__, init.__qualname__) == ("__init__", "Mask_Refinement.__init__")
    assert str(inspect.signature(init)) == (
        "(self, min_area_ratio=0.3, max_distance_ratios=[0.5, 1.5], max_prev_dist=200, "
        "custom_pen_json_path='pen_polygon.json')")


def test_shared_default_list_is_the_same_object_everywhere():
    shared = vu.Mask_Refinement.__init__.__defaults__[1]
    first, second = vu.Mask_Refinement(), vu.Mask_Refinement()
    assert first.MAX_DISTANCE_RATIOS is shared and second.MAX_DISTANCE_RATIOS is shared
    own = [1, 2]
    assert vu.Mask_Refinement(max_distance_ratios=own).MAX_DISTANCE_RATIOS is own


def test_methods_bind_to_instances():
    m = vu.Mask_Refinement.__new__(vu.Mask_Refinement)
    bound = m.__init__
    assert bound.__self__ is m and bound.__func__ is vu.Mask_Refinement.__init__
    bound(0.5, custom_pen_json_path="pen.json")
    assert vars(m) == {"MIN_AREA_RATIO": 0.5, "MAX_DISTANCE_RATIOS": [0.5, 1.5], "MAX_PREV_DIST": 200,
                       "prev_centroids": {}, "custom_pen_json_path": "pen.json"}


def test_data_classes():
    assert [(f.name, f.default) for f in dataclasses.fields(vu.VideoMetadata)] == [
        ("base_dir", dataclasses.MISSING), ("sub_dirs", dataclasses.MISSING),
        ("filter_start", "06:00:00"), ("filter_end", "17:00:00"), ("sample_step", 3), ("top_n", -1),
        ("match_pattern", r"Camera(\d+)_(\d+)_([\d]{8})([\d]{6})\.mp4"), ("camera_number", None)]
    processor_fields = dataclasses.fields(vu.VideoProcessor)
    assert [f.name for f in processor_fields] == [
        "resize_dim", "frame_skip", "time_step", "output_dir_base", "camera_crop_coords", "crop", "left_crop"]
    assert vu.VideoProcessor().output_dir_base == "D:\\ToBeLabeled_20pigs/"
    first, second = vu.VideoProcessor(), vu.VideoProcessor()
    assert first.camera_crop_coords == {} and first.camera_crop_coords is not second.camera_crop_coords
    assert vu.VideoMetadata("base", ["a"]) == vu.VideoMetadata("base", ["a"])
    assert vu.VideoMetadata.__module__ == "vexo_utils"


# ---- argument binding --------------------------------------------------------

M = np.zeros((2, 2), np.uint8)

BINDING_ERRORS = [
    (vu.calculate_masks_intersection, (), {},
     "calculate_masks_intersection() takes exactly 2 positional arguments (0 given)"),
    (vu.calculate_masks_intersection, (M,), {},
     "calculate_masks_intersection() takes exactly 2 positional arguments (1 given)"),
    (vu.calculate_masks_intersection, (M, M, M), {},
     "calculate_masks_intersection() takes exactly 2 positional arguments (3 given)"),
    (vu.calculate_masks_intersection, (M, M, M), {"nope": 1},
     "calculate_masks_intersection() takes exactly 2 positional arguments (3 given)"),
    (vu.calculate_masks_intersection_new, (M,), {"mask_area_1": 1},
     "calculate_masks_intersection_new() takes exactly 4 positional arguments (1 given)"),
    (vu.calculate_masks_intersection_new, (), {"mask2": M, "mask_area_1": 1, "mask_area_2": 1},
     "calculate_masks_intersection_new() takes exactly 4 positional arguments (0 given)"),
    (vu.intersection_between_masks, (), {},
     "intersection_between_masks() takes at least 1 positional argument (0 given)"),
    (vu.intersection_between_masks, ({}, None, None), {},
     "intersection_between_masks() takes at most 2 positional arguments (3 given)"),
    (vu.intersection_between_masks, ({},), {"masks_dict": {}},
     "intersection_between_masks() got multiple values for keyword argument 'masks_dict'"),
    (vu.intersection_between_masks, ({},), {"areas": {}},
     "intersection_between_masks() got an unexpected keyword argument 'areas'"),
    (vu.intersection_between_masks, (), {"areas": {}},
     "intersection_between_masks() got an unexpected keyword argument 'areas'"),
    (vu.Mask_Refinement.__init__, (), {},
     "__init__() takes at least 1 positional argument (0 given)"),
    (vu.Mask_Refinement, (1, 2, 3, 4, 5), {},
     "__init__() takes at most 5 positional arguments (6 given)"),
    (vu.Mask_Refinement, (1,), {"min_area_ratio": 2},
     "__init__() got multiple values for keyword argument 'min_area_ratio'"),
    (vu.VideoMetadata, (), {}, None),
]


@pytest.mark.parametrize("func, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(func, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        func(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_keywords_and_defaults_bind():
    ones = np.ones((2, 2), np.uint8)
    assert vu.calculate_masks_intersection_new(mask_area_2=4, mask_area_1=2, mask2=ones, mask1=ones) == (200.0, 100.0)
    table = vu.intersection_between_masks(processed_mask_areas=None, masks_dict={"Box0": ones})
    assert table.shape == (1, 1)


# ---- tracebacks and name lookup ----------------------------------------------

def traceback_names(exc):
    return [(frame.filename, frame.name) for frame in traceback.extract_tb(exc.__traceback__)]


def test_failures_gain_a_traceback_entry_and_keep_their_type():
    ones = np.ones((2, 2), np.uint8)
    with pytest.raises(KeyError) as info:
        vu.intersection_between_masks({"Box0": ones, "Box1": ones}, {"Box0": 4})
    assert info.value.args == ("Box1",)
    assert traceback_names(info.value)[-1] == ("vexo_utils", "vexo_utils.intersection_between_masks")
    with pytest.raises(TypeError) as info:
        vu.calculate_masks_intersection(ones)
    assert traceback_names(info.value)[-1] == ("vexo_utils", "vexo_utils.calculate_masks_intersection")


def test_failure_inside_a_replaced_function_shows_both_frames(monkeypatch):
    def broken(*args):
        raise ZeroDivisionError("inside")

    monkeypatch.setattr(vu, "calculate_masks_intersection_new", broken)
    ones = np.ones((2, 2), np.uint8)
    with pytest.raises(ZeroDivisionError) as info:
        vu.intersection_between_masks({"Box0": ones, "Box1": ones}, {"Box0": 4, "Box1": 4})
    names = [name for _, name in traceback_names(info.value)]
    assert names[-2:] == ["vexo_utils.intersection_between_masks", "broken"]


def test_names_are_looked_up_at_call_time_then_in_builtins(monkeypatch):
    wide = np.array([[1, 9, 0, 9], [1, 9, 1, 9]], np.uint8)
    masks = {"Box0": wide[:, ::2], "Box1": np.ones((2, 2), np.uint8)}  # a strided view takes the NumPy path
    monkeypatch.delattr(vu, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        vu.intersection_between_masks(masks, {"Box0": 1, "Box1": 2})
    monkeypatch.setattr(builtins, "np", np, raising=False)
    table = vu.intersection_between_masks(masks, {"Box0": 2, "Box1": 3})
    assert table.loc["Box1", "Box0"] == 100.0 and table.loc["Box0", "Box1"] == 150.0
