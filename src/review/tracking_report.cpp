// The tracking question report: the frames of a tracked clip where a mask
// vanished or two masks overlap heavily, written as one CSV file.
//
// The per-frame intersection tables are small, so the time goes into building
// rows. Plain float64 tables are scanned straight from their values array, and
// when every row holds the usual value types the overlap table is built in one
// step instead of one table and one concatenation per frame; the result is the
// same table (the concatenation with the empty starting table turns every
// column into objects either way). Anything else takes the step-by-step path.
#include <optional>
#include <utility>
#include <vector>

#include "module/arrays.h"
#include "module/files.h"
#include "module/runtime.h"

namespace vexo {
namespace {

constexpr const char* kColumns[] = {"Frame ID",    "Box Pair", "Intersection Value", "Mask Area1",
                                    "Mask Area2",  "Report type", "Box ID",         "Mask Areas"};
constexpr double kZeroAreaLimit = 0.1;

py::list report_columns() {
    py::list columns;
    for (const char* name : kColumns) columns.append(name);
    return columns;
}

py::dict report_row(py::handle frame_id, py::handle pair, py::handle value, py::handle area1, py::handle area2,
                    const char* report_type, py::handle box, py::handle areas) {
    py::dict row;
    row[kColumns[0]] = frame_id;
    row[kColumns[1]] = pair;
    row[kColumns[2]] = value;
    row[kColumns[3]] = area1;
    row[kColumns[4]] = area2;
    row[kColumns[5]] = py::str(report_type);
    row[kColumns[6]] = box;
    row[kColumns[7]] = areas;
    return row;
}

py::dict zero_area_row(py::handle frame_id, py::handle box, py::handle area) {
    return report_row(frame_id, py::none(), py::none(), py::none(), py::none(), "Zero area detected", box, area);
}

// A value the table builder stores as int64 (an exact int that fits).
bool is_int64(py::handle value) { return exact_int64_value(value).has_value(); }

// The threshold as a double when NumPy compares float64 cells with it exactly so.
std::optional<double> plain_threshold(py::handle threshold) {
    if (const auto value = exact_float_value(threshold)) return value;
    return exact_int_as_double(threshold);
}

// The cells of a plain pandas table of float64 values, read through its values array.
class CellGrid {
public:
    static std::optional<CellGrid> of(py::handle table) {
        if (!has_exact_type(table, global("pd").attr("DataFrame"))) return std::nullopt;
        py::object values = table.attr("values");
        auto cells = Float64Grid::of(values);
        if (!cells) return std::nullopt;
        return CellGrid(std::move(values), std::move(*cells));
    }

    Py_ssize_t rows() const { return cells_.rows(); }
    Py_ssize_t cols() const { return cells_.cols(); }
    double at(Py_ssize_t r, Py_ssize_t c) const { return cells_.at(r, c); }
    // The cell as the host sees it (a numpy.float64).
    py::object item(Py_ssize_t r, Py_ssize_t c) const { return values_[py::make_tuple(r, c)]; }

    // Positions of the cells strictly above `threshold`, row by row.
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> above(double threshold, bool first_only) const {
        std::vector<std::pair<Py_ssize_t, Py_ssize_t>> found;
        for (Py_ssize_t r = 0; r < rows(); ++r) {
            for (Py_ssize_t c = 0; c < cols(); ++c) {
                if (!(at(r, c) > threshold)) continue;
                found.emplace_back(r, c);
                if (first_only) return found;
            }
        }
        return found;
    }

private:
    CellGrid(py::object values, Float64Grid cells) : values_(std::move(values)), cells_(std::move(cells)) {}
    py::object values_;
    Float64Grid cells_;
};

// Whether any cell of the table is greater than the threshold (its values compared as one array).
bool has_high_overlap(py::handle table, py::handle threshold) {
    if (const auto limit = plain_threshold(threshold)) {
        if (auto grid = CellGrid::of(table)) return !grid->above(*limit, true).empty();
    }
    return truthy(compared(table.attr("values"), threshold, Py_GT).attr("any")());
}

// The high-overlap rows of one frame, and whether they hold only the value
// types that make the one-step table build equal to the step-by-step one.
struct FrameRows {
    py::list rows;
    bool uniform = true;
};

py::dict overlap_row(py::handle frame_id, py::handle key_row, py::handle key_col, py::handle value,
                     py::handle mask_areas) {
    py::object pair = key_row + py::str("-") + key_col;
    py::object rounded = builtins().round(value, 2);
    return report_row(frame_id, pair, rounded, mask_areas[key_row], mask_areas[key_col],
                      "High overlap mask detected", py::none(), py::none());
}

bool row_is_uniform(const py::dict& row) {
    return is_exact_str(py::object(row["Box Pair"])) && is_int64(row["Mask Area1"]) &&
           is_int64(row["Mask Area2"]);
}

std::optional<FrameRows> rows_from_grid(py::handle frame_id, py::handle table, py::handle threshold,
                                        py::handle mask_areas) {
    const auto limit = plain_threshold(threshold);
    if (!limit) return std::nullopt;
    auto grid = CellGrid::of(table);
    if (!grid) return std::nullopt;
    py::object index = table.attr("index"), columns = table.attr("columns");
    if (!truthy(index.attr("is_unique")) || !truthy(columns.attr("is_unique"))) return std::nullopt;

    FrameRows frame;
    frame.uniform = is_int64(frame_id);
    for (const auto& [r, c] : grid->above(*limit, false)) {
        py::object key_row = index[py::int_(r)];
        py::object key_col = columns[py::int_(c)];
        // A unique str label finds exactly its own cell; other labels go through .loc.
        const bool plain_labels = is_exact_str(key_row) && is_exact_str(key_col);
        py::object value = plain_labels ? grid->item(r, c)
                                        : py::object(table.attr("loc")[py::make_tuple(key_row, key_col)]);
        py::dict row = overlap_row(frame_id, key_row, key_col, value, mask_areas);
        frame.uniform = frame.uniform && plain_labels && row_is_uniform(row);
        frame.rows.append(row);
    }
    return frame;
}

FrameRows rows_by_where(py::handle frame_id, py::handle table, py::handle threshold, py::handle mask_areas) {
    const auto positions = unpack(global("np").attr("where")(compared(table, threshold, Py_GT)), 2);
    py::object index = table.attr("index"), columns = table.attr("columns"), loc = table.attr("loc");
    FrameRows frame;
    frame.uniform = false;
    for (py::handle pair : builtins().zip(positions[0], positions[1])) {
        const auto position = unpack(pair, 2);
        py::object key_row = index[position[0]];
        py::object key_col = columns[position[1]];
        py::object value = loc[py::make_tuple(key_row, key_col)];
        frame.rows.append(overlap_row(frame_id, key_row, key_col, value, mask_areas));
    }
    return frame;
}

FrameRows high_overlap_rows(py::handle frame_id, py::handle record, py::handle threshold) {
    py::object table = record["intersections_df"];
    py::object mask_areas = record["mask_areas"];
    if (auto rows = rows_from_grid(frame_id, table, threshold, mask_areas)) return std::move(*rows);
    return rows_by_where(frame_id, table, threshold, mask_areas);
}

struct OverlapTables {
    py::object all_rows;  // overlap_frames_data
    py::object last_frame;  // box_keys_df
};

OverlapTables overlap_tables(py::handle clip, const py::list& overlap_frames, py::handle threshold,
                             const py::list& columns) {
    py::object pd = global("pd");
    OverlapTables tables{pd.attr("DataFrame")("columns"_a = columns), pd.attr("DataFrame")("columns"_a = columns)};
    std::vector<FrameRows> frames;
    bool uniform = true;
    for (py::handle frame_id : overlap_frames) {
        frames.push_back(high_overlap_rows(frame_id, clip[frame_id], threshold));
        uniform = uniform && frames.back().uniform;
    }
    if (frames.empty()) return tables;
    if (uniform) {
        py::list every_row;
        for (const auto& frame : frames)
            for (py::handle row : frame.rows) every_row.append(row);
        py::object table = pd.attr("DataFrame")(every_row, "columns"_a = columns);
        tables.all_rows = pd.attr("concat")(py::make_tuple(tables.all_rows, table), "ignore_index"_a = true);
        tables.last_frame = pd.attr("DataFrame")(frames.back().rows, "columns"_a = columns);
        return tables;
    }
    for (const auto& frame : frames) {
        tables.last_frame = pd.attr("DataFrame")(frame.rows, "columns"_a = columns);
        tables.all_rows =
            pd.attr("concat")(py::make_tuple(tables.all_rows, tables.last_frame), "ignore_index"_a = true);
    }
    return tables;
}

void write_report(const OverlapTables& tables, const py::list& zero_area_frames, py::handle save_dir_base,
                  const py::list& columns) {
    py::object pd = global("pd");
    py::object zero_area_frames_df = pd.attr("DataFrame")(zero_area_frames, "columns"_a = columns);
    py::object report_df = pd.attr("concat")(py::make_tuple(tables.all_rows, zero_area_frames_df),
                                             "ignore_index"_a = true)[columns];
    py::object report_path = global("os").attr("path").attr("join")(save_dir_base, "tracking_question_report.csv");
    write_replacing(report_path, [&](py::handle temp) { report_df.attr("to_csv")(temp, "index"_a = false); });
    vexo::print(cat("Tracking question report saved to ", report_path));
}

py::object generate_tracking_report(const Args& a) {
    py::handle vexo_annotation_data = a[0], save_dir_base = a[1], intersection_thrr = a[2];
    py::list overlap_frames, zero_area_frames;
    const py::list columns = report_columns();
    const py::float_ zero_area_limit(kZeroAreaLimit);

    for (py::handle item : list_of(vexo_annotation_data.attr("items")())) {
        const auto frame = unpack(item, 2);
        const py::object& frame_id = frame[0];
        for (py::handle box_item : list_of(frame[1]["mask_areas"].attr("items")())) {
            const auto box = unpack(box_item, 2);
            if (compare(box[1], zero_area_limit, Py_LE))
                zero_area_frames.append(zero_area_row(frame_id, box[0], box[1]));
        }
        if (has_high_overlap(frame[1]["intersections_df"], intersection_thrr)) overlap_frames.append(frame_id);
    }

    py::object pd = global("pd");
    if (zero_area_frames.empty() && overlap_frames.empty()) {
        return py::make_tuple(pd.attr("DataFrame")("columns"_a = columns), zero_area_frames, overlap_frames,
                              pd.attr("DataFrame")("columns"_a = columns));
    }
    vexo::print("Generating tracking question report...\n");
    const OverlapTables tables = overlap_tables(vexo_annotation_data, overlap_frames, intersection_thrr, columns);
    write_report(tables, zero_area_frames, save_dir_base, columns);
    return py::make_tuple(tables.all_rows, zero_area_frames, overlap_frames, tables.last_frame);
}

}  // namespace

const FunctionSpec generate_tracking_report_spec{
    "generate_tracking_report",
    "vexo_annotation_data, save_dir_base, intersection_thrr=80",
    R"(Generate a tracking report for zero-area masks and high-overlap masks.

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
        overlap, and the high-overlap rows of the last such frame.)",
    generate_tracking_report,
};

}  // namespace vexo
