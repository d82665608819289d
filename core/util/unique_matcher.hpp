#ifndef VELMORA_CORE_UTIL_UNIQUE_MATCHER_HPP
#define VELMORA_CORE_UTIL_UNIQUE_MATCHER_HPP

#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

namespace util {

// Collects candidate descriptor matches and reduces them to a one-to-one
// matching by greedy selection in order of increasing distance: the closest
// candidate wins, and every later one reusing its query or train index is
// dropped. Equal distances keep the order in which they were added.
//
// Returned references stay valid until the next call that changes the list.
class UniqueMatcher {
public:
    static std::unique_ptr<UniqueMatcher> create();

    // Empties the list of matches (storage kept).
    virtual void clear() = 0;
    virtual void add(const cv::DMatch &match) = 0;
    // Sorts the list into the one-to-one matching and keeps only that: later
    // calls of either getter see the reduced list.
    virtual const std::vector<cv::DMatch> &getUniqueMatches() = 0;
    // Sorts the list by distance, ascending; stable.
    virtual const std::vector<cv::DMatch> &getSortedMatches() = 0;
    virtual ~UniqueMatcher();
};

} // namespace util

#endif
