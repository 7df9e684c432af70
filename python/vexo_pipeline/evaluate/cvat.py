"""Tracks as CVAT's "CVAT for video 1.1" XML: written as pre-annotations, read back as ground truth.

The document is <annotations> with <version>, <meta> (the task: its size,
frames and original image size) and one <track id label> per pig holding its
shapes, each <polygon points="x,y;x,y;..."> or <box xtl ytl xbr ybr> with
`frame`, `outside`, `occluded` and `keyframe`. CVAT interpolates between a
track's keyframes and hides the pig from an `outside` keyframe on.
"""
import xml.etree.ElementTree as ElementTree

from vexo_pipeline.evaluate.shapes import box_shape, largest_polygon, polygon_shape

LABEL = "pig"


class GroundTruthUnreadable(Exception):
    """A ground truth file that does not parse as its format."""


# ---- writing --------------------------------------------------------------------------------------

def cvat_document(name, width, height, frames, every):
    """The XML text of a task named `name` whose frame i holds the tracked shapes `frames[i]`.

    Each pig is one track: a keyframe every `every` frames, where it appears,
    and at the last frame it is seen, then an `outside` keyframe where it has
    no mask. A pig with several outlines in a frame keeps its largest there:
    a CVAT track has one polygon per frame.
    """
    root = ElementTree.Element("annotations")
    ElementTree.SubElement(root, "version").text = "1.1"
    root.append(_meta(name, width, height, len(frames)))
    pigs = sorted({shape.pig for shapes in frames for shape in shapes}, key=str)
    for track_id, pig in enumerate(pigs):
        seen = [next((shape for shape in shapes if shape.pig == pig), None) for shapes in frames]
        track = ElementTree.SubElement(root, "track", id=str(track_id), label=LABEL, source="auto")
        for frame, shape, outside in _keyframes(seen, every):
            attributes = {"frame": str(frame), "keyframe": "1", "outside": "1" if outside else "0",
                          "occluded": "0", "z_order": "0"}
            attributes["points"] = ";".join(f"{x:.2f},{y:.2f}" for x, y in largest_polygon(shape))
            ElementTree.SubElement(track, "polygon", attributes)
    ElementTree.indent(root)
    return ElementTree.tostring(root, encoding="unicode", xml_declaration=True) + "\n"


def _meta(name, width, height, size):
    meta = ElementTree.Element("meta")
    task = ElementTree.SubElement(meta, "task")
    for key, value in (("name", name), ("size", size), ("mode", "interpolation"), ("overlap", 0),
                       ("start_frame", 0), ("stop_frame", size - 1)):
        ElementTree.SubElement(task, key).text = str(value)
    labels = ElementTree.SubElement(ElementTree.SubElement(task, "labels"), "label")
    ElementTree.SubElement(labels, "name").text = LABEL
    ElementTree.SubElement(labels, "type").text = "polygon"
    ElementTree.SubElement(labels, "attributes")
    original = ElementTree.SubElement(task, "original_size")
    ElementTree.SubElement(original, "width").text = str(width)
    ElementTree.SubElement(original, "height").text = str(height)
    return meta


def _keyframes(seen, every):
    """(frame, shape, outside) of a track's keyframes; an outside keyframe repeats the last shape seen."""
    last = None
    for frame, shape in enumerate(seen):
        if shape is None:
            if last is not None and seen[frame - 1] is not None:
                yield frame, last, True
            continue
        appears = frame == 0 or seen[frame - 1] is None
        leaves = frame == len(seen) - 1 or seen[frame + 1] is None
        if appears or leaves or frame % every == 0:
            yield frame, shape, False
        last = shape


# ---- reading --------------------------------------------------------------------------------------

def read_cvat(path):
    """Ground truth of a "CVAT for video 1.1" file: ({frame: [Shape]}, labelled frames).

    A frame is labelled when any track has a shape there, an `outside` one
    included (it says the pig is not in the frame); each track is one pig.
    """
    try:
        root = ElementTree.parse(path).getroot()
    except (ElementTree.ParseError, OSError) as error:
        raise GroundTruthUnreadable(f"{path} does not parse as XML: {error}") from None
    if root.tag != "annotations":
        raise GroundTruthUnreadable(f"{path} is not CVAT XML: its root is <{root.tag}>, not <annotations>")
    frames, labelled = {}, set()
    for track in root.iter("track"):
        pig = track.get("id")
        if pig is None:
            raise GroundTruthUnreadable(f"{path}: a <track> has no id")
        for element in track:
            if element.tag not in ("polygon", "box"):
                continue
            try:
                frame, shape = _read_shape(pig, element)
            except (KeyError, ValueError) as error:
                raise GroundTruthUnreadable(f"{path}: track {pig} has a <{element.tag}> that does not read: "
                                            f"{error}") from None
            labelled.add(frame)
            if shape is not None:
                frames.setdefault(frame, []).append(shape)
    return frames, labelled


def _read_shape(pig, element):
    frame = int(element.attrib["frame"])
    if frame < 0:
        raise ValueError(f"frame {frame}")
    if element.get("outside", "0") == "1":
        return frame, None
    if element.tag == "box":
        return frame, box_shape(pig, *(float(element.attrib[key]) for key in ("xtl", "ytl", "xbr", "ybr")))
    points = [[float(value) for value in pair.split(",")] for pair in element.attrib["points"].split(";")]
    if any(len(pair) != 2 for pair in points):
        raise ValueError(f"points {element.attrib['points']!r}")
    return frame, polygon_shape(pig, [points])
