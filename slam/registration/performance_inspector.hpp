#ifndef VELMORA_SLAM_REGISTRATION_PERFORMANCE_INSPECTOR_HPP
#define VELMORA_SLAM_REGISTRATION_PERFORMANCE_INSPECTOR_HPP

// Developer statistics of the alignments one chain ran: how many, how many
// iterations, how many points were matched and how long they took. Written
// to standard error when the inspector is destroyed.

#include <cstddef>
#include <string>

namespace slam {
namespace registration {

class PerformanceInspector {
public:
    PerformanceInspector() = default;
    ~PerformanceInspector();
    PerformanceInspector(const PerformanceInspector &) = delete;
    PerformanceInspector &operator=(const PerformanceInspector &) = delete;

    // seconds: wall time of the whole alignment (steady clock).
    void addAlignment(int iterations, std::size_t readingPoints, std::size_t referencePoints, double seconds,
        bool converged);

    // The text the destructor writes.
    std::string report() const;

private:
    std::size_t alignments = 0;
    std::size_t failures = 0;
    std::size_t iterations = 0;
    std::size_t readingPoints = 0;
    std::size_t referencePoints = 0;
    double seconds = 0;
    double slowestSeconds = 0;
};

} // namespace registration
} // namespace slam

#endif
