// The frame intake on its own: what each input route makes of the caller's
// pixels, features and frame sets, without an engine around it.

#include "api/builder_data.hpp"
#include "api/calibration.hpp"
#include "api/engine_setup.hpp"
#include "api/frame_intake.hpp"
#include "core/util/bitmap.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/image/image.hpp"

#include "engine_input_fakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_frame_intake {

namespace {

using api::FrameIntake;
using velmora::ColorFormat;
using FrameSetPtr = std::shared_ptr<tracker::FrameSet>;

// The size is small but keeps a 4:3 shape, so the halved depth maps of 32 x 24 used below have the
// same proportions.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// One camera only, as RGB-D cameras are often calibrated.
const std::string kSingleCamera = R"({"cameras":[{"model":"pinhole","focalLengthX":50,"focalLengthY":50,
    "imuToCamera":[[0,-1,0,0.02],[1,0,0,0],[0,0,1,0],[0,0,0,1]]}]})";

// Makes tightly packed rows of repeatable test bytes. Neighbouring bytes differ (0, 37, 74, 111
// and so on), so swapped channels show up, and the pattern repeats only after 251 bytes, which
// matches neither a row nor a pixel.
std::vector<std::uint8_t> pixels(int channels, int width = kWidth, int height = kHeight) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(width * height * channels));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 37) % 251);
    return data;
}

// An intake over the configuration and calibration of a built engine, which
// counts what it publishes.
class Intake {
public:
    // Builds in the order of dependence: the setup from the texts, the calibration from the setup,
    // and the intake from both. The intake receives pointers into this object and a callback that
    // captures this, so an Intake has to stay where it was constructed.
    explicit Intake(const std::string &configuration, const std::string &calibrationJson = velmora_test::kRig,
        bool recordingOnly = false) {
        api::BuilderData data;
        data.calibrationJson = calibrationJson;
        data.configurationYaml = configuration;
        setup = api::prepareEngineSetup(data);
        odometry::Parameters &parameters = setup.debugParameters.parameters;
        calibration =
            api::Calibration::create(setup.cameras, setup.debugParameters.intrinsicScaleFactors, parameters);
        FrameIntake::Setup intakeSetup;
        intakeSetup.parameters = &parameters;
        intakeSetup.calibration = calibration.get();
        intakeSetup.visualizationSettings = &setup.debugParameters.visualizationSettings;
        intakeSetup.recordingOnly = recordingOnly;
        // Entries and transforms belong together by index, hence the check on their sizes. Each
        // publication replaces the one before, so a test sees the latest set of cameras and not a
        // running total.
        intakeSetup.publishCameras = [this](const std::vector<std::shared_ptr<const velmora::Camera>> &entries,
                                         const std::vector<std::shared_ptr<const velmora::Camera>> &,
                                         const std::vector<velmora::Matrix4d> &transforms) {
            EXPECT_EQ(entries.size(), transforms.size());
            publishedEntries = entries;
        };
        intake = FrameIntake::create(std::move(intakeSetup));
    }

    // Lets a test write intake->check(...) for the wrapped intake, while intake.publishedEntries
    // with a dot reads what this wrapper recorded.
    FrameIntake *operator->() { return intake.get(); }

    std::vector<std::shared_ptr<const velmora::Camera>> publishedEntries;

private:
    // The order of these members matters. They are destroyed from the last to the first, so the
    // intake goes before the calibration and the setup that it was given pointers to.
    api::EngineSetup setup;
    std::unique_ptr<api::Calibration> calibration;
    std::unique_ptr<FrameIntake> intake;
};

// Checks made of every prepared set: each frame has its camera and size, and
// the set carries the configuration of its layout.
void expectPrepared(const tracker::FrameSet &set, std::size_t frames) {
    // A failed ASSERT leaves this function only and the calling test runs on. Callers therefore
    // check for themselves that there is a set before they pass it in.
    ASSERT_EQ(set.frames.size(), frames);
    for (const auto &frame : set.frames) {
        EXPECT_TRUE(frame->camera);
        EXPECT_GT(frame->getWidth(), 0);
    }
    ASSERT_TRUE(set.config);
    EXPECT_EQ(set.config->getFrameInfoCount(), frames);
}

// Mono and stereo images: with direct input the image factory makes the
// tracker images (with colour copies when images are retained), else the
// pixels go as grey frame bitmaps through the frame-set route. Caller
// intrinsics make camera 0 on the direct mono route.
TEST(FrameIntake, ImageRoute) {
    // The last three fields are expectations, the others input. Colour copies are expected only
    // together with direct input, because the copy is read from the tracker image, which the other
    // route does not make.
    struct Case {
        const char *name;
        std::string configuration;
        bool stereo;
        ColorFormat format;
        double givenFocalLength; // negative: none
        bool direct;
        bool colourCopies;
        double focalLength; // of camera 0
    };
    const Case cases[] = {
        {"mono, direct, caller intrinsics", "useStereo: false\n", false, ColorFormat::GRAY, 200, true, false, 200},
        {"mono, direct, calibrated", "useStereo: false\n", false, ColorFormat::RGBA, -1, true, false, 50},
        {"mono through the frame-set route", "useStereo: false\nuseDirectImageInput: false\n", false,
            ColorFormat::RGB, -1, false, false, 50},
        {"stereo, direct, retained", "retainInputImages: true\n", true, ColorFormat::BGR, -1, true, true, 50},
        {"stereo, direct", "", true, ColorFormat::GRAY, -1, true, false, 50},
        {"stereo through the frame-set route", "useDirectImageInput: false\n", true, ColorFormat::GRAY, -1, false,
            false, 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own intake, since the configuration is fixed when the intake is built.
        Intake intake(c.configuration);
        const int channels = util::colorFormatChannels(c.format);
        const std::vector<std::uint8_t> left = pixels(channels);
        std::vector<std::uint8_t> right = pixels(channels);
        // Reversing makes the second image differ from the first, so a mix-up of the two cameras
        // is noticed. For the BGR case the left image starts with 0, 37, 74 and the right one with
        // 97, 60, 23.
        std::reverse(right.begin(), right.end());
        FrameSetPtr set;
        if (c.stereo) {
            FrameIntake::StereoImages input;
            input.time = 1.0;
            input.width = kWidth;
            input.height = kHeight;
            input.leftData = left.data();
            input.rightData = right.data();
            input.colorFormat = c.format;
            // check() comes before prepare() on this route, as it does wherever the tests prepare
            // a caller's input. It reports a refused input by throwing, which would fail the test
            // here.
            intake->check(input);
            set = intake->prepare(input).frameSet;
        } else {
            FrameIntake::MonoImage input;
            input.time = 1.0;
            input.width = kWidth;
            input.height = kHeight;
            input.data = left.data();
            input.colorFormat = c.format;
            // The value -1 stands for intrinsics that were not given, and the calibrated focal
            // length of 50 is then expected. The first case gives 200, which has to win over the
            // calibration.
            input.intrinsics.focalLengthX = input.intrinsics.focalLengthY = c.givenFocalLength;
            intake->check(input);
            set = intake->prepare(input).frameSet;
        }
        ASSERT_TRUE(set);
        const std::size_t count = c.stereo ? 2 : 1;
        expectPrepared(*set, count);
        EXPECT_EQ(set->time, 1.0);
        EXPECT_EQ(set->frames[0]->camera->getParameters().focalLengthX, c.focalLength);
        EXPECT_EQ(intake.publishedEntries.size(), count);
        // Indexed like the frames of the set, so that each result is compared with the buffer of
        // its own camera. In a mono case the second entry is not read.
        const std::vector<const std::uint8_t *> given = {left.data(), right.data()};
        for (std::size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            if (c.direct) {
                ASSERT_TRUE(set->images[i]);
                // The tracker image and the frame have to agree on the camera, or caller
                // intrinsics could reach one of them and not the other.
                EXPECT_EQ(set->images[i]->getFrameCamera(), set->frames[i]->camera);
                const std::shared_ptr<util::Bitmap> copy = set->images[i]->getSharedRgbBitmap();
                ASSERT_EQ(static_cast<bool>(copy), c.colourCopies);
                if (copy) {
                    // The retained copy has its channels turned round: the left BGR image begins
                    // with 0, 37, 74, so its copy has to begin with 74 and have 0 as its third
                    // byte.
                    EXPECT_EQ(copy->getChannelCount(), 3);
                    // Blue first in, red first out.
                    EXPECT_EQ(copy->getDataReadOnly()[0], given[i][2]);
                    EXPECT_EQ(copy->getDataReadOnly()[2], given[i][0]);
                }
            } else {
                EXPECT_FALSE(set->images[i]);
                ASSERT_TRUE(set->frames[i]->bitmap);
                const util::Bitmap &grey = *set->frames[i]->bitmap;
                EXPECT_EQ(grey.getChannelCount(), 1);
                // A different address shows that the set has its own pixels and does not point
                // into the caller's buffer.
                EXPECT_NE(grey.getDataReadOnly(), given[i]);
                // Grey input has to arrive byte for byte, 64 x 48 = 3072 of them. For colour input
                // the grey values depend on the conversion, so only the channel count is checked.
                if (channels == 1) {
                    EXPECT_EQ(std::memcmp(grey.getDataReadOnly(), given[i], left.size()), 0);
                }
            }
        }
    }
}

// RGB-D: with stereo processing the depth map makes the second image, seen
// from camera 0 when aligned (a calibration of one camera then lends camera
// 0's transform) and from camera 1, made at the depth map's size, when not;
// 8-bit depth keeps its values. Without stereo processing only the colour
// image is used.
TEST(FrameIntake, RgbdRoute) {
    // The field images tells how many images the set should have: two when the depth map is used
    // and one when stereo processing is off. The size of the depth map is separate from that of
    // the colour image because unaligned depth may differ from it.
    struct Case {
        const char *name;
        std::string configuration;
        std::string calibration;
        bool aligned;
        ColorFormat depthFormat;
        int depthWidth, depthHeight;
        std::size_t images;
        int secondWidth; // of the second image's camera; 0: not checked
    };
    const Case cases[] = {
        {"aligned, one calibrated camera", "", kSingleCamera, true, ColorFormat::GRAY16, kWidth, kHeight, 2, 0},
        {"aligned 8-bit depth", "", velmora_test::kRig, true, ColorFormat::GRAY, kWidth, kHeight, 2, 0},
        {"unaligned, smaller depth", "", velmora_test::kRig, false, ColorFormat::GRAY16, 32, 24, 2, 32},
        {"without stereo", "useStereo: false\n", velmora_test::kRig, true, ColorFormat::GRAY16, kWidth, kHeight, 1,
            0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Intake intake(c.configuration, c.calibration);
        const std::vector<std::uint8_t> colour = pixels(3);
        const int depthBytes = c.depthFormat == ColorFormat::GRAY ? 1 : 2;
        std::vector<std::uint8_t> depth(static_cast<std::size_t>(c.depthWidth * c.depthHeight * depthBytes), 0);
        // Writes the value 3 into every depth sample. A 16-bit sample gets the bytes 3 and 0,
        // which read as 3 when the low byte comes first, so the same expected value holds for both
        // formats.
        for (std::size_t i = 0; i < depth.size(); i += depthBytes) depth[i] = 3;
        FrameIntake::RgbdImages input;
        input.time = 2.0;
        input.colorWidth = kWidth;
        input.colorHeight = kHeight;
        input.colorData = colour.data();
        input.colorFormat = ColorFormat::RGB;
        input.depth = {c.depthWidth, c.depthHeight, depth.data(), c.depthFormat, 1.0};
        input.aligned = c.aligned;
        intake->check(input);
        const FrameSetPtr set = intake->prepare(input).frameSet;
        ASSERT_TRUE(set);
        expectPrepared(*set, c.images);
        // The second slot can be read in every case and is simply empty when the depth map was not
        // used.
        EXPECT_EQ(static_cast<bool>(set->images[1]), c.images == 2);
        if (c.images == 2 && c.aligned) {
            if (c.calibration == kSingleCamera) {
                // The rig with one camera has no transform for the depth image, so the frame made
                // for it has to carry exactly that of camera 0.
                EXPECT_EQ(set->frames[1]->getImuToCamera(), set->frames[0]->getImuToCamera());
            }
            ASSERT_TRUE(set->images[0]->getSharedDepthBitmap());
            // The depth hangs on the first image, not the second. It is read as 16-bit values even
            // when the input had 8 bits, and a 3 must still be a 3 and not be stretched to the
            // wider range.
            EXPECT_EQ(set->images[0]->getSharedDepthBitmap()->getUint16AsFloat(5, 5, util::OUT_OF_BOUNDS_FATAL), 3.0f);
        }
        if (c.secondWidth > 0) {
            // The camera of the depth map is reached through the first image. Its width has to be
            // 32, the depth map's own, and not the 64 of the colour image.
            const std::shared_ptr<const tracker::Camera> second = set->images[0]->getSecondCamera();
            ASSERT_TRUE(second);
            int width = 0, height = 0;
            second->getImageSize(width, height);
            EXPECT_EQ(width, c.secondWidth);
        }
    }
}

// Caller-tracked features become pre-tracked images that detect exactly the
// caller's points; depth adds the second image, unaligned depth at camera
// 1's own size.
TEST(FrameIntake, FeatureRoute) {
    // The field images is the expected number of images. The third case asks for aligned depth but
    // gives none, and then one image is expected although stereo processing is not switched off.
    struct Case {
        const char *name;
        std::string configuration;
        bool stereoFeatures;
        FrameIntake::MonoFeatureKind kind;
        bool withDepth;
        int depthWidth;
        std::size_t images;
    };
    using Kind = FrameIntake::MonoFeatureKind;
    const Case cases[] = {
        {"mono features", "useStereo: false\n", false, Kind::PLAIN, false, kWidth, 1},
        {"with aligned depth", "", false, Kind::ALIGNED_DEPTH, true, kWidth, 2},
        {"aligned, no depth given", "", false, Kind::ALIGNED_DEPTH, false, kWidth, 1},
        {"with unaligned depth", "", false, Kind::UNALIGNED_DEPTH, true, 32, 2},
        {"stereo features", "", true, Kind::PLAIN, false, kWidth, 2},
    };
    // Three points inside the 64 x 48 image, each with its own number. The stereo list repeats
    // them and adds the point in the second camera, on the same row and shifted left by 2, 3 and 4
    // pixels.
    const std::vector<velmora::MonocularFeature> mono = {{1, {10, 12}}, {2, {30, 20}}, {3, {50, 40}}};
    const std::vector<velmora::StereoFeature> stereo = {{1, {10, 12}, {8, 12}}, {2, {30, 20}, {27, 20}},
        {3, {50, 40}, {46, 40}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Intake intake(c.configuration);
        // Keeps the proportions of the image: a width of 32 gives 32 x 48 / 64 = 24 rows, and a
        // width of 64 gives 48.
        const int depthHeight = c.depthWidth * kHeight / kWidth;
        const std::vector<std::uint16_t> depth(static_cast<std::size_t>(c.depthWidth * depthHeight), 1500);
        FrameSetPtr set;
        if (c.stereoFeatures) {
            FrameIntake::StereoFeatures input;
            input.time = 3.0;
            input.width = kWidth;
            input.height = kHeight;
            input.features = stereo.data();
            input.count = stereo.size();
            intake->check(input);
            set = intake->prepare(input).frameSet;
        } else {
            FrameIntake::MonoFeatures input;
            input.kind = c.kind;
            input.time = 3.0;
            input.width = kWidth;
            input.height = kHeight;
            input.features = mono.data();
            input.count = mono.size();
            // Without this step the depth field keeps its default, which is how a caller says that
            // no depth map came with the features.
            if (c.withDepth) {
                input.depth = {c.depthWidth, depthHeight, reinterpret_cast<const std::uint8_t *>(depth.data()),
                    ColorFormat::GRAY16, 0.001};
            }
            intake->check(input);
            set = intake->prepare(input).frameSet;
        }
        ASSERT_TRUE(set);
        ASSERT_TRUE(set->images[0]);
        EXPECT_TRUE(set->images[0]->isPreTracked());
        EXPECT_EQ(static_cast<bool>(set->images[1]), c.images == 2);
        // This is a lower bound only: unlike on the image routes, the number of frames is not
        // required to equal the number of images.
        ASSERT_GE(set->frames.size(), c.images);
        std::vector<tracker::Feature::Point> detected;
        // The points are asked of the first image, so in the stereo case too the points of camera
        // 0 are expected and not the shifted ones.
        set->images[0]->detectFeatures({}, 0, detected, nullptr);
        std::vector<std::pair<float, float>> points;
        for (const tracker::Feature::Point &p : detected) points.emplace_back(p.x, p.y);
        // Sorting makes the comparison independent of the order in which the image returns the
        // points. The coordinates are small whole numbers, which a float holds exactly, so they
        // can be compared without a tolerance.
        std::sort(points.begin(), points.end());
        EXPECT_EQ(points, (std::vector<std::pair<float, float>>{{10, 12}, {30, 20}, {50, 40}}));
        if (c.kind == Kind::UNALIGNED_DEPTH) {
            const std::shared_ptr<const tracker::Camera> second = set->images[0]->getSecondCamera();
            ASSERT_TRUE(second);
            int width = 0, height = 0;
            second->getImageSize(width, height);
            EXPECT_EQ(width, c.depthWidth);
            EXPECT_EQ(height, depthHeight);
        }
    }
}

// Frame sets, the caller's and the tracker's: grey copies of every used
// frame (the first only without stereo), a camera per frame, and nothing to
// hand over for a FREAK set without descriptors.
TEST(FrameIntake, FrameSetRoute) {
    // The field given counts the frames handed in and used those expected in the prepared set.
    // They differ when only the first frame is taken, or when nothing is handed over at all.
    struct Case {
        const char *name;
        std::string configuration;
        bool trackerSet;
        ColorFormat format;
        std::size_t given;
        std::size_t used; // 0: nothing handed over
    };
    const Case cases[] = {
        {"stereo grey", "", false, ColorFormat::GRAY, 2, 2},
        {"mono uses the first frame", "useStereo: false\n", false, ColorFormat::RGB, 2, 1},
        {"colour made grey", "", false, ColorFormat::BGRA, 2, 2},
        {"FREAK without descriptors", "useRecordedFreakFeatures: true\n", false, ColorFormat::GRAY, 1, 0},
        {"tracker set, grey", "", true, ColorFormat::GRAY, 2, 2},
        {"tracker set, colour made grey", "useStereo: false\n", true, ColorFormat::RGB, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Intake intake(c.configuration);
        int callbacks = 0;
        // Counts how often the intake reports a frame set. One report is expected in every case,
        // even in the FREAK case, where no set comes back.
        intake->setFrameSetCallback([&](std::shared_ptr<const tracker::FrameSet>) { ++callbacks; });
        const int channels = util::colorFormatChannels(c.format);
        std::vector<std::vector<std::uint8_t>> data(c.given, pixels(channels));
        FrameSetPtr set;
        if (c.trackerSet) {
            tracker::FrameSet input;
            input.resizeFrames(c.given);
            // Time 4.0 and number 7 are the same as in the caller's set built in the other branch,
            // so the checks after both branches can be shared.
            input.reset(4.0, 7, nullptr);
            for (std::size_t i = 0; i < c.given; ++i) {
                std::shared_ptr<util::Bitmap> bitmap =
                    util::Bitmap::createZeroed(kWidth, kHeight, channels, util::DataType::UINT8);
                // Copies the buffer in one piece, which relies on the bitmap's rows following each
                // other without padding, as they do in the buffer.
                std::memcpy(bitmap->getMat().data, data[i].data(), data[i].size());
                input.frames[i]->bitmap = std::move(bitmap);
                input.frames[i]->setWidth(kWidth);
                input.frames[i]->setHeight(kHeight);
            }
            // A tracker set goes straight to its own prepare method, with no call of check()
            // before it.
            set = intake->prepareTrackerFrameSet(input).frameSet;
        } else {
            // The input set built below only points to this array, and the array to the pixel
            // buffers, so both have to stay alive until prepare() has returned.
            std::vector<velmora::InputFrame> frames(c.given);
            for (std::size_t i = 0; i < c.given; ++i) {
                frames[i].data = data[i].data();
                frames[i].width = kWidth;
                frames[i].height = kHeight;
                frames[i].colorFormat = c.format;
            }
            velmora::InputFrameSet input;
            input.frames = frames.data();
            input.count = frames.size();
            input.time = 4.0;
            input.number = 7;
            intake->check(&input);
            set = intake->prepare(input).frameSet;
        }
        EXPECT_EQ(callbacks, 1);
        // Here the empty result is the expected outcome, not an error. The remaining checks would
        // read the set, so the case ends at this point.
        if (c.used == 0) {
            EXPECT_FALSE(set);
            continue;
        }
        ASSERT_TRUE(set);
        expectPrepared(*set, c.used);
        EXPECT_EQ(set->time, 4.0);
        // Only the used frames are looked at: in the mono case two are given but the set has one.
        for (std::size_t i = 0; i < c.used; ++i) {
            ASSERT_TRUE(set->frames[i]->bitmap);
            EXPECT_EQ(set->frames[i]->bitmap->getChannelCount(), 1);
            EXPECT_NE(set->frames[i]->bitmap->getDataReadOnly(), data[i].data());
        }
    }
}

// Before anything is recorded: a camera that calibration.json lacks and a
// size other than that camera's first are refused; neither is checked by a
// recording-only intake; a refused input fixes no size.
TEST(FrameIntake, ChecksKeepEachCamerasFirstSize) {
    // Each case makes two attempts on one intake, and the second shows what the first left behind.
    // An error of nullptr means that the attempt has to be accepted.
    struct Case {
        const char *name;
        bool recordingOnly;
        std::vector<std::pair<int, int>> firstSizes; // per frame of the first set
        std::vector<std::pair<int, int>> secondSizes;
        const char *firstError; // nullptr, "range" or "argument"
        const char *secondError;
    };
    const std::pair<int, int> normal{kWidth, kHeight}, other{32, 24};
    // In the fourth case the first set is refused for its third camera although its 32 x 24 frames
    // come first. Had that size been kept for cameras 0 and 1, the following 64 x 48 set would be
    // refused with "argument", but it has to pass.
    const Case cases[] = {
        {"same sizes", false, {normal, normal}, {normal, normal}, nullptr, nullptr},
        {"camera 1 changes size", false, {normal, normal}, {normal, other}, nullptr, "argument"},
        {"a third camera", false, {normal, normal, normal}, {normal, normal}, "range", nullptr},
        {"refused set fixes no size", false, {other, other, other}, {normal, normal}, "range", nullptr},
        {"empty frame", false, {{0, kHeight}}, {normal}, "argument", nullptr},
        {"recording only", true, {normal, normal, normal}, {other, other}, nullptr, nullptr},
    };
    // One buffer of the larger size serves every frame, since neither the smaller nor the empty
    // frame needs more bytes than it holds.
    const std::vector<std::uint8_t> data = pixels(1);
    // Runs check() alone, without prepare(), and turns its outcome into a word: "range" for an
    // unknown camera, "argument" for a bad size and an empty string for an accepted set. An
    // exception of another type is not caught here and fails the test.
    const auto attempt = [&](Intake &intake, const std::vector<std::pair<int, int>> &sizes) -> std::string {
        std::vector<velmora::InputFrame> frames(sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            frames[i].data = data.data();
            frames[i].width = sizes[i].first;
            frames[i].height = sizes[i].second;
            frames[i].colorFormat = ColorFormat::GRAY;
        }
        velmora::InputFrameSet input;
        input.frames = frames.data();
        input.count = frames.size();
        try {
            intake->check(&input);
        } catch (const std::out_of_range &) {
            return "range";
        } catch (const std::invalid_argument &) {
            return "argument";
        }
        return "";
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The intake is made once per case and shared by both attempts, because the first sizes it
        // remembers are what the second attempt is tested against.
        Intake intake("", velmora_test::kRig, c.recordingOnly);
        // A null expectation becomes an empty string first, since a std::string must not be
        // compared with a null character pointer.
        EXPECT_EQ(attempt(intake, c.firstSizes), c.firstError ? c.firstError : "");
        EXPECT_EQ(attempt(intake, c.secondSizes), c.secondError ? c.secondError : "");
    }
}

} // namespace

} // namespace test_frame_intake
