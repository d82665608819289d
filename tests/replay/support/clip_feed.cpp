/*
 * Merges a clip's IMU samples and camera frames into one time-ordered run of engine calls.
 */
#include "clip_feed.hpp"

#include <vector>

namespace velmora_test {

void feedClip(const SyntheticClip &clip, velmora::Vio &vio, bool frameSets, const FrameSetHook &hook) {
    const std::vector<ImuSample> &imu = clip.imu();
    std::size_t next = 0;
    for (int k = 0; k < clip.frameCount(); ++k) {
        const double t = clip.frameTime(k);
        // `next` lives outside the frame loop, so a sample goes in once. One stamped exactly `t`
        // precedes its frame; samples after the last frame are not fed.
        for (; next < imu.size() && imu[next].time <= t; ++next) {
            const ImuSample &s = imu[next];
            vio.addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio.addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        }
        const std::vector<cv::Mat> &frame = clip.frame(k);
        if (frameSets) {
            // The set points at this array and the array at the clip's pixels; the array ends with
            // this iteration.
            velmora::InputFrame frames[2];
            for (int c = 0; c < 2; ++c) {
                frames[c].data = frame[c].data;
                frames[c].width = frame[c].cols;
                frames[c].height = frame[c].rows;
                frames[c].colorFormat = velmora::ColorFormat::GRAY;
            }
            // The hook may still change the frames, as the engine has not seen them yet.
            if (hook) hook(k, frames);
            velmora::InputFrameSet set;
            set.frames = frames;
            set.count = 2;
            set.time = t;
            set.number = k;
            vio.addFrameSet(&set);
        } else {
            vio.addStereoFrames(
                t, frame[0].cols, frame[0].rows, frame[0].data, frame[1].data, velmora::ColorFormat::GRAY, k);
        }
    }
}

} // namespace velmora_test
