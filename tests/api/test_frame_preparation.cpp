// How the frame inputs prepare their frame sets: camera models from the
// caller's and calibration.json's intrinsics, the configuration shared by
// frame sets of one layout, and the colour and grey copies.

#include "engine_input_fakes.hpp"

#include "core/util/bitmap.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/image/image.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace test_frame_preparation {

namespace {

using velmora::ColorFormat;
using velmora_test::LoggingEngine;
using velmora_test::LoggingEngineOptions;

LoggingEngineOptions options(const std::string &calibration, const std::string &configuration) {
    LoggingEngineOptions o;
    o.calibration = calibration;
    o.configuration = configuration;
    o.recording = false;
    return o;
}

// A pinhole camera; the second of a stereo pair sits 10 cm to the left of
// the first.
std::string camera(const std::string &intrinsics, bool second = false) {
    return std::string(R"({"model":"pinhole","imuToCamera":[[1,0,0,)") + (second ? "-0.1" : "0")
        + R"(],[0,1,0,0],[0,0,1,0],[0,0,0,1]])" + (intrinsics.empty() ? std::string() : "," + intrinsics) + "}";
}

std::vector<std::uint8_t> texture(int width, int height, int channels) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(width * height * channels));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 37) % 251);
    return data;
}

// Intrinsics of camera `index` from what the caller gives and what
// calibration.json has: given values win, missing ones come from the
// calibration, a missing principal point is the image centre, and with the
// second camera turned upside down camera 1's principal point is mirrored.
TEST(FramePreparation, CameraIntrinsicsComeFromTheCallerThenTheCalibrationThenTheImageCentre) {
    struct Case {
        const char *name;
        std::string calibrationCamera1; // camera 1 of calibration.json (camera 0 is a plain pinhole)
        std::string calibrationCamera0;
        util::CameraParameters given; // camera 0, mono input
        bool upsideDown;
        int index;
        double fx, fy, ppx, ppy;
    };
    util::CameraParameters none;
    util::CameraParameters both;
    both.focalLengthX = 300;
    both.focalLengthY = 310;
    util::CameraParameters zero;
    zero.focalLengthX = 0;
    zero.focalLengthY = 0;
    zero.principalPointX = 5;
    const std::string plain = R"("focalLengthX":100,"focalLengthY":110,"principalPointX":30,"principalPointY":20)";
    const Case cases[] = {
        {"calibration values", plain, plain, none, false, 0, 100, 110, 30, 20},
        {"caller's focal lengths over calibrated ones", plain, R"("focalLengthX":100,"focalLengthY":100)", both,
            false, 0, 300, 310, 32, 24},
        {"focal length 0 from the caller passes", plain, R"("focalLengthX":100,"focalLengthY":100)", zero, false, 0,
            0, 0, 5, 24},
        {"centre principal point", R"("focalLengthX":100,"focalLengthY":100)", plain, none, false, 1, 100, 100, 32,
            24},
        {"turned camera 1 at the centre", R"("focalLengthX":100,"focalLengthY":100)", plain, none, true, 1, 100,
            100, 32, 24},
        {"turned camera 1 mirrored", plain, plain, none, true, 1, 100, 110, 64 - 30, 48 - 20},
        {"camera 0 is not turned", plain, plain, none, true, 0, 100, 110, 30, 20},
    };
    const std::vector<std::uint8_t> gray = texture(64, 48, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string calibration =
            "{\"cameras\":[" + camera(c.calibrationCamera0) + "," + camera(c.calibrationCamera1, true) + "]}";
        const std::string turned = c.upsideDown ? "secondCameraUpsideDown: true\n" : "";
        std::shared_ptr<const tracker::Camera> made;
        if (c.index == 0) {
            LoggingEngine engine(options(calibration, "useStereo: false\n" + turned));
            engine->addMonoFrameWithCameraParameters(1.0, c.given, 64, 48, gray.data(), ColorFormat::GRAY, 0);
            ASSERT_EQ(engine.log.frameSets.size(), 1u);
            made = engine.log.frameSets[0]->frames[0]->camera;
        } else {
            LoggingEngine engine(options(calibration, turned));
            engine->addStereoFrames(1.0, 64, 48, gray.data(), gray.data(), ColorFormat::GRAY, 0);
            ASSERT_EQ(engine.log.frameSets.size(), 1u);
            made = engine.log.frameSets[0]->frames[1]->camera;
        }
        ASSERT_TRUE(made);
        const tracker::CameraModelParameters p = made->getParameters();
        EXPECT_EQ(p.focalLengthX, c.fx);
        EXPECT_EQ(p.focalLengthY, c.fy);
        EXPECT_EQ(p.principalPointX, c.ppx);
        EXPECT_EQ(p.principalPointY, c.ppy);
    }
}

// A camera without both focal lengths would stop the engine at its first
// frame ("No focal lengths found"): the build refuses it instead, even when
// the caller means to give focal lengths with every frame.
TEST(FramePreparation, ACameraWithoutFocalLengthsIsRefusedByTheBuild) {
    for (const std::string &intrinsics : {std::string(), std::string(R"("focalLengthX":300)"),
             std::string(R"("focalLengthX":300,"focalLengthY":-1)")}) {
        SCOPED_TRACE(intrinsics);
        api::BuilderData settings;
        settings.calibrationJson = "{\"cameras\":[" + camera(intrinsics) + "]}";
        settings.configurationYaml = "useStereo: false\n";
        try {
            api::prepareEngineSetup(settings);
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("camera 0 has no positive `focalLength"), std::string::npos)
                << e.what();
        }
    }
}

// The monocular image input makes camera 0 anew for every frame; the other
// inputs make each camera once.
TEST(FramePreparation, MonoInputsRemakeCameraZeroStereoInputsKeepTheFirstCameras) {
    const std::string calibration = "{\"cameras\":[" + camera(R"("focalLengthX":100,"focalLengthY":100)") + ","
        + camera(R"("focalLengthX":100,"focalLengthY":100)", true) + "]}";
    const std::vector<std::uint8_t> gray = texture(64, 48, 1);
    LoggingEngine mono(options(calibration, "useStereo: false\n"));
    util::CameraParameters first, second;
    first.focalLengthX = first.focalLengthY = 200;
    second.focalLengthX = second.focalLengthY = 250;
    mono->addMonoFrameWithCameraParameters(1.0, first, 64, 48, gray.data(), ColorFormat::GRAY, 0);
    mono->addMonoFrameWithCameraParameters(1.1, second, 64, 48, gray.data(), ColorFormat::GRAY, 1);
    ASSERT_EQ(mono.log.frameSets.size(), 2u);
    EXPECT_EQ(mono.log.frameSets[0]->frames[0]->camera->getParameters().focalLengthX, 200);
    EXPECT_EQ(mono.log.frameSets[1]->frames[0]->camera->getParameters().focalLengthX, 250);

    LoggingEngine stereo(options(calibration, ""));
    const std::vector<velmora::StereoFeature> features = {{1, {10, 10}, {8, 10}}};
    stereo->addStereoFrames(1.0, 64, 48, gray.data(), gray.data(), ColorFormat::GRAY, 0);
    stereo->addStereoFeatures(1.1, 64, 48, features.data(), features.size(), 1);
    stereo->addStereoFrames(1.2, 64, 48, gray.data(), gray.data(), ColorFormat::GRAY, 2);
    ASSERT_EQ(stereo.log.frameSets.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        std::set<const tracker::Camera *> cameras;
        for (const auto &set : stereo.log.frameSets) cameras.insert(set->images[i]->getFrameCamera().get());
        EXPECT_EQ(cameras.size(), 1u) << "camera " << i;
    }
}

// Frame sets of one layout share one configuration, which no later frame
// set changes; every change of layout adds one. (Layouts differ here by their
// frame count: an engine keeps each camera's frame size.)
TEST(FramePreparation, FrameSetsOfOneLayoutShareAConfigurationThatLaterLayoutsLeaveAlone) {
    const std::string calibration = "{\"cameras\":[" + camera(R"("focalLengthX":100,"focalLengthY":100)") + ","
        + camera(R"("focalLengthX":100,"focalLengthY":100)", true) + "]}";
    LoggingEngine engine(options(calibration, ""));
    std::vector<std::shared_ptr<const tracker::FrameSet>> seen;
    engine->setFrameSetCallback([&](std::shared_ptr<const tracker::FrameSet> set) { seen.push_back(set); });
    const std::vector<std::uint8_t> gray = texture(64, 48, 1);
    // Layouts by frame count: A A B B A B.
    const std::size_t counts[] = {1, 1, 2, 2, 1, 2};
    for (int k = 0; k < 6; ++k) {
        velmora::InputFrame frames[2];
        for (velmora::InputFrame &frame : frames) {
            frame.width = 64;
            frame.height = 48;
            frame.data = gray.data();
            frame.colorFormat = ColorFormat::GRAY;
        }
        velmora::InputFrameSet set;
        set.frames = frames;
        set.count = counts[k];
        set.time = 1.0 + k * 0.1;
        set.number = k;
        engine->addFrameSet(&set);
    }
    ASSERT_EQ(seen.size(), 6u);
    std::vector<const tracker::FrameSetConfig *> configs;
    for (const auto &set : seen) configs.push_back(set->config.get());
    EXPECT_EQ(configs[0], configs[1]);
    EXPECT_NE(configs[1], configs[2]);
    EXPECT_EQ(configs[2], configs[3]);
    EXPECT_NE(configs[3], configs[4]);
    EXPECT_NE(configs[4], configs[0]);
    EXPECT_NE(configs[4], configs[5]);
    EXPECT_EQ(std::set<const tracker::FrameSetConfig *>(configs.begin(), configs.end()).size(), 4u); // one, then one per switch
    // Each set still describes its own layout.
    for (std::size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k]->frames.size(), counts[k]) << k;
        EXPECT_EQ(seen[k]->config->getFrameInfoCount(), counts[k]) << k;
    }
}

TEST(FramePreparation, ColourAndGreyCopies) {
    const std::string calibration = "{\"cameras\":[" + camera(R"("focalLengthX":100,"focalLengthY":100)") + ","
        + camera(R"("focalLengthX":100,"focalLengthY":100)", true) + "]}";
    struct ColourCase {
        ColorFormat format;
        int inputChannels;
        int copyChannels;
        std::function<cv::Vec4i(const std::uint8_t *)> expected; // first pixel of the copy
    };
    const ColourCase colourCases[] = {
        {ColorFormat::GRAY, 1, 3, [](const std::uint8_t *p) { return cv::Vec4i(p[0], p[0], p[0], 0); }},
        {ColorFormat::BGR, 3, 3, [](const std::uint8_t *p) { return cv::Vec4i(p[2], p[1], p[0], 0); }},
        {ColorFormat::BGRA, 4, 3, [](const std::uint8_t *p) { return cv::Vec4i(p[2], p[1], p[0], 0); }},
        {ColorFormat::RGB, 3, 3, [](const std::uint8_t *p) { return cv::Vec4i(p[0], p[1], p[2], 0); }},
        {ColorFormat::RGBA, 4, 4, [](const std::uint8_t *p) { return cv::Vec4i(p[0], p[1], p[2], p[3]); }},
    };
    for (const ColourCase &c : colourCases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        LoggingEngine engine(options(calibration, "retainInputImages: true\n"));
        std::vector<std::uint8_t> left = texture(64, 48, c.inputChannels);
        left[0] = 10, left[1 % left.size()] = 20;
        if (c.inputChannels > 2) left[2] = 30;
        if (c.inputChannels > 3) left[3] = 40;
        engine->addStereoFrames(1.0, 64, 48, left.data(), left.data(), c.format, 0);
        ASSERT_EQ(engine.log.frameSets.size(), 1u);
        const std::shared_ptr<util::Bitmap> copy = engine.log.frameSets[0]->images[0]->getSharedRgbBitmap();
        ASSERT_TRUE(copy);
        ASSERT_EQ(copy->getChannelCount(), c.copyChannels);
        const std::uint8_t *p = copy->getDataReadOnly();
        const cv::Vec4i expected = c.expected(left.data());
        for (int k = 0; k < c.copyChannels; ++k) EXPECT_EQ(p[k], expected[k]) << k;
    }

    struct GreyCase {
        ColorFormat format;
        int channels;
    };
    for (const GreyCase &c : {GreyCase{ColorFormat::BGR, 3}, GreyCase{ColorFormat::RGBA, 4},
             GreyCase{ColorFormat::GRAY, 1}}) {
        SCOPED_TRACE(static_cast<int>(c.format));
        LoggingEngine engine(options(calibration, "useStereo: false\n"));
        std::vector<std::uint8_t> data = texture(64, 48, c.channels);
        if (c.channels >= 3) data[0] = 200, data[1] = 100, data[2] = 20;
        velmora::InputFrame frame;
        frame.width = 64;
        frame.height = 48;
        frame.data = data.data();
        frame.colorFormat = c.format;
        velmora::InputFrameSet set;
        set.frames = &frame;
        set.count = 1;
        engine->addFrameSet(&set);
        ASSERT_EQ(engine.log.frameSets.size(), 1u);
        const util::Bitmap &grey = *engine.log.frameSets[0]->frames[0]->bitmap;
        ASSERT_EQ(grey.getChannelCount(), 1);
        // The first channel is weighed as red, also for BGR.
        const int expected = c.channels == 1 ? data[0] : static_cast<int>(std::lround(0.299 * 200 + 0.587 * 100 + 0.114 * 20));
        EXPECT_EQ(grey.getDataReadOnly()[0], expected);
    }
}

} // namespace

} // namespace test_frame_preparation
