"""Frame annotation files as a tracking run writes them: one detection per object."""
import cv2
import numpy as np


def detection(object_id, mask):
    """One object of a frame annotation file: its box and its outline as normalised polygons."""
    height, width = mask.shape
    contours, _ = cv2.findContours(mask.astype(np.uint8), cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    polygons = [" ".join(["0"] + [f"{x / width:.6f} {y / height:.6f}" for x, y in contour[:, 0]])
                for contour in contours]
    rows, cols = np.nonzero(mask)
    boxes = [[int(cols.min()), int(rows.min()), int(cols.max()), int(rows.max())]] if len(rows) else []
    return {"object_id": object_id, "xyxy": boxes, "formatted_polygon": polygons}
