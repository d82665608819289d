#ifndef VELMORA_TRACKER_UNDISTORT_UNDISTORTER_HPP
#define VELMORA_TRACKER_UNDISTORT_UNDISTORTER_HPP

// Resamples the images of one camera stream into the image of a fixed target
// camera without distortion (pinhole or cylindrical, optionally rotated by a
// stereo rectification).
//
// The lookup table is built on the first image from that image's size and
// camera; every later image of the stream must have the same size. Output
// bitmaps come from the pool "Undistorter image" and have the first image's
// channel count; a later colour image given to a grey stream is converted to
// grey first, any other change of size, channel count or element type is
// refused (fatal).

#include <memory>

namespace util {
class Bitmap;
}
namespace odometry {
struct TrackerParameters;
}

namespace tracker {

class Camera;

class Undistorter {
public:
    struct Result {
        std::shared_ptr<const Camera> camera;
        std::shared_ptr<util::Bitmap> bitmap;
    };

    virtual ~Undistorter() = default;

    // The target camera; its image size is the size of every output image.
    virtual const Camera &getCamera() const = 0;

    // `sourceCamera` describes `image`; only the first call's camera is used
    // to build the table (later cameras are compared by focal length and a
    // difference is warned about, not applied).
    virtual Result undistort(const util::Bitmap &image, std::shared_ptr<const Camera> sourceCamera) = 0;

    // Undistortion of a single camera into an ideal camera of its own: focal
    // length `focalLength` x rectifiedFocalLengthScale, principal point at the
    // image centre, size scaled to rectifiedImageWidth when that is positive;
    // cylindrical with rectifyToCylindrical. None unless useRectification is
    // set; useRectification with inputsRectified is a broken invariant.
    static std::unique_ptr<Undistorter> createFromParameters(int width, int height, float focalLength,
        const odometry::TrackerParameters &parameters);

    // Undistortion into the given target camera (a rectified stereo camera).
    // None unless useRectification is set, and none with inputsRectified.
    // `width` and `height` are not used.
    static std::unique_ptr<Undistorter> create(int width, int height, std::shared_ptr<const Camera> targetCamera,
        const odometry::TrackerParameters &parameters);
};

} // namespace tracker

#endif
