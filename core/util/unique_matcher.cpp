#include "core/util/unique_matcher.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstdint>

namespace util {
namespace {

class UniqueMatcherImpl : public UniqueMatcher {
public:
    void clear() final { matches.clear(); }

    void add(const cv::DMatch &match) final { matches.push_back(match); }

    const std::vector<cv::DMatch> &getUniqueMatches() final {
        sortMatches();
        // Kept as members so that small sets reuse their storage; abseil's
        // clear() frees tables of more than 127 slots, so large matchings
        // allocate again on each call.
        takenTrain.clear();
        takenQuery.clear();
        std::size_t kept = 0;
        for (const cv::DMatch &m : matches) {
            if (takenTrain.contains(m.trainIdx) || takenQuery.contains(m.queryIdx)) continue;
            takenTrain.insert(m.trainIdx);
            takenQuery.insert(m.queryIdx);
            matches[kept++] = m;
        }
        matches.resize(kept);
        return matches;
    }

    const std::vector<cv::DMatch> &getSortedMatches() final {
        sortMatches();
        return matches;
    }

private:
    void sortMatches() {
        // Stable: among equal distances the earliest added candidate wins.
        std::stable_sort(matches.begin(), matches.end(),
            [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
    }

    absl::flat_hash_set<std::int64_t> takenTrain;
    absl::flat_hash_set<std::int64_t> takenQuery;
    std::vector<cv::DMatch> matches;
};

} // namespace

UniqueMatcher::~UniqueMatcher() = default;

std::unique_ptr<UniqueMatcher> UniqueMatcher::create() {
    return std::make_unique<UniqueMatcherImpl>();
}

} // namespace util
