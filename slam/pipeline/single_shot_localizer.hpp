#ifndef VELMORA_SLAM_PIPELINE_SINGLE_SHOT_LOCALIZER_HPP
#define VELMORA_SLAM_PIPELINE_SINGLE_SHOT_LOCALIZER_HPP

// Places the key frame under construction into an existing map in one step:
// re-recognition matches it against every map point that has descriptors;
// on success the key frame takes the pose found, as both its map pose and
// its odometry pose, and its new map points are re-placed from their depths
// at that pose. One thread (the SLAM stage's).

#include "slam/loop/re_recognition.hpp"

#include <opencv2/core/mat.hpp>

#include <memory>

namespace slam {

class Map;
struct Camera;

class Localizer {
public:
    virtual ~Localizer();

    // Localises the map's pending key frame (there must be one; fatal
    // otherwise) through `camera`. True only when the key frame was moved;
    // the result keeps the matches and pose re-recognition left in it. An
    // observed map point that the map already holds as a committed point is
    // left where it is, with the warning "unexpected existing map point in
    // localization".
    virtual bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) = 0;
    // What the re-recognition's debug view gives for the image.
    virtual cv::Mat visualize(const cv::Mat &image) = 0;

    // The re-recognition is not owned and must outlive the localizer.
    static std::unique_ptr<Localizer> create(ReRecognition *reRecognition);
};

} // namespace slam

#endif
