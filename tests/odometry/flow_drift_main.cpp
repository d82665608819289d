// velmora-flow-drift: how far the optical flow drifts along its tracks on a
// synthetic clip, by the angle at which the camera sees the tracked surface.
//
//   velmora-flow-drift [--flight] [--duration=S] [--seed=N] [--noise-seed=N]
//                      [--span=S] [-KEY=VALUE ...]
//
// Corners are found in camera 0's pictures and followed from frame to frame
// by the engine's own optical flow (its pyramids and parameters; engine
// parameters go after the options as -KEY=VALUE). Each flow call starts from
// the true image motion added to the track's current position, so what is
// measured is the flow's own error, not a predictor's. A track's error is its
// position against the true projection of the scene point its first
// observation showed; its step is how much that error changed from one frame
// to the next. Frame-to-frame tracking sums its steps: with independent
// steps a track's error after n frames is the step RMS times the square root
// of n, a random walk that a white-noise measurement model does not describe.
//
// Per span of time the tool prints the step RMS and the number of steps for
// tracks on surfaces seen at four ranges of incidence (the angle between the
// viewing ray and the surface's normal where the track started). A surface
// seen at a grazing angle changes its picture most when the camera moves
// (the floor under a drone that takes off): a flow that models only a
// patch's shift drifts there.

#include "support/synthetic_control_run.hpp"
#include "support/tool_options.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/track/optical_flow.hpp"

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Upper ends of the incidence ranges, degrees.
constexpr std::array<double, 4> kIncidenceLimits = {60, 75, 85, 90};

struct Track {
    Eigen::Vector3d point; // the scene point, world
    // Its true projection at the last frame: the track's error there is its
    // position minus this.
    Eigen::Vector2d truth;
    int incidenceBin = 0;
};

struct Cell {
    double squaredSteps = 0;
    long steps = 0;
};

} // namespace

int main(int argc, char **argv) {
    velmora_test::SyntheticClipOptions clipOptions;
    clipOptions.stereo = false;
    clipOptions.duration = 20.0;
    clipOptions.noiseSeed = 100;
    double span = 1.0;
    std::vector<char *> engineArguments{argv[0]};
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            std::string value;
            if (argument == "--flight") {
                clipOptions.trajectory = velmora_test::TrajectoryKind::FLIGHT;
                clipOptions.restDuration = 2.0;
            } else if (velmora_test::takeOption(argument, "duration", value)) {
                clipOptions.duration = std::stod(value);
            } else if (velmora_test::takeOption(argument, "seed", value)) {
                clipOptions.seed = static_cast<std::uint32_t>(std::stoul(value));
            } else if (velmora_test::takeOption(argument, "noise-seed", value)) {
                clipOptions.noiseSeed = static_cast<std::uint32_t>(std::stoul(value));
            } else if (velmora_test::takeOption(argument, "span", value)) {
                span = std::stod(value);
            } else if (argument.rfind("--", 0) == 0) {
                std::cerr << "velmora-flow-drift: unknown option " << argument << "\n";
                return 2;
            } else {
                engineArguments.push_back(argv[i]);
            }
        }
        if (!(span > 0)) throw std::invalid_argument("--span must be positive");
        if (!(clipOptions.duration > 0)) throw std::invalid_argument("--duration must be positive");
    } catch (const std::exception &e) {
        std::cerr << "velmora-flow-drift: " << e.what() << "\n";
        return 2;
    }

    velmora_test::SyntheticClip clip(clipOptions);
    odometry::Parameters parameters;
    if (!velmora_test::clipParameters(clip, engineArguments, "velmora-flow-drift", parameters)) return 2;
    clip.renderAll(4);

    const velmora_test::RigCamera &camera = clip.rig()[0];
    const velmora_test::Trajectory &trajectory = clip.trajectory();
    const velmora_test::SceneRenderer &scene = clip.scene();
    // The true pixel of a world point with the camera at `pose` (camera to
    // world). Unlike the scene's visibility test this keeps points behind a
    // nearer surface and off the image: the flow's status and the border
    // below decide where a track ends.
    const auto project = [&](const Eigen::Matrix4d &pose, const Eigen::Vector3d &point, Eigen::Vector2d &pixel) {
        const Eigen::Vector3d local = pose.topLeftCorner<3, 3>().transpose() * (point - pose.block<3, 1>(0, 3));
        return local.z() > 0.05 && camera.camera->rayToPixel(local, pixel);
    };

    const std::unique_ptr<tracker::ImagePyramid::Factory> pyramids =
        tracker::ImagePyramid::Factory::create(parameters.tracker);
    const std::unique_ptr<tracker::OpticalFlow> flow = tracker::OpticalFlow::create(parameters.tracker);
    const int wanted = std::max(1, static_cast<int>(parameters.tracker.maxTracks));
    const double border = 0.5 * parameters.tracker.opticalFlowWindowSize;

    std::vector<Track> tracks;
    std::vector<std::array<Cell, kIncidenceLimits.size()>> cells(
        static_cast<std::size_t>(std::ceil(clipOptions.duration / span)) + 1);
    std::shared_ptr<tracker::ImagePyramid> previous;
    std::vector<tracker::Feature::Point> positions;
    // Per track, its true pixel in the current frame and whether it has one.
    std::vector<Eigen::Vector2d> truths;
    std::vector<char> projected;
    for (int k = 0; k < clip.frameCount(); ++k) {
        const cv::Mat &image = clip.frame(k)[0];
        std::shared_ptr<tracker::ImagePyramid> pyramid = pyramids->createPyramid(image);
        const Eigen::Matrix4d imuToWorld = trajectory.pose(clip.frameTime(k)).imuToWorld;
        const Eigen::Matrix4d pose = velmora_test::cameraToWorld(camera, imuToWorld);
        if (previous && !tracks.empty()) {
            std::vector<tracker::Feature::Point> moved(positions);
            truths.resize(tracks.size());
            projected.assign(tracks.size(), 0);
            for (std::size_t i = 0; i < tracks.size(); ++i) {
                projected[i] = project(pose, tracks[i].point, truths[i]);
                if (projected[i]) {
                    moved[i].x += static_cast<float>(truths[i].x() - tracks[i].truth.x());
                    moved[i].y += static_cast<float>(truths[i].y() - tracks[i].truth.y());
                }
            }
            std::vector<int> status;
            flow->compute(*previous, *pyramid, positions, moved, status, true);
            auto &row = cells[static_cast<std::size_t>(clip.frameTime(k) / span)];
            std::size_t kept = 0;
            for (std::size_t i = 0; i < tracks.size(); ++i) {
                const Eigen::Vector2d &truth = truths[i];
                const Eigen::Vector2d at(moved[i].x, moved[i].y);
                if (status[i] != tracker::TRACK_VALID || !projected[i]) continue;
                if (at.x() < border || at.y() < border || at.x() > camera.width - border ||
                    at.y() > camera.height - border) {
                    continue;
                }
                const Eigen::Vector2d error = at - truth;
                // A track this far off has slid onto another corner: a lost
                // track, not a drift.
                if (error.norm() > 5.0) continue;
                const Eigen::Vector2d previousError =
                    Eigen::Vector2d(positions[i].x, positions[i].y) - tracks[i].truth;
                Cell &cell = row[static_cast<std::size_t>(tracks[i].incidenceBin)];
                cell.squaredSteps += (error - previousError).squaredNorm();
                ++cell.steps;
                tracks[i].truth = truth;
                tracks[kept] = tracks[i];
                positions[kept] = moved[i];
                ++kept;
            }
            tracks.resize(kept);
            positions.resize(kept);
        }
        if (static_cast<int>(tracks.size()) < wanted / 2) {
            cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(255));
            for (const tracker::Feature::Point &p : positions) cv::circle(mask, cv::Point2f(p.x, p.y), 15, 0, -1);
            std::vector<cv::Point2f> corners;
            cv::goodFeaturesToTrack(image, corners, wanted - static_cast<int>(tracks.size()), 0.01, 15, mask);
            for (const cv::Point2f &corner : corners) {
                const Eigen::Vector2d pixel(corner.x, corner.y);
                Eigen::Vector3d point;
                Eigen::Vector3d right;
                Eigen::Vector3d below;
                if (!scene.pixelToWorld(camera, imuToWorld, pixel, point) ||
                    !scene.pixelToWorld(camera, imuToWorld, pixel + Eigen::Vector2d(1, 0), right) ||
                    !scene.pixelToWorld(camera, imuToWorld, pixel + Eigen::Vector2d(0, 1), below)) {
                    continue;
                }
                const Eigen::Vector3d normal = (right - point).cross(below - point);
                const Eigen::Vector3d ray = (point - pose.block<3, 1>(0, 3)).normalized();
                if (!(normal.norm() > 0)) continue;
                const double incidence = std::acos(std::min(1.0, std::abs(normal.normalized().dot(ray)))) * 180 / M_PI;
                Track track;
                track.point = point;
                if (!project(pose, point, track.truth)) continue;
                while (incidence > kIncidenceLimits[static_cast<std::size_t>(track.incidenceBin)] &&
                       track.incidenceBin + 1 < static_cast<int>(kIncidenceLimits.size())) {
                    ++track.incidenceBin;
                }
                tracks.push_back(track);
                positions.push_back({corner.x, corner.y});
            }
        }
        previous = pyramid;
    }

    std::printf("flow step RMS in pixels (steps) by incidence of the tracked surface\n");
    std::printf("%-13s", "time (s)");
    double lower = 0;
    for (double limit : kIncidenceLimits) {
        std::printf("  %14s", (std::to_string(static_cast<int>(lower)) + "-" + std::to_string(static_cast<int>(limit)) +
                                 " deg").c_str());
        lower = limit;
    }
    std::printf("\n");
    for (std::size_t s = 0; s < cells.size(); ++s) {
        const double from = s * span;
        if (from >= clipOptions.duration) break;
        std::printf("%5.1f-%5.1f  ", from, std::min(from + span, clipOptions.duration));
        for (const Cell &cell : cells[s]) {
            if (cell.steps == 0) {
                std::printf("  %14s", "-");
            } else {
                std::printf("  %6.3f (%5ld)", std::sqrt(cell.squaredSteps / cell.steps), cell.steps);
            }
        }
        std::printf("\n");
    }
    return 0;
}
