#ifndef VELMORA_TESTS_REPLAY_SUPPORT_CLIP_FEED_HPP
#define VELMORA_TESTS_REPLAY_SUPPORT_CLIP_FEED_HPP

// A rendered clip fed to an engine through its public inputs, as a user's
// program would feed a camera and an IMU.

#include <velmora/input_frame.hpp>
#include <velmora/vio.hpp>

#include "odometry/support/synthetic_control_run.hpp"

#include <functional>

namespace velmora_test {

// Called with frame k's input frames (one per rig camera, pictures set)
// before the frame set goes in: to attach what an input side would.
using FrameSetHook = std::function<void(int frame, velmora::InputFrame *frames)>;

// The clip's inputs in time order: each IMU sample, each frame after the
// IMU samples up to its time; a stereo pair (tag: the frame index), or with
// frameSets a frame set of grey frames (number: the frame index). The clip
// must be stereo and rendered.
void feedClip(const SyntheticClip &clip, velmora::Vio &vio, bool frameSets = false, const FrameSetHook &hook = {});

} // namespace velmora_test

#endif
