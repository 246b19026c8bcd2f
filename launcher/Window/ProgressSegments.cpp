/*
 * Keeps the state behind one overall progress figure. Segments are queued with AddSegment,
 * NextSegment moves m_current through them, and SetFraction writes to whichever segment is
 * current. Before the first NextSegment and past the last segment, writes land in m_rest, which
 * Total leaves out.
 */
#include "Window/ProgressSegments.h"

#include <algorithm>

void ProgressSegments::AddSegment(double weight, bool reset) {
    if (reset) {
        for (Segment& segment : m_segments)
            segment.fraction = 0;
        m_current = -1;
    }
    double sum = 0;
    for (const Segment& segment : m_segments)
        sum += segment.weight;
    if (sum + weight > 1)
        weight = 1 - sum;
    // With 0.7 already queued, a weight of 0.5 is stored as 0.3. If m_current had run past the
    // end, it now indexes this new segment, which becomes current without a NextSegment.
    m_segments.push_back({weight, 0, 0});
    m_rest = {};
}

void ProgressSegments::NextSegment(double startMark) {
    m_current = std::min(m_current + 1, int(m_segments.size()));
    Segment& current = CurrentSegment();
    current.fraction = 0;
    current.startMark = startMark;
    for (int i = 0; i < m_current; ++i)
        m_segments[size_t(i)].fraction = 1;
}

void ProgressSegments::SetFraction(double fraction) {
    CurrentSegment().fraction = std::clamp(fraction, 0.0, 1.0);
}

double ProgressSegments::Total() const {
    double total = 0;
    for (const Segment& segment : m_segments)
        total += segment.weight * segment.fraction;
    return total;
}

double ProgressSegments::CurrentStartMark() const {
    return CurrentSegment().startMark;
}

void ProgressSegments::Clear() {
    m_segments.clear();
    m_rest = {};
    m_current = -1;
}

ProgressSegments::Segment& ProgressSegments::CurrentSegment() {
    return m_current < 0 || size_t(m_current) >= m_segments.size() ? m_rest : m_segments[size_t(m_current)];
}

const ProgressSegments::Segment& ProgressSegments::CurrentSegment() const {
    return m_current < 0 || size_t(m_current) >= m_segments.size() ? m_rest : m_segments[size_t(m_current)];
}
