/*
 * Tests the reduction of candidate matches to a list in which no query index and no train index
 * occurs twice. Hand-written cases fix which candidate wins, the order of ties and the effect of
 * clear. The last test compares the matcher with a slow greedy reference on random candidates, and
 * the lists must agree in order as well as in content.
 */
#include "core/util/unique_matcher.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace test_unique_matcher {

namespace {

using util::UniqueMatcher;

using Triple = std::tuple<int, int, float>;  // query, train, distance

// cv::DMatch has no equality operator, so matches are compared as tuples. The image index is left
// out: matches that differ only there look the same.
std::vector<Triple> triples(const std::vector<cv::DMatch> &matches) {
    std::vector<Triple> out;
    for (const auto &m : matches) out.emplace_back(m.queryIdx, m.trainIdx, m.distance);
    return out;
}

TEST(UniqueMatcher, ClosestCandidateWinsEachIndex) {
    auto matcher = UniqueMatcher::create();
    matcher->add(cv::DMatch(0, 5, 10.0f));
    matcher->add(cv::DMatch(1, 5, 8.0f));
    matcher->add(cv::DMatch(0, 6, 12.0f));
    // Distance 8 takes train 5 first, which rules out (0, 5) at 10; query 0 is still free and gets
    // train 6 at 12.
    EXPECT_EQ(triples(matcher->getUniqueMatches()), (std::vector<Triple>{{1, 5, 8.0f}, {0, 6, 12.0f}}));
    // The reduction is stored: a second call and the sorted view see the same list.
    EXPECT_EQ(triples(matcher->getUniqueMatches()), (std::vector<Triple>{{1, 5, 8.0f}, {0, 6, 12.0f}}));
    EXPECT_EQ(triples(matcher->getSortedMatches()), (std::vector<Triple>{{1, 5, 8.0f}, {0, 6, 12.0f}}));
}

TEST(UniqueMatcher, EqualDistancesKeepInsertionOrder) {
    auto matcher = UniqueMatcher::create();
    // Same indices, same distance: told apart by the image index.
    matcher->add(cv::DMatch(2, 3, 0, 4.0f));
    matcher->add(cv::DMatch(2, 3, 1, 4.0f));
    const auto &unique = matcher->getUniqueMatches();
    ASSERT_EQ(unique.size(), 1u);
    // The four-argument constructor takes the image index third, so 0 marks the candidate added
    // first.
    EXPECT_EQ(unique[0].imgIdx, 0);

    matcher->clear();
    matcher->add(cv::DMatch(0, 0, 3.0f));
    matcher->add(cv::DMatch(1, 1, 1.0f));
    matcher->add(cv::DMatch(0, 1, 1.0f));  // conflicts with the earlier (1, 1)
    matcher->add(cv::DMatch(2, 2, 3.0f));
    // Called before the reduction, the sorted view still holds both claims on train 1.
    // getUniqueMatches below then drops (0, 1), which leaves query 0 free for (0, 0) at distance
    // 3.
    EXPECT_EQ(triples(matcher->getSortedMatches()),
        (std::vector<Triple>{{1, 1, 1.0f}, {0, 1, 1.0f}, {0, 0, 3.0f}, {2, 2, 3.0f}}));
    EXPECT_EQ(triples(matcher->getUniqueMatches()),
        (std::vector<Triple>{{1, 1, 1.0f}, {0, 0, 3.0f}, {2, 2, 3.0f}}));
}

TEST(UniqueMatcher, EmptyAndClearedListsGiveNothing) {
    auto matcher = UniqueMatcher::create();
    EXPECT_TRUE(matcher->getUniqueMatches().empty());
    EXPECT_TRUE(matcher->getSortedMatches().empty());
    matcher->add(cv::DMatch(0, 0, 1.0f));
    matcher->clear();
    EXPECT_TRUE(matcher->getUniqueMatches().empty());
}

// Reference: repeatedly take the smallest (distance, insertion order)
// candidate whose two indices are both still free.
std::vector<Triple> greedyReference(const std::vector<cv::DMatch> &candidates) {
    std::vector<bool> used(candidates.size(), false);
    std::set<int> queries, trains;
    std::vector<Triple> out;
    while (true) {
        int best = -1;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const auto &m = candidates[i];
            if (used[i] || queries.count(m.queryIdx) || trains.count(m.trainIdx)) continue;
            // The strict comparison keeps the earliest of equally distant candidates, which is the
            // tie rule the matcher is held to.
            if (best < 0 || m.distance < candidates[best].distance) best = int(i);
        }
        // Each pass uses up one candidate, so this is reached at the latest when none is left, and
        // at once for an empty list.
        if (best < 0) return out;
        used[best] = true;
        queries.insert(candidates[best].queryIdx);
        trains.insert(candidates[best].trainIdx);
        out.emplace_back(candidates[best].queryIdx, candidates[best].trainIdx, candidates[best].distance);
    }
}

TEST(UniqueMatcher, MatchesGreedyReferenceOnRandomCandidates) {
    // The seed fixes the generator's numbers, but the standard leaves the distributions' algorithm
    // open, so candidates can differ between standard libraries.
    std::mt19937 rng(99);
    auto matcher = UniqueMatcher::create();  // reused, as its owners do
    for (int round = 0; round < 50; ++round) {
        // Both distribution bounds are inclusive: round 0 draws indices from 0 to 2 and distances
        // of 0 or 1, round 49 indices from 0 to 51.
        const int indexRange = 2 + round;
        // Few distinct distances force many ties.
        std::uniform_int_distribution<int> index(0, indexRange), distance(0, 1 + round % 7);
        std::vector<cv::DMatch> candidates;
        // Can be 0, so an empty round is possible too.
        const int count = int(rng() % 200);
        matcher->clear();
        for (int i = 0; i < count; ++i) {
            cv::DMatch m(index(rng), index(rng), float(distance(rng)));
            candidates.push_back(m);
            matcher->add(m);
        }
        const auto unique = triples(matcher->getUniqueMatches());
        EXPECT_EQ(unique, greedyReference(candidates)) << "round " << round;
        // Checks uniqueness without the reference: insert reports false for an index already seen.
        std::set<int> queries, trains;
        for (const auto &[q, t, d] : unique) {
            EXPECT_TRUE(queries.insert(q).second);
            EXPECT_TRUE(trains.insert(t).second);
        }
    }
}

} // namespace

} // namespace test_unique_matcher
