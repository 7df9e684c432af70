#include "kernels/outlines.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace vexo::kernels {
namespace {

// ---- Outline text ----
//
// The numbers are read from a copy of the text, which a NUL ends: a scan
// stops there as at any other character that cannot continue its number,
// without checking for the end at every character.

// The ASCII characters str.split() and str.strip() take for white space.
constexpr std::array<bool, 256> kSpaces = [] {
    std::array<bool, 256> spaces{};
    for (const char c : {' ', '\t', '\n', '\v', '\f', '\r', '\x1c', '\x1d', '\x1e', '\x1f'})
        spaces[static_cast<unsigned char>(c)] = true;
    return spaces;
}();

bool is_space(char c) { return kSpaces[static_cast<unsigned char>(c)]; }

constexpr bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

bool is_ascii(std::string_view text) {
    unsigned char bits = 0;
    for (const char c : text) bits |= static_cast<unsigned char>(c);
    return bits < 0x80;
}

std::string_view stripped(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// A plain decimal number as sign, digits and power of ten: +-mantissa * 10**exponent.
struct Decimal {
    static constexpr std::int64_t kMaxDigits = 19;  // digits a 64-bit mantissa always holds
    static constexpr std::int64_t kExponentCap = 100000;

    bool negative = false;
    std::uint64_t mantissa = 0;  // exact unless `overflowed`
    bool overflowed = false;     // more than kMaxDigits digits
    std::int64_t exponent = 0;
};

// Reads digits from p into mantissa (which wraps past 19 digits: the caller
// counts them); returns where they end.
const char* read_digits(const char* p, std::uint64_t& mantissa) {
    for (; is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
    return p;
}

// Scans [+-]? (digits [. [digits]] | . digits) ([eE] [+-]? digits)? from p;
// returns where it stops, or nullptr when no such number starts there.
const char* scan_decimal(const char* p, Decimal& d) {
    if (*p == '+' || *p == '-') d.negative = *p++ == '-';
    const char* whole = p;
    p = read_digits(p, d.mantissa);
    std::int64_t digits = p - whole;
    if (*p == '.') {
        const char* fraction = ++p;
        p = read_digits(p, d.mantissa);
        d.exponent = -(p - fraction);
        digits += p - fraction;
    }
    if (digits == 0) return nullptr;
    d.overflowed = digits > Decimal::kMaxDigits;
    if (*p == 'e' || *p == 'E') {
        bool negative = false;
        if (*++p == '+' || *p == '-') negative = *p++ == '-';
        if (!is_digit(*p)) return nullptr;
        std::int64_t exponent = 0;
        for (; is_digit(*p); ++p) exponent = std::min(exponent * 10 + (*p - '0'), Decimal::kExponentCap);
        d.exponent += negative ? -exponent : exponent;
    }
    return p;
}

// 10**0 .. 10**22, each exactly a double.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// +-mantissa * 10**exponent rounded correctly, for a mantissa up to 2**53
// and an exponent within +-22: both factors are exact doubles, so their
// product or quotient is the one correctly rounded value.
double exact_quotient(std::uint64_t mantissa, std::int64_t exponent, bool negative) {
    const double whole = static_cast<double>(static_cast<std::int64_t>(mantissa));  // one instruction, exact
    const double value = exponent < 0 ? whole / kPowersOfTen[-exponent] : whole * kPowersOfTen[exponent];
    return negative ? -value : value;
}

// The value of eight decimal digits, one a byte (0 to 9, the first in the lowest byte).
std::uint64_t eight_digits(std::uint64_t digits) {
    digits = digits * 10 + (digits >> 8);  // pairs of digits, in every other byte
    return (((digits & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
            (((digits >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
           32;
}

// A token of the shape the tracker writes coordinates in, d.dddddd, read
// from one eight-byte load; false when the token at p has another shape.
bool read_six_decimals(const char* p, const char* end, double& value) {
    if constexpr (std::endian::native != std::endian::little) return false;
    if (end - p < 8 || (p + 8 != end && !is_space(p[8]))) return false;
    std::uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    if ((chunk & 0xFF00) != std::uint64_t{'.'} << 8) return false;
    const std::uint64_t digits = (chunk & ~std::uint64_t{0xFF00}) | std::uint64_t{'0'} << 8;  // the point as a 0
    const std::uint64_t high = 0xF0F0F0F0F0F0F0F0;
    if (((digits & high) | (((digits + 0x0606060606060606) & high) >> 4)) != 0x3333333333333333) return false;
    const std::uint64_t values = digits - 0x3030303030303030;
    value = exact_quotient((values & 0xFF) * 1000000 + eight_digits(values & ~std::uint64_t{0xFFFF}), -6, false);
    return true;
}

// Reads the token starting at p (it ends at white space or at `end`) as
// float() reads it, when it is a plain decimal number; returns where the
// token ends, or nullptr when it is another token or its value is beyond a
// double's range (which float() would make infinite or zero). Numbers of
// more digits or a larger exponent than exact_quotient takes go through from_chars.
const char* read_number(const char* p, const char* end, double& value) {
    if (read_six_decimals(p, end, value)) return p + 8;
    Decimal d;
    const char* stop = scan_decimal(p, d);
    if (stop == nullptr || (stop != end && !is_space(*stop))) return nullptr;
    if (!d.overflowed && d.mantissa <= (std::uint64_t{1} << 53) && d.exponent >= -22 && d.exponent <= 22) {
        value = exact_quotient(d.mantissa, d.exponent, d.negative);
        return stop;
    }
    const auto [parsed, error] = std::from_chars(p + (*p == '+'), stop, value);  // from_chars takes no plus sign
    return error == std::errc() && parsed == stop ? stop : nullptr;
}

// value * size truncated toward zero, as NumPy's product and astype(int32)
// give it; nullopt beyond kVertexReach.
std::optional<std::int32_t> scaled(double value, double size) {
    const double pixels = value * size;
    if (!(std::fabs(pixels) < kVertexReach + 1.0)) return std::nullopt;
    return static_cast<std::int32_t>(pixels);
}

// ---- A mask's canvas ----

// Raw moments up to second order of a canvas of 0/1, as exact integers.
struct RawMoments {
    std::int64_t m00 = 0, m10 = 0, m01 = 0, m20 = 0, m11 = 0, m02 = 0;
};

// 6 (0**2 + 1**2 + ... + k**2), 0 for k = -1.
std::int64_t six_squares_through(std::int64_t k) { return k * (k + 1) * (2 * k + 1); }

// Raw moments summed run by run; the sums over x are kept as whole
// multiples (2 m10, 6 m20, 2 m11) and divided once at the end.
class MomentSums {
public:
    // Adds the runs of canvas row y, their sums over the row first.
    class Row {
    public:
        // Adds the run of columns a..b.
        void add_run(std::int64_t a, std::int64_t b) {
            count_ += b - a + 1;
            twice_x_ += (a + b) * (b - a + 1);
            six_xx_ += six_squares_through(b) - six_squares_through(a - 1);
        }

    private:
        friend class MomentSums;
        std::int64_t count_ = 0, twice_x_ = 0, six_xx_ = 0;
    };

    void add(std::int64_t y, const Row& row) {
        m00_ += row.count_;
        twice_m10_ += row.twice_x_;
        six_m20_ += row.six_xx_;
        m01_ += y * row.count_;
        twice_m11_ += y * row.twice_x_;
        m02_ += y * y * row.count_;
    }

    RawMoments moments() const { return {m00_, twice_m10_ / 2, m01_, six_m20_ / 6, twice_m11_ / 2, m02_}; }

private:
    std::int64_t m00_ = 0, twice_m10_ = 0, m01_ = 0, six_m20_ = 0, twice_m11_ = 0, m02_ = 0;
};

// Whether every raw moment up to second order of any 0/1 image of this size
// stays below 2**53: sum x^2 < height * width^3 / 3, sum x y < (width * height)^2 / 4.
bool moments_exact(std::int64_t width, std::int64_t height) {
    const double w = static_cast<double>(width), h = static_cast<double>(height);
    constexpr double kExact = 9007199254740992.0;  // 2**53
    return h * w * w * w < 3 * kExact && w * h * h * h < 3 * kExact && w * w * h * h < 4 * kExact;
}

std::size_t words_per_row(std::int64_t width) { return static_cast<std::size_t>(width + 63) / 64; }

// A mask's canvas on words the caller owns, zeroed: one bit a pixel, each
// row whole 64-bit words whose bits past the width stay clear.
class MaskCanvas {
public:
    MaskCanvas(std::uint64_t* words, std::int64_t width, std::int64_t height)
        : words_(words), width_(width), height_(height), words_per_row_(words_per_row(width)) {}

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }

    void set_pixel(std::int64_t x, std::int64_t y) { row(y)[x >> 6] |= std::uint64_t{1} << (x & 63); }

    // Sets pixels first..last of row y.
    void set_span(std::int64_t y, std::int64_t first, std::int64_t last) {
        std::uint64_t* words = row(y);
        const std::int64_t first_word = first >> 6, last_word = last >> 6;
        const std::uint64_t head = ~std::uint64_t{0} << (first & 63), tail = ~std::uint64_t{0} >> (63 - (last & 63));
        if (first_word == last_word) {
            words[first_word] |= head & tail;
            return;
        }
        words[first_word] |= head;
        for (std::int64_t w = first_word + 1; w < last_word; ++w) words[w] = ~std::uint64_t{0};
        words[last_word] |= tail;
    }

    // The raw moments of the set pixels, from their runs row by row.
    RawMoments moments() const {
        MomentSums sums;
        for (std::int64_t y = 0; y < height_; ++y) {
            const std::uint64_t* words = words_ + static_cast<std::size_t>(y) * words_per_row_;
            std::size_t first = 0, last = words_per_row_;
            while (first < last && words[first] == 0) ++first;
            if (first == last) continue;
            while (words[last - 1] == 0) --last;
            MomentSums::Row row;
            add_runs(words, first, last, row);
            sums.add(y, row);
        }
        return sums.moments();
    }

private:
    // Adds the runs of words [first, last) of a row, its first and last words
    // not empty. A row is mostly one run: its first word set from some bit
    // up, its last up to some bit, every word between full.
    static void add_runs(const std::uint64_t* words, std::size_t first, std::size_t last, MomentSums::Row& row) {
        const int low = std::countr_zero(words[first]), high = std::countl_zero(words[last - 1]);
        const std::int64_t first_column = 64 * static_cast<std::int64_t>(first) + low;
        const std::int64_t last_column = 64 * static_cast<std::int64_t>(last) - 1 - high;
        const std::uint64_t all = ~std::uint64_t{0};
        bool one_run = first + 1 == last ? ((words[first] >> low) & ((words[first] >> low) + 1)) == 0
                                         : words[first] == all << low && words[last - 1] == all >> high;
        for (std::size_t w = first + 1; one_run && w + 1 < last; ++w) one_run = words[w] == all;
        if (one_run) return row.add_run(first_column, last_column);
        // A run starts where a bit differs from its left neighbour and ends where one differs again.
        std::int64_t start = 0;
        bool open = false;
        std::uint64_t carry = 0;  // the previous word's last bit
        for (std::size_t w = first; w < last; ++w) {
            std::uint64_t changes = words[w] ^ ((words[w] << 1) | carry);
            carry = words[w] >> 63;
            for (; changes != 0; changes &= changes - 1, open = !open) {
                const std::int64_t column = 64 * static_cast<std::int64_t>(w) + std::countr_zero(changes);
                if (open)
                    row.add_run(start, column - 1);
                else
                    start = column;
            }
        }
        if (open) row.add_run(start, 64 * static_cast<std::int64_t>(last) - 1);
    }

    std::uint64_t* row(std::int64_t y) { return words_ + static_cast<std::size_t>(y) * words_per_row_; }

    std::uint64_t* words_;
    std::int64_t width_, height_;
    std::size_t words_per_row_;
};

// ---- Filling a polygon as OpenCV's fillPoly does ----
//
// fillPoly(img, [points], color, LINE_8, shift=0, offset) draws every edge as
// an 8-connected line and fills between the edges, whose x it follows in
// fixed point (kShift fraction bits).

constexpr int kShift = 16;
constexpr std::int64_t kOne = std::int64_t{1} << kShift;

struct Point64 {
    std::int64_t x, y;
};

bool inside(const MaskCanvas& canvas, Point64 p) {
    return static_cast<std::uint64_t>(p.x) < static_cast<std::uint64_t>(canvas.width()) &&
           static_cast<std::uint64_t>(p.y) < static_cast<std::uint64_t>(canvas.height());
}

int outcode(Point64 p, std::int64_t right, std::int64_t bottom) {
    return (p.x < 0) + (p.x > right) * 2 + (p.y < 0) * 4 + (p.y > bottom) * 8;
}

// The library's clipLine: moves the segment's ends onto the canvas, first
// along y and then along x, each step truncating a double quotient. Returns
// false when the segment misses the canvas; the ends may have moved even then.
bool clip_line(const MaskCanvas& canvas, Point64& p1, Point64& p2) {
    const std::int64_t right = canvas.width() - 1, bottom = canvas.height() - 1;
    int c1 = outcode(p1, right, bottom), c2 = outcode(p2, right, bottom);
    if ((c1 & c2) != 0 || (c1 | c2) == 0) return (c1 | c2) == 0;
    if (c1 & 12) {
        const std::int64_t a = c1 < 8 ? 0 : bottom;
        p1.x += static_cast<std::int64_t>(static_cast<double>(a - p1.y) * static_cast<double>(p2.x - p1.x) /
                                          static_cast<double>(p2.y - p1.y));
        p1.y = a;
        c1 = (p1.x < 0) + (p1.x > right) * 2;
    }
    if (c2 & 12) {
        const std::int64_t a = c2 < 8 ? 0 : bottom;
        p2.x += static_cast<std::int64_t>(static_cast<double>(a - p2.y) * static_cast<double>(p2.x - p1.x) /
                                          static_cast<double>(p2.y - p1.y));
        p2.y = a;
        c2 = (p2.x < 0) + (p2.x > right) * 2;
    }
    if ((c1 & c2) != 0 || (c1 | c2) == 0) return (c1 | c2) == 0;
    if (c1) {
        const std::int64_t a = c1 == 1 ? 0 : right;
        p1.y += static_cast<std::int64_t>(static_cast<double>(a - p1.x) * static_cast<double>(p2.y - p1.y) /
                                          static_cast<double>(p2.x - p1.x));
        p1.x = a;
    }
    if (c2) {
        const std::int64_t a = c2 == 1 ? 0 : right;
        p2.y += static_cast<std::int64_t>(static_cast<double>(a - p2.x) * static_cast<double>(p2.y - p1.y) /
                                          static_cast<double>(p2.x - p1.x));
        p2.x = a;
    }
    return true;
}

// The library's Line with 8-connectivity between two pixels of the canvas,
// walked from its left end by Bresenham's steps. Its error starts at
// major - 2 minor, and after each pixel the minor axis steps while the error
// is negative: +2 (major - minor) then, else -2 minor.
void draw_line_within(MaskCanvas& canvas, Point64 p1, Point64 p2) {
    if (p2.x < p1.x) std::swap(p1, p2);
    const std::int64_t dx = p2.x - p1.x, dy = std::abs(p2.y - p1.y);
    const std::int64_t y_step = p2.y < p1.y ? -1 : 1;
    if (dy > dx) {
        std::int64_t x = p1.x, y = p1.y;
        for (std::int64_t i = 0, error = dy - 2 * dx; i <= dy; ++i, y += y_step) {
            canvas.set_pixel(x, y);
            const bool minor_step = error < 0;
            error += minor_step ? 2 * (dy - dx) : -2 * dx;
            x += minor_step;
        }
        return;
    }
    // Those steps leave row p1.y + k * y_step after column (2 dx (k + 1) - dx) / (2 dy), k < dy:
    // the line's pixels there are one span.
    for (std::int64_t k = 0, first = 0; k <= dy; ++k) {
        const std::int64_t end = k == dy ? dx + 1 : (2 * dx * (k + 1) - dx) / (2 * dy) + 1;
        canvas.set_span(p1.y + k * y_step, p1.x + first, p1.x + end - 1);
        first = end;
    }
}

// An edge as the fill follows it: rows [y0, y1), x in fixed point at row y0
// and its change per row.
struct PolyEdge {
    std::int64_t y0, y1, x, dx;
};

// The pixel of a point whose x is in fixed point.
Point64 pixel(Point64 p) { return {(p.x + kOne / 2) >> kShift, p.y}; }

// The two points an edge takes its slope and start from: its ends (t0, t1
// their pixels), or the ends of its line clipped to the canvas, as the
// release's rule has it.
std::pair<Point64, Point64> edge_ends(const MaskCanvas& canvas, Point64 pt0, Point64 pt1, Point64 t0, Point64 t1,
                                      bool within, SpanRule rule) {
    if (!within) clip_line(canvas, t0, t1);
    const bool clipped_across_rows = !within && t0.y != t1.y;
    if (rule == SpanRule::Inside)
        return {{t0.x * kOne, clipped_across_rows ? t0.y : pt0.y}, {t1.x * kOne, clipped_across_rows ? t1.y : pt1.y}};
    if (within) return {{pt0.x + kOne / 2, pt0.y}, {pt1.x + kOne / 2, pt1.y}};
    if (clipped_across_rows) return {{t0.x * kOne, t0.y}, {t1.x * kOne, t1.y}};
    return {pt0, pt1};
}

// The library's CollectPolyEdges for one edge (ends in canvas pixels, x in
// fixed point): draws its line, clipped to the canvas, and unless it is
// horizontal adds it to `edges`, its start moved along its slope to its first row.
void add_edge(MaskCanvas& canvas, Point64 pt0, Point64 pt1, SpanRule rule, std::vector<PolyEdge>& edges) {
    const Point64 t0 = pixel(pt0), t1 = pixel(pt1);
    const bool within = inside(canvas, t0) && inside(canvas, t1);
    Point64 from = t0, to = t1;
    if (within || clip_line(canvas, from, to)) draw_line_within(canvas, from, to);
    if (pt0.y == pt1.y) return;
    const auto [e0, e1] = edge_ends(canvas, pt0, pt1, t0, t1, within, rule);
    const std::int64_t dx = (e1.x - e0.x) / (e1.y - e0.y);
    if (pt0.y < pt1.y)
        edges.push_back({pt0.y, pt1.y, e0.x + (pt0.y - e0.y) * dx, dx});
    else
        edges.push_back({pt1.y, pt0.y, e1.x + (pt1.y - e1.y) * dx, dx});
}

// Whether the library's FillEdgeCollection draws anything of these edges: it
// returns early when all of them lie above, below, left or right of the canvas.
bool edges_reach_canvas(const MaskCanvas& canvas, const std::vector<PolyEdge>& edges) {
    std::int64_t y_min = std::numeric_limits<std::int64_t>::max(), y_max = std::numeric_limits<std::int64_t>::min();
    std::int64_t x_min = std::numeric_limits<std::int64_t>::max(), x_max = -1;  // the library starts x_max at -1
    for (const PolyEdge& e : edges) {
        const std::int64_t x_end = e.x + (e.y1 - e.y0) * e.dx;
        y_min = std::min(y_min, e.y0);
        y_max = std::max(y_max, e.y1);
        x_min = std::min({x_min, e.x, x_end});
        x_max = std::max({x_max, e.x, x_end});
    }
    return !(y_max < 0 || y_min >= canvas.height() || x_max < 0 || x_min >= canvas.width() * kOne);
}

// Reused between polygons.
struct FillScratch {
    std::vector<PolyEdge> edges;
    std::vector<std::int64_t> row_ends;  // per canvas row, where its edges' x end in xs
    std::vector<std::int64_t> xs;        // the x of the edges on each canvas row, row by row
};

// Gathers the x of the edges on each canvas row they cross, row by row: after
// it, row y's x are xs[row_ends[y - 1] .. row_ends[y]) (from 0 for row 0).
void gather_rows(const std::vector<PolyEdge>& edges, std::int64_t height, FillScratch& scratch) {
    std::vector<std::int64_t>& at = scratch.row_ends;
    at.assign(static_cast<std::size_t>(height) + 1, 0);
    const auto rows = [height](const PolyEdge& e) {
        return std::pair{std::clamp<std::int64_t>(e.y0, 0, height), std::clamp<std::int64_t>(e.y1, 0, height)};
    };
    for (const PolyEdge& e : edges) {
        const auto [first, end] = rows(e);
        if (first >= end) continue;
        ++at[static_cast<std::size_t>(first)];
        --at[static_cast<std::size_t>(end)];
    }
    std::int64_t crossing = 0, start = 0;  // edges crossing the row; where its x start
    for (std::int64_t& row : at) {
        crossing += row;
        row = start;
        start += crossing;
    }
    scratch.xs.resize(static_cast<std::size_t>(start));
    for (const PolyEdge& e : edges) {
        const auto [first, end] = rows(e);
        std::int64_t x = e.x + (first - e.y0) * e.dx;
        for (std::int64_t y = first; y < end; ++y, x += e.dx) scratch.xs[static_cast<std::size_t>(at[y]++)] = x;
    }
}

void sort_small(std::int64_t* begin, std::int64_t* end) {
    if (end - begin == 2) {  // the common case, a row crossing the polygon once: without a branch
        const std::int64_t low = std::min(begin[0], begin[1]), high = std::max(begin[0], begin[1]);
        begin[0] = low;
        begin[1] = high;
        return;
    }
    for (std::int64_t* i = begin + 1; i < end; ++i)
        for (std::int64_t* j = i; j > begin && *j < *(j - 1); --j) std::swap(*j, *(j - 1));
}

// Fills one row between consecutive pairs of the edges' x, sorted: the
// library keeps its active edges in a list sorted by x (a merge of the new
// edges, then a bubble sort after each row), pairs them in that order, and
// steps each x by dx once a row, so its row y holds x0 + (y - y0) * dx. A
// pair's span starts at the first x, rounded as the rule has it, and ends at
// the second rounded down, each cast to int as the library casts it.
void fill_row(MaskCanvas& canvas, std::int64_t y, SpanRule rule, std::int64_t* begin, std::int64_t* end) {
    const std::int64_t round_first = rule == SpanRule::Inside ? kOne - 1 : 0;
    sort_small(begin, end);
    for (const std::int64_t* x = begin; end - x >= 2; x += 2) {
        std::int64_t first = static_cast<std::int32_t>((x[0] + round_first) >> kShift);
        std::int64_t last = static_cast<std::int32_t>(x[1] >> kShift);
        if (first >= canvas.width() || last < 0) continue;
        first = std::max<std::int64_t>(first, 0);
        last = std::min<std::int64_t>(last, canvas.width() - 1);
        if (first <= last) canvas.set_span(y, first, last);
    }
}

// The library's FillEdgeCollection, over the canvas's rows only: the rows
// above it only move the edges along, which the closed form of x does.
void fill_edges(MaskCanvas& canvas, SpanRule rule, FillScratch& scratch) {
    if (scratch.edges.size() < 2 || !edges_reach_canvas(canvas, scratch.edges)) return;
    gather_rows(scratch.edges, canvas.height(), scratch);
    std::int64_t* xs = scratch.xs.data();
    for (std::int64_t y = 0, begin = 0; y < canvas.height(); begin = scratch.row_ends[y++])
        fill_row(canvas, y, rule, xs + begin, xs + scratch.row_ends[y]);
}

// fillPoly(canvas, [vertices], 1, offset=offset) for n >= 1 vertices.
void fill_polygon(MaskCanvas& canvas, const Vertex* vertices, std::size_t n, Vertex offset, SpanRule rule,
                  FillScratch& scratch) {
    const auto fixed_point = [&](const Vertex& v) {
        return Point64{(std::int64_t{v.x} + offset.x) * kOne, std::int64_t{v.y} + offset.y};
    };
    scratch.edges.clear();
    Point64 previous = fixed_point(vertices[n - 1]);
    for (std::size_t i = 0; i < n; ++i) {
        const Point64 current = fixed_point(vertices[i]);
        add_edge(canvas, previous, current, rule, scratch.edges);
        previous = current;
    }
    fill_edges(canvas, rule, scratch);
}

// ---- Measures ----

struct Central {
    double mu20, mu11, mu02;
};

Central central(const RawMoments& raw, CentralOrder order) {
    const double m10 = static_cast<double>(raw.m10), m01 = static_cast<double>(raw.m01);
    const double m20 = static_cast<double>(raw.m20), m11 = static_cast<double>(raw.m11),
                 m02 = static_cast<double>(raw.m02);
    const double inverse = 1.0 / static_cast<double>(raw.m00), cx = m10 * inverse, cy = m01 * inverse;
    switch (order) {
        case CentralOrder::Reference: return {m20 - m10 * cx, m11 - m10 * cy, m02 - m01 * cy};
        case CentralOrder::Vendor: return {m20 - m10 * cx, m11 - m01 * cx, m02 - m01 * cy};
        case CentralOrder::VendorFused: break;
    }
    return {std::fma(-m10, cx, m20), std::fma(-m01, cx, m11), std::fma(-m01, cy, m02)};
}

void add_measures(MaskMeasures& out, const RawMoments& m, std::int64_t left, std::int64_t top, CentralOrder order) {
    out.area.push_back(m.m00);
    if (m.m00 == 0) {
        constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
        for (auto* column : {&out.x, &out.y, &out.mu20, &out.mu11, &out.mu02}) column->push_back(kNaN);
        return;
    }
    const double m00 = static_cast<double>(m.m00);
    out.x.push_back(static_cast<double>(left) + static_cast<double>(m.m10) / m00);
    out.y.push_back(static_cast<double>(top) + static_cast<double>(m.m01) / m00);
    const Central mu = central(m, order);
    out.mu20.push_back(mu.mu20);
    out.mu11.push_back(mu.mu11);
    out.mu02.push_back(mu.mu02);
}

// ---- Pairs ----

// A mask with pixels: its window index, its canvas [left, right) x [top,
// bottom) in frame pixels, and where its canvas's words start in the frame's store.
struct PresentMask {
    std::size_t index;
    std::int64_t left, top, right, bottom;
    std::size_t words_at;
};

bool canvases_meet(const PresentMask& a, const PresentMask& b) {
    return std::max(a.left, b.left) - 1 < std::min(a.right, b.right) + 1 &&
           std::max(a.top, b.top) - 1 < std::min(a.bottom, b.bottom) + 1;
}

// The frame's masks with pixels, their canvases one after the other.
class FrameMasks {
public:
    void clear() {
        words_.clear();
        masks_.clear();
    }

    // Zeroed words for a canvas of this size, valid until the next call.
    std::uint64_t* add_canvas(std::int64_t width, std::int64_t height) {
        next_at_ = words_.size();
        words_.resize(next_at_ + words_per_row(width) * static_cast<std::size_t>(height));
        return words_.data() + next_at_;
    }

    // Keeps the canvas added last as the mask of detection `index`, placed at (left, top) in the frame.
    void keep(std::size_t index, std::int64_t left, std::int64_t top, std::int64_t width, std::int64_t height) {
        masks_.push_back({index, left, top, left + width, top + height, next_at_});
    }

    // Gives back the canvas added last.
    void drop() { words_.resize(next_at_); }

    const std::vector<PresentMask>& masks() const { return masks_; }

    std::int64_t common_pixels(const PresentMask& a, const PresentMask& b) const {
        std::int64_t count = 0;
        for (std::int64_t y = std::max(a.top, b.top); y < std::min(a.bottom, b.bottom); ++y)
            for (std::int64_t x = std::max(a.left, b.left); x < std::min(a.right, b.right); x += 64)
                count += std::popcount(bits_at(a, y, x) & bits_at(b, y, x));
        return count;
    }

    // Whether a pixel of `a` is among the 8 neighbours of a pixel of `b`, or is one.
    bool neighbours(const PresentMask& a, const PresentMask& b) const {
        for (std::int64_t y = std::max(a.top, b.top - 1); y < std::min(a.bottom, b.bottom + 1); ++y) {
            for (std::int64_t x = std::max(a.left, b.left - 1); x < std::min(a.right, b.right + 1); x += 64) {
                std::uint64_t near = 0;
                for (std::int64_t yb = y - 1; yb <= y + 1; ++yb)
                    near |= bits_at(b, yb, x - 1) | bits_at(b, yb, x) | bits_at(b, yb, x + 1);
                if (bits_at(a, y, x) & near) return true;
            }
        }
        return false;
    }

private:
    // 64 pixels of frame row y from frame column x on (bit i: column x + i), clear outside the canvas.
    std::uint64_t bits_at(const PresentMask& mask, std::int64_t y, std::int64_t x) const {
        if (y < mask.top || y >= mask.bottom) return 0;
        const std::int64_t count = static_cast<std::int64_t>(words_per_row(mask.right - mask.left));
        const std::uint64_t* row = words_.data() + mask.words_at + static_cast<std::size_t>((y - mask.top) * count);
        const std::int64_t column = x - mask.left, word = column >> 6, shift = column & 63;
        const auto at = [&](std::int64_t w) { return w >= 0 && w < count ? row[w] : 0; };
        return shift == 0 ? at(word) : (at(word) >> shift) | (at(word + 1) << (64 - shift));
    }

    std::vector<std::uint64_t> words_;
    std::vector<PresentMask> masks_;
    std::size_t next_at_ = 0;
};

// ---- A window, frame by frame ----

class FrameMeasurer {
public:
    FrameMeasurer(const WindowOutlines& outlines, DrawingRules rules, WindowMeasures& out)
        : outlines_(outlines), rules_(rules), out_(out) {}

    // Appends the measures of frame f's masks and pairs; false when a canvas is too large to measure exactly.
    bool measure(std::size_t f) {
        masks_.clear();
        for (std::size_t d = outlines_.frame_begin(f); d < outlines_.frame_end(f); ++d)
            if (!measure_mask(d)) return false;
        add_pairs();
        return true;
    }

private:
    struct Box {
        std::int64_t left, top, right, bottom;  // inclusive
    };

    Box vertex_box(std::size_t d) const {
        Box box{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
        for (std::size_t p = outlines_.detection_begin(d); p < outlines_.detection_end(d); ++p) {
            const Vertex* v = outlines_.polygon_data(p);
            for (std::size_t i = 0; i < outlines_.polygon_size(p); ++i) {
                box.left = std::min<std::int64_t>(box.left, v[i].x);
                box.top = std::min<std::int64_t>(box.top, v[i].y);
                box.right = std::max<std::int64_t>(box.right, v[i].x);
                box.bottom = std::max<std::int64_t>(box.bottom, v[i].y);
            }
        }
        return box;
    }

    // The canvas: the vertices' box clipped to the frame (empty when the detection has no polygon).
    Box canvas_box(std::size_t d) const {
        if (outlines_.detection_begin(d) == outlines_.detection_end(d)) return {0, 0, -1, -1};
        const Box box = vertex_box(d);
        return {std::max<std::int64_t>(box.left, 0), std::max<std::int64_t>(box.top, 0),
                std::min<std::int64_t>(box.right, outlines_.width() - 1),
                std::min<std::int64_t>(box.bottom, outlines_.height() - 1)};
    }

    bool measure_mask(std::size_t d) {
        const Box box = canvas_box(d);
        const std::int64_t width = box.right - box.left + 1, height = box.bottom - box.top + 1;
        if (width <= 0 || height <= 0) {
            add_measures(out_.masks, {}, 0, 0, rules_.moments);
            return true;
        }
        if (!moments_exact(width, height)) return false;
        MaskCanvas canvas(masks_.add_canvas(width, height), width, height);
        const Vertex offset{static_cast<std::int32_t>(-box.left), static_cast<std::int32_t>(-box.top)};
        for (std::size_t p = outlines_.detection_begin(d); p < outlines_.detection_end(d); ++p)
            fill_polygon(canvas, outlines_.polygon_data(p), outlines_.polygon_size(p), offset, rules_.spans, fill_);
        const RawMoments moments = canvas.moments();
        add_measures(out_.masks, moments, box.left, box.top, rules_.moments);
        if (moments.m00 > 0)
            masks_.keep(d, box.left, box.top, width, height);
        else
            masks_.drop();
        return true;
    }

    void add_pairs() {
        const std::vector<PresentMask>& present = masks_.masks();
        for (std::size_t k = 1; k < present.size(); ++k) {
            for (std::size_t j = 0; j < k; ++j) {
                const PresentMask &first = present[k], &second = present[j];
                if (!canvases_meet(first, second)) continue;
                const std::int64_t common = masks_.common_pixels(first, second);
                out_.pairs.first.push_back(static_cast<std::int64_t>(first.index));
                out_.pairs.second.push_back(static_cast<std::int64_t>(second.index));
                out_.pairs.common.push_back(common);
                out_.pairs.touch.push_back(common > 0 || masks_.neighbours(first, second));
            }
        }
    }

    const WindowOutlines& outlines_;
    const DrawingRules rules_;
    WindowMeasures& out_;
    FrameMasks masks_;
    FillScratch fill_;
};

}  // namespace

WindowOutlines::WindowOutlines(std::int32_t width, std::int32_t height) : width_(width), height_(height) {}

bool WindowOutlines::add_outline(std::string_view text) {
    if (!is_ascii(text)) return false;
    text = stripped(text);
    const std::size_t space = text.find(' ');  // after the identifier token (str.partition(" "))
    if (space == std::string_view::npos) return false;
    numbers_.assign(text.substr(space + 1));
    const char *p = numbers_.c_str(), *end = p + numbers_.size();
    const auto next_token = [&] {
        while (p != end && is_space(*p)) ++p;
        return p != end;
    };
    const std::size_t first = vertices_.size();
    while (next_token()) {
        double x_value, y_value;
        if ((p = read_number(p, end, x_value)) == nullptr || !next_token()) return false;
        if ((p = read_number(p, end, y_value)) == nullptr) return false;
        const std::optional<std::int32_t> x = scaled(x_value, width_), y = scaled(y_value, height_);
        if (!x || !y) return false;
        vertices_.push_back({*x, *y});
    }
    if (vertices_.size() == first) return false;
    polygon_ends_.push_back(vertices_.size());
    return true;
}

void WindowOutlines::end_detection() { detection_ends_.push_back(polygon_ends_.size()); }

void WindowOutlines::end_frame() { frame_ends_.push_back(detection_ends_.size()); }

std::optional<WindowMeasures> measure_window(const WindowOutlines& outlines, DrawingRules rules) {
    WindowMeasures out;
    FrameMeasurer measurer(outlines, rules, out);
    for (std::size_t f = 0; f < outlines.frame_count(); ++f)
        if (!measurer.measure(f)) return std::nullopt;
    return out;
}

}  // namespace vexo::kernels
