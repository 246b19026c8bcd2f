#pragma once
// Pixel regions as Windows keeps them: horizontal bands, top to bottom, each with sorted,
// disjoint spans. Every region in one canonical form, so equal regions compare equal.
#include <cstdint>
#include <utility>
#include <vector>

namespace Platform {

struct Span {
    int32_t left;
    int32_t right;  // exclusive
    bool operator==(const Span& o) const { return left == o.left && right == o.right; }
};

struct Band {
    int32_t top;
    int32_t bottom;  // exclusive
    std::vector<Span> spans;
    bool operator==(const Band& o) const { return top == o.top && bottom == o.bottom && spans == o.spans; }
};

enum class RegionOp { And, Or, Xor, Diff, Copy };
enum class FillMode { Alternate, Winding };

struct PointF {
    double x;
    double y;
};

class Region {
public:
    Region() = default;
    static Region FromRect(int32_t left, int32_t top, int32_t right, int32_t bottom);
    static Region FromEllipse(int32_t left, int32_t top, int32_t right, int32_t bottom);
    static Region FromPolygon(const std::vector<PointF>& points, FillMode mode);

    static Region Combine(const Region& a, const Region& b, RegionOp op);

    bool Empty() const { return m_bands.empty(); }
    bool Contains(int32_t x, int32_t y) const;
    // The bounding box (all zero when empty).
    void Bounds(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) const;
    // 1 empty, 2 one rectangle, 3 more (NULLREGION, SIMPLEREGION, COMPLEXREGION).
    int Complexity() const;
    void Offset(int32_t dx, int32_t dy);
    const std::vector<Band>& Bands() const { return m_bands; }
    // The rectangles of the region, band by band.
    std::vector<std::pair<Span, Span>> Rects() const;  // (x span, y span)
    bool operator==(const Region& o) const { return m_bands == o.m_bands; }

private:
    // Joins touching bands with the same spans and drops empty ones.
    void Normalise();
    std::vector<Band> m_bands;
};

}  // namespace Platform
