/*
 * Feeds short timed sequences of textured pictures to the duplicate-frame check and compares each
 * accept-or-reject answer with a table. Both tests build the same named pictures, then give every
 * case its own parameters, rigs and check, so nothing carries over between cases. Within a case
 * the steps must run in order, because an answer depends on the pictures of the step before and on
 * the time of the last accepted one. One test hands over camera images through the rig, the other
 * wraps the pixels as tracker images first.
 */
#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "odometry/session/duplicate_frame_check.hpp"
#include "support/image_synthetic.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/image.hpp"
#include "tracker/undistort/image_factory.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_duplicate_frame_check {

namespace {

// The size makes the mean differences exact: 160 * 120 = 19200 pixels, of which a step of 12
// changes 1600, so the mean is 1600 / 19200 = 1/12.
constexpr int kWidth = 160, kHeight = 120;

// Named pictures: A, B and C are unrelated textures; A1 is A with every
// 12th pixel one grey level off (mean difference 1/12 < 0.1, so it repeats
// A), A2 is A1 with another 12th changed (1/12 from A1 but 1/6 from A).
// Az is A with one pixel one level off: a repeat except at tolerance 0.
std::map<std::string, cv::Mat> pictures() {
    std::map<std::string, cv::Mat> p;
    p["A"] = velmora_test::makeTexturedImage(kWidth, kHeight, 11);
    p["B"] = velmora_test::makeTexturedImage(kWidth, kHeight, 12);
    p["C"] = velmora_test::makeTexturedImage(kWidth, kHeight, 13);
    // The Mat parameter shares its pixels with the argument, so callers pass a clone to keep the
    // source picture intact. The flat index also relies on that clone being continuous, with one
    // byte per pixel.
    const auto nudge = [](cv::Mat image, int offset) {
        for (int i = offset; i < image.rows * image.cols; i += 12) {
            std::uint8_t &v = image.data[i];
            // 255 goes down instead of up: adding one would wrap to 0 and count as a difference of
            // 255 levels instead of one.
            v = v == 255 ? 254 : v + 1;
        }
        return image;
    };
    p["A1"] = nudge(p["A"].clone(), 0);
    // Offset 6 with a step of 12 never meets the pixels changed from offset 0, so the two changes
    // add up against A instead of landing on the same pixels.
    p["A2"] = nudge(p["A1"].clone(), 6);
    p["Az"] = p["A"].clone();
    // Flipping the lowest bit changes the value by exactly one level and cannot wrap.
    p["Az"].at<std::uint8_t>(60, 80) ^= 1;
    return p;
}

struct Step {
    std::vector<std::string> images; // one per camera
    double time;
    // The answer expected from the check, given all earlier steps of the case.
    bool accepted;
};

struct Case {
    const char *name;
    double tolerance;
    std::vector<Step> steps;
};

// Camera-frame sets: each frame carries its bitmap and the check builds
// the pyramids.
TEST(DuplicateFrameCheck, CameraFrameSets) {
    // In the case with A, A1, A2 and A, the last A is 1/6 from the rejected A2 and passes at 0.09
    // s; compared with the accepted A at 0.0 it would be a repeat. In the gap case, 0.11 passes
    // because it is 0.11 s after the accepted 0.0, though only 0.05 s after the rejected set, and
    // 0.2 fails because it is 0.09 s after 0.11.
    const std::vector<Case> cases = {
        {"a repeat within 0.1 s is rejected, one 0.12 s after the last accepted passes", 0.1,
            {{{"A"}, 0.0, true}, {{"A"}, 0.05, false}, {{"A"}, 0.1, false}, {{"A"}, 0.12, true}}},
        {"new pictures pass at any spacing", 0.1, {{{"A"}, 0.0, true}, {{"B"}, 0.01, true}, {{"C"}, 0.02, true}}},
        {"equal within the tolerance is a repeat", 0.1, {{{"A"}, 0.0, true}, {{"A1"}, 0.03, false}}},
        {"against the previous set, also when that was rejected", 0.1,
            {{{"A"}, 0.0, true}, {{"A1"}, 0.03, false}, {{"A2"}, 0.06, false}, {{"A"}, 0.09, true}}},
        {"a gap counts from the last accepted set", 0.1,
            {{{"A"}, 0.0, true}, {{"A"}, 0.06, false}, {{"A"}, 0.11, true}, {{"A"}, 0.2, false}}},
        {"tolerance 0: only bit-identical pictures repeat", 0.0,
            {{{"A"}, 0.0, true}, {{"Az"}, 0.03, true}, {{"Az"}, 0.06, false}}},
        {"one repeated camera of two is enough", 0.1, {{{"A", "B"}, 0.0, true}, {{"A", "C"}, 0.05, false}}},
        {"accepted only when every camera differs", 0.1, {{{"A", "B"}, 0.0, true}, {{"B", "A"}, 0.05, true}}},
        {"fewer cameras than before count as differing", 0.1,
            {{{"A", "B"}, 0.0, true}, {{"A"}, 0.05, true}, {{"A"}, 0.08, false}}},
        {"more cameras than before: the first ones are compared", 0.1,
            {{{"A"}, 0.0, true}, {{"A", "B"}, 0.05, false}}},
    };
    const std::map<std::string, cv::Mat> picture = pictures();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.tracker.duplicateFrameThreshold = c.tolerance;
        velmora_test::RigFrameSets mono(velmora_test::makePinholeRig(kWidth, kHeight, 100.0), parameters);
        velmora_test::RigFrameSets stereo(velmora_test::makePinholeRig(kWidth, kHeight, 100.0, 0.1), parameters);
        // Both rigs feed this one check, so a case can change its camera count between steps while
        // the comparison history continues.
        auto check = odometry::DuplicateFrameCheck::create(parameters);
        int frameNumber = 0;
        for (const Step &step : c.steps) {
            std::vector<cv::Mat> images;
            for (const std::string &name : step.images) images.push_back(picture.at(name));
            // A configuration keeps its frame count: one rig per count.
            velmora_test::RigFrameSets &rig = images.size() == 1 ? mono : stereo;
            EXPECT_EQ(check->check(rig.make(images, step.time, frameNumber)), step.accepted) << "t = " << step.time;
            ++frameNumber;
        }
    }
}

// Frame sets whose whole-set tracker images answer the comparison.
TEST(DuplicateFrameCheck, WholeSetImages) {
    // The last case differs from camera-frame sets: there A after the pair A, B passes because a
    // camera is missing, while here the repeated first image alone rejects the set.
    const std::vector<Case> cases = {
        {"a repeated image is rejected", 0.1, {{{"A"}, 0.0, true}, {{"A"}, 0.05, false}, {{"B"}, 0.07, true}}},
        {"one repeated image of two is enough", 0.1, {{{"A", "B"}, 0.0, true}, {{"C", "B"}, 0.05, false}}},
        {"a missing second image counts as differing", 0.1,
            {{{"A", "B"}, 0.0, true}, {{"C"}, 0.05, true}, {{"C"}, 0.08, false}}},
        {"a missing second image does not hide a repeated first", 0.1, {{{"A", "B"}, 0.0, true}, {{"A"}, 0.05, false}}},
    };
    const std::map<std::string, cv::Mat> picture = pictures();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.tracker.duplicateFrameThreshold = c.tolerance;
        parameters.tracker.useStereo = false;
        // A configuration keeps its frame count: one rig per count.
        velmora_test::RigFrameSets mono(velmora_test::makePinholeRig(kWidth, kHeight, 100.0), parameters);
        velmora_test::RigFrameSets stereo(velmora_test::makePinholeRig(kWidth, kHeight, 100.0, 0.1), parameters);
        auto factory = tracker::Image::Factory::create(parameters);
        auto check = odometry::DuplicateFrameCheck::create(parameters);
        int frameNumber = 0;
        for (const Step &step : c.steps) {
            velmora_test::RigFrameSets &rig = step.images.size() == 1 ? mono : stereo;
            std::vector<std::shared_ptr<tracker::Image>> images;
            for (std::size_t i = 0; i < step.images.size(); ++i) {
                cv::Mat pixels = picture.at(step.images[i]).clone();
                // The bitmap refers to the clone's pixels, not to the shared picture, and takes
                // the row stride in bytes from the Mat.
                auto bitmap = util::Bitmap::createReferenceToData(
                    kWidth, kHeight, 1, util::DataType::UINT8, pixels.data, static_cast<int>(pixels.step[0]));
                images.push_back(factory->createImage(*bitmap, rig.rig().at(i).camera, static_cast<int>(i),
                    rig.imuToCameras()));
            }
            EXPECT_EQ(check->check(rig.makeFromImages(images, step.time, frameNumber)), step.accepted)
                << "t = " << step.time;
            ++frameNumber;
        }
    }
}

} // namespace

} // namespace test_duplicate_frame_check
