#ifndef VELMORA_API_VIO_OUTPUT_ASSEMBLY_HPP
#define VELMORA_API_VIO_OUTPUT_ASSEMBLY_HPP

// Turns each result of the odometry back end into the public VioOutput and
// hands it to the output processor.
//
// Everything handed out is in the output frame that calibration.json's
// IMU-to-output transform A chooses (it maps IMU coordinates to output
// coordinates): output-to-world = IMU-to-world * A^-1. The output frame's
// origin sits at the lever arm w (world frame) from the IMU, so its velocity
// is v + omega x w and its acceleration a + omega x (omega x w) (constant
// rotation rate; omega is the back end's world-frame angular velocity).
//
// Each output is a new object: what a caller keeps (the output, its trail,
// point features and global pose) is its own and never changes. Outputs are
// recorded and queued one at a time, in the order the back end made them.

#include <velmora/vio_output.hpp>

#include "api/output_processor.hpp"
#include "codegen/parameters.hpp"
#include "odometry/odometry_output.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace util {
class GnssConverter;
}

namespace api {

class VioOutputAssembly {
public:
    using Recorder = std::function<void(std::shared_ptr<const velmora::VioOutput>)>;

    virtual ~VioOutputAssembly() = default;

    // The engine's output callback: called by the odometry control once per
    // back-end output, in output order, on the thread that runs the back end.
    // Fatal for an unknown tracking label and for a NaN pose from a
    // transform other than the identity.
    virtual void assemble(const odometry::Output &output) = 0;

    // The cameras whose poses the outputs give (VioOutput::getCameraPose):
    // per camera index the camera model entry, the public camera (used
    // instead of the entries when that list is not empty) and the
    // camera-to-output transform. Outputs assembled afterwards carry them;
    // safe to call while another thread assembles.
    virtual void setCameras(const std::vector<std::shared_ptr<const velmora::Camera>> &cameraEntries,
        const std::vector<std::shared_ptr<const velmora::Camera>> &publicCameras,
        const std::vector<velmora::Matrix4d> &cameraToOutput) = 0;

    // Records each output before it is queued; an empty function stops
    // recording.
    virtual void setRecorder(Recorder recorder) = 0;

    // No output is assembled after this returns: later back-end outputs are
    // dropped without reaching the recorder or the processor.
    virtual void close() = 0;

    // Reads the IMU-to-output transform and the extended-output switches
    // (outputJsonExtras, outputJsonPoseTrail) of `parameters`, which must
    // outlive the assembly, as must the processor and the converter.
    static std::unique_ptr<VioOutputAssembly> create(const odometry::Parameters &parameters,
        OutputProcessor &processor, const util::GnssConverter &gnssConverter);
};

} // namespace api

#endif
