#include "codegen/parameters.hpp"
#include "core/util/constant_tables.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/visual_update.hpp"
#include "support/visual_geometry.hpp"
#include "test_ekf_support.hpp"
#include "tracker/frame/frame.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

namespace test_visual_update {

namespace {

using geometry_test::CameraRig;
using geometry_test::RigCameraSpec;
using geometry_test::TrailFilter;
using odometry::TrackObservation;
using odometry::VisualUpdate;
using odometry::VisualUpdateStats;
using Category = VisualUpdate::Statistics::Category;

constexpr double kFocal = 400; // the rig's default
constexpr double kCx = 319.5;
constexpr double kCy = 239.5;

std::vector<RigCameraSpec> rigSpecs(bool stereo) {
    RigCameraSpec first;
    if (!stereo) return {first};
    RigCameraSpec second;
    second.imuToCamera = geometry_test::transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0.0, 0.0));
    return {first, second};
}

Eigen::Vector2d toPixel(const Eigen::Vector2d &normalized) {
    return Eigen::Vector2d(kFocal * normalized.x() + kCx, kFocal * normalized.y() + kCy);
}

// A filter whose trail holds looking poses (window entries 0 .. L), a full
// window, the tracks the test adds and the visual update over them.
struct Scene {
    explicit Scene(int trailLength = 8, int extraVectors = 0, bool stereo = false)
        : trail(trailLength, true, extraVectors), rig(rigSpecs(stereo), trail.parameters), store(trail.parameters) {
        geometry_test::fillLookingTrail(trail);
        for (int k = 0; k <= trailLength; ++k) store.addFrame(k, 0.1 * k);
        adapter = odometry::EKFVioAdapter::create(*trail.ekf, store, trail.parameters);
    }

    odometry::Parameters &parameters() { return trail.parameters; }
    odometry::EKF &ekf() { return *trail.ekf; }

    // After the parameters are set: the generator and statistics switch are
    // read at creation.
    VisualUpdate &update() {
        if (!visualUpdate) visualUpdate = VisualUpdate::create(trail.parameters);
        return *visualUpdate;
    }

    geometry_test::EntryCamera camera(int entry, int camera = 0) const {
        return geometry_test::entryCamera(trail, entry, rig.spec(std::size_t(camera)).imuToCamera);
    }

    // The world point `distance` metres from entry 0's camera along the
    // normalized direction (x, y).
    Eigen::Vector3d ahead(double distance, double x = 0.0, double y = 0.0) const {
        const auto c = camera(0);
        return c.c + c.M.transpose() * (distance * Eigen::Vector3d(x, y, 1.0).normalized());
    }

    // A track at X observed in entries 0 .. entries - 1 (by both cameras when
    // stereo), each observation moved by offset(entry) pixels. Returns the
    // track id.
    int addTrack(const Eigen::Vector3d &X, int entries, const std::function<Eigen::Vector2d(int)> &offset = {},
        bool stereo = false, int primaryCamera = 0) {
        const int id = nextId++;
        for (int e = 0; e < entries; ++e) {
            TrackObservation o;
            const int slots = stereo ? 2 : 1;
            for (int s = 0; s < slots; ++s) {
                const int cameraIndex = s == 0 ? primaryCamera : 1;
                Eigen::Vector2d n = geometry_test::project(camera(e, cameraIndex), X);
                if (offset) n += offset(e) / kFocal;
                o.cameraIndex[s] = cameraIndex;
                o.camera[s].normalized = n;
                o.camera[s].rawNormalized = n;
                o.camera[s].pixel = toPixel(n);
            }
            store.frame(std::size_t(e)).observations[id] = o;
        }
        tracker::Feature f;
        f.id = id;
        const TrackObservation &newest = store.frame(0).observations.at(id);
        f.cameraIndex = {primaryCamera, stereo ? 1 : -1};
        f.status = {tracker::TRACK_VALID, stereo ? tracker::TRACK_VALID : tracker::TRACK_NO_OBSERVATION};
        f.point[0] = {float(newest.camera[0].pixel.x()), float(newest.camera[0].pixel.y())};
        if (stereo) f.point[1] = {float(newest.camera[1].pixel.x()), float(newest.camera[1].pixel.y())};
        features.push_back(f);
        candidates.push_back({features.size() - 1, 0.0f});
        return id;
    }

    // The same, with X known as a SLAM map point (fixedMap, mode 3).
    int addKnownTrack(const Eigen::Vector3d &X, int entries, const std::function<Eigen::Vector2d(int)> &offset = {}) {
        const int id = addTrack(X, entries, offset);
        slamTable[id] = slamMapPoints.size();
        slamMapPoints.push_back({1000 + id, id, X, {}});
        return id;
    }

    void useKnownPoints() {
        parameters().slam.fixedMap = true;
        parameters().slam.slamFeedbackMode = 3;
    }

    // Covariance std^2 s I (std in metres and quaternion units).
    void setCovariance(double std) {
        const double s = parameters().odometry.covarianceScale * parameters().odometry.covarianceScale;
        const Eigen::Index n = ekf().getStateSize();
        ekf().setCovariance(std * std * s * Eigen::MatrixXd::Identity(n, n));
    }

    VisualUpdateStats run(bool fullUpdate = true, bool allowStateTracks = false,
        odometry::FrameVisualization *visualization = nullptr) {
        VisualUpdateStats stats;
        stats.attempted = -1;
        stats.rejectedTracks = {-5};
        const odometry::VisualUpdateInput input{ekf(), store, *adapter, rig.frames(), features, slamMapPoints,
            slamTable, fullUpdate, allowStateTracks, visualization};
        update().update(input, candidates, output, stats);
        return stats;
    }

    // Feature indices in processing order.
    std::vector<std::size_t> order() const {
        std::vector<std::size_t> out;
        for (const auto &c : candidates) out.push_back(c.featureIndex);
        return out;
    }

    std::map<int, long long> categories() const {
        const VisualUpdate::Statistics *statistics = visualUpdate->getStatistics();
        std::map<int, long long> nonZero;
        for (const auto &[category, count] : statistics->cumulative) {
            if (count != 0) nonZero[category] = count;
        }
        return nonZero;
    }

    TrailFilter trail;
    CameraRig rig;
    odometry::TrackStore store;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;
    std::unique_ptr<VisualUpdate> visualUpdate;
    std::vector<tracker::Feature> features;
    std::vector<odometry::TrackCandidate> candidates;
    std::vector<slam::Slam::Result::MapPoint> slamMapPoints;
    odometry::MapPointIndex slamTable;
    std::vector<odometry::PointFeature> output;
    int nextId = 1;
};

// An outlier: one observation moved by `pixels` in x.
std::function<Eigen::Vector2d(int)> outlierAt(int entry, double pixels) {
    return [=](int e) { return e == entry ? Eigen::Vector2d(pixels, 0.0) : Eigen::Vector2d::Zero(); };
}

std::function<Eigen::Vector2d(int)> constantOffset(double pixels) {
    return [=](int) { return Eigen::Vector2d(pixels, pixels); };
}

// ---------------------------------------------------------------- order

// Tracks of one observation with stored depths (-1: none), scored without
// motion or mono weight.
void depthWeighted(Scene &s, const std::vector<double> &depths, bool weighted) {
    s.parameters().odometry.trackScoringMethod = 2;
    s.parameters().tracker.monoTrackScoreFactor = 1.0f;
    s.parameters().tracker.depthWeightedScoring = weighted;
    for (double depth : depths) {
        const int id = s.addTrack(s.ahead(4.0), 1);
        if (depth > 0) s.store.frame(0).observations.at(id).stereoPoint = Eigen::Vector3d(0.0, 0.0, 1.0 / depth);
    }
}

struct OrderCase {
    const char *name;
    std::function<void(Scene &)> setup;
    std::vector<std::size_t> order;
};

TEST(VisualUpdateTest, CandidateOrder) {
    const std::vector<OrderCase> cases = {
        // MT19937 seeded with 0 gives 2357136044, 2546248239, 3071714933:
        // swap 3 with 0 (mod 4), 2 with 0 (mod 3), 1 with 1 (mod 2).
        {"seeded shuffle",
            [](Scene &s) {
                s.parameters().odometry.trackScoringMethod = 0;
                for (int i = 0; i < 4; ++i) s.addTrack(s.ahead(4.0, 0.1 * i), 1);
            },
            {2, 1, 3, 0}},
        // Tracks seen only in the newest frame have no motion: score 0, and
        // every pick takes position 0.
        {"all scores zero",
            [](Scene &s) {
                for (int i = 0; i < 4; ++i) s.addTrack(s.ahead(4.0, 0.1 * i), 1);
            },
            {0, 3, 2, 1}},
        {"all scores zero, five",
            [](Scene &s) {
                for (int i = 0; i < 5; ++i) s.addTrack(s.ahead(4.0, 0.1 * i), 1);
            },
            {0, 4, 3, 2, 1}},
        // Mono tracks weigh monoTrackScoreFactor = 0: the stereo one holds
        // the whole score and comes first whatever is drawn.
        {"one weighted track",
            [](Scene &s) {
                s.parameters().odometry.trackScoringMethod = 2;
                s.parameters().tracker.monoTrackScoreFactor = 0.0f;
                for (int i = 0; i < 4; ++i) s.addTrack(s.ahead(4.0, 0.1 * i), 1);
                s.features[2].status[1] = tracker::TRACK_VALID;
                s.features[2].cameraIndex[1] = 0;
            },
            {2, 0, 3, 1}},
        // Two candidates, scores only: the first draw (0.5928 of the sum)
        // picks the first candidate when it holds more than 59 % of it.
        {"depth weighting: the near track first",
            [](Scene &s) { depthWeighted(s, {0.05, 40.0}, true); }, {0, 1}},
        {"equal scores without depth weighting",
            [](Scene &s) { depthWeighted(s, {0.05, 40.0}, false); }, {1, 0}},
        // Unknown depth divides by 1: 1 against 2 (it would be 10 against 2
        // at the 0.1 m bound).
        {"unknown depth counts as 1 m",
            [](Scene &s) { depthWeighted(s, {-1.0, 0.5}, true); }, {1, 0}},
        {"state track first",
            [](Scene &s) {
                for (int i = 0; i < 4; ++i) s.addTrack(s.ahead(4.0, 0.1 * i), 1);
                s.store.slotTable().assign(s.features[3].id);
                s.ekf().setExtraVector(0, s.ahead(4.0, 0.3));
            },
            {3, 0, 2, 1}},
    };
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(8, 1);
        c.setup(scene);
        scene.run();
        EXPECT_EQ(scene.order(), c.order);
    }
}

TEST(VisualUpdateDeathTest, UnknownScoringMethod) {
    Scene scene;
    scene.parameters().odometry.trackScoringMethod = 3;
    scene.addTrack(scene.ahead(4.0), 6);
    EXPECT_DEATH(scene.run(), "Velmora ERROR: invalid scoring method");
}

TEST(VisualUpdateTest, BadIndicesAreOutOfRange) {
    Scene scene;
    scene.addTrack(scene.ahead(4.0), 6);
    scene.candidates.push_back({7, 0.0f});
    EXPECT_THROW(scene.run(), std::out_of_range);
    scene.candidates.pop_back();
    VisualUpdateStats stats;
    const std::vector<tracker::Frame *> none;
    const std::vector<slam::Slam::Result::MapPoint> noMapPoints;
    const odometry::MapPointIndex noIndex;
    const odometry::VisualUpdateInput input{
        scene.ekf(), scene.store, *scene.adapter, none, scene.features, noMapPoints, noIndex, true, false, nullptr};
    EXPECT_THROW(scene.update().update(input, scene.candidates, scene.output, stats), std::out_of_range);
}

// ---------------------------------------------------------------- outcomes

struct CategoryCase {
    const char *name;
    std::function<void(Scene &)> setup;
    int calls;
    bool fullUpdate;
    std::map<int, long long> expected;
};

TEST(VisualUpdateTest, EveryStatisticsCategoryHasItsTrack) {
    const std::vector<CategoryCase> cases = {
        {"accepted", [](Scene &s) { s.addTrack(s.ahead(4.0), 6); }, 1, true, {{Category::ACCEPTED, 1}}},
        {"too few frames", [](Scene &s) { s.addTrack(s.ahead(4.0), 3); }, 1, true, {{Category::TOO_FEW_FRAMES, 1}}},
        {"dropped earlier", [](Scene &s) { s.addTrack(s.ahead(4.0), 6, outlierAt(3, 30.0)); }, 2, true,
            {{Category::CHI_SQUARE_GATE, 1}, {Category::DROPPED_EARLIER, 1}}},
        {"triangulation failed",
            [](Scene &s) {
                s.parameters().odometry.maxTriangulationDistance = 2.0;
                s.addTrack(s.ahead(4.0), 6);
            },
            1, true, {{Category::TRIANGULATION_FAILED, 1}}},
        {"Jacobian failed",
            [](Scene &s) {
                s.addTrack(s.ahead(4.0), 6);
                s.store.slotTable().assign(s.features[0].id);
                // The state's point lies behind the cameras.
                s.ekf().setExtraVector(0, s.ahead(-3.0));
            },
            1, true, {{Category::JACOBIAN_FAILED, 1}}},
        {"RMS gate",
            [](Scene &s) {
                s.parameters().odometry.visualRmsThreshold = 1.0;
                s.addTrack(s.ahead(4.0), 6, outlierAt(3, 30.0));
            },
            1, true, {{Category::RMS_GATE, 1}}},
        {"chi-square gate", [](Scene &s) { s.addTrack(s.ahead(4.0), 6, outlierAt(3, 30.0)); }, 1, true,
            {{Category::CHI_SQUARE_GATE, 1}}},
        {"not a full update", [](Scene &s) { s.addTrack(s.ahead(4.0), 6); }, 1, false, {{Category::OTHER, 1}}},
    };
    for (const CategoryCase &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(8, 1);
        scene.parameters().odometry.visualUpdateStatistics = true;
        scene.setCovariance(1e-3);
        c.setup(scene);
        for (int call = 0; call < c.calls; ++call) scene.run(c.fullUpdate);
        EXPECT_EQ(scene.categories(), c.expected);
        const VisualUpdate::Statistics &statistics = *scene.update().getStatistics();
        EXPECT_EQ(statistics.totalCandidates, c.calls);
        EXPECT_EQ(statistics.candidates, 0);
        for (const auto &[category, count] : statistics.current) EXPECT_EQ(count, 0) << category;
        EXPECT_EQ(statistics.cumulative.size(), 9u);
    }
    Scene off;
    EXPECT_EQ(off.update().getStatistics(), nullptr);
}

// Tracks of known points processed in the order c0, c4, c3, c2, c1 (all
// scores zero): two gross outliers, then tracks whose residual the gate
// passes only after it has grown by 1.1 twice (1.21), one it rejects even
// then, and one it passes after a third growth (1.331).
struct GateCase {
    const char *name;
    bool rmsGate;
    double pass121, fail121, pass1331, gross;
};

TEST(VisualUpdateTest, GateGrowsAfterEveryRejection) {
    // RMS of a (d, d) offset on every observation is d. Chi-square with a
    // zero covariance: 8 rows of d / sigma each, against 15.507 (95 %, 8
    // degrees of freedom): passes while d <= 2.5 px x 1.3923 x growth.
    const std::vector<GateCase> cases = {
        {"RMS", true, 1.15, 1.25, 1.30, 10.0},
        {"chi-square", false, 4.0, 4.4, 4.5, 40.0},
    };
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.useKnownPoints();
        scene.parameters().odometry.trackScoringMethod = 2;
        scene.parameters().tracker.monoTrackScoreFactor = 0.0f;
        if (c.rmsGate) scene.parameters().odometry.visualRmsThreshold = 1.0;
        scene.setCovariance(0.0);
        const std::vector<double> offsets = {c.gross, c.pass1331, c.fail121, c.pass121, c.gross};
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            scene.addKnownTrack(scene.ahead(4.0 + 0.5 * double(i), 0.05 * double(i)), 4, constantOffset(offsets[i]));
        }
        odometry::FrameVisualization visualization;
        const VisualUpdateStats stats = scene.run(true, false, &visualization);
        ASSERT_EQ(scene.order(), (std::vector<std::size_t>{0, 4, 3, 2, 1}));
        ASSERT_EQ(visualization.visualUpdateTracks.size(), 5u);
        std::vector<bool> accepted;
        for (const auto &d : visualization.visualUpdateTracks) accepted.push_back(d.accepted);
        EXPECT_EQ(accepted, (std::vector<bool>{false, false, true, false, true}));
        EXPECT_EQ(stats.succeeded, 2);
        EXPECT_EQ(stats.rejectedTracks, (std::vector<int>{1, 5, 3}));
    }
}

TEST(VisualUpdateTest, RejectedTracksAreSkippedWhileTheyKeepAppearing) {
    for (const bool drop : {true, false}) {
        SCOPED_TRACE(drop);
        Scene scene;
        scene.parameters().odometry.dropRejectedTracks = drop;
        scene.setCovariance(1e-3);
        const int id = scene.addTrack(scene.ahead(4.0), 6, outlierAt(3, 30.0));
        odometry::FrameVisualization visualization;
        VisualUpdateStats stats = scene.run(true, false, &visualization);
        EXPECT_EQ(stats.attempted, 1);
        EXPECT_EQ(stats.rejectedTracks, drop ? std::vector<int>{id} : std::vector<int>{});
        ASSERT_EQ(visualization.visualUpdateTracks.size(), 1u);
        EXPECT_EQ(visualization.visualUpdateTracks[0].dropped, drop);
        for (int call = 0; call < 2; ++call) {
            stats = scene.run();
            EXPECT_EQ(stats.attempted, drop ? 0 : 1);
            EXPECT_TRUE(stats.rejectedTracks.empty());
        }
        // A frame without the track forgets it.
        const auto candidates = scene.candidates;
        scene.candidates.clear();
        scene.run();
        scene.candidates = candidates;
        stats = scene.run();
        EXPECT_EQ(stats.attempted, 1);
        EXPECT_EQ(stats.rejectedTracks, drop ? std::vector<int>{id} : std::vector<int>{});
    }
}

struct LimitCase {
    const char *name;
    int good, failing;
    int maxSuccessful, maxTriangulations;
    int attempted, succeeded;
    std::size_t outputs;
};

TEST(VisualUpdateTest, StopsAtTheSuccessOrTriangulationLimit) {
    // Failing tracks are triangulated but lie beyond maxTriangulationDistance.
    const std::vector<LimitCase> cases = {
        // The track that reaches a limit gets no output point.
        {"fifth success", 8, 0, 5, 10, 5, 5, 4},
        {"tenth triangulation", 0, 12, 5, 10, 10, 0, 0},
        {"no limits", 8, 4, 0, 0, 12, 8, 8},
        {"two successes", 8, 0, 2, 10, 2, 2, 1},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.parameters().odometry.maxSuccessfulVisualUpdates = c.maxSuccessful;
        scene.parameters().odometry.maxTriangulationsPerUpdate = c.maxTriangulations;
        scene.parameters().odometry.maxTriangulationDistance = 8.0;
        for (int i = 0; i < c.good; ++i) scene.addTrack(scene.ahead(3.0 + 0.2 * i, 0.04 * i - 0.1, 0.02 * i), 6);
        for (int i = 0; i < c.failing; ++i) scene.addTrack(scene.ahead(12.0, 0.03 * i - 0.2, -0.1), 6);
        const VisualUpdateStats stats = scene.run();
        EXPECT_EQ(stats.attempted, c.attempted);
        EXPECT_EQ(stats.succeeded, c.succeeded);
        EXPECT_EQ(scene.output.size(), c.outputs);
    }
}

struct StateTrackCase {
    const char *name;
    int extraVectors;
    bool allowStateTracks;
    int feedbackMode;
    int primaryCamera;
    bool becomesStateTrack;
};

TEST(VisualUpdateTest, AcceptedTracksBecomeStateTracksWhileSlotsAreFree) {
    const std::vector<StateTrackCase> cases = {
        {"no extra vectors", 0, true, 2, 0, false},
        {"state tracks allowed", 2, true, 2, 0, true},
        {"not allowed by quality", 2, false, 2, 0, false},
        {"SLAM state-track mode", 2, true, 4, 0, false},
        {"primary camera 1", 2, true, 2, 1, false},
    };
    for (const StateTrackCase &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(8, c.extraVectors, true);
        scene.parameters().slam.slamFeedbackMode = c.feedbackMode;
        scene.parameters().odometry.maxSuccessfulVisualUpdates = 0;
        const Eigen::Vector3d X[3] = {scene.ahead(3.0, 0.1), scene.ahead(3.5, -0.1), scene.ahead(4.0, 0.0, 0.1)};
        for (const auto &x : X) scene.addTrack(x, 6, {}, false, c.primaryCamera);
        const Eigen::Vector3d position = scene.ekf().getPosition();
        const VisualUpdateStats stats = scene.run(true, c.allowStateTracks);
        EXPECT_EQ(stats.succeeded, 3);
        const odometry::TrackSlotTable &slots = scene.store.slotTable();
        if (!c.becomesStateTrack) {
            for (int j = 0; j < slots.size(); ++j) EXPECT_EQ(slots[j], -1);
            // Every track updated the filter.
            EXPECT_NE(scene.ekf().getPosition(), position);
            continue;
        }
        // Two slots for three tracks; the tracks holding them made no update,
        // the third did.
        const int first = scene.features[scene.candidates[0].featureIndex].id;
        const int second = scene.features[scene.candidates[1].featureIndex].id;
        EXPECT_EQ(slots[0], first);
        EXPECT_EQ(slots[1], second);
        EXPECT_LT((scene.ekf().getExtraVector(0) - X[first - 1]).norm(), 1e-6);
        EXPECT_LT((scene.ekf().getExtraVector(1) - X[second - 1]).norm(), 1e-6);

        // The next frame brings a new (unused) observation of every track:
        // the state tracks come first, with status 2; the third track has
        // that one observation only (too few frames).
        for (int id = 1; id <= 3; ++id) scene.store.frame(0).observations.at(id).usedInUpdate = false;
        scene.run(true, c.allowStateTracks);
        ASSERT_EQ(scene.output.size(), 2u);
        const std::set<int> stateTracks = {first, second};
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(stateTracks.count(scene.features[scene.candidates[std::size_t(k)].featureIndex].id), 1u);
            EXPECT_EQ(stateTracks.count(scene.output[std::size_t(k)].id), 1u);
            EXPECT_EQ(scene.output[std::size_t(k)].status, 2);
        }
    }
}

TEST(VisualUpdateTest, KnownPointsGoWithAFixedMapOnly) {
    struct Case {
        const char *name;
        bool fixedMap, slamFeedback;
        // Output status of the track: 3 known point, 1 triangulated.
        int status;
    };
    const Case cases[] = {
        {"fixedMap", true, false, 3},
        {"fixedMap and slamFeedback", true, true, 3},
        {"slamFeedback alone", false, true, 1},
        {"neither", false, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.parameters().slam.fixedMap = c.fixedMap;
        scene.parameters().slam.slamFeedback = c.slamFeedback;
        scene.parameters().slam.slamFeedbackMode = 3;
        scene.addKnownTrack(scene.ahead(4.0, 0.1), 6);
        scene.run();
        ASSERT_EQ(scene.output.size(), 1u);
        EXPECT_EQ(scene.output[0].status, c.status);
    }
}

TEST(VisualUpdateTest, SlamMapPointsFedAsStateTracksAreUsedByTheNextUpdate) {
    Scene scene(8, 3);
    scene.parameters().slam.slamFeedback = true;
    scene.parameters().slam.slamFeedbackMode = 4;
    const Eigen::Vector3d X = scene.ahead(4.0, 0.1, -0.05);
    const int id = scene.addTrack(X, 6);
    // Poses known to a millimetre: the track's observations then place its
    // point.
    scene.setCovariance(1e-3);
    // SLAM's point of the track, a few centimetres off the truth; its
    // observations do not matter to this mode.
    const Eigen::Vector3d mapped = X + Eigen::Vector3d(0.03, -0.02, 0.04);
    slam::Slam::Result result;
    result.state = true;
    result.mapPoints.push_back({7, id, mapped, {}});
    result.mapPoints.push_back({8, -1, scene.ahead(3.0), {}});
    scene.update().updateStateTracks(scene.ekf(), scene.store, scene.rig.frames(), result, {{1, 0, 7}});
    EXPECT_EQ(scene.store.slotTable()[0], id);
    EXPECT_EQ(scene.store.slotTable()[1], -1);
    EXPECT_EQ(scene.ekf().getExtraVector(0), mapped);

    // The next update treats the track as a state track: its point is the
    // extra vector, and the update moves that vector towards the truth.
    const double before = (scene.ekf().getExtraVector(0) - X).norm();
    scene.run();
    ASSERT_EQ(scene.output.size(), 1u);
    EXPECT_EQ(scene.output[0].status, 2);
    EXPECT_LT((scene.ekf().getExtraVector(0) - X).norm(), 0.5 * before);
}

// ---------------------------------------------------------------- stacking

// Applies to the scene's filter one textbook Kalman update over the rows of
// the given known tracks (numerical Jacobian of the projections written out
// here), orientations normalised afterwards as the filter does. The rows are
// linearised at `linearization` when given, else at the current state.
void textbookUpdate(Scene &scene, const std::vector<int> &ids, const Eigen::VectorXd *linearization = nullptr) {
    std::vector<std::pair<int, Eigen::Vector3d>> rows; // (entry, point)
    Eigen::VectorXd z;
    for (int id : ids) {
        const Eigen::Vector3d X = scene.slamMapPoints.at(scene.slamTable.at(id)).position;
        for (std::size_t e = 0; e < scene.store.size(); ++e) {
            const auto it = scene.store.frame(e).observations.find(id);
            if (it == scene.store.frame(e).observations.end()) continue;
            rows.emplace_back(int(e), X);
            z.conservativeResize(z.size() + 2);
            z.tail<2>() = it->second.camera[0].normalized;
        }
    }
    const auto h = [&] {
        Eigen::VectorXd out(2 * rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            out.segment<2>(2 * k) = geometry_test::project(scene.camera(rows[k].first), rows[k].second);
        }
        return out;
    };
    const Eigen::VectorXd current = scene.ekf().getState();
    if (linearization) scene.ekf().setState(*linearization);
    const Eigen::MatrixXd H = geometry_test::stateDerivative(scene.trail, h, 1e-7);
    const Eigen::VectorXd innovation = z - h();
    scene.ekf().setState(current);
    const double s = std::pow(scene.parameters().odometry.covarianceScale, 2);
    const double sigma = scene.parameters().odometry.visualUpdateNoiseStd / kFocal;
    const Eigen::MatrixXd R = sigma * sigma * s * Eigen::MatrixXd::Identity(H.rows(), H.rows());
    ekf_test::Estimate posterior = ekf_test::textbookUpdate(
        {scene.ekf().getState(), scene.ekf().getCovariance()}, innovation, H, R, false);
    const odometry::EkfStateLayout &layout = scene.ekf().getStateLayout();
    for (int i = -1; i < int(layout.trailLength()); ++i) {
        ekf_test::normalizeAt(posterior.x, posterior.P, layout.trailOrientationIndex(i));
    }
    scene.ekf().setState(posterior.x);
    scene.ekf().setCovariance(0.5 * (posterior.P + posterior.P.transpose()));
}

struct RecordingObserver : odometry::DebugObserver {
    void publishTrackObservations(const odometry::VioAdapter &, const std::vector<odometry::ObservationPair> &,
        const std::vector<Eigen::Vector2d> &) override {
        ++observed;
    }
    void publishAcceptedTrack(const odometry::VioAdapter &, const std::vector<odometry::ObservationPair> &,
        const std::vector<Eigen::Vector2d> &) override {
        ++accepted;
    }
    int observed = 0;
    int accepted = 0;
};

enum class Applied {
    TOGETHER,
    // One after the other, each linearised at the state it is applied to.
    IN_TURN,
    // One after the other, both linearised before the first is applied:
    // the first stack is flushed when the second track's rows do not fit.
    FLUSHED,
};

struct StackCase {
    const char *name;
    bool fullUpdate;
    bool stackVisualUpdates;
    double rowsFactor;
    Applied applied;
};

TEST(VisualUpdateTest, StackedUpdatesApplyTheTracksRowsTogether) {
    // Two known tracks of 4 observations (8 rows each) at a state size of 73.
    const std::vector<StackCase> cases = {
        {"not a full update: known tracks only, stacked", false, false, 1.0, Applied::TOGETHER},
        {"stacking on a full update", true, true, 1.0, Applied::TOGETHER},
        // 16 rows (73 x 0.22 + 0.5, cut).
        {"room for both exactly", true, true, 0.22, Applied::TOGETHER},
        // 15 rows: the second track does not fit beside the first.
        {"room for one track", true, true, 0.205, Applied::FLUSHED},
        // 4 rows: each track is taller than the stack and goes alone.
        {"tracks taller than the stack", true, true, 0.05, Applied::IN_TURN},
        {"no stacking", true, false, 1.0, Applied::IN_TURN},
    };
    for (const StackCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto build = [&](Scene &scene) {
            scene.useKnownPoints();
            scene.parameters().odometry.stackVisualUpdates = c.stackVisualUpdates;
            scene.parameters().odometry.stackedRowsFactor = c.rowsFactor;
            scene.parameters().odometry.visualUpdateNoiseStd = 0.5;
            scene.setCovariance(1e-2);
            scene.addKnownTrack(scene.ahead(4.0, 0.1), 4, constantOffset(0.8));
            scene.addKnownTrack(scene.ahead(5.0, -0.2, 0.1), 4, constantOffset(-0.6));
        };
        Scene scene;
        build(scene);
        ASSERT_EQ(scene.ekf().getStateSize(), 73);
        RecordingObserver observer;
        scene.update().setDebugAPI(&observer);
        // Unknown: skipped on a frame that is not a full update.
        if (!c.fullUpdate) scene.addTrack(scene.ahead(3.0, 0.0, -0.1), 6);
        const Eigen::VectorXd before = scene.ekf().getState();
        const VisualUpdateStats stats = scene.run(c.fullUpdate);
        EXPECT_EQ(stats.attempted, 2);
        EXPECT_EQ(stats.succeeded, 2);
        EXPECT_EQ(observer.observed, 2);
        // Stacked tracks are not published one by one.
        EXPECT_EQ(observer.accepted, c.fullUpdate && !c.stackVisualUpdates ? 2 : 0);
        ASSERT_EQ(scene.output.size(), 2u);
        for (const auto &point : scene.output) EXPECT_EQ(point.status, 3);

        Scene expected;
        build(expected);
        const Eigen::VectorXd initial = expected.ekf().getState();
        if (c.applied == Applied::TOGETHER) {
            textbookUpdate(expected, {1, 2});
        } else {
            for (const auto &candidate : scene.candidates) {
                const int id = scene.features[candidate.featureIndex].id;
                textbookUpdate(expected, {id}, c.applied == Applied::FLUSHED ? &initial : nullptr);
            }
        }
        const Eigen::VectorXd &x = expected.ekf().getState();
        EXPECT_LT((scene.ekf().getState() - x).norm(), 1e-6 * (x - before).norm());
    }
}

// The update of a triangulated track, worked out independently: the point
// joins the state with an unbounded prior at the triangulated position and is
// updated with the trail, each observation with its own noise. That is the
// applied noise, unless `weighOutliers` and the track fails the 95 %
// chi-square test at the applied noise (with as many degrees of freedom as
// rows, as the gate counts them): then an observation whose reprojection error
// is beyond the 99 % quantile of chi-square with two degrees of freedom has
// its noise widened until it sits at that quantile. The pose part of the
// posterior is what projecting the point out gives.
void textbookTrackUpdate(Scene &scene, int id, const Eigen::Vector3d &X, bool weighOutliers) {
    std::vector<int> entries;
    Eigen::VectorXd z;
    for (std::size_t e = 0; e < scene.store.size(); ++e) {
        const auto it = scene.store.frame(e).observations.find(id);
        if (it == scene.store.frame(e).observations.end()) continue;
        entries.push_back(int(e));
        z.conservativeResize(z.size() + 2);
        z.tail<2>() = it->second.camera[0].normalized;
    }
    const auto h = [&](const Eigen::Vector3d &point) {
        Eigen::VectorXd out(2 * entries.size());
        for (std::size_t k = 0; k < entries.size(); ++k) {
            out.segment<2>(2 * k) = geometry_test::project(scene.camera(entries[k]), point);
        }
        return out;
    };
    const Eigen::MatrixXd Hx = geometry_test::stateDerivative(scene.trail, [&] { return h(X); }, 1e-7);
    const Eigen::Index m = Hx.rows();
    const Eigen::Index n = Hx.cols();
    Eigen::MatrixXd HX(m, 3);
    for (int j = 0; j < 3; ++j) {
        const Eigen::Vector3d step = 1e-6 * Eigen::Vector3d::Unit(j);
        HX.col(j) = (h(X + step) - h(X - step)) / 2e-6;
    }
    const Eigen::VectorXd innovation = z - h(X);
    const double s = std::pow(scene.parameters().odometry.covarianceScale, 2);
    const double sigma = scene.parameters().odometry.visualUpdateNoiseStd / kFocal;
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(n + 3, n + 3);
    P.topLeftCorner(n, n) = scene.ekf().getCovariance();
    P.bottomRightCorner<3, 3>() = 1e6 * s * Eigen::Matrix3d::Identity();
    Eigen::MatrixXd H(m, n + 3);
    H << Hx, HX;
    const Eigen::MatrixXd S = H * P * H.transpose() + sigma * sigma * s * Eigen::MatrixXd::Identity(m, m);
    const double statistic = s * innovation.dot(S.ldlt().solve(innovation));
    const bool inconsistent = statistic > util::chiSquareQuantile95(int(m));
    const double quantile = 9.210340371976184;
    Eigen::VectorXd variances(m);
    for (Eigen::Index k = 0; k < m / 2; ++k) {
        const double error = innovation.segment<2>(2 * k).squaredNorm() / (sigma * sigma);
        const double widening = weighOutliers && inconsistent && error > quantile ? error / quantile : 1.0;
        variances.segment<2>(2 * k).setConstant(sigma * sigma * widening * s);
    }
    Eigen::VectorXd x(n + 3);
    x << scene.ekf().getState(), X;
    ekf_test::Estimate posterior =
        ekf_test::textbookUpdate({x, P}, innovation, H, Eigen::MatrixXd(variances.asDiagonal()), false);
    Eigen::VectorXd poses = posterior.x.head(n);
    Eigen::MatrixXd covariance = posterior.P.topLeftCorner(n, n);
    const odometry::EkfStateLayout &layout = scene.ekf().getStateLayout();
    for (int i = -1; i < int(layout.trailLength()); ++i) {
        ekf_test::normalizeAt(poses, covariance, layout.trailOrientationIndex(i));
    }
    scene.ekf().setState(poses);
    scene.ekf().setCovariance(0.5 * (covariance + covariance.transpose()));
}

struct OutlyingObservationCase {
    const char *name;
    // Of the track the previous call applied, and of the track under test.
    std::function<Eigen::Vector2d(int)> previous, offset;
    // The previous track was consistent with the applied noise.
    bool previousFits;
    // Of the covariance, std^2 s I.
    double std;
    bool stackVisualUpdates;
    // The reference without the widening must differ.
    bool widened;
};

TEST(VisualUpdateTest, ObservationsBeyondTheNoiseAreWeightedDown) {
    // Every track passes the gate (2.5 px); the update is told 0.5 px. A
    // consistent track is applied as observed. A track with observations the
    // tracker let slide (one in the middle, or the newest two drifting away
    // as on a fading texture) is applied with those observations' noise
    // widened and its other observations at full weight, unless the filter's
    // own uncertainty explains its residual, or the previous call's tracks
    // disagreed with the estimate too.
    const auto consistent = [](int e) {
        return Eigen::Vector2d(e % 2 ? 0.3 : -0.3, e % 3 ? -0.2 : 0.25);
    };
    // Pixels added to entry e's observation when e is `entry`.
    const auto slid = [=](int entry, double x, double y) {
        return [=](int e) {
            Eigen::Vector2d d = consistent(e);
            if (e == entry) d += Eigen::Vector2d(x, y);
            return d;
        };
    };
    const auto drifting = [=](int e) {
        Eigen::Vector2d d = consistent(e);
        if (e < 2) d += Eigen::Vector2d(4.0 - 2.0 * e, 1.5 * e - 3.0);
        return d;
    };
    const std::vector<OutlyingObservationCase> cases = {
        {"consistent", consistent, consistent, true, 1e-4, false, false},
        {"one observation slid", consistent, slid(3, 5.0, 0.0), true, 1e-4, false, true},
        {"newest observations drift", consistent, drifting, true, 1e-4, false, true},
        {"one observation slid, stacked", consistent, slid(4, 0.0, -5.0), true, 1e-4, true, true},
        {"one observation slid, an uncertain filter", consistent, slid(3, 5.0, 0.0), true, 1e-1, false, false},
        {"one observation slid after a track that disagreed", slid(2, 0.0, 6.0), slid(3, 5.0, 0.0), false, 1e-4,
            false, false},
    };
    for (const OutlyingObservationCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous call applies its track; returns the track under test.
        const auto build = [&](Scene &scene) {
            scene.parameters().odometry.visualUpdateNoiseStd = 0.5;
            scene.parameters().odometry.stackVisualUpdates = c.stackVisualUpdates;
            // Each track's seven observations are used whole, as the
            // reference takes them.
            scene.parameters().odometry.minTrackFrames = 7;
            scene.setCovariance(c.std);
            scene.addTrack(scene.ahead(5.0, -0.15, 0.1), 7, c.previous);
            const int id = scene.addTrack(scene.ahead(4.0, 0.1, -0.05), 7, c.offset);
            const std::vector<odometry::TrackCandidate> both = scene.candidates;
            scene.candidates = {both[0]};
            EXPECT_EQ(scene.run().succeeded, 1);
            scene.candidates = {both[1]};
            return id;
        };
        Scene scene;
        const int id = build(scene);
        const Eigen::VectorXd before = scene.ekf().getState();
        const VisualUpdateStats stats = scene.run();
        ASSERT_EQ(stats.succeeded, 1);
        ASSERT_EQ(scene.output.size(), 1u);
        const Eigen::Vector3d X = scene.output[0].position;

        Scene expected;
        build(expected);
        ASSERT_EQ(expected.ekf().getState(), before);
        // The reference weighs after a consistent track only.
        textbookTrackUpdate(expected, id, X, c.previousFits);
        const Eigen::VectorXd &x = expected.ekf().getState();
        const double step = (x - before).norm();
        ASSERT_GT(step, 0.0);
        EXPECT_LT((scene.ekf().getState() - x).norm(), 1e-4 * step);
        const Eigen::MatrixXd &P = expected.ekf().getCovariance();
        EXPECT_LT((scene.ekf().getCovariance() - P).norm(), 1e-4 * P.norm());

        if (c.widened) {
            Scene unweighted;
            build(unweighted);
            textbookTrackUpdate(unweighted, id, X, false);
            // Twenty times the agreement asked above at least.
            EXPECT_GT((unweighted.ekf().getState() - x).norm(), 2e-3 * step);
        }
    }
}

// A triangulated track (whose point moves with the time shift) comes first
// and is rejected; the known point after it must not take over its time-shift
// derivative: its update is the textbook one of its own rows.
TEST(VisualUpdateTest, KnownPointsHaveNoTimeShiftDerivative) {
    const auto build = [](Scene &scene) {
        scene.useKnownPoints();
        scene.parameters().odometry.trackScoringMethod = 2;
        scene.parameters().tracker.monoTrackScoreFactor = 0.0f;
        scene.parameters().odometry.visualUpdateNoiseStd = 0.5;
        scene.setCovariance(1e-2);
        const int moving = scene.addTrack(scene.ahead(4.0, -0.1), 6, outlierAt(2, 80.0));
        for (std::size_t e = 0; e < 6; ++e) {
            scene.store.frame(e).observations.at(moving).camera[0].normalizedVelocity = Eigen::Vector2d(0.5, -0.3);
        }
        return scene.addKnownTrack(scene.ahead(4.5, 0.1), 4, constantOffset(0.8));
    };
    Scene scene;
    const int known = build(scene);
    const Eigen::VectorXd before = scene.ekf().getState();
    odometry::FrameVisualization visualization;
    scene.run(true, false, &visualization);
    ASSERT_EQ(scene.order(), (std::vector<std::size_t>{0, 1}));
    ASSERT_EQ(visualization.visualUpdateTracks.size(), 2u);
    EXPECT_FALSE(visualization.visualUpdateTracks[0].accepted);
    EXPECT_TRUE(visualization.visualUpdateTracks[1].accepted);

    Scene expected;
    build(expected);
    textbookUpdate(expected, {known});
    const Eigen::VectorXd &x = expected.ekf().getState();
    EXPECT_LT((scene.ekf().getState() - x).norm(), 1e-6 * (x - before).norm());
}

// ---------------------------------------------------------------- records

TEST(VisualUpdateTest, OutputPointsDiagnosticsAndStoredPoints) {
    Scene scene(8, 0, true);
    scene.setCovariance(1e-3);
    scene.parameters().odometry.maxSuccessfulVisualUpdates = 0;
    const Eigen::Vector3d X = scene.ahead(4.0, 0.1, -0.05);
    const int mono = scene.addTrack(X, 6);
    const int rejected = scene.addTrack(scene.ahead(5.0, -0.1), 6, outlierAt(2, 30.0));
    const int secondCamera = scene.addTrack(scene.ahead(4.5, 0.0, 0.1), 6, {}, false, 1);
    odometry::FrameVisualization visualization;
    scene.run(true, false, &visualization);

    // Points of camera-0 tracks: triangulated (1) or rejected (4).
    std::map<int, odometry::PointFeature> points;
    for (const auto &p : scene.output) points[p.id] = p;
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points.count(secondCamera), 0u);
    EXPECT_EQ(points[mono].status, 1);
    EXPECT_EQ(points[rejected].status, 4);
    const tracker::Feature &feature = scene.features[0];
    EXPECT_EQ(points[mono].u, feature.point[0].x);
    EXPECT_EQ(points[mono].v, feature.point[0].y);
    EXPECT_LT((points[mono].position - X).norm(), 1e-6);

    // The accepted one-camera track keeps its point in inverse-depth form in
    // the newest frame's camera; the rejected one does not.
    const auto camera = scene.camera(0);
    const Eigen::Vector3d P = camera.M * (X - camera.c);
    const Eigen::Vector3d inverseDepth(P.x() / P.z(), P.y() / P.z(), 1.0 / P.z());
    EXPECT_LT((scene.store.frame(0).observations.at(mono).stereoPoint - inverseDepth).norm(), 1e-6);
    EXPECT_EQ(scene.store.frame(0).observations.at(rejected).stereoPoint, Eigen::Vector3d::Zero());

    ASSERT_EQ(visualization.visualUpdateTracks.size(), 3u);
    for (const auto &d : visualization.visualUpdateTracks) {
        EXPECT_EQ(d.history[0].size(), 12u); // 2 x (newest entry 5 + 1)
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.stage, 0);
        EXPECT_EQ(d.selection, 2);
    }
    const auto &first = *std::find_if(visualization.visualUpdateTracks.begin(), visualization.visualUpdateTracks.end(),
        [&](const auto &d) { return d.region[0] == 0 && d.accepted; });
    // The six unused observations are thinned to minTrackFrames (4), spread
    // from the newest to the oldest; the others show no pixel.
    for (int e : {1, 4}) {
        for (int k : {2 * e, 2 * e + 1}) {
            EXPECT_EQ(first.history[0][k], 0.0);
            EXPECT_EQ(first.estimate[0][k], 0.0);
        }
    }
    for (int e : {0, 2, 3, 5}) {
        const Eigen::Vector2d pixel = toPixel(geometry_test::project(scene.camera(e), X));
        EXPECT_NEAR(first.history[0][2 * e], pixel.x(), 1e-3);
        EXPECT_NEAR(first.history[0][2 * e + 1], pixel.y(), 1e-3);
        EXPECT_NEAR(first.estimate[0][2 * e], pixel.x(), 1e-3);
        EXPECT_NEAR(first.estimate[0][2 * e + 1], pixel.y(), 1e-3);
    }
    EXPECT_EQ(first.history[1], std::vector<double>(12, 0.0));
    const auto &other = *std::find_if(visualization.visualUpdateTracks.begin(), visualization.visualUpdateTracks.end(),
        [](const auto &d) { return d.region[0] == 1; });
    EXPECT_NE(other.history[0], std::vector<double>(12, 0.0));
}

TEST(VisualUpdateTest, FarStereoTracksAreUsedAsMono) {
    for (const double distance : {10.0, 25.0}) {
        SCOPED_TRACE(distance);
        Scene scene(8, 0, true);
        scene.parameters().odometry.farStereoAsMono = true;
        scene.addTrack(scene.ahead(distance, 0.05), 6, {}, true);
        odometry::FrameVisualization visualization;
        scene.run(true, false, &visualization);
        ASSERT_EQ(visualization.visualUpdateTracks.size(), 1u);
        // 1: both cameras of every entry; 2: the first camera only.
        EXPECT_EQ(visualization.visualUpdateTracks[0].selection, distance > 20.0 ? 2 : 1);
    }
}

// ---------------------------------------------------------------- accuracy

// Landmarks seen over a known trail (tiny trail covariance) with 0.5 px
// noise; the current pose is drawn from its covariance (3 cm, 0.005 per
// quaternion component). One update with the default limits (five tracks)
// should bring both position and orientation nearer the truth, and leave
// every component within three standard deviations of the updated
// covariance. The update is told the data's noise (0.5 px).
TEST(VisualUpdateTest, OneUpdateCorrectsAPerturbedCurrentPose) {
    constexpr int kRuns = 50;
    constexpr double kPositionStd = 0.03;
    constexpr double kOrientationStd = 0.005;
    int improved = 0;
    int consistent = 0;
    for (int run = 0; run < kRuns; ++run) {
        Scene scene(20);
        odometry::VioParameters &p = scene.parameters().odometry;
        p.visualUpdateNoiseStd = 0.5;
        // The noise here is white, unlike a tracker's drift: every one of a
        // track's 21 observations is used (a run is thinned only beyond
        // minTrackFrames).
        p.minTrackFrames = 21;
        std::mt19937 random(1000 + run);
        std::normal_distribution<double> normal;
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);

        const double s = p.covarianceScale * p.covarianceScale;
        const Eigen::Index n = scene.ekf().getStateSize();
        Eigen::VectorXd variances = Eigen::VectorXd::Constant(n, 1e-8);
        variances.segment<3>(0).setConstant(kPositionStd * kPositionStd);
        variances.segment<3>(3).setConstant(0.01);
        variances.segment<4>(6).setConstant(kOrientationStd * kOrientationStd);
        scene.ekf().setCovariance(s * variances.asDiagonal().toDenseMatrix());

        // Landmarks 2 to 8 m ahead, seen from every window entry.
        for (int k = 0; k < 40; ++k) {
            const Eigen::Vector3d X = scene.ahead(2.0 + 6.0 * (0.5 + 0.5 * uniform(random)),
                0.4 * uniform(random), 0.3 * uniform(random));
            scene.addTrack(X, 21, [&](int) { return Eigen::Vector2d(0.5 * normal(random), 0.5 * normal(random)); });
        }

        const Eigen::Vector3d truePosition = scene.ekf().getPosition();
        const Eigen::Vector4d trueOrientation = scene.ekf().getOrientation();
        Eigen::VectorXd x = scene.ekf().getState();
        for (int i = 0; i < 3; ++i) x(i) += kPositionStd * normal(random);
        for (int i = 6; i < 10; ++i) x(i) += kOrientationStd * normal(random);
        x.segment<4>(6).normalize();
        scene.ekf().setState(x);

        const auto errors = [&] {
            const Eigen::Vector4d q = scene.ekf().getOrientation();
            const Eigen::Vector4d dq = q.dot(trueOrientation) < 0 ? Eigen::Vector4d(-q - trueOrientation)
                                                                  : Eigen::Vector4d(q - trueOrientation);
            return std::make_pair(Eigen::Vector3d(scene.ekf().getPosition() - truePosition), dq);
        };
        const auto [positionBefore, orientationBefore] = errors();
        scene.run();
        const auto [positionAfter, orientationAfter] = errors();
        if (positionAfter.norm() < positionBefore.norm() && orientationAfter.norm() < orientationBefore.norm()) {
            ++improved;
        }
        const Eigen::MatrixXd &P = scene.ekf().getCovariance();
        bool within = true;
        for (int i = 0; i < 3; ++i) within = within && std::abs(positionAfter(i)) <= 3 * std::sqrt(P(i, i) / s);
        for (int i = 0; i < 4; ++i) {
            within = within && std::abs(orientationAfter(i)) <= 3 * std::sqrt(P(6 + i, 6 + i) / s);
        }
        consistent += within;
    }
    // When written: 47 improved, 50 consistent.
    EXPECT_GE(improved, 45);
    EXPECT_GE(consistent, 45);
}

} // namespace

} // namespace test_visual_update
