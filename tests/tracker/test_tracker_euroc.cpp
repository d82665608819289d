/*
 * Runs the tracker over a recorded stereo clip and checks its output against OpenCV's own
 * rectification. The fixture loads both cameras' calibration and images once per test and computes
 * the rectifying transforms. A run then feeds the frame pairs in time order to a new tracker,
 * moves the stereo features into rectified pixels and collects row differences and track survival.
 * The test compares a run with default parameters to one with a narrower epipolar band.
 */
#include <algorithm>
#include <set>
#include <vector>

#include <Eigen/LU>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "codegen/parameters.hpp"
#include "tracker/tracking/tracker_control_output.hpp"
#include "support/euroc_rig.hpp"
#include "support/image_euroc.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/test_data.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/tracking/tracker.hpp"

namespace test_tracker_euroc {

namespace {

using tracker::Feature;

// The initialiser fills the matrix row by row, with zero skew, in the layout that OpenCV's
// calibration functions take.
cv::Mat cameraMatrix(const velmora_test::EurocCamera &c) {
    return (cv::Mat_<double>(3, 3) << c.parameters.focalLengthX, 0, c.parameters.principalPointX, 0,
        c.parameters.focalLengthY, c.parameters.principalPointY, 0, 0, 1);
}

// OpenCV reads a row of four coefficients as k1, k2, p1, p2, so the parameters must hold at least
// four values in that order.
cv::Mat distortion(const velmora_test::EurocCamera &c) {
    const auto &d = c.parameters.distortionCoefficients;
    return (cv::Mat_<double>(1, 4) << d[0], d[1], d[2], d[3]);
}

struct ClipResult {
    // |row difference| of every reported stereo pair after rectification,
    // sorted.
    std::vector<double> epipolarErrors;
    std::size_t firstTracks = 0;
    // Ids from the first output that are present again in the last frame set; a track that ends
    // earlier is not counted.
    std::size_t survivors = 0;
    std::size_t lastTracks = 0;
};

class TrackerEurocTest : public ::testing::Test {
protected:
    void SetUp() override {
        mav0 = velmora_test::eurocDataPath();
        VELMORA_REQUIRE_DATA_AT(mav0, "EuRoC sample data");
        cams[0] = velmora_test::loadEurocCamera(mav0, 0);
        cams[1] = velmora_test::loadEurocCamera(mav0, 1);
        ASSERT_GT(cams[0].width, 0);
        ASSERT_GT(cams[1].width, 0);
        for (int c = 0; c < 2; ++c) {
            const auto paths = velmora_test::eurocImagePaths(mav0, c);
            for (const std::string &path : paths) images[c].push_back(velmora_test::loadGreyPng(path));
        }
        // The exact count pins the sample clip. The equal count for camera 1 matters because the
        // run indexes both lists with the same k.
        ASSERT_EQ(images[0].size(), 95u);
        ASSERT_EQ(images[1].size(), images[0].size());

        // Rectification of the pair by OpenCV, independent of the tracker's
        // camera models; camera-0 coordinates to camera-1 coordinates.
        const Eigen::Matrix4d zeroToOne = cams[1].imuToCamera * cams[0].imuToCamera.inverse();
        // The inverse takes camera-0 points to the IMU and the second matrix takes them on to
        // camera 1, which is the direction stereoRectify expects for its rotation and translation.
        cv::Mat rotation(3, 3, CV_64F), translation(3, 1, CV_64F);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) rotation.at<double>(r, c) = zeroToOne(r, c);
            translation.at<double>(r) = zeroToOne(r, 3);
        }
        cv::Mat q;
        cv::stereoRectify(cameraMatrix(cams[0]), distortion(cams[0]), cameraMatrix(cams[1]), distortion(cams[1]),
            cv::Size(cams[0].width, cams[0].height), rotation, translation, rectifications[0], rectifications[1],
            projections[0], projections[1], q);
    }

    // Each call builds its own frame sets and tracker, so no tracks or ids carry over from one
    // parameter set to the next.
    ClipResult run(const odometry::Parameters &parameters) {
        std::vector<velmora_test::RigCamera> rig(2);
        for (int c = 0; c < 2; ++c) {
            rig[c].camera = tracker::Camera::create(cams[c].parameters, cams[c].width, cams[c].height);
            rig[c].width = cams[c].width;
            rig[c].height = cams[c].height;
            rig[c].imuToCamera = cams[c].imuToCamera;
        }
        velmora_test::RigFrameSets frameSets(rig, parameters);
        auto tracker = tracker::Tracker::create(parameters);
        ClipResult result;
        std::set<int> firstIds;
        for (std::size_t k = 0; k < images[0].size(); ++k) {
            odometry::TrackerControlOutput output;
            // Frames are spaced 0.05 s apart, so the last of the 95, k = 94, has time 4.7 s.
            const auto frameSet = frameSets.make({images[0][k], images[1][k]}, 0.05 * k, static_cast<int>(k));
            tracker->track(frameSets.input(frameSet), output);
            std::vector<cv::Point2f> points[2];
            for (const Feature &f : output.features) {
                if (!f.isStereo()) continue;
                for (int c = 0; c < 2; ++c) points[c].emplace_back(f.point[c].x, f.point[c].y);
            }
            // Frame sets without stereo features add no errors and skip the OpenCV call on empty
            // input.
            if (!points[0].empty()) {
                std::vector<cv::Point2f> rectified[2];
                for (int c = 0; c < 2; ++c) {
                    // Passing the rectification and projection makes the output rectified pixels,
                    // not normalised coordinates. The limits in the test are therefore in pixels.
                    cv::undistortPoints(points[c], rectified[c], cameraMatrix(cams[c]), distortion(cams[c]),
                        rectifications[c], projections[c]);
                }
                for (std::size_t i = 0; i < rectified[0].size(); ++i) {
                    result.epipolarErrors.push_back(std::abs(rectified[0][i].y - rectified[1][i].y));
                }
            }
            // The first frame set with output.
            if (k == 2) {
                for (const Feature &f : output.features) firstIds.insert(f.id);
            }
            if (k + 1 == images[0].size()) {
                for (const Feature &f : output.features) result.survivors += firstIds.count(f.id);
                result.lastTracks = output.features.size();
            }
        }
        result.firstTracks = firstIds.size();
        // Both the median lookup and the binary search in shareBelow depend on this order.
        std::sort(result.epipolarErrors.begin(), result.epipolarErrors.end());
        return result;
    }

    // Share of values strictly below the limit. For 0.2, 0.5, 1.0, 3.0 and limit 1.0 the search
    // stops at index 2, giving 2 / 4 = 0.5. The list must be sorted and not empty, since the size
    // is the divisor.
    static double shareBelow(const std::vector<double> &sorted, double limit) {
        return static_cast<double>(std::lower_bound(sorted.begin(), sorted.end(), limit) - sorted.begin()) /
            sorted.size();
    }

    std::string mav0;
    velmora_test::EurocCamera cams[2];
    std::vector<cv::Mat> images[2];
    cv::Mat rectifications[2];
    cv::Mat projections[2];
};

TEST_F(TrackerEurocTest, StereoTracksAreEpipolarAndSurviveTheClip) {
    odometry::Parameters parameters;
    const ClipResult defaults = run(parameters);
    // Stops the test before the median is indexed and the share divided, both of which need a
    // filled list.
    ASSERT_GT(defaults.epipolarErrors.size(), 5000u);
    RecordProperty("medianEpipolarError", std::to_string(defaults.epipolarErrors[defaults.epipolarErrors.size() / 2]));
    RecordProperty("shareBelowOnePixel", std::to_string(shareBelow(defaults.epipolarErrors, 1.0)));
    RecordProperty("survivors", std::to_string(defaults.survivors) + "/" + std::to_string(defaults.firstTracks));
    // The default epipolar band (5 px at 720, 3.3 px here) admits flow
    // results off the line; most lie well inside a pixel.
    EXPECT_LT(defaults.epipolarErrors[defaults.epipolarErrors.size() / 2], 0.5);
    EXPECT_GT(shareBelow(defaults.epipolarErrors, 1.0), 0.65);
    ASSERT_GT(defaults.firstTracks, 50u);
    // The vehicle hardly moves in this clip: most first tracks live to its end.
    EXPECT_GT(static_cast<double>(defaults.survivors) / defaults.firstTracks, 0.6);
    EXPECT_GT(defaults.lastTracks, 100u);

    // With the band narrowed to one pixel the tracker's own epipolar curves
    // (from its camera models) and OpenCV's rectification agree.
    parameters.tracker.stereoEpipolarMaxDistance = 1.5f;
    // The parameter refers to 720 rows like the default: 1.5 scaled by 480 / 720 is 1.0 px here.
    // All other parameters stay as in the first run.
    const ClipResult narrow = run(parameters);
    ASSERT_GT(narrow.epipolarErrors.size(), 4000u);
    RecordProperty("narrowShareBelowOnePixel", std::to_string(shareBelow(narrow.epipolarErrors, 1.0)));
    EXPECT_GT(shareBelow(narrow.epipolarErrors, 1.0), 0.97);
}

} // namespace

} // namespace test_tracker_euroc
