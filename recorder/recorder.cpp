#include "recorder/recorder.hpp"

#include "codegen/parameters.hpp"
#include "core/util/file_utils.hpp"
#include "core/util/logging.hpp"
#include "core/util/string_utils.hpp"
#include "core/util/thread_pool.hpp"
#include "recorder/video_recorder.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace recorder {
namespace {

using velmora::ColorFormat;
using Clock = std::chrono::steady_clock;

constexpr const char *kLogName = "data.jsonl";
// Bytes of one FREAK record in a descriptor file: 64 descriptor bytes, x, y,
// the third value (4 bytes each), one byte and the lowest byte of the last
// integer.
constexpr std::size_t kFreakFileRecordSize = 78;
// Refused records are reported at most this often (seconds).
constexpr auto kRefusedWarningInterval = std::chrono::seconds(10);

// The system's text for an error number (thread-safe, unlike strerror).
std::string errorText(int error) { return std::generic_category().message(error); }

// Writes every byte; 0 or the error number.
int writeAll(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Creates or replaces the file with the bytes given; 0 or the error number.
// Close-on-exec, so that an encoder started meanwhile on another thread does
// not inherit the file.
int writeWholeFile(const std::string &path, const char *data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int error = writeAll(fd, data, size);
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

// data.jsonl as lines reach it: every line goes out with one write (nothing
// is held in a buffer), so what is in the file survives a crash of the
// process. After the first failed write the file is cut back to its last
// whole line, so that readers never meet half a line, and nothing more is
// written.
class DataLog {
public:
    // Opens (truncates) the file; std::runtime_error when it cannot.
    DataLog(const std::string &folder, std::string path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            const int error = errno;
            throw std::runtime_error("Couldn't open file in " + folder + ": " + path_ + " (" + errorText(error) + ")");
        }
    }

    ~DataLog() {
        if (::close(fd_) != 0 && !failed_) {
            const int error = errno;
            util::logWarn(
                "Could not close %s (%s); its last lines may be lost.", path_.c_str(), errorText(error).c_str());
        }
    }

    DataLog(const DataLog &) = delete;
    DataLog &operator=(const DataLog &) = delete;

    // One whole line, line feed included.
    void write(const std::string &line) {
        if (failed_) {
            ++linesLost_;
            return;
        }
        const int error = writeAll(fd_, line.data(), line.size());
        if (error == 0) {
            size_ += static_cast<off_t>(line.size());
            return;
        }
        failed_ = true;
        ++linesLost_;
        const bool cut = ::ftruncate(fd_, size_) == 0;
        util::logWarn("Could not write %s (%s): this line and every later line of the recording are lost%s.",
            path_.c_str(), errorText(error).c_str(), cut ? "" : "; the file may end in part of a line");
    }

    std::uint64_t linesLost() const { return linesLost_; }
    const std::string &path() const { return path_; }

private:
    const std::string path_;
    int fd_ = -1;
    off_t size_ = 0; // bytes of whole lines in the file
    bool failed_ = false;
    std::uint64_t linesLost_ = 0;
};

// A data.jsonl beyond its header line: a recording that creating a recorder
// replaces.
bool holdsRecording(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    return in.good() && in.peek() != std::char_traits<char>::eof();
}

template <class T>
std::vector<T> copyArray(const T *items, std::size_t count) {
    if (count == 0) return {};
    VELMORA_ASSERT(items != nullptr);
    return std::vector<T>(items, items + count);
}

std::optional<Intrinsics> copyIntrinsics(const Intrinsics *intrinsics) {
    if (!intrinsics) return std::nullopt;
    return *intrinsics;
}

// The frame's FREAK records in the descriptor file's layout; empty without
// any. The four bytes after y are those of the record's track id, moved
// unchanged into the place the file gives its third value.
std::vector<char> freakFileRecords(const velmora::InputFrame &frame) {
    if (frame.depth || frame.extraDataType != velmora::INPUT_EXTRA_DATA_FREAK || !frame.extraData) return {};
    const auto &records = *static_cast<const velmora::InputFreakFeatures *>(frame.extraData);
    if (records.count == 0) return {};
    VELMORA_ASSERT(records.features != nullptr);
    std::vector<char> bytes(records.count * kFreakFileRecordSize);
    for (std::size_t i = 0; i < records.count; ++i) {
        const velmora::InputFreakFeature &in = records.features[i];
        char *out = bytes.data() + i * kFreakFileRecordSize;
        std::memcpy(out, in.descriptor, 64);
        std::memcpy(out + 64, &in.x, 4);
        std::memcpy(out + 68, &in.y, 4);
        std::memcpy(out + 72, &in.trackId, 4);
        out[76] = static_cast<char>(in.reserved & 0xff);
        out[77] = static_cast<char>(in.size & 0xff);
    }
    return bytes;
}

// Where the pictures of one input go: take the streams' next positions before
// the pictures are written, then see which streams took theirs.
class PictureTracker {
public:
    explicit PictureTracker(const VideoRecorder &video) : video_(video) {}

    // A picture for the stream, when pixels is not null.
    PictureTracker &expect(int stream, const std::uint8_t *pixels) {
        if (pixels) expected_.emplace_back(stream, video_.handedOver(stream));
        return *this;
    }

    StreamPictures positions() const {
        StreamPictures pictures;
        for (const auto &[stream, next] : expected_) {
            pictures[stream] = video_.handedOver(stream) > next ? static_cast<std::int64_t>(next) : kRefusedPicture;
        }
        return pictures;
    }

private:
    const VideoRecorder &video_;
    std::vector<std::pair<int, std::uint64_t>> expected_;
};

class RecorderImpl final : public Recorder {
public:
    RecorderImpl(std::string folder, const odometry::Parameters &parameters)
        : folder_(std::move(folder)), log_(folder_, util::joinPath(folder_, kLogName)),
          video_(VideoRecorder::create(folder_, parameters.odometry.videoEncoderOptions,
              parameters.odometry.videoExtension, parameters.odometry.recordRawStreams,
              parameters.odometry.videoEncoderStallSeconds)),
          worker_(util::Processor::create(1)) {
        worker_->enqueue([] {
            pthread_setname_np(pthread_self(), "RecJSONL");
            // A file-size limit reached by data.jsonl or a descriptor file
            // must fail the write, not end the host process with SIGXFSZ. The
            // signal goes to the writing thread, so blocking it here changes
            // nothing elsewhere.
            sigset_t signals;
            sigemptyset(&signals);
            sigaddset(&signals, SIGXFSZ);
            pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        });
        log_.write(std::string(RecordingLines::header()) + "\n");
    }

    ~RecorderImpl() override {
        // Closing the streams can take a while (encoders finish their
        // files, which are then read back); the writer keeps writing
        // meanwhile.
        std::vector<StreamReport> reports = video_->close();
        // After every frame record, so that the positions of the lost
        // pictures can be named by their frame records.
        queueText([this, reports = std::move(reports)](RecordingLines &lines) {
            streamEnds_ = streamEnds(lines, reports);
            const std::string line = lines.recordingEnd(streamEnds_);
            return line.empty() ? line : line + "\n";
        });
        // The worker drops tasks still queued when it is destroyed, so wait
        // for the last one first: every line queued before reaches the file.
        worker_->enqueue([] {}).wait();
        worker_.reset();
        video_.reset();
        reportLosses();
    }

    void recordAcc(double time, const velmora::Vector3d &acceleration) override {
        queueLine([=](RecordingLines &lines) { return lines.accelerometer(time, acceleration); });
    }

    void recordGyro(double time, const velmora::Vector3d &angularVelocity) override {
        queueLine([=](RecordingLines &lines) { return lines.gyroscope(time, angularVelocity); });
    }

    void recordGnss(double time, const velmora::WgsCoordinates &coordinates,
        const velmora::Matrix3d &enuPositionCovariance, double horizontalAccuracy) override {
        queueLine([=](RecordingLines &lines) {
            return lines.gnss(time, coordinates, enuPositionCovariance, horizontalAccuracy);
        });
    }

    void recordAltitude(double time, float altitude) override {
        queueLine([=](RecordingLines &lines) { return lines.altitude(time, altitude); });
    }

    void recordVps(double time, const std::vector<velmora::CameraRayTo3DMatch> &matches) override {
        queueLine([time, matches](RecordingLines &lines) { return lines.vps(time, matches); });
    }

    void recordMonoFrame(double time, int width, int height, const std::uint8_t *pixels,
        const Intrinsics *intrinsics, ColorFormat format, double fps) override {
        PictureTracker tracker(*video_);
        tracker.expect(0, pixels);
        if (pixels && !video_->writeMonoFrame(width, height, pixels, format, fps)) frameDrop(time);
        const ColorFormat given = pixels ? format : ColorFormat::NONE;
        queueLine([=, in = copyIntrinsics(intrinsics), pictures = tracker.positions()](RecordingLines &lines) {
            return lines.monoFrame(time, width, height, in, given, pictures);
        });
    }

    void recordMonoFeatures(double time, int width, int height, const velmora::MonocularFeature *features,
        std::size_t count) override {
        queueLine([=, list = copyArray(features, count)](RecordingLines &lines) {
            return lines.monoFeatures(time, width, height, list);
        });
    }

    void recordStereoFeatures(double time, int width, int height, const velmora::StereoFeature *features,
        std::size_t count) override {
        queueLine([=, list = copyArray(features, count)](RecordingLines &lines) {
            return lines.stereoFeatures(time, width, height, list);
        });
    }

    void recordStereoFrame(double time, int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        const Intrinsics *leftIntrinsics, const Intrinsics *rightIntrinsics, ColorFormat format,
        double fps) override {
        PictureTracker tracker(*video_);
        tracker.expect(0, left).expect(1, right);
        if ((left || right) && !video_->writeStereoFrames(width, height, left, right, format, fps)) frameDrop(time);
        const ColorFormat leftFormat = left ? format : ColorFormat::NONE;
        const ColorFormat rightFormat = right ? format : ColorFormat::NONE;
        queueLine([=, leftIn = copyIntrinsics(leftIntrinsics), rightIn = copyIntrinsics(rightIntrinsics),
                      pictures = tracker.positions()](RecordingLines &lines) {
            return lines.stereoFrame(time, width, height, leftIn, rightIn, leftFormat, rightFormat, pictures);
        });
    }

    void recordMonoFeaturesWithDepth(double time, int width, int height, const velmora::MonocularFeature *features,
        std::size_t count, const std::uint8_t *depth, ColorFormat depthFormat, const std::uint8_t *firstImage,
        const std::uint8_t *secondImage, ColorFormat imageFormat, double depthScale, double fps) override {
        PictureTracker tracker(*video_);
        tracker.expect(0, depth);
        if (imageFormat != ColorFormat::NONE) tracker.expect(1, firstImage).expect(2, secondImage);
        if (!video_->writeFeatureDepthFrame(width, height, width, height, depth, depthFormat, firstImage, secondImage,
                imageFormat, fps)) {
            frameDrop(time);
        }
        const bool hasDepth = depth != nullptr;
        queueLine([=, list = copyArray(features, count), pictures = tracker.positions()](RecordingLines &lines) {
            return lines.featuresWithDepth(
                time, 0, width, height, list, hasDepth, depthFormat, imageFormat, depthScale, pictures);
        });
    }

    void recordUnalignedStereoDepth(double time, int width, int height, const velmora::MonocularFeature *features,
        std::size_t count, int depthWidth, int depthHeight, const std::uint8_t *depth, ColorFormat depthFormat,
        double depthScale, const std::uint8_t *image, ColorFormat imageFormat, double fps) override {
        PictureTracker tracker(*video_);
        tracker.expect(0, depth);
        if (imageFormat != ColorFormat::NONE) tracker.expect(1, image);
        if (!video_->writeFeatureDepthFrame(width, height, depthWidth, depthHeight, depth, depthFormat, image, nullptr,
                imageFormat, fps)) {
            frameDrop(time);
        }
        const bool hasDepth = depth != nullptr;
        queueLine([=, list = copyArray(features, count), pictures = tracker.positions()](RecordingLines &lines) {
            return lines.featuresWithUnalignedDepth(time, width, height, list, depthWidth, depthHeight, hasDepth,
                depthFormat, imageFormat, depthScale, pictures);
        });
    }

    void recordRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *color, const std::uint8_t *depth, ColorFormat colorFormat, ColorFormat depthFormat,
        double depthScale, double fps, bool aligned) override {
        PictureTracker tracker(*video_);
        tracker.expect(0, color).expect(1, depth);
        if (!video_->writeRGBDFrame(
                colorWidth, colorHeight, depthWidth, depthHeight, color, depth, colorFormat, depthFormat, fps)) {
            frameDrop(time);
        }
        queueLine([=, pictures = tracker.positions()](RecordingLines &lines) {
            return lines.rgbdFrame(time, colorWidth, colorHeight, depthWidth, depthHeight, colorFormat, depthFormat,
                depthScale, aligned, pictures);
        });
    }

    void recordStereoFeaturesWithDepth(double time, int width, int height, const velmora::MonocularFeature *features1,
        const velmora::MonocularFeature *features2, std::size_t count1, std::size_t count2, const std::uint8_t *depth1,
        const std::uint8_t *depth2, ColorFormat depthFormat, const std::uint8_t *image1, const std::uint8_t *image2,
        const std::uint8_t *image3, const std::uint8_t *image4, ColorFormat imageFormat, double depthScale,
        double fps) override {
        PictureTracker tracker(*video_);
        tracker.expect(0, depth1).expect(3, depth2);
        if (imageFormat != ColorFormat::NONE) {
            tracker.expect(1, image1).expect(2, image2).expect(4, image3).expect(5, image4);
        }
        if (!video_->writeStereoDepthFrames(width, height, width, height, depth1, depth2, depthFormat, image1, image2,
                image3, image4, imageFormat, fps)) {
            frameDrop(time);
        }
        const bool hasDepth1 = depth1 != nullptr;
        const bool hasDepth2 = depth2 != nullptr;
        const StreamPictures pictures = tracker.positions();
        queueLine([=, list = copyArray(features1, count1)](RecordingLines &lines) {
            return lines.featuresWithDepth(
                time, 0, width, height, list, hasDepth1, depthFormat, imageFormat, depthScale, pictures);
        });
        queueLine([=, list = copyArray(features2, count2)](RecordingLines &lines) {
            return lines.featuresWithDepth(
                time, 3, width, height, list, hasDepth2, depthFormat, imageFormat, depthScale, pictures);
        });
    }

    void recordFrameSet(const velmora::InputFrameSet &frames, double fps) override {
        VELMORA_ASSERT(frames.frames != nullptr || frames.count == 0);
        const double time = frames.time;
        std::vector<FrameSetEntry> entries(frames.count);
        std::vector<std::vector<char>> descriptors(frames.count);
        PictureTracker tracker(*video_);
        for (std::size_t i = 0; i < frames.count; ++i) {
            const velmora::InputFrame &frame = frames.frames[i];
            tracker.expect(static_cast<int>(i), frame.data);
            if (frame.data && !video_->writeFrame(frame.width, frame.height, frame.data, frame.colorFormat,
                                  frame.depth, fps, static_cast<int>(i), frame.stride)) {
                frameDrop(time);
            }
            FrameSetEntry &entry = entries[i];
            entry.hasPixels = frame.data != nullptr;
            entry.width = frame.width;
            entry.height = frame.height;
            entry.format = frame.colorFormat;
            entry.depth = frame.depth;
            entry.depthScale = frame.depthScale;
            if (frame.depth) entry.features = copyArray(frame.features, frame.featureCount);
            descriptors[i] = freakFileRecords(frame);
        }
        queueLine([this, time, entries = std::move(entries), descriptors = std::move(descriptors),
                      pictures = tracker.positions()](RecordingLines &lines) mutable {
            writeDescriptorFiles(lines.nextFrameNumber(), descriptors, entries);
            return lines.frameSet(time, entries, pictures);
        });
    }

    void recordVioOutput(std::shared_ptr<const velmora::VioOutput> output) override {
        queueLine([output = std::move(output)](RecordingLines &) {
            std::string text = output->asJson();
            if (text.empty()) throw std::invalid_argument("an output without JSON text");
            if (text.find('\n') != std::string::npos) {
                throw std::invalid_argument("an output JSON text of several lines");
            }
            return text;
        });
    }

    void recordPoseWithVelocity(std::string name, velmora::Pose pose, velmora::Vector3d velocity) override {
        queueLine([name = std::move(name), pose, velocity](RecordingLines &lines) {
            return lines.pose(name, pose, &velocity);
        });
    }

    void recordPose(std::string name, velmora::Pose pose) override {
        queueLine([name = std::move(name), pose](RecordingLines &lines) { return lines.pose(name, pose, nullptr); });
    }

    void recordExternalPose(
        const velmora::Pose &pose, const velmora::Matrix3d &positionCovariance, double orientationVariance) override {
        queueLine([=](RecordingLines &lines) {
            return lines.externalPose(pose, positionCovariance, orientationVariance);
        });
    }

    void recordJsonString(const std::string &json) override {
        queueText([json](RecordingLines &) {
            const nlohmann::json value = nlohmann::json::parse(json);
            const std::size_t newline = json.find('\n');
            // A single line keeps the caller's own text (key order, blanks);
            // only a text of several lines has to be rewritten as one.
            if (newline == std::string::npos) return json + "\n";
            if (newline + 1 < json.size()) return value.dump() + "\n";
            return json;
        });
    }

    void recordJson(const nlohmann::json &json) override {
        queueLine([json](RecordingLines &lines) { return lines.json(json); });
    }

    void writeCalibration(const std::string &text) override { writeCopy("calibration.json", text); }
    void writeCalibrationJson(const std::string &text) override { writeCopy("calibration.json", text); }
    void writeConfiguration(const std::string &text) override { writeCopy("configuration.json", text); }
    void writeVioConfig(const std::string &text) override { writeCopy("vio_config.yaml", text); }

private:
    // Queues the job that makes a line (without its line feed) and writes it.
    // The job runs on the writer thread; a job that throws leaves no line.
    template <class Make>
    void queueLine(Make &&make) {
        queueText([make = std::forward<Make>(make)](RecordingLines &lines) mutable { return make(lines) + "\n"; });
    }

    // As queueLine, for a job whose text brings its own line feed.
    template <class Make>
    void queueText(Make &&make) {
        // Held through a shared pointer: the queue copies its tasks, and
        // feature and descriptor copies should not be copied again.
        auto job = std::make_shared<std::decay_t<Make>>(std::forward<Make>(make));
        worker_->enqueue([this, job] {
            std::string text;
            try {
                text = (*job)(lines_);
            } catch (const std::exception &error) {
                refuseRecord(error.what());
                return;
            }
            log_.write(text);
        });
    }

    void frameDrop(double time) {
        queueLine([time](RecordingLines &lines) { return lines.droppedFrame(time); });
    }

    // On the writer thread, before the frame-set line with number
    // frameNumber: the descriptor file of every frame that has descriptors,
    // named in its entry.
    void writeDescriptorFiles(std::int64_t frameNumber, const std::vector<std::vector<char>> &descriptors,
        std::vector<FrameSetEntry> &entries) {
        char fileName[32];
        std::snprintf(fileName, sizeof fileName, "%08lld.bin", static_cast<long long>(frameNumber));
        for (std::size_t h = 0; h < descriptors.size(); ++h) {
            if (descriptors[h].empty()) continue;
            const std::string directoryName = "freak" + std::to_string(h + 1);
            const std::string directory = util::joinPath(folder_, directoryName);
            if (!util::isDirectory(directory)) util::createDirectories(directory);
            const std::string path = directory + "/" + fileName;
            const int error = writeWholeFile(path, descriptors[h].data(), descriptors[h].size());
            if (error != 0) {
                if (descriptorFilesLost_ == 0) {
                    util::logWarn("Could not write the descriptor file %s (%s); later descriptor files that cannot "
                                  "be written are counted when the recording ends.",
                        path.c_str(), errorText(error).c_str());
                }
                ++descriptorFilesLost_;
            }
            entries[h].descriptorPath = directoryName + "/" + fileName;
        }
    }

    // On the writer thread.
    void refuseRecord(const char *what) {
        ++refusedRecords_;
        const Clock::time_point now = Clock::now();
        if (refusedRecords_ > 1 && now - lastRefusedWarning_ < kRefusedWarningInterval) {
            ++refusedSinceWarning_;
            return;
        }
        if (refusedRecords_ == 1) {
            util::logWarn("A record was not written to %s: %s. Such records are reported at most every %d seconds.",
                log_.path().c_str(), what, static_cast<int>(kRefusedWarningInterval.count()));
        } else {
            util::logWarn("A record was not written to %s: %s (%llu more since the last report).",
                log_.path().c_str(), what, static_cast<unsigned long long>(refusedSinceWarning_));
        }
        refusedSinceWarning_ = 0;
        lastRefusedWarning_ = now;
    }

    // On the calling thread.
    void writeCopy(const char *name, const std::string &text) {
        const std::string path = util::joinPath(folder_, name);
        const std::string content = text + "\n";
        const int error = writeWholeFile(path, content.data(), content.size());
        if (error != 0) {
            ++copiesLost_;
            util::logWarn("Could not write %s (%s); the recording has no copy of it.", path.c_str(),
                errorText(error).c_str());
        }
    }

    // On the writer thread, after the last frame record: the streams'
    // outcomes with the frame records of their lost pictures, and the
    // streams whose every picture was refused before any reached them.
    std::vector<StreamEnd> streamEnds(const RecordingLines &lines, std::vector<StreamReport> reports) const {
        for (int stream : lines.streamsWithRefusedFrames()) {
            const auto reported = std::find_if(reports.begin(), reports.end(),
                [stream](const StreamReport &report) { return report.stream == stream; });
            if (reported != reports.end()) continue;
            StreamReport refused;
            refused.stream = stream;
            refused.file = video_->streamFile(stream);
            reports.push_back(refused);
        }
        std::sort(reports.begin(), reports.end(),
            [](const StreamReport &a, const StreamReport &b) { return a.stream < b.stream; });
        std::vector<StreamEnd> ends;
        for (const StreamReport &report : reports) {
            StreamEnd end;
            end.stream = report.stream;
            end.file = report.file;
            end.handedOver = report.outcome.handedOver;
            end.stored = report.outcome.handedOver - report.outcome.lost.size();
            end.problem = report.outcome.problem;
            end.lostFrames = lines.refusedFrames(report.stream);
            for (std::uint64_t position : report.outcome.lost) {
                const std::int64_t frame = lines.frameOfPicture(report.stream, position);
                if (frame >= 0) end.lostFrames.push_back(frame);
            }
            std::sort(end.lostFrames.begin(), end.lostFrames.end());
            end.lostFrames.erase(std::unique(end.lostFrames.begin(), end.lostFrames.end()), end.lostFrames.end());
            ends.push_back(std::move(end));
        }
        return ends;
    }

    void reportLosses() {
        std::string lost;
        auto add = [&lost](std::uint64_t count, const std::string &what) {
            if (count == 0) return;
            lost += "\n" + std::to_string(count) + " " + what;
        };
        add(log_.linesLost(), "lines of data.jsonl were lost (writing failed)");
        add(refusedRecords_, "records were refused (not valid JSON, or text that is not valid UTF-8)");
        add(descriptorFilesLost_, "descriptor files were not written");
        add(copiesLost_.load(), "configuration copies were not written");
        for (const StreamEnd &end : streamEnds_) {
            if (end.lostFrames.empty() && end.problem.empty()) continue;
            std::string what = "pictures of " + end.file + " are missing";
            if (!end.lostFrames.empty()) what += ", those of frames " + util::numberRangesText(end.lostFrames);
            what += " (" + std::to_string(end.handedOver) + " handed over, " + std::to_string(end.stored) +
                " in the file";
            if (!end.problem.empty()) what += "; " + end.problem;
            what += ")";
            lost += "\n" + std::to_string(end.lostFrames.size()) + " " + what;
        }
        if (!lost.empty()) util::logWarn("The recording in %s is incomplete:%s", folder_.c_str(), lost.c_str());
    }

    const std::string folder_;
    DataLog log_;
    RecordingLines lines_; // writer thread only
    std::unique_ptr<VideoRecorder> video_;
    std::unique_ptr<util::Processor> worker_;

    // Writer thread only (read after it has ended).
    std::vector<StreamEnd> streamEnds_;
    std::uint64_t refusedRecords_ = 0;
    std::uint64_t refusedSinceWarning_ = 0;
    Clock::time_point lastRefusedWarning_;
    std::uint64_t descriptorFilesLost_ = 0;

    // Configuration copies are written on the calling threads.
    std::atomic<std::uint64_t> copiesLost_{0};
};

} // namespace

Recorder::~Recorder() = default;

std::unique_ptr<Recorder> Recorder::create(std::string folder, const odometry::Parameters &parameters) {
    if (folder.empty()) throw std::invalid_argument("The recording folder is empty.");
    util::createDirectories(folder);
    const std::string logPath = util::joinPath(folder, kLogName);
    if (holdsRecording(logPath)) {
        util::logWarn("%s already holds a recording; it is replaced by the new one.", logPath.c_str());
    }
    return std::make_unique<RecorderImpl>(std::move(folder), parameters);
}

} // namespace recorder
