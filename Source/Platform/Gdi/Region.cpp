// Region arithmetic on bands: combining two regions splits both at every band edge, combines
// the spans of each slice and joins the slices again.
#include "Platform/Gdi/Region.h"

#include <algorithm>
#include <cmath>

namespace Platform {

namespace {

std::vector<Span> SpansAt(const std::vector<Band>& bands, int32_t y) {
    for (const Band& band : bands) {
        if (y >= band.top && y < band.bottom) {
            return band.spans;
        }
    }
    return {};
}

bool Keep(bool inA, bool inB, RegionOp op) {
    switch (op) {
    case RegionOp::And:
        return inA && inB;
    case RegionOp::Or:
        return inA || inB;
    case RegionOp::Xor:
        return inA != inB;
    case RegionOp::Diff:
        return inA && !inB;
    case RegionOp::Copy:
        return inA;
    }
    return false;
}

bool Inside(const std::vector<Span>& spans, int32_t x) {
    return std::any_of(spans.begin(), spans.end(), [x](const Span& s) { return x >= s.left && x < s.right; });
}

std::vector<Span> CombineSpans(const std::vector<Span>& a, const std::vector<Span>& b, RegionOp op) {
    std::vector<int32_t> edges;
    for (const Span& s : a) {
        edges.push_back(s.left);
        edges.push_back(s.right);
    }
    for (const Span& s : b) {
        edges.push_back(s.left);
        edges.push_back(s.right);
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::vector<Span> out;
    for (size_t i = 0; i + 1 < edges.size(); ++i) {
        const int32_t x = edges[i];
        if (!Keep(Inside(a, x), Inside(b, x), op)) {
            continue;
        }
        if (!out.empty() && out.back().right == x) {
            out.back().right = edges[i + 1];
        } else {
            out.push_back(Span{x, edges[i + 1]});
        }
    }
    return out;
}

// Spans of row y inside the polygon: a pixel is in when its top-left corner is (left and top
// edges in, right and bottom edges out), the rule GDI fills polygons and regions by.
std::vector<Span> PolygonRow(const std::vector<PointF>& points, FillMode mode, int32_t y) {
    const double cy = y;
    std::vector<std::pair<double, int>> crossings;  // x, direction
    for (size_t i = 0; i < points.size(); ++i) {
        const PointF& p = points[i];
        const PointF& q = points[(i + 1) % points.size()];
        if (p.y == q.y) {
            continue;
        }
        const bool down = q.y > p.y;
        const double y0 = down ? p.y : q.y;
        const double y1 = down ? q.y : p.y;
        if (cy < y0 || cy >= y1) {
            continue;
        }
        const double x = p.x + (cy - p.y) * (q.x - p.x) / (q.y - p.y);
        crossings.emplace_back(x, down ? 1 : -1);
    }
    std::sort(crossings.begin(), crossings.end());
    std::vector<Span> spans;
    int winding = 0;
    for (size_t i = 0; i + 1 < crossings.size(); ++i) {
        winding += mode == FillMode::Winding ? crossings[i].second : 1;
        const bool inside = mode == FillMode::Winding ? winding != 0 : (winding & 1) != 0;
        if (!inside) {
            continue;
        }
        // Pixels whose corner lies in [x0, x1).
        const auto left = int32_t(std::ceil(crossings[i].first));
        const auto right = int32_t(std::ceil(crossings[i + 1].first));
        if (right <= left) {
            continue;
        }
        if (!spans.empty() && spans.back().right >= left) {
            spans.back().right = std::max(spans.back().right, right);
        } else {
            spans.push_back(Span{left, right});
        }
    }
    return spans;
}

// The first column of each row of an ellipse filling width x height pixels (-1: no pixel), the
// row spanning [left, width - left). An error-tracking walk of the outline from the middle
// rows outwards in exact integer arithmetic (diameters width - 1 and height - 1, so odd and
// even sizes alike stay symmetric): each step moves to the next rows out when the error allows
// it, and to the next column in when the error allows it or the rows stayed; a thin ellipse
// whose walk runs out of columns before its top and bottom rows is finished by the pixel
// beyond the last column on each.
std::vector<int64_t> EllipseRowLefts(int64_t width, int64_t height) {
    using Wide = __int128;
    std::vector<int64_t> lefts(size_t(height), -1);
    auto mark = [&](int64_t row, int64_t x) {
        if (row >= 0 && row < height && lefts[size_t(row)] < 0) {
            lefts[size_t(row)] = x;
        }
    };
    const Wide a = width - 1;
    const Wide b = height - 1;
    const Wide odd = b & 1;
    Wide dx = 4 * (1 - a) * b * b;
    Wide dy = 4 * (odd + 1) * a * a;
    Wide err = dx + dy + odd * a * a;
    const Wide stepX = 8 * b * b;
    const Wide stepY = 8 * a * a;
    int64_t x0 = 0;
    int64_t x1 = width - 1;
    int64_t below = height / 2;  // rows from the middle down and up
    int64_t above = below - int64_t(odd);
    do {
        mark(below, x0);
        mark(above, x0);
        const Wide twice = 2 * err;
        const bool nextRow = twice <= dy;
        if (nextRow) {
            ++below;
            --above;
            dy += stepY;
            err += dy;
        }
        if (twice >= dx || !nextRow) {
            ++x0;
            --x1;
            dx += stepX;
            err += dx;
        }
    } while (x0 <= x1);
    for (; below - above <= int64_t(b); ++below, --above) {
        mark(below, x0 - 1);
        mark(above, x0 - 1);
    }
    return lefts;
}

// Corners given in any order, as GDI takes them.
void Order(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) {
    if (*left > *right) {
        std::swap(*left, *right);
    }
    if (*top > *bottom) {
        std::swap(*top, *bottom);
    }
}

}  // namespace

Region Region::FromRect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    Region region;
    Order(&left, &top, &right, &bottom);
    if (left < right && top < bottom) {
        region.m_bands.push_back(Band{top, bottom, {Span{left, right}}});
    }
    return region;
}

Region Region::FromEllipse(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    Region region;
    Order(&left, &top, &right, &bottom);
    // The ellipse fills the rectangle without its right column and bottom row, as GDI's
    // ellipses do; an empty side taken that way round counts the other way.
    int32_t l = left;
    int32_t t = top;
    int32_t r = right - 1;
    int32_t b = bottom - 1;
    Order(&l, &t, &r, &b);
    const int64_t width = int64_t(r) - l;
    const int64_t height = int64_t(b) - t;
    if (width <= 0 || height <= 0) {
        return region;
    }
    const std::vector<int64_t> lefts = EllipseRowLefts(width, height);
    for (int64_t row = 0; row < height; ++row) {
        if (lefts[size_t(row)] >= 0) {
            const auto x0 = int32_t(l + lefts[size_t(row)]);
            const auto x1 = int32_t(l + width - lefts[size_t(row)]);
            region.m_bands.push_back(Band{int32_t(t + row), int32_t(t + row + 1), {Span{x0, x1}}});
        }
    }
    region.Normalise();
    return region;
}

Region Region::FromPolygon(const std::vector<PointF>& points, FillMode mode) {
    Region region;
    if (points.size() < 3) {
        return region;
    }
    double minY = points[0].y;
    double maxY = points[0].y;
    for (const PointF& p : points) {
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    for (auto y = int32_t(std::floor(minY)); y <= int32_t(std::ceil(maxY)); ++y) {
        std::vector<Span> spans = PolygonRow(points, mode, y);
        if (!spans.empty()) {
            region.m_bands.push_back(Band{y, y + 1, std::move(spans)});
        }
    }
    region.Normalise();
    return region;
}

Region Region::Combine(const Region& a, const Region& b, RegionOp op) {
    std::vector<int32_t> edges;
    for (const Band& band : a.m_bands) {
        edges.push_back(band.top);
        edges.push_back(band.bottom);
    }
    if (op != RegionOp::Copy) {
        for (const Band& band : b.m_bands) {
            edges.push_back(band.top);
            edges.push_back(band.bottom);
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    Region out;
    for (size_t i = 0; i + 1 < edges.size(); ++i) {
        std::vector<Span> spans = CombineSpans(SpansAt(a.m_bands, edges[i]), SpansAt(b.m_bands, edges[i]), op);
        if (!spans.empty()) {
            out.m_bands.push_back(Band{edges[i], edges[i + 1], std::move(spans)});
        }
    }
    out.Normalise();
    return out;
}

void Region::Normalise() {
    std::vector<Band> joined;
    for (Band& band : m_bands) {
        if (band.spans.empty() || band.top >= band.bottom) {
            continue;
        }
        if (!joined.empty() && joined.back().bottom == band.top && joined.back().spans == band.spans) {
            joined.back().bottom = band.bottom;
        } else {
            joined.push_back(std::move(band));
        }
    }
    m_bands = std::move(joined);
}

bool Region::Contains(int32_t x, int32_t y) const {
    for (const Band& band : m_bands) {
        if (y >= band.top && y < band.bottom) {
            return Inside(band.spans, x);
        }
    }
    return false;
}

void Region::Bounds(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) const {
    if (m_bands.empty()) {
        *left = *top = *right = *bottom = 0;
        return;
    }
    *top = m_bands.front().top;
    *bottom = m_bands.back().bottom;
    *left = m_bands.front().spans.front().left;
    *right = m_bands.front().spans.back().right;
    for (const Band& band : m_bands) {
        *left = std::min(*left, band.spans.front().left);
        *right = std::max(*right, band.spans.back().right);
    }
}

int Region::Complexity() const {
    if (m_bands.empty()) {
        return 1;
    }
    return m_bands.size() == 1 && m_bands[0].spans.size() == 1 ? 2 : 3;
}

void Region::Offset(int32_t dx, int32_t dy) {
    for (Band& band : m_bands) {
        band.top += dy;
        band.bottom += dy;
        for (Span& span : band.spans) {
            span.left += dx;
            span.right += dx;
        }
    }
}

std::vector<std::pair<Span, Span>> Region::Rects() const {
    std::vector<std::pair<Span, Span>> rects;
    for (const Band& band : m_bands) {
        for (const Span& span : band.spans) {
            rects.emplace_back(span, Span{band.top, band.bottom});
        }
    }
    return rects;
}

}  // namespace Platform
