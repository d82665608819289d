// Feeds a folder of camera images and IMU samples to the engine and prints
// every output. Built against the installed package only (its public headers
// and libvelmora.so); the images are read with OpenCV.
//
//     velmora_folder_feed FOLDER CALIBRATION.json [CONFIGURATION.yaml]
//
// FOLDER is laid out like a EuRoC ("ASL") recording's mav0 folder:
//     imu0/data.csv   timestamp [ns], gyroscope x, y, z [rad/s], accelerometer x, y, z [m/s^2]
//     cam0/data.csv   timestamp [ns], image file name (in cam0/data/)
//     cam1/data.csv   the same for the second camera of a stereo pair (optional)
// Lines starting with '#' are comments. Samples are fed in time order, with
// times in seconds from the earliest one, IMU samples up to half a second
// after the last frame. Without a configuration file the
// engine gets "useStereo" (true when cam1 exists) and "blockingReplay: true",
// so that frames read faster than real time wait instead of being dropped.
//
// Prints one line per output (time, tracking status, position, orientation)
// on standard output and a summary on standard error; exits with 1 when the
// folder, the calibration or the configuration cannot be used.

#include <velmora/vio.hpp>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct ImuSample {
    std::int64_t timeNs = 0;
    velmora::Vector3d gyroscope;
    velmora::Vector3d accelerometer;
};

struct FrameEntry {
    std::int64_t timeNs = 0;
    fs::path left;
    fs::path right; // empty for a single camera
};

std::string readText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The comma-separated fields of every line that is not a comment.
std::vector<std::vector<std::string>> readCsv(const fs::path &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream stream(line);
        std::string field;
        while (std::getline(stream, field, ',')) fields.push_back(field);
        rows.push_back(fields);
    }
    return rows;
}

std::vector<ImuSample> readImu(const fs::path &path) {
    std::vector<ImuSample> samples;
    for (const std::vector<std::string> &row : readCsv(path)) {
        if (row.size() < 7) throw std::runtime_error(path.string() + ": an IMU line needs 7 fields");
        ImuSample s;
        s.timeNs = std::stoll(row[0]);
        s.gyroscope = {std::stod(row[1]), std::stod(row[2]), std::stod(row[3])};
        s.accelerometer = {std::stod(row[4]), std::stod(row[5]), std::stod(row[6])};
        samples.push_back(s);
    }
    return samples;
}

// Image file of each time stamp of one camera.
std::map<std::int64_t, fs::path> readCamera(const fs::path &cameraFolder) {
    std::map<std::int64_t, fs::path> images;
    for (const std::vector<std::string> &row : readCsv(cameraFolder / "data.csv")) {
        if (row.size() < 2) throw std::runtime_error((cameraFolder / "data.csv").string() + ": a line needs 2 fields");
        std::string name = row[1];
        name.erase(0, name.find_first_not_of(' '));
        images[std::stoll(row[0])] = cameraFolder / "data" / name;
    }
    return images;
}

const char *statusName(velmora::TrackingStatus status) {
    switch (status) {
    case velmora::TrackingStatus::TRACKING:
        return "TRACKING";
    case velmora::TrackingStatus::LOST_TRACKING:
        return "LOST_TRACKING";
    default:
        return "INIT";
    }
}

int run(const fs::path &folder, const fs::path &calibrationPath, const fs::path &configurationPath) {
    const std::vector<ImuSample> imu = readImu(folder / "imu0" / "data.csv");
    const std::map<std::int64_t, fs::path> left = readCamera(folder / "cam0");
    const bool stereo = fs::exists(folder / "cam1" / "data.csv");
    std::vector<FrameEntry> frames;
    if (stereo) {
        const std::map<std::int64_t, fs::path> right = readCamera(folder / "cam1");
        // A stereo pair is taken at one time: images without a partner are left out.
        for (const auto &[time, path] : left) {
            const auto partner = right.find(time);
            if (partner != right.end()) frames.push_back({time, path, partner->second});
        }
    } else {
        for (const auto &[time, path] : left) frames.push_back({time, path, {}});
    }
    if (imu.empty() || frames.empty()) throw std::runtime_error("the folder has no IMU samples or no frames");

    const std::string configuration = configurationPath.empty()
        ? std::string("useStereo: ") + (stereo ? "true" : "false") + "\nblockingReplay: true\n"
        : readText(configurationPath);
    std::unique_ptr<velmora::Vio> vio = velmora::Vio::builder()
                                            .setCalibrationJSON(readText(calibrationPath))
                                            .setConfigurationYAML(configuration)
                                            .build();

    std::mutex printing;
    std::atomic<int> outputs{0};
    std::atomic<std::int64_t> lastOutputClock{0};
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    vio->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
        const velmora::Pose &pose = output->pose;
        {
            std::lock_guard<std::mutex> lock(printing);
            std::printf("%.3f %s position %.3f %.3f %.3f orientation %.4f %.4f %.4f %.4f\n", pose.time,
                statusName(output->status), pose.position.x, pose.position.y, pose.position.z, pose.orientation.x,
                pose.orientation.y, pose.orientation.z, pose.orientation.w);
        }
        ++outputs;
        lastOutputClock = now();
    });

    // Times in seconds from the earliest sample keep full precision in a
    // double (nanosecond stamps near 1.4e18 would not).
    const std::int64_t start = std::min(imu.front().timeNs, frames.front().timeNs);
    const auto seconds = [start](std::int64_t timeNs) { return static_cast<double>(timeNs - start) * 1e-9; };
    std::size_t nextImu = 0;
    int frameNumber = 0;
    for (const FrameEntry &frame : frames) {
        // Every IMU sample up to the frame's time goes first.
        for (; nextImu < imu.size() && imu[nextImu].timeNs <= frame.timeNs; ++nextImu) {
            vio->addGyro(seconds(imu[nextImu].timeNs), imu[nextImu].gyroscope);
            vio->addAcc(seconds(imu[nextImu].timeNs), imu[nextImu].accelerometer);
        }
        const cv::Mat leftImage = cv::imread(frame.left.string(), cv::IMREAD_GRAYSCALE);
        if (leftImage.empty()) throw std::runtime_error("cannot read the image " + frame.left.string());
        if (stereo) {
            const cv::Mat rightImage = cv::imread(frame.right.string(), cv::IMREAD_GRAYSCALE);
            if (rightImage.size() != leftImage.size()) {
                throw std::runtime_error("cannot read the image " + frame.right.string() + " at the left one's size");
            }
            vio->addStereoFrames(seconds(frame.timeNs), leftImage.cols, leftImage.rows, leftImage.data,
                rightImage.data, velmora::ColorFormat::GRAY, frameNumber);
        } else {
            vio->addMonoFrame(seconds(frame.timeNs), leftImage.cols, leftImage.rows, leftImage.data,
                velmora::ColorFormat::GRAY, frameNumber);
        }
        ++frameNumber;
    }
    // The last frames are processed once IMU samples after them arrive; the
    // samples of a longer IMU file beyond that would only queue up.
    const std::int64_t imuEnd = frames.back().timeNs + 500000000;
    for (; nextImu < imu.size() && imu[nextImu].timeNs <= imuEnd; ++nextImu) {
        vio->addGyro(seconds(imu[nextImu].timeNs), imu[nextImu].gyroscope);
        vio->addAcc(seconds(imu[nextImu].timeNs), imu[nextImu].accelerometer);
    }

    // The engine has no "finished" signal: the last frames are done when no
    // output has come for a second (at most ten seconds of waiting).
    lastOutputClock = now();
    const std::int64_t deadline = now() + 10000;
    while (now() - lastOutputClock < 1000 && now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    vio.reset();
    std::fprintf(stderr, "%s: %d frame%s fed (%s), %d outputs\n", folder.string().c_str(), frameNumber,
        frameNumber == 1 ? "" : "s", stereo ? "stereo" : "mono", outputs.load());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s FOLDER CALIBRATION.json [CONFIGURATION.yaml]\n", argv[0]);
        return 2;
    }
    try {
        return run(argv[1], argv[2], argc == 4 ? fs::path(argv[3]) : fs::path());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
