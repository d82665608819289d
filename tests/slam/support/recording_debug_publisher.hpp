#ifndef VELMORA_TESTS_SLAM_SUPPORT_RECORDING_DEBUG_PUBLISHER_HPP
#define VELMORA_TESTS_SLAM_SUPPORT_RECORDING_DEBUG_PUBLISHER_HPP

// A debug publisher that records every call with its arguments, as text, in
// call order, and keeps the images it receives. It wants the debug images of
// the channels listed in `enabledChannels` only.

#include "odometry/slam_records.hpp"

#include <opencv2/core/mat.hpp>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmora_test {

// One recorded call taken apart: its name and its arguments as texts (a
// bracketed matrix or vector is one argument).
struct RecordedCall {
    std::string name;
    std::vector<std::string> arguments;

    int integer(std::size_t index) const;
    double number(std::size_t index) const;
    // The numbers of a bracketed argument, in the order written (matrices
    // column by column).
    std::vector<double> numbers(std::size_t index) const;
};

RecordedCall parseCall(const std::string &text);

class RecordingDebugPublisher : public slam::DebugPublisher {
public:
    std::set<int> enabledChannels;
    // "name(arguments)" per call.
    std::vector<std::string> calls;
    // (channel, image) of every publishImage call.
    std::vector<std::pair<int, cv::Mat>> images;

    // The channels of the published images, in order.
    std::vector<int> imageChannels() const;
    // Calls whose text starts with the prefix.
    std::size_t count(const std::string &prefix) const;
    // The calls of each map update, between beginMap and endMap (both left
    // out), taken apart; calls outside an update are skipped.
    std::vector<std::vector<RecordedCall>> mapUpdates() const;

    bool isImageEnabled(int channel) override;
    void beginMap() override;
    void publishMapPoint(int id, const Eigen::Vector3d &position, int &flags) override;
    void publishKeyFrame(int id, double time, const Eigen::Matrix4d &pose, KeyFrameFlags &flags) override;
    void publishKeyFrameLink(int firstId, int secondId, int kind) override;
    void publishPointCloud(int keyFrameId, std::shared_ptr<const util::PointCloud> pointCloud) override;
    void publishReserved() override;
    void publishOdometryIcp(bool success, const Eigen::Matrix4d &initial, const Eigen::Matrix4d &aligned,
        const Eigen::Matrix4d &base, std::shared_ptr<const util::PointCloud> first,
        std::shared_ptr<const util::PointCloud> second) override;
    void publishLoopClosureIcp(bool success, const Eigen::Matrix4d &initial, const Eigen::Matrix4d &aligned,
        const Eigen::Matrix4d &base, std::shared_ptr<const util::PointCloud> first,
        std::shared_ptr<const util::PointCloud> second) override;
    void publishProximityIcp(bool success, const Eigen::Matrix4d &initial, const Eigen::Matrix4d &aligned,
        const Eigen::Matrix4d &base, std::shared_ptr<const util::PointCloud> first,
        std::shared_ptr<const util::PointCloud> second) override;
    void publishLoopClosureStatsEntry(const LoopClosureStatsEntry &entry, const Eigen::Vector3d &first,
        const Eigen::Vector3d &second, float value, int count, bool flag) override;
    void publishLoopClosureLink(const Eigen::Vector3d &a, const Eigen::Vector3d &b, double weight) override;
    void publishReRecognition(const std::vector<VerificationMatch> &matches) override;
    void setLoopClosureStatus(int code) override;
    void publishKeyFramePrior(const Eigen::Vector3d &position, bool hasOrientation,
        const Eigen::Quaterniond &orientation, const Eigen::Matrix4f &transform, const Eigen::Matrix4d &pose) override;
    void publishLandmark(const Eigen::Matrix4d &pose) override;
    void publishLandmarkObservation(const Eigen::Matrix4d &landmarkPose, const Eigen::Matrix4d &pose) override;
    void publishImage(int channel, const cv::Mat &image) override;
    void endMap() override;
};

} // namespace velmora_test

#endif
