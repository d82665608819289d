/*
 * Writes small recordings to disk and builds replays that read them with a fake engine and a fake
 * clock. The line helpers return JSON without a line end, writeReplayFolder joins such lines into
 * data.jsonl and returns the folder, and the PNG writers add a subfolder of pictures per camera to
 * it. They have to run after writeReplayFolder, which first deletes the folder. The path then goes
 * to fakeReplaySettings, whose result shares the clock and the engine's log with the replay, so a
 * test can read both after buildFake.
 */
#include "replay_fixture.hpp"

#include "support/png_files.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace velmora_test {

// With a focal length of 60 pixels and 0.1 between the cameras, a point at depth 2 appears 60 *
// 0.1 / 2 = 3 pixels further left in the second picture.
const char *const kReplayStereoCalibration = R"({"cameras":[
 {"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
  "focalLengthX":60,"focalLengthY":60,"principalPointX":32,"principalPointY":24,"imageWidth":64,"imageHeight":48},
 {"model":"pinhole","imuToCamera":[[1,0,0,-0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
  "focalLengthX":60,"focalLengthY":60,"principalPointX":32,"principalPointY":24,"imageWidth":64,"imageHeight":48}]})";

namespace {

void writeText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

} // namespace

std::string writeReplayFolder(const std::string &name, const std::vector<std::string> &lines,
    const std::string &calibration, const std::string &configuration) {
    const std::string folder = scratchFolder() + "/" + name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::string data;
    for (const std::string &line : lines) data += line + "\n";
    writeText(folder + "/data.jsonl", data);
    if (!calibration.empty()) writeText(folder + "/calibration.json", calibration);
    if (!configuration.empty()) writeText(folder + "/vio_config.yaml", configuration);
    return folder;
}

cv::Mat replayPicture(int k, int camera, int width, int height) {
    cv::Mat image(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The modulus keeps the sum within 0 to 250, so the cast loses nothing: x 10, y 2, k 1
            // and camera 1 give 70 + 26 + 5 + 50 = 151.
            image.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((x * 7 + y * 13 + k * 5 + camera * 50) % 251);
        }
    }
    return image;
}

void writePngStream(const std::string &folder, int camera, int count, int width, int height) {
    writePngFolder(folder, camera, [=](int k) { return replayPicture(k, camera, width, height); }, count);
}

void writePngFolder(const std::string &folder, int camera, const std::function<cv::Mat(int)> &picture, int count) {
    const std::string streamFolder = folder + "/frames" + std::to_string(camera + 1);
    std::filesystem::create_directories(streamFolder);
    for (int k = 0; k < count; ++k) {
        char name[32];
        std::snprintf(name, sizeof(name), "/%08d.png", k);
        if (!writePngFile(streamFolder + name, picture(k))) {
            throw std::runtime_error("cannot write " + streamFolder + name);
        }
    }
}

// std::to_string writes six decimals, so a time of 0.1 becomes 0.100000 and anything finer than a
// microsecond is rounded away.
std::string frameLine(int number, double time, int cameras, int width, int height) {
    std::string entries;
    for (int c = 0; c < cameras; ++c) {
        if (c) entries += ",";
        entries += R"({"cameraInd":)" + std::to_string(c) + R"(,"colorFormat":"gray","width":)" +
                   std::to_string(width) + R"(,"height":)" + std::to_string(height) + R"(,"time":)" +
                   std::to_string(time) + "}";
    }
    return R"({"frames":[)" + entries + R"(],"number":)" + std::to_string(number) + R"(,"time":)" +
           std::to_string(time) + "}";
}

std::string gyroLine(double time) {
    return R"({"sensor":{"type":"gyroscope","values":[0.01,0.02,0.03]},"time":)" + std::to_string(time) + "}";
}

std::string accLine(double time) {
    return R"({"sensor":{"type":"accelerometer","values":[0.1,9.8,0.2]},"time":)" + std::to_string(time) + "}";
}

double ManualClock::now() {
    std::lock_guard<std::mutex> lock(mutex);
    return time;
}

// Returns at once and moves the time to the deadline, never backwards. From 1000, a deadline of
// 1000.5 records 0.5; a following 1000.2 records -0.3 and leaves the time at 1000.5.
void ManualClock::sleepUntil(double deadline) {
    std::lock_guard<std::mutex> lock(mutex);
    slept.push_back(deadline - time);
    if (deadline > time) time = deadline;
}

void ManualClock::advance(double seconds) {
    std::lock_guard<std::mutex> lock(mutex);
    time += seconds;
}

std::vector<double> ManualClock::sleeps() const {
    std::lock_guard<std::mutex> lock(mutex);
    return slept;
}

FakeReplay fakeReplaySettings(const std::string &folder) {
    FakeReplay fake;
    fake.vioBuilder = velmora::Vio::builder();
    fake.data = std::make_shared<ReplayBuilderData>();
    fake.data->dataFolder = folder;
    fake.data->vioBuilder = fake.vioBuilder;
    fake.clock = std::make_shared<ManualClock>();
    fake.data->clock = fake.clock;
    // The shared pointer lets the lambda be copied although a unique_ptr cannot be. Copies share
    // the one engine, which the first call moves out; a later call returns null.
    auto engine = std::make_shared<std::unique_ptr<RecordingEngine>>(std::make_unique<RecordingEngine>());
    fake.log = (*engine)->log;
    fake.data->engineFactory = [engine](const velmora::Vio::Builder &) -> std::unique_ptr<ReplayEngine> {
        return std::move(*engine);
    };
    return fake;
}

void buildFake(FakeReplay &fake) {
    fake.replay = createInternalReplay(*fake.data);
}

FakeReplay buildFakeReplay(const std::string &folder) {
    FakeReplay fake = fakeReplaySettings(folder);
    buildFake(fake);
    return fake;
}

} // namespace velmora_test
