#ifndef VELMORA_REPLAY_REPLAY_SETUP_HPP
#define VELMORA_REPLAY_REPLAY_SETUP_HPP

// The steps of building a replay that read the folder and settle the
// engine's settings, in the order the replay runs them. Every error is an
// exception whose text names the problem (a missing custom file, no or
// invalid calibration, an unsupported switch, a video that cannot be opened,
// an info.json that names no usable FREAK layout, the configuration readers'
// own errors).

#include "api/builder_data.hpp"
#include "odometry/input_record.hpp"
#include "replay/command_line_parameters.hpp"
#include "replay/input_filters.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay_output_handler.hpp"
#include "replay/video_setup.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

// The engine configuration, read in this order into the shared record:
// the folder's vio_config.yaml (or the custom configuration path; the file
// is looked up in the recording folder only, a copy in the folder above is
// named in a warning but not read) followed
// by the Vio builder's YAML text, which together become the builder's YAML
// text; the engine's processing thread and the SLAM worker forced off; the
// builder's JSON text; the developer arguments. Then the developer options'
// visualisation switches are copied into the tracker record and the log
// level into the verbosity, the OpenVX switch (which this build cannot
// serve) is refused, and the builder is handed the record.
void settleParameters(ReplayBuilderData &data, api::BuilderData &vioSettings,
    const std::shared_ptr<CommandLineParameters> &parameters);

// One video input per replayed camera (camera 0 only without useStereo,
// none when the recording has no video) with the frame stride and each
// camera's scale; fills cameraIndices. A camera whose video cannot be
// opened (an empty or damaged file) is warned about once and gets an input
// without pictures (size 0 x 0, scale 1): its frame records are skipped, the
// other cameras and the samples are replayed. The cameras are those with a
// stream file, counted from 0 to the first without, and also those that the
// end of data.jsonl says hold pictures (recorded_streams.hpp): a stream file
// of theirs that is missing is warned about and gets such an input too.
// Each input is told how many pictures the recording says its stream holds.
VideoSetup openVideoInputs(const odometry::InputI &reader, const ReplayBuilderData &data,
    const CommandLineParameters &parameters, std::vector<int> &cameraIndices);

// The auxiliary colour stream rgb_video.mp4 when the folder has one
// (without its camera, which the calibration gives).
std::unique_ptr<ColourStream> openColourStream(const ReplayBuilderData &data, const CommandLineParameters &parameters);

// Reads the calibration (custom path, the Vio builder's text, or the
// calibration.json of the recording folder itself; one in the folder above
// is named in the error, never read), hands it and the per-camera scales to the Vio
// builder, and gives the colour stream its camera from the "auxiliary"
// entry (a colour stream without one is not used).
void settleCalibration(ReplayBuilderData &data, api::BuilderData &vioSettings, const CommandLineParameters &parameters,
    const VideoSetup &videoSetup, std::unique_ptr<ColourStream> &colour);

// The input filters over the reader, in the replay's order; the filters of
// precomputed FREAK features read their files from dataFolder. Frame records
// whose pictures are left out go into the ledger (none: not kept).
InputFilterPtr buildFilterChain(InputFilterPtr head, const std::string &dataFolder, VideoSetup videoSetup,
    std::vector<int> &cameraIndices, const CommandLineParameters &parameters,
    std::shared_ptr<SkipLedger> ledger = nullptr);

// Parts of the above, for tests.

// The scale of a camera's pictures: upsampleWidth / width when positive,
// else targetWidth / width but at most 1 when positive, else 1.
double cameraScale(int width, int upsampleWidth, int targetWidth);

// Every n-th video frame is replayed: the stride parameter when 2 or more,
// else round(frame rate / target) but at least 1 when both are known, else
// -1 (undecided).
int chooseFrameStride(double frameRate, int strideParameter, double targetFrameRate);

// The colour-to-primary transform of the "auxiliary" entry: a 3x3 matrix
// fills the rotation of an identity transform, a 4x4 one the whole of it.
velmora::Matrix4d parseRgbToPrimary(const nlohmann::json &rows);

#endif
