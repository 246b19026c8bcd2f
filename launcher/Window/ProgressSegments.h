#pragma once
// The main window's progress as weighted segments run one after another: each has a weight (the
// weights sum to at most 1), a fraction done and the mark at which it started. Past the last
// segment a rest segment stands for whatever follows.
#include <cstddef>
#include <vector>

class ProgressSegments {
public:
    // With reset every fraction goes back to 0 and no segment is current. A weight that would take
    // the sum above 1 is cut to what is left.
    void AddSegment(double weight, bool reset);
    // The next segment becomes current (at most the rest segment) and starts at the mark; every
    // segment before it is done.
    void NextSegment(double startMark);
    // The current segment's fraction, clamped to [0, 1].
    void SetFraction(double fraction);
    // The weighted sum of the segments' fractions (the rest segment counts nothing).
    double Total() const;
    double CurrentStartMark() const;
    void Clear();

    int Current() const { return m_current; }
    size_t Count() const { return m_segments.size(); }

private:
    struct Segment {
        double weight = 0;
        double fraction = 0;
        double startMark = 0;
    };
    Segment& CurrentSegment();
    const Segment& CurrentSegment() const;

    std::vector<Segment> m_segments;
    Segment m_rest;
    int m_current = -1;  // -1 or the count: the rest segment
};
