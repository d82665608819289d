/*
 * Writes each debug-publisher callback as one string, name(arguments), into `calls`, and turns
 * such strings back into names and values. Strings are only appended, so `calls` keeps the order
 * in which the callbacks ran; publishImage also keeps the picture in `images`. mapUpdates uses
 * parseCall on the strings between beginMap and endMap. Writer and parser share one format, with a
 * comma and a space between arguments and plain spaces inside bracketed matrices, so a change to
 * one side needs the same change in the other.
 */
#include "slam/support/recording_debug_publisher.hpp"

#include <sstream>

namespace velmora_test {
namespace {

// The single index walks a MatrixXd in storage order, column by column, so the translation of a
// 4x4 pose is at positions 12 to 14. The stream keeps six significant digits: 1.23456789 is
// written as 1.23457, so comparisons with parsed values need a tolerance.
std::string text(const Eigen::MatrixXd &m) {
    std::ostringstream out;
    out << "[";
    for (Eigen::Index i = 0; i < m.size(); ++i) out << (i ? " " : "") << m(i);
    out << "]";
    return out.str();
}

// Clouds are reduced to their point counts, with 0 for a null pointer as well as for an empty
// cloud; `success` is written as 1 or 0.
std::string icp(const char *name, bool success, const Eigen::Matrix4d &initial, const Eigen::Matrix4d &aligned,
    const Eigen::Matrix4d &base, const std::shared_ptr<const util::PointCloud> &first,
    const std::shared_ptr<const util::PointCloud> &second) {
    std::ostringstream out;
    out << name << "(" << success << ", " << text(initial) << ", " << text(aligned) << ", " << text(base) << ", "
        << (first ? first->positions.size() : 0) << ", " << (second ? second->positions.size() : 0) << ")";
    return out.str();
}

} // namespace

// A missing index throws from at(). stoi stops at the first character that is not part of the
// number, so the size argument of publishImage, such as 640x480, gives 640.
int RecordedCall::integer(std::size_t index) const { return std::stoi(arguments.at(index)); }

double RecordedCall::number(std::size_t index) const { return std::stod(arguments.at(index)); }

std::vector<double> RecordedCall::numbers(std::size_t index) const {
    std::string text = arguments.at(index);
    // Brackets are optional: [1 2 3] is cut to 1 2 3, and a plain number passes through as a list
    // of one.
    if (text.size() >= 2 && text.front() == '[') text = text.substr(1, text.size() - 2);
    std::istringstream in(text);
    std::vector<double> out;
    for (double value; in >> value;) out.push_back(value);
    return out;
}

RecordedCall parseCall(const std::string &text) {
    RecordedCall call;
    const std::size_t open = text.find('(');
    call.name = text.substr(0, open);
    // A text without a parenthesis is all name. The length test keeps the subtraction below from
    // wrapping around; beginMap() just passes it (10 characters, parenthesis at 8) and has an
    // empty inside, hence no arguments.
    if (open == std::string::npos || text.size() < open + 2) return call;
    const std::string inside = text.substr(open + 1, text.size() - open - 2);
    int depth = 0;
    std::string current;
    for (std::size_t i = 0; i < inside.size(); ++i) {
        const char c = inside[i];
        depth += c == '[';
        depth -= c == ']';
        // Only a comma and a space outside brackets separate arguments, and the extra step skips
        // that space. publishMapPoint(7, [1 2 3], 0) splits into 7, [1 2 3] and 0.
        if (depth == 0 && c == ',' && i + 1 < inside.size() && inside[i + 1] == ' ') {
            call.arguments.push_back(current);
            current.clear();
            ++i;
            continue;
        }
        current += c;
    }
    if (!current.empty()) call.arguments.push_back(current);
    return call;
}

std::vector<std::vector<RecordedCall>> RecordingDebugPublisher::mapUpdates() const {
    std::vector<std::vector<RecordedCall>> updates;
    bool inside = false;
    for (const std::string &text : calls) {
        if (text == "beginMap()") {
            // The group is opened before any call arrives, so an update without calls shows up as
            // an empty list, and back() below has an element whenever `inside` is set.
            updates.emplace_back();
            inside = true;
        } else if (text == "endMap()") {
            inside = false;
        } else if (inside) {
            updates.back().push_back(parseCall(text));
        }
    }
    return updates;
}

std::vector<int> RecordingDebugPublisher::imageChannels() const {
    std::vector<int> out;
    for (const auto &image : images) out.push_back(image.first);
    return out;
}

std::size_t RecordingDebugPublisher::count(const std::string &prefix) const {
    std::size_t n = 0;
    // rfind from position 0 matches at the start of the text only. The prefix publishKeyFrame also
    // counts publishKeyFrameLink and publishKeyFramePrior; ending it with the opening parenthesis
    // singles out one method.
    for (const std::string &call : calls) n += call.rfind(prefix, 0) == 0;
    return n;
}

bool RecordingDebugPublisher::isImageEnabled(int channel) {
    // The query is logged too, so one made between beginMap and endMap appears in mapUpdates.
    calls.push_back("isImageEnabled(" + std::to_string(channel) + ")");
    return enabledChannels.count(channel) > 0;
}

void RecordingDebugPublisher::beginMap() { calls.push_back("beginMap()"); }

void RecordingDebugPublisher::publishMapPoint(int id, const Eigen::Vector3d &position, int &flags) {
    calls.push_back("publishMapPoint(" + std::to_string(id) + ", " + text(position) + ", " + std::to_string(flags) + ")");
}

void RecordingDebugPublisher::publishKeyFrame(int id, double time, const Eigen::Matrix4d &pose, KeyFrameFlags &flags) {
    std::ostringstream out;
    out << "publishKeyFrame(" << id << ", " << time << ", " << text(pose) << ", " << flags.to_string() << ")";
    calls.push_back(out.str());
}

void RecordingDebugPublisher::publishKeyFrameLink(int firstId, int secondId, int kind) {
    calls.push_back("publishKeyFrameLink(" + std::to_string(firstId) + ", " + std::to_string(secondId) + ", " +
        std::to_string(kind) + ")");
}

void RecordingDebugPublisher::publishPointCloud(int keyFrameId, std::shared_ptr<const util::PointCloud> pointCloud) {
    calls.push_back("publishPointCloud(" + std::to_string(keyFrameId) + ", " +
        std::to_string(pointCloud ? pointCloud->positions.size() : 0) + ")");
}

void RecordingDebugPublisher::publishReserved() { calls.push_back("publishReserved()"); }

void RecordingDebugPublisher::publishOdometryIcp(bool success, const Eigen::Matrix4d &initial,
    const Eigen::Matrix4d &aligned, const Eigen::Matrix4d &base, std::shared_ptr<const util::PointCloud> first,
    std::shared_ptr<const util::PointCloud> second) {
    calls.push_back(icp("publishOdometryIcp", success, initial, aligned, base, first, second));
}

void RecordingDebugPublisher::publishLoopClosureIcp(bool success, const Eigen::Matrix4d &initial,
    const Eigen::Matrix4d &aligned, const Eigen::Matrix4d &base, std::shared_ptr<const util::PointCloud> first,
    std::shared_ptr<const util::PointCloud> second) {
    calls.push_back(icp("publishLoopClosureIcp", success, initial, aligned, base, first, second));
}

void RecordingDebugPublisher::publishProximityIcp(bool success, const Eigen::Matrix4d &initial,
    const Eigen::Matrix4d &aligned, const Eigen::Matrix4d &base, std::shared_ptr<const util::PointCloud> first,
    std::shared_ptr<const util::PointCloud> second) {
    calls.push_back(icp("publishProximityIcp", success, initial, aligned, base, first, second));
}

void RecordingDebugPublisher::publishLoopClosureStatsEntry(const LoopClosureStatsEntry &entry,
    const Eigen::Vector3d &first, const Eigen::Vector3d &second, float value, int count, bool flag) {
    std::ostringstream out;
    out << "publishLoopClosureStatsEntry(" << text(entry.first) << ", " << text(entry.second) << ", " << text(first)
        << ", " << text(second) << ", " << value << ", " << count << ", " << flag << ")";
    calls.push_back(out.str());
}

void RecordingDebugPublisher::publishLoopClosureLink(const Eigen::Vector3d &a, const Eigen::Vector3d &b, double weight) {
    std::ostringstream out;
    out << "publishLoopClosureLink(" << text(a) << ", " << text(b) << ", " << weight << ")";
    calls.push_back(out.str());
}

void RecordingDebugPublisher::publishReRecognition(const std::vector<VerificationMatch> &matches) {
    calls.push_back("publishReRecognition(" + std::to_string(matches.size()) + ")");
}

void RecordingDebugPublisher::setLoopClosureStatus(int code) {
    calls.push_back("setLoopClosureStatus(" + std::to_string(code) + ")");
}

void RecordingDebugPublisher::publishKeyFramePrior(const Eigen::Vector3d &position, bool hasOrientation,
    const Eigen::Quaterniond &orientation, const Eigen::Matrix4f &transform, const Eigen::Matrix4d &pose) {
    std::ostringstream out;
    // Eigen's coeffs() order is x, y, z, w, so the identity rotation is written [0 0 0 1]. The
    // float matrix is cast because text() takes doubles.
    out << "publishKeyFramePrior(" << text(position) << ", " << hasOrientation << ", " << text(orientation.coeffs())
        << ", " << text(transform.cast<double>()) << ", " << text(pose) << ")";
    calls.push_back(out.str());
}

void RecordingDebugPublisher::publishLandmark(const Eigen::Matrix4d &pose) {
    calls.push_back("publishLandmark(" + text(pose) + ")");
}

void RecordingDebugPublisher::publishLandmarkObservation(const Eigen::Matrix4d &landmarkPose, const Eigen::Matrix4d &pose) {
    calls.push_back("publishLandmarkObservation(" + text(landmarkPose) + ", " + text(pose) + ")");
}

void RecordingDebugPublisher::publishImage(int channel, const cv::Mat &image) {
    calls.push_back("publishImage(" + std::to_string(channel) + ", " + std::to_string(image.cols) + "x" +
        std::to_string(image.rows) + ")");
    // Copying a cv::Mat shares its pixels; the clone keeps the recorded picture unchanged even if
    // the caller draws into its buffer again.
    images.emplace_back(channel, image.clone());
}

void RecordingDebugPublisher::endMap() { calls.push_back("endMap()"); }

} // namespace velmora_test
