/*
 * Accumulates totals over alignments and divides by their count when the text is made. Failed
 * alignments enter the sums too, so the averages cover them as well.
 */
#include "slam/registration/performance_inspector.hpp"

#include <algorithm>
#include <cstdio>

namespace slam {
namespace registration {

PerformanceInspector::~PerformanceInspector() {
    const std::string text = report();
    std::fputs(text.c_str(), stderr);
}

void PerformanceInspector::addAlignment(int iterationCount, std::size_t reading, std::size_t reference, double elapsed,
    bool converged) {
    ++alignments;
    if (!converged) ++failures;
    // A negative count would wrap to a huge value in the unsigned conversion, so it adds zero.
    iterations += static_cast<std::size_t>(std::max(iterationCount, 0));
    readingPoints += reading;
    referencePoints += reference;
    seconds += elapsed;
    slowestSeconds = std::max(slowestSeconds, elapsed);
}

std::string PerformanceInspector::report() const {
    // Dividing by 1 when nothing was recorded prints zeros instead of NaN.
    const double count = alignments > 0 ? static_cast<double>(alignments) : 1.0;
    char text[512];
    // snprintf cuts the text at the buffer's size and still terminates it.
    std::snprintf(text, sizeof(text),
        "ICP statistics: %zu alignments (%zu failed), %.2f iterations each, %.0f reading and %.0f reference points "
        "each, %.3f ms each, slowest %.3f ms\n",
        alignments, failures, static_cast<double>(iterations) / count, static_cast<double>(readingPoints) / count,
        static_cast<double>(referencePoints) / count, 1e3 * seconds / count, 1e3 * slowestSeconds);
    return text;
}

} // namespace registration
} // namespace slam
