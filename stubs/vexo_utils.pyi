# Signatures and documentation of vexo_utils, for editors and type checkers.
# Written by scripts/stubs from the built module; run it again after changing a public name.
import PIL.Image as Image
import numpy as np

class VideoMetadata:
    base_dir: str
    sub_dirs: list
    filter_start: str = '06:00:00'
    filter_end: str = '17:00:00'
    sample_step: int = 3
    top_n: int = -1
    match_pattern: str = 'Camera(\\d+)_(\\d+)_([\\d]{8})([\\d]{6})\\.mp4'
    camera_number: str = None
    def __init__(self, base_dir: str, sub_dirs: list, filter_start: str = '06:00:00', filter_end: str = '17:00:00', sample_step: int = 3, top_n: int = -1, match_pattern: str = 'Camera(\\d+)_(\\d+)_([\\d]{8})([\\d]{6})\\.mp4', camera_number: str = None) -> None: ...
    def get_filtered_video_dataframe(self):
        """Collect and filter MP4 video metadata from specified directories.

        Returns:
            pandas.DataFrame: one row per kept recording, with the columns "Camera Number",
            "Date", "Time", "File Path" and "Video Name"; row labels are the rows' positions
            before filtering.
        """

class VideoProcessor:
    resize_dim: tuple = None
    frame_skip: int = 1
    time_step: float = 0.1
    output_dir_base: str = 'D:\\ToBeLabeled_20pigs/'
    camera_crop_coords: dict = ...
    crop: bool = True
    left_crop: bool = False
    def __init__(self, resize_dim: tuple = None, frame_skip: int = 1, time_step: float = 0.1, output_dir_base: str = 'D:\\ToBeLabeled_20pigs/', camera_crop_coords: dict = ..., crop: bool = True, left_crop: bool = False) -> None: ...
    def get_video_duration(self, video_path):
        """Get the total duration of a video in minutes.

        Args:
            video_path: path of the recording.

        Returns:
            float: the recording's length in minutes, or 0 when it cannot be opened.
        """
    def find_orange_region(self, frame):
        """Detects the largest orange-colored region in a frame and returns bounding box coordinates.

        Args:
            frame: BGR image (8-bit, 3 channels).

        Returns:
            tuple: (x1, y1, x2, y2) of the marker's bounding rectangle, x2 and y2 one past its
            last column and row, or None when no orange pixel is found.
        """
    def crop_video_to_frames(self, video_path, output_dir, start_min=10, end_min=12, camera_number=None, crop=True):
        """Crop frames from a video using the detected orange region and save selected frames as images.

        Args:
            video_path: path of the recording.
            output_dir: folder the frames are written to (created when missing).
            start_min: start of the window in minutes.
            end_min: end of the window in minutes (exclusive).
            camera_number: key of the remembered crop region in camera_crop_coords.
            crop: crop the frames beside the orange marker when true.

        Returns:
            None. Frames are written as 0000.jpg, 0001.jpg, ... in output_dir.
        """
    def process_videos_to_frames(self, df):
        """Processes videos based on metadata dataframe and extracts frames in time-step increments.

        Args:
            df: catalogue table with the columns "Video Name", "File Path", "Date" and
                "Camera Number".

        Returns:
            None. Each window of time_step minutes goes to its own folder below output_dir_base;
            windows whose folder exists are skipped, except a window an earlier run left unfinished
            (interrupted by an error, Ctrl-C or a killed process), which is extracted again.
        """

def list_all_files(directory, ext=None): ...

def draw_masks_on_image(image, masks): ...

def img_bbx_drawing(image, mask_dict):
    """Draws bounding boxes on a PIL image.

    Args:
        image: the frame as a PIL image.
        mask_dict: box key -> two-dimensional mask; each mask is tinted, boxed and labelled with its key.

    Returns:
        A new RGBA image.
    """

def draw_pen(image_path, json_path, drawout=False):
    """Draws a polygon on the given image using coordinates from a JSON file.

    Args:
        image_path: path of the frame image, opened only when drawout is true.
        json_path: path of the pen file; its "shapes"[0]["points"] are the pen outline.
        drawout: when true, also return the frame with the outline drawn in red.

    Returns:
        The outline as a list of (x, y) tuples, or (image, outline) when drawout is true.
    """

def calculate_pen_intersection_ratio(polygon_points, boxes, ratio_threshold): ...

def calculate_iou(box1, box2):
    """Calculate the Intersection over Union (IoU) between two bounding boxes.

    Args:
        box1: (x_min, y_min, x_max, y_max) of the first box.
        box2: (x_min, y_min, x_max, y_max) of the second box.

    Returns:
        float: intersection area / union area, or 0 when the union area is not positive.
    """

def fix_polygon_scaling(json_path, save_path=None):
    """Fix the incorrect polygon normalization in a JSON file.

    Args:
        json_path: the frame annotation file to repair.
        save_path: where to write the repaired file; None overwrites json_path.

    Returns:
        None.
    """

def initializer(video_dir, frame_names, processor, grounding_model, device, image_predictor, start_index=0, step=10, gdino_thr=0.25, close_set_num=10, custom_pen_json_path=None):
    """Function to process frames and perform object detection, filtering, and visualization.

    Args:
        video_dir: backslash-separated path of the clip's frame folder; names the camera's pen file.
        frame_names: the clip's frame image paths, in frame order.
        processor: the detector's processor (inputs and post-processing).
        grounding_model: the detector model.
        device: where the processor's inputs are moved.
        image_predictor: the box-prompted image segmenter.
        start_index: first frame index tried.
        step: distance between tried frame indices.
        gdino_thr: text threshold of the detector's post-processing.
        close_set_num: number of pigs the accepted frame must hold.
        custom_pen_json_path: pen file used instead of the camera's.

    Returns:
        (masks, labels, frame index, annotated frame) of the first accepted frame,
        or (None, None, None, None) when no tried frame qualifies.
    """

def retrieve_annotation(json_path, save_path=None, box_drawing=False, object_ids='all'):
    """Draw bounding boxes and polygons from a JSON file on an image.

    Args:
        json_path: the frame annotation file to render.
        save_path: where to save the rendering as well; nothing is saved when it is falsy.
        box_drawing: also outline each object's last box and label it "Box <object_id - 1>".
        object_ids: "all", or the object_id values (starting at 1) of the objects to draw.

    Returns:
        The frame as an RGBA image with the objects' polygons painted over it.
    """

def get_pen_json_path(video_dir, custom_pen_json_path=None):
    """Get the correct JSON path based on the camera name.

    Args:
        video_dir: backslash-separated path of the clip's frame folder; its "Camera.." piece names the camera.
        custom_pen_json_path: a pen file path returned unchanged in place of the camera's.

    Returns:
        The pen file path, or None for a camera without one.
    """

def process_json_and_generate_masks(json_path, height, width):
    """Process a JSON file to generate masks for detected objects in an image.

    Args:
        json_path: path of the frame annotation file.
        height: frame height in pixels.
        width: frame width in pixels.

    Returns:
        (image_path, masks, boxkeys): the file's image path, a uint8 array of
        shape (N, height, width) holding one 0/1 mask per detection, and each
        detection's object_id minus 1.
    """

def calculate_masks_intersection(mask1, mask2): ...

def calculate_masks_intersection_new(mask1, mask2, mask_area_1, mask_area_2): ...

def intersection_between_masks(masks_dict, processed_mask_areas=None):
    """Calculate intersection percentages between masks."""

def cluster_masks_and_print(masks_dict, eps=100, min_samples=1):
    """Cluster masks based on their centroids using DBSCAN and print the clusters and noise masks.

    Args:
        masks_dict: box key -> mask.
        eps: DBSCAN neighbourhood radius in pixels.
        min_samples: DBSCAN core-point count, the point itself included.

    Returns:
        dict: "Noise" -> box keys DBSCAN marks as noise, then "Cluster k" -> box keys, in
        the order of each cluster's first member. Masks without a usable centroid are left out.
    """

def compute_motion_score_in_polygon(video_frames, masks_dict):
    """Compute motion scores using Optical Flow inside polygons defined by masks.

    Args:
        video_frames: frame image paths of one clip; frames 0 and 5 are compared.
        masks_dict: box key -> mask of the frames' height x width.

    Returns:
        dict: box key -> mean flow magnitude in pixels over the mask, or 0 for an empty mask.
    """

def draw_intersection_heatmap(intersections_df): ...

def process_gdino_results(gdino_results, target_label='pig'):
    """Process Grounding DINO results to filter boxes, scores, and labels based on a target label.

    Args:
        gdino_results: the detector's post-processed results; element 0 holds "scores", "labels" and "boxes".
        target_label: the label to keep; when no detection carries it, every detection is kept.

    Returns:
        (boxes, scores, labels) as NumPy arrays, top to bottom, then left to right.
    """

def get_vexo_annotation_data(video_dir, last_or_not=False, ixx=0, save_dir_base='D:\\ToBeLabeled_20pigs\\VEXO2_output_2hr'):
    """Process the video directory and return the last frame data.

    Args:
        video_dir: accepted and not used.
        last_or_not: when true, load every frame without intersection tables.
        ixx: when greater than 0, load only the file at this position.
        save_dir_base: folder holding the clip's frame annotation files.

    Returns:
        (last_frame, vexo_annotation_data): the last frame's record and the
        records by position in the clip, or (None, None) when no file is found.
    """

def enhance_dark_text(image_pil, gamma=1.5):
    """Enhance dark text on bright pig body.

    Args:
        image_pil: RGB Pillow image.
        gamma: gamma of the lookup table applied to the grey image (> 1 lifts dark values).

    Returns:
        A new grey ("L") Pillow image of the same size, gamma-corrected and
        histogram-equalised.
    """

def generate_sam2_image_features(image: Image.Image, masks: np.ndarray, image_predictor):
    """Extract SAM image features for masked regions in the input image.

    Args:
        image: the frame as a Pillow image.
        masks: one two-dimensional mask per object, of the image's height x width.
        image_predictor: the caller's image predictor; set_image gets the frame once,
            and its model.image_encoder encodes every masked crop.

    Returns:
        One entry per mask, in order: a one-dimensional tensor (the encoder's
        "vision_features" averaged over both spatial dimensions), or None for a
        mask with fewer than 10 pixels.

    Device: the crops are encoded on the CUDA device when PyTorch has one, and on
    the CPU otherwise, so the step also runs on machines without a GPU; the
    vectors stay on that device.
    """

def cal_masks_iou_scores(masks_new, masks_old): ...

def cal_centroid_distance(masks_new, masks_old): ...

def get_in_pen_mask(frame_idx, test_mask, pen_json_path, frame_names): ...

def find_best_laste_frame(laste_frame, min_area=10, max_attempts=10, remove_stack_obs=...): ...

def find_continuous_frames(frames_df, group_by='Box ID', n_consecutive=3): ...

def cosine_scores_cal(image_features_new, image_features_old): ...

def process_overlap_frames(overlap_frames_dataframe, vexo_annotation_data, image_predictor, n_consecutive=2): ...

def video_segments_mask_visual(video_segments, frame_idx, object_id): ...

class Mask_Refinement:
    def __init__(self, min_area_ratio=0.3, max_distance_ratios=..., max_prev_dist=200, custom_pen_json_path='pen_polygon.json'): ...
    def blob_shortest_distance(self, blob_mask1, blob_mask2): ...
    def get_main_blob(self, mask, prev_centroids, object_id): ...
    def get_dis_to_main_and_prev_blob(self, num_labels, labels, stats, centroids, max_distance_threshold, min_area_threshold, best_idx, prev_centroids, object_id, frame_idx, mask, video_segments): ...
    def process_video_segments(self, video_segments, video_dir, frame_names): ...

def matcher(laste_frame, frame_names, ann_frame_idx=0, image_predictor=None, remove_stack_box=None, min_area=10, max_attempts=10, display_func=None):
    """Predict masks for the first frame in a new video using bounding boxes from the last frame.

    Args:
        laste_frame: the previous clip's annotations, frame position -> frame record.
        frame_names: the new clip's frame image paths.
        ann_frame_idx: position in frame_names of the frame to seed.
        image_predictor: the image predictor prompted with the previous frame's boxes.
        remove_stack_box: box IDs of stacked objects to drop; None drops none.
        min_area: smallest mask area in pixels, for the previous frame and the new masks.
        max_attempts: how many frames to look back from the end of the previous clip.
        display_func: optional callable shown the previous frame's masks over the new frame.

    Returns:
        (masks, OBJECTS, keep_box, best_laste_frame, no_best_laste_frame), or
        (None, None, None, None, True) when no previous frame or no good masks were found.
    """

def generate_tracking_report(vexo_annotation_data, save_dir_base, intersection_thrr=80):
    """Generate a tracking report for zero-area masks and high-overlap masks.

    Writes "tracking_question_report.csv" into save_dir_base (replacing any
    earlier report in one step) when some frame has a vanished mask or a high
    overlap; writes and prints nothing otherwise.

    Args:
        vexo_annotation_data: the loaded clip, frame key -> frame record with
            "mask_areas" and "intersections_df".
        save_dir_base: existing folder for the report.
        intersection_thrr: a cell strictly greater than this (percent) is a high overlap.

    Returns:
        (overlap_frames_data, zero_area_frames, overlap_frames, box_keys_df): the
        high-overlap rows, the zero-area row records, the frame keys with a high
        overlap, and the high-overlap rows of the last such frame.
    """

def find_boxes_with_small_area_from_last_video(laste_frame, min_frame_id=500, area_threshold=100, min_count=100):
    """Find box IDs that have mask area <= area_threshold in frames after min_frame_id,
    in more than min_count of those frames.

    Args:
        laste_frame: the loaded clip, frame position -> frame record with "mask_areas".
        min_frame_id: only frames whose position is greater than this are counted.
        area_threshold: a mask of at most this many pixels counts as small.
        min_count: a box is listed when it was small in more than this many frames.

    Returns:
        The box IDs, in the order in which each first had a small mask.
    """
