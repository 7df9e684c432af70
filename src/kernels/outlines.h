// Pig outlines from annotation text to per-mask measures (no host objects).
//
// An outline text is an identifier token, a space, and then normalised x y
// pairs; its vertices are the pairs scaled by the frame size and truncated
// toward zero. A detection's mask is the union of its polygons, each filled
// as the drawing library's fillPoly fills integer points (8-connected edge
// lines, no sub-pixel shift) on a canvas that is the bounding box of all the
// detection's vertices clipped to the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::kernels {

struct Vertex {
    std::int32_t x, y;
};

// Farthest a scaled vertex may lie from the frame's origin on either axis:
// within it, the fill's fixed-point edge arithmetic cannot overflow.
inline constexpr std::int32_t kVertexReach = 1 << 29;

// The outlines of a window's detections, frame by frame, in pixels.
class WindowOutlines {
public:
    // The frame size, each 1 .. INT32_MAX.
    WindowOutlines(std::int32_t width, std::int32_t height);

    // Parses `text` as the current detection's next polygon. Returns false,
    // and the window is then unusable, when the text is not one this kernel
    // reads exactly as str.strip(), str.partition(" "), str.split() and
    // float() read it: non-ASCII text, a token other than a plain decimal
    // number ([+-]? digits [. digits] | .digits, then [eE][+-]?digits), an odd
    // count of numbers or none, a scaled coordinate beyond kVertexReach.
    bool add_outline(std::string_view text);
    // Closes the current detection: its polygons are those added since the previous close.
    void end_detection();
    // Closes the current frame: its detections are those closed since the previous close.
    void end_frame();

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    std::size_t frame_count() const { return frame_ends_.size(); }
    std::size_t detection_count() const { return detection_ends_.size(); }
    // Detections [first, last) of frame f.
    std::size_t frame_begin(std::size_t f) const { return f ? frame_ends_[f - 1] : 0; }
    std::size_t frame_end(std::size_t f) const { return frame_ends_[f]; }
    // Polygons [first, last) of detection d.
    std::size_t detection_begin(std::size_t d) const { return d ? detection_ends_[d - 1] : 0; }
    std::size_t detection_end(std::size_t d) const { return detection_ends_[d]; }
    // Vertices of polygon p (at least one).
    const Vertex* polygon_data(std::size_t p) const { return vertices_.data() + polygon_begin(p); }
    std::size_t polygon_size(std::size_t p) const { return polygon_ends_[p] - polygon_begin(p); }

private:
    std::size_t polygon_begin(std::size_t p) const { return p ? polygon_ends_[p - 1] : 0; }

    std::int32_t width_, height_;
    std::string numbers_;  // the numbers of the text being read, ending in a NUL
    std::vector<Vertex> vertices_;
    std::vector<std::size_t> polygon_ends_;    // into vertices_
    std::vector<std::size_t> detection_ends_;  // into polygon_ends_
    std::vector<std::size_t> frame_ends_;      // into detection_ends_
};

// How fillPoly turns its edges into each row's span: OpenCV changed it
// between the 4.x releases and 5.x.
enum class SpanRule {
    // 4.x: an edge inside the canvas is moved half a pixel right, and a span
    // runs from its left x rounded down to its right x rounded down.
    Rounded,
    // 5.x: a span runs from its left x rounded up to its right x rounded
    // down; edges keep the x of their line's (clipped) ends.
    Inside,
};

// How cv2.moments takes the central moments from the raw ones, which
// depends on the code path it runs (with cx = m10 * (1 / m00), cy likewise).
enum class CentralOrder {
    Reference,    // OpenCV's own code: m20 - m10 cx, m11 - m10 cy, m02 - m01 cy
    Vendor,       // the IPP path: m20 - m10 cx, m11 - m01 cx, m02 - m01 cy
    VendorFused,  // the IPP path's AVX2 code: the same, each product subtracted in one fused multiply-add
};

struct DrawingRules {
    SpanRule spans;
    CentralOrder moments;
};

// Per detection of the window, in order: the mask's pixel count, its
// centroid in frame pixels (canvas origin + m10 / m00, m01 / m00) and its
// central second moments as cv2.moments gives them for the canvas. Centroid
// and moments are NaN for a mask without pixels.
struct MaskMeasures {
    std::vector<std::int64_t> area;
    std::vector<double> x, y, mu20, mu11, mu02;
};

// The pairs of masks of one frame, both with pixels, whose canvases grown by
// one pixel meet: per frame by first, then second (second < first, both
// window indices of detections), with the pixels the two masks share and
// whether they touch (share a pixel, or one has a pixel among the eight
// neighbours of a pixel of the other).
struct MaskPairs {
    std::vector<std::int64_t> first, second, common;
    std::vector<std::uint8_t> touch;
};

struct WindowMeasures {
    MaskMeasures masks;
    MaskPairs pairs;
};

// The measures of every detection of the window, its masks filled and
// measured by `rules`. nullopt when a canvas is so large that its moments
// could exceed 2**53 (then they would no longer be exact integers, and their
// sum would depend on the order of summation).
std::optional<WindowMeasures> measure_window(const WindowOutlines& outlines, DrawingRules rules);

}  // namespace vexo::kernels
