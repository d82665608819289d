// The engine builder's shared settings.

#include <velmora/vio.hpp>

#include "api/builder_data.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

api::BuilderData &settingsOf(const velmora::Vio::Builder &builder) {
    return dynamic_cast<api::BuilderData &>(*builder.getData());
}

class CountingFrontend : public velmora::Frontend {
public:
    explicit CountingFrontend(int &destroyed) : destroyed(destroyed) {}
    ~CountingFrontend() override { ++destroyed; }
    void detectFeatures(int, int, const std::uint8_t *, std::vector<velmora::PixelCoordinates> &) override {}
    void trackFeatures(int, int, const std::uint8_t *, const std::uint8_t *, const std::vector<velmora::PixelCoordinates> &,
        std::vector<velmora::PixelCoordinates> &, std::vector<bool> &, bool) override {}

private:
    int &destroyed;
};

TEST(VioBuilder, StartsWithoutSettings) {
    const velmora::Vio::Builder builder = velmora::Vio::builder();
    const api::BuilderData &settings = settingsOf(builder);
    EXPECT_TRUE(settings.configurationYaml.empty());
    EXPECT_TRUE(settings.configurationJson.empty());
    EXPECT_TRUE(settings.calibrationJson.empty());
    EXPECT_TRUE(settings.recordingFolder.empty());
    EXPECT_FALSE(settings.frontend);
    EXPECT_FALSE(settings.parameters);
    EXPECT_EQ(settings.scaledImageWidth, -1);
    EXPECT_TRUE(settings.scaleFactors.empty());
    EXPECT_TRUE(settings.imageWidths.empty());
    EXPECT_FALSE(settings.recordingOnly);
    EXPECT_FALSE(settings.mapperCallback);
    EXPECT_FALSE(settings.autoExposureCallback);
}

TEST(VioBuilder, BuildersShareTheirSettings) {
    const velmora::Vio::Builder first = velmora::Vio::builder();
    const velmora::Vio::Builder copy = first;
    const velmora::Vio::Builder chained = first.setConfigurationYAML("maxTracks: 100\n").setRecordingFolder("out/rec");
    copy.setConfigurationJSON(R"({"maxTracks": 100})").setRecordingOnly(true);
    for (const velmora::Vio::Builder *builder : {&first, &copy, &chained}) {
        const api::BuilderData &settings = settingsOf(*builder);
        EXPECT_EQ(settings.configurationYaml, "maxTracks: 100\n");
        EXPECT_EQ(settings.configurationJson, R"({"maxTracks": 100})");
        EXPECT_EQ(settings.recordingFolder, "out/rec");
        EXPECT_TRUE(settings.recordingOnly);
    }
    // A fresh builder has settings of its own.
    EXPECT_TRUE(settingsOf(velmora::Vio::builder()).configurationYaml.empty());
}

TEST(VioBuilder, ScaledCalibrationKeepsItsWidthWhenTheTextIsReplaced) {
    const velmora::Vio::Builder builder = velmora::Vio::builder().setCalibrationJSONScaled("{\"cameras\":[]}", 640, 480);
    EXPECT_EQ(settingsOf(builder).calibrationJson, "{\"cameras\":[]}");
    EXPECT_EQ(settingsOf(builder).scaledImageWidth, 640);
    builder.setCalibrationJSON("{}");
    EXPECT_EQ(settingsOf(builder).calibrationJson, "{}");
    EXPECT_EQ(settingsOf(builder).scaledImageWidth, 640);
}

TEST(VioBuilder, FrontendIsTakenOverAndAnEarlierOneDestroyed) {
    int destroyed = 0;
    const velmora::Vio::Builder builder = velmora::Vio::builder();
    auto first = std::make_unique<CountingFrontend>(destroyed);
    const velmora::Frontend *firstAddress = first.get();
    builder.setFrontend(std::move(first));
    EXPECT_EQ(settingsOf(builder).frontend.get(), firstAddress);
    builder.setFrontend(std::make_unique<CountingFrontend>(destroyed));
    EXPECT_EQ(destroyed, 1);
    builder.setFrontend(nullptr);
    EXPECT_EQ(destroyed, 2);
}

TEST(VioBuilder, CallbacksAreStoredAsCopies) {
    int calls = 0;
    std::function<void(const velmora::AutoExposureOutput &)> exposure = [&](const velmora::AutoExposureOutput &) { ++calls; };
    const velmora::Vio::Builder builder = velmora::Vio::builder()
        .setAutoExposureCallback(exposure)
        .setMapperCallback([&](std::shared_ptr<const velmora::mapping::MapperOutput>) { calls += 10; });
    exposure = nullptr;
    settingsOf(builder).autoExposureCallback(velmora::AutoExposureOutput());
    settingsOf(builder).mapperCallback(nullptr);
    EXPECT_EQ(calls, 11);
}

TEST(VioBuilderDeathTest, ABuilderWithoutSettingsIsAUsageError) {
    const velmora::Vio::Builder empty;
    const std::vector<std::function<void()>> setters = {
        [&] { empty.setConfigurationYAML(""); },
        [&] { empty.setConfigurationJSON(""); },
        [&] { empty.setCalibrationJSON(""); },
        [&] { empty.setCalibrationJSONScaled("", 1, 1); },
        [&] { empty.setRecordingFolder(""); },
        [&] { empty.setRecordingOnly(true); },
        [&] { empty.setFrontend(nullptr); },
        [&] { empty.setMapperCallback(nullptr); },
        [&] { empty.setAutoExposureCallback(nullptr); },
    };
    for (const auto &setter : setters) {
        EXPECT_DEATH(setter(), "^Velmora ERROR: This Vio::Builder holds no settings: make builders with Vio::builder\\(\\)\\.\n$");
    }
}

} // namespace
