/*
 * Copies counts and failure text in and out under one mutex, so a reader gets one whole set of
 * counts.
 */
#include "odometry/slam_report.hpp"

namespace slam {

void SlamReport::setCounts(const SlamCounts &newCounts) {
    std::lock_guard<std::mutex> lock(mutex);
    counts = newCounts;
}

SlamCounts SlamReport::getCounts() const {
    std::lock_guard<std::mutex> lock(mutex);
    return counts;
}

void SlamReport::addShutdownFailure(const std::string &message) {
    std::lock_guard<std::mutex> lock(mutex);
    // "a" then "b" gives "a; b", with no leading separator.
    if (!shutdownFailure.empty()) shutdownFailure += "; ";
    shutdownFailure += message;
}

std::string SlamReport::getShutdownFailure() const {
    std::lock_guard<std::mutex> lock(mutex);
    return shutdownFailure;
}

} // namespace slam
