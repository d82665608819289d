// The device pipeline: for each mode and case, the simulated depthai
// package's call log against a list written out by hand, the node handles,
// the warnings, the key-frame script text; every accepted graph run on the
// simulated device. Then ownership: reference counts against a pipeline
// built by hand, a depthai call that raises, the caller's record.

#include "pipeline.hpp"

#include "support/embedded_python.hpp"

#include <velmora/mapping.hpp>

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace test_pipeline {

namespace py = pybind11;

namespace {

using velmora::daiPlugin::Configuration;
using velmora::daiPlugin::NodeHandle;
using velmora::daiPlugin::Pipeline;
using Lines = std::vector<std::string>;

// The parts are appended in the order given and the logs are compared as whole vectors, so a part
// in the wrong place fails a row even when all its lines are right.
Lines join(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Pieces of the logs, as the call log prints them (plugin_graphs.call_log):
// nodes by creation number, XLink nodes by stream name once named.
const std::string kRes400 = "MonoCameraProperties.SensorResolution.THE_400_P";
const std::string kAlign = "RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT";

// The defaults are the values a Configuration left alone leads to, which is why kDefaults can call
// this without arguments. The IMU takes creation number 0 and its XLinkOut number 1, so the first
// camera or stereo node in a row is #2.
Lines imu(int acc = 500, int gyro = 400, int threshold = 8, int maxReports = 15) {
    return {"Pipeline.createIMU()", "Pipeline.createXLinkOut()",
        "XLinkOut 'velmora_imu'.setStreamName('velmora_imu')",
        "IMU #0.enableIMUSensor(IMUSensor.ACCELEROMETER_RAW, " + std::to_string(acc) + ")",
        "IMU #0.enableIMUSensor(IMUSensor.GYROSCOPE_RAW, " + std::to_string(gyro) + ")",
        "IMU #0.setBatchReportThreshold(" + std::to_string(threshold) + ")",
        "IMU #0.setMaxBatchReports(" + std::to_string(maxReports) + ")",
        "IMU #0 out.link(XLinkOut 'velmora_imu' input)"};
}

// Once named, the node is logged by its stream name and its number no longer shows, but it still
// uses one up. After tracker(5) and its output the next node is therefore #7, not #6.
Lines xout(const std::string &role) {
    return {"Pipeline.createXLinkOut()", "XLinkOut 'velmora_" + role + "'.setStreamName('velmora_" + role + "')"};
}

// The stereo node #2 with depth, and for rectification only.
Lines depthStereo(bool extended = false) {
    // The number can be fixed because the stereo node, where there is one, is made right after the
    // two IMU nodes. Extended disparity and subpixel are expected as opposites: turning the first
    // on turns the second off.
    const std::string s = "StereoDepth #2";
    return {"Pipeline.createStereoDepth()", s + ".setLeftRightCheck(True)",
        s + ".setSubpixel(" + (extended ? "False" : "True") + ")", s + ".setDepthAlign(" + kAlign + ")",
        s + ".setExtendedDisparity(" + (extended ? "True" : "False") + ")", s + ".setRectification(True)"};
}

// Expected in the rows that use rectified pictures but link no depth stream. Left-right check,
// subpixel and extended disparity are all off here, unlike in depthStereo(), and no depth
// alignment is set.
const Lines kRectifyingStereo = {"Pipeline.createStereoDepth()",
    "StereoDepth #2 initialConfig.setConfidenceThreshold(200)",
    "StereoDepth #2 initialConfig.setMedianFilter(StereoDepthProperties.MedianFilter.MEDIAN_OFF)",
    "StereoDepth #2.setRectifyEdgeFillColor(0)", "StereoDepth #2.setLeftRightCheck(False)",
    "StereoDepth #2.setSubpixel(False)", "StereoDepth #2.setExtendedDisparity(False)",
    "StereoDepth #2.setRectification(True)"};

// Left and right mono cameras numbered left, left + 1.
Lines monos(int left) {
    // Both cameras are created before either is configured, so the two create calls stand together
    // and the right camera's number is the left one's plus one.
    const std::string l = "MonoCamera #" + std::to_string(left), r = "MonoCamera #" + std::to_string(left + 1);
    return {"Pipeline.createMonoCamera()", "Pipeline.createMonoCamera()", l + ".setBoardSocket(CameraBoardSocket.CAM_B)",
        l + ".setResolution(" + kRes400 + ")", r + ".setBoardSocket(CameraBoardSocket.CAM_C)",
        r + ".setResolution(" + kRes400 + ")"};
}

// The preview size follows the input resolution while the sensor stays at 1080p: 640 x 360 by
// default, 1280 x 720 in the 800p row.
Lines colorCamera(int number, int width = 640, int height = 360) {
    const std::string c = "ColorCamera #" + std::to_string(number);
    return {"Pipeline.createColorCamera()", c + ".setBoardSocket(CameraBoardSocket.CAM_A)",
        c + ".setResolution(ColorCameraProperties.SensorResolution.THE_1080_P)",
        c + ".setColorOrder(ColorCameraProperties.ColorOrder.RGB)",
        c + ".setPreviewSize(" + std::to_string(width) + ", " + std::to_string(height) + ")"};
}

Lines tracker(int number) {
    return {"Pipeline.createFeatureTracker()", "FeatureTracker #" + std::to_string(number) + ".setHardwareResources(2, 2)"};
}

// The colour preview turned grey for the tracker through ImageManip #manip.
Lines greyPreview(int color, int manip, int tracker) {
    // The ImageManip is made after the tracker and the tracker's output, which gives its number:
    // in RGB-D the tracker is #6, the output takes 7 and the manip is #8. The tracker gets its
    // picture from here, so these rows have no other link to its inputImage.
    const std::string c = "ColorCamera #" + std::to_string(color), m = "ImageManip #" + std::to_string(manip);
    return {"Pipeline.createImageManip()", c + " preview.link(" + m + " inputImage)",
        m + " initialConfig.setFrameType(ImgFrame.Type.GRAY8)",
        m + " out.link(FeatureTracker #" + std::to_string(tracker) + " inputImage)"};
}

// The log prints a placeholder instead of the source, so checkGraph compares the text on its own.
// A Script and its output use two numbers, hence #7 and #9 for the pair in kStereoSlam. The input
// link is not part of this piece because it is made later, with the camera links.
Lines script(int number, const std::string &role) {
    const std::string s = "Script #" + std::to_string(number);
    return join({{"Pipeline.create(node.Script)", s + ".setScript(<script>)"}, xout(role),
        {s + " outputs['out'].link(XLinkOut 'velmora_" + role + "' input)"}});
}

// Numbers run 0 and 1 for the IMU and its output, 2 stereo, 3 and 4 the mono cameras, 5 the
// tracker, then its output and the depth output. The first 14 lines, 8 from imu() and 6 from
// depthStereo(), are cut off by the extended disparity row; a change to either piece's length must
// be carried over there.
const Lines kDefaults = join({imu(), depthStereo(), monos(3), tracker(5), xout("trackedFeatures"),
    {"FeatureTracker #5 outputFeatures.link(XLinkOut 'velmora_trackedFeatures' input)",
        "MonoCamera #3 out.link(StereoDepth #2 left)", "MonoCamera #4 out.link(StereoDepth #2 right)",
        "StereoDepth #2 rectifiedLeft.link(FeatureTracker #5 inputImage)"},
    xout("depth"), {"StereoDepth #2 depth.link(XLinkOut 'velmora_depth' input)"}});

// Two rows share this list, since a mapper callback and an AprilTag file must lead to the same
// graph. Compared with kDefaults it adds two Scripts, fed from the rectified left and right
// pictures, and the links into them come after those of the stereo node and the tracker.
const Lines kStereoSlam = join({imu(), depthStereo(), monos(3), tracker(5), xout("trackedFeatures"),
    {"FeatureTracker #5 outputFeatures.link(XLinkOut 'velmora_trackedFeatures' input)"}, script(7, "primaryScript"),
    script(9, "secondaryScript"),
    {"MonoCamera #3 out.link(StereoDepth #2 left)", "MonoCamera #4 out.link(StereoDepth #2 right)",
        "StereoDepth #2 rectifiedLeft.link(FeatureTracker #5 inputImage)",
        "StereoDepth #2 rectifiedLeft.link(Script #7 inputs['in'])",
        "StereoDepth #2 rectifiedRight.link(Script #9 inputs['in'])"},
    xout("depth"), {"StereoDepth #2 depth.link(XLinkOut 'velmora_depth' input)"}});

// Compared character by character, including the two spaces before "error". Rows that expect it
// have an empty log: the combination is refused before the first depthai call.
const std::string kCombination = "Velmora SDK:  error: this combination of useStereo, useFeatureTracker, useColor and "
                                 "force(Un)Rectified is not supported";

// One row of the table, filled by position, so the order of the members matters to every entry
// below.
struct GraphCase {
    const char *name;
    // Applied to a fresh Configuration, so a row states just what differs from the defaults.
    std::function<void(Configuration &)> configure;
    // When false the Pipeline gets an empty callback. A real one turns SLAM on by itself, without
    // the row setting useSlam.
    bool mapperCallback;
    // Checked for refused rows too, where it holds the calls made before the refusal and so pins
    // down how far construction got.
    Lines log;
    // Empty when the Pipeline is built.
    std::string error;
    // Everything written to standard error.
    std::string warnings;
    // The present node handles, in member order.
    std::string handles;
};

// The names must come in the order of the array in presentHandles, because the two strings are
// compared whole.
const std::string kStereoHandles =
    "imu monoLeft monoRight monoPrimary monoSecondary stereo featureTracker xoutImu xoutFeatures xoutDepth";

// The entries copy kDefaults, kStereoSlam and the other pieces while static objects are being
// initialised, so those have to stay defined above this table in the same file.
const std::vector<GraphCase> kGraphCases = {
    {"defaults", [](Configuration &) {}, false, kDefaults, "", "", kStereoHandles},
    {"stereo, rectification only", [](Configuration &c) { c.useFeatureTracker = false; }, false,
        join({imu(), kRectifyingStereo, monos(3), xout("primary"), xout("secondary"),
            {"MonoCamera #3 out.link(StereoDepth #2 left)", "MonoCamera #4 out.link(StereoDepth #2 right)",
                "StereoDepth #2 rectifiedLeft.link(XLinkOut 'velmora_primary' input)",
                "StereoDepth #2 rectifiedRight.link(XLinkOut 'velmora_secondary' input)"}}),
        "", "",
        "imu monoLeft monoRight monoPrimary monoSecondary stereo xoutImu xoutLeft xoutRight xoutPrimary "
        "xoutSecondary"},
    {"stereo forced unrectified without depth",
        [](Configuration &c) {
            // With no rectification and no depth wanted, no stereo node is made. The mono cameras
            // move down to #2 and #3 and are linked straight to the outputs.
            c.useFeatureTracker = false;
            c.forceUnrectified = true;
        },
        false,
        join({imu(), monos(2), xout("primary"), xout("secondary"),
            {"MonoCamera #2 out.link(XLinkOut 'velmora_primary' input)",
                "MonoCamera #3 out.link(XLinkOut 'velmora_secondary' input)"}}),
        "", "",
        "imu monoLeft monoRight monoPrimary monoSecondary xoutImu xoutLeft xoutRight xoutPrimary xoutSecondary"},
    {"grey depth refused unrectified",
        [](Configuration &c) {
            // The previous row's settings plus grey depth: that one flag turns an accepted graph
            // into a refused one.
            c.useFeatureTracker = false;
            c.forceUnrectified = true;
            c.useGrayDepth = true;
        },
        false, {}, kCombination, "", ""},
    {"grey depth",
        [](Configuration &c) {
            // Depth brings back the depthStereo() settings although the tracker is off. The left
            // rectified picture is sent as primary and the depth stream takes the place of a
            // secondary picture.
            c.useFeatureTracker = false;
            c.useGrayDepth = true;
        },
        false,
        join({imu(), depthStereo(), monos(3), xout("primary"),
            {"MonoCamera #3 out.link(StereoDepth #2 left)", "MonoCamera #4 out.link(StereoDepth #2 right)",
                "StereoDepth #2 rectifiedLeft.link(XLinkOut 'velmora_primary' input)"},
            xout("depth"), {"StereoDepth #2 depth.link(XLinkOut 'velmora_depth' input)"}}),
        "", "", "imu monoLeft monoRight monoPrimary monoSecondary stereo xoutImu xoutLeft xoutPrimary xoutDepth"},
    {"mono with features", [](Configuration &c) { c.useStereo = false; }, false,
        join({imu(),
            {"Pipeline.createMonoCamera()", "MonoCamera #2.setBoardSocket(CameraBoardSocket.CAM_C)",
                "MonoCamera #2.setResolution(" + kRes400 + ")"},
            xout("primary"), tracker(4), xout("trackedFeatures"),
            {"FeatureTracker #4 passthroughInputImage.link(XLinkOut 'velmora_primary' input)",
                "XLinkOut 'velmora_primary'.setMetadataOnly(True)",
                "FeatureTracker #4 outputFeatures.link(XLinkOut 'velmora_trackedFeatures' input)",
                "MonoCamera #2 out.link(FeatureTracker #4 inputImage)"}}),
        "", "", "imu monoRight monoPrimary featureTracker xoutImu xoutRight xoutPrimary xoutFeatures"},
    {"mono rectified, the right camera primary",
        [](Configuration &c) {
            // Rectifying needs both cameras, so a mono setup still makes the pair and the stereo
            // node. Just the right picture is sent, and monoPrimary stands for the right camera.
            c.useStereo = false;
            c.useFeatureTracker = false;
            c.forceRectified = true;
        },
        false,
        join({imu(), kRectifyingStereo, monos(3), xout("primary"),
            {"MonoCamera #3 out.link(StereoDepth #2 left)", "MonoCamera #4 out.link(StereoDepth #2 right)",
                "StereoDepth #2 rectifiedRight.link(XLinkOut 'velmora_primary' input)"}}),
        "", "", "imu monoLeft monoRight monoPrimary monoSecondary stereo xoutImu xoutRight xoutPrimary"},
    {"mono SLAM with features",
        [](Configuration &c) {
            // The Script takes its pictures from the camera itself and not from the tracker's
            // passthrough. The value 3 does not show in the log; it is checked through the script
            // text, where frames 0, 3, 6 and so on are sent whole.
            c.useStereo = false;
            c.useSlam = true;
            c.keyframeCandidateEveryNthFrame = 3;
        },
        false,
        join({imu(),
            {"Pipeline.createMonoCamera()", "MonoCamera #2.setBoardSocket(CameraBoardSocket.CAM_C)",
                "MonoCamera #2.setResolution(" + kRes400 + ")"},
            xout("primary"), tracker(4), xout("trackedFeatures"),
            {"FeatureTracker #4 passthroughInputImage.link(XLinkOut 'velmora_primary' input)",
                "XLinkOut 'velmora_primary'.setMetadataOnly(True)",
                "FeatureTracker #4 outputFeatures.link(XLinkOut 'velmora_trackedFeatures' input)"},
            script(6, "primaryScript"),
            {"MonoCamera #2 out.link(FeatureTracker #4 inputImage)", "MonoCamera #2 out.link(Script #6 inputs['in'])"}}),
        "", "",
        "imu monoRight monoPrimary featureTracker primaryScript xoutImu xoutRight xoutPrimaryScript xoutPrimary "
        "xoutFeatures"},
    {"mono colour",
        [](Configuration &c) {
            // Without the tracker the colour preview goes straight to the primary output, so no
            // ImageManip is needed to turn it grey.
            c.useStereo = false;
            c.useColor = true;
            c.useFeatureTracker = false;
        },
        false,
        join({imu(), colorCamera(2), xout("primary"),
            {"ColorCamera #2 preview.link(XLinkOut 'velmora_primary' input)"}}),
        "", "", "imu color xoutImu xoutPrimary"},
    {"mono colour with features at 800p",
        [](Configuration &c) {
            // Here 800p gives a preview of 1280 x 720, not 1280 x 800. The colour camera is #2,
            // the primary output takes 3, the tracker is #4, its output takes 5 and the manip is
            // #6.
            c.useStereo = false;
            c.useColor = true;
            c.inputResolution = "800p";
        },
        false,
        join({imu(), colorCamera(2, 1280, 720), xout("primary"), tracker(4), xout("trackedFeatures"),
            greyPreview(2, 6, 4),
            {"FeatureTracker #4 passthroughInputImage.link(XLinkOut 'velmora_primary' input)",
                "XLinkOut 'velmora_primary'.setMetadataOnly(True)",
                "FeatureTracker #4 outputFeatures.link(XLinkOut 'velmora_trackedFeatures' input)"}}),
        "", "", "imu color imageManip featureTracker xoutImu xoutPrimary xoutFeatures"},
    {"RGB-D", [](Configuration &c) { c.useColor = true; }, false,
        join({imu(), depthStereo(), colorCamera(3), monos(4), tracker(6), xout("trackedFeatures"),
            greyPreview(3, 8, 6),
            {"FeatureTracker #6 outputFeatures.link(XLinkOut 'velmora_trackedFeatures' input)",
                "MonoCamera #4 out.link(StereoDepth #2 left)", "MonoCamera #5 out.link(StereoDepth #2 right)"},
            xout("depth"), {"StereoDepth #2 depth.link(XLinkOut 'velmora_depth' input)"}}),
        "", "",
        "imu monoLeft monoRight monoPrimary monoSecondary color imageManip stereo featureTracker xoutImu "
        "xoutFeatures xoutDepth"},
    {"RGB-D without the tracker",
        [](Configuration &c) {
            // This refusal comes late: the 14 calls for the IMU and the stereo node are already in
            // the log, while the colour camera has not been made.
            c.useColor = true;
            c.useFeatureTracker = false;
        },
        false, join({imu(), depthStereo()}),
        "Velmora SDK:  error: RGBD is currently not supported without feature tracker", "", ""},
    {"colour in stereo without depth",
        [](Configuration &c) {
            // Unlike the row above, this is refused at the start, with nothing logged.
            c.useColor = true;
            c.forceUnrectified = true;
        },
        false, {}, kCombination, "", ""},
    {"720p", [](Configuration &c) { c.inputResolution = "720p"; }, false, join({imu(), depthStereo()}),
        "Velmora SDK:  error: invalid or unsupported mono input resolution 720p", "", ""},
    {"the deprecated IMU rate is warned about", [](Configuration &c) { c.imuFrequencyHz = 100; }, false, kDefaults, "",
        "Velmora SDK: WARN: ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and gyroFrequencyHz "
        "instead\n",
        kStereoHandles},
    {"fastImu, other rates and extended disparity",
        [](Configuration &c) {
            // fastImu sets both batch values to 0, so 8 and 15 become 0 and 0. The first 14 lines
            // of kDefaults are replaced by the changed IMU and stereo pieces; the rest of the
            // graph must stay as it was, with the same node numbers.
            c.fastImu = true;
            c.accFrequencyHz = 250;
            c.gyroFrequencyHz = 200;
            c.extendedDisparity = true;
        },
        false,
        join({imu(250, 200, 0, 0), depthStereo(true), std::vector<std::string>(kDefaults.begin() + 14, kDefaults.end())}),
        "", "", kStereoHandles},
    {"disableCameras makes only the IMU nodes",
        [](Configuration &c) {
            // disableCameras wins over the other two flags: no colour camera, no control input,
            // and none of the warning that useVioAutoExposure gives with the tracker and no SLAM.
            c.disableCameras = true;
            c.useVioAutoExposure = true;
            c.useColor = true;
        },
        false, imu(), "", "", "imu xoutImu"},
    {"a mapper callback brings the Scripts",
        [](Configuration &c) { c.keyframeCandidateEveryNthFrame = 2; }, true, kStereoSlam, "", "",
        "imu monoLeft monoRight monoPrimary monoSecondary stereo featureTracker primaryScript secondaryScript "
        "xoutImu xoutPrimaryScript xoutSecondaryScript xoutFeatures xoutDepth"},
    {"an AprilTag file brings the Scripts", [](Configuration &c) { c.aprilTagPath = "tags.json"; }, false,
        kStereoSlam, "", "",
        "imu monoLeft monoRight monoPrimary monoSecondary stereo featureTracker primaryScript secondaryScript "
        "xoutImu xoutPrimaryScript xoutSecondaryScript xoutFeatures xoutDepth"},
    {"a mapper callback refuses N = 0", [](Configuration &c) { c.keyframeCandidateEveryNthFrame = 0; }, true, {},
        "Velmora SDK:  error: keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.", "", ""},
    {"exposure control with the tracker and no SLAM",
        [](Configuration &c) { c.useVioAutoExposure = true; }, false,
        join({kDefaults,
            {"Pipeline.createXLinkIn()", "XLinkIn 'velmora_control'.setStreamName('velmora_control')",
                "XLinkIn 'velmora_control' out.link(MonoCamera #4 inputControl)",
                "XLinkIn 'velmora_control' out.link(MonoCamera #3 inputControl)"}}),
        "", "Velmora SDK: WARN: useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False\n",
        "imu monoLeft monoRight monoPrimary monoSecondary stereo featureTracker xinControl xoutImu xoutFeatures "
        "xoutDepth"},
    {"exposure control of every camera: RGB-D with SLAM",
        [](Configuration &c) {
            // The control input is made last, after all cameras exist, and is linked to the right,
            // the left and then the colour camera. The key-frame Script reads the colour preview,
            // not a rectified picture, and there is no secondary Script.
            c.useColor = true;
            c.useSlam = true;
            c.useVioAutoExposure = true;
        },
        false,
        join({imu(), depthStereo(), colorCamera(3), monos(4), tracker(6), xout("trackedFeatures"),
            greyPreview(3, 8, 6), {"FeatureTracker #6 outputFeatures.link(XLinkOut 'velmora_trackedFeatures' input)"},
            script(9, "primaryScript"),
            {"MonoCamera #4 out.link(StereoDepth #2 left)", "MonoCamera #5 out.link(StereoDepth #2 right)",
                "ColorCamera #3 preview.link(Script #9 inputs['in'])"},
            xout("depth"),
            {"StereoDepth #2 depth.link(XLinkOut 'velmora_depth' input)", "Pipeline.createXLinkIn()",
                "XLinkIn 'velmora_control'.setStreamName('velmora_control')",
                "XLinkIn 'velmora_control' out.link(MonoCamera #5 inputControl)",
                "XLinkIn 'velmora_control' out.link(MonoCamera #4 inputControl)",
                "XLinkIn 'velmora_control' out.link(ColorCamera #3 inputControl)"}}),
        "", "",
        "imu monoLeft monoRight monoPrimary monoSecondary color imageManip stereo featureTracker primaryScript "
        "xinControl xoutImu xoutPrimaryScript xoutFeatures xoutDepth"},
};

// Names the handles that hold a node, separated by single spaces, in the order of the array. A
// handle added to Pipeline has to be added here as well, or no row will notice whether it is
// present.
std::string presentHandles(const Pipeline &p) {
    const std::pair<const char *, const NodeHandle *> handles[] = {{"imu", &p.imu}, {"monoLeft", &p.monoLeft},
        {"monoRight", &p.monoRight}, {"monoPrimary", &p.monoPrimary}, {"monoSecondary", &p.monoSecondary},
        {"color", &p.color}, {"imageManip", &p.imageManip}, {"stereo", &p.stereo},
        {"featureTracker", &p.featureTracker}, {"primaryScript", &p.primaryScript},
        {"secondaryScript", &p.secondaryScript}, {"xinControl", &p.xinControl}, {"xoutImu", &p.xoutImu},
        {"xoutLeft", &p.xoutLeft}, {"xoutRight", &p.xoutRight}, {"xoutPrimaryScript", &p.xoutPrimaryScript},
        {"xoutSecondaryScript", &p.xoutSecondaryScript}, {"xoutPrimary", &p.xoutPrimary},
        {"xoutSecondary", &p.xoutSecondary}, {"xoutFeatures", &p.xoutFeatures}, {"xoutDepth", &p.xoutDepth}};
    std::string names;
    for (const auto &[name, handle] : handles) {
        if (!handle->present()) continue;
        // The space goes in front of a name just when another stands before it, so the result has
        // no space at either end and is empty when nothing is present.
        names += (names.empty() ? "" : " ") + std::string(name);
    }
    return names;
}

// The key-frame script for N, line by line.
std::string keyFrameScript(int n) {
    // With n = 2, frames 0, 2 and 4 pass unchanged and 1 and 3 are replaced by an empty frame
    // carrying their sequence number and device time, so one message leaves for each that comes
    // in. With n = 0 the modulo would raise in Python; the table has a row in which that value is
    // refused.
    const Lines lines = {"counter = 0", "emptyFrame = ImgFrame(0)", "while True:", "    frame = node.io['in'].get()",
        "    if counter % " + std::to_string(n) + " == 0: node.io['out'].send(frame)", "    else:",
        "        emptyFrame.setSequenceNum(frame.getSequenceNum())",
        "        s = getattr(emptyFrame, 'setTimestampDevice', None)",
        "        if callable(s): s(frame.getTimestampDevice())",
        "        else: emptyFrame.setTimestamp(frame.getTimestampDevice())", "        node.io['out'].send(emptyFrame)",
        "    counter = counter + 1"};
    std::string text;
    // The last line ends in a newline too, and the comparison in checkGraph is exact.
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

// The body does nothing because these tests look at what the presence of a callback changes in the
// graph; a default-made MapperCallback stands for having none.
velmora::Vio::MapperCallback someMapper() {
    return [](std::shared_ptr<const velmora::mapping::MapperOutput>) {};
}

// Builds the row's graph in a new depthai pipeline, compares what construction wrote, threw and
// called, and goes on to handles, scripts and the simulated run when a Pipeline came out. The
// checks do not stop at the first mismatch, so one run shows all that differs in a row.
void checkGraph(const GraphCase &row) {
    py::object depthai = py::module_::import("depthai").attr("Pipeline")();
    Configuration configuration;
    row.configure(configuration);

    // Googletest allows one capture of standard error at a time. This one is closed by
    // GetCapturedStderr after the catch, so it ends for refused rows as well and the next row can
    // open its own.
    testing::internal::CaptureStderr();
    std::string error;
    std::unique_ptr<Pipeline> pipeline;
    try {
        // Held by pointer so that it outlives the try block and stays null when the constructor
        // throws.
        pipeline = std::make_unique<Pipeline>(
            depthai, configuration, row.mapperCallback ? someMapper() : velmora::Vio::MapperCallback());
    } catch (const std::runtime_error &e) {
        error = e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.warnings);
    EXPECT_EQ(error, row.error);

    py::module_ graphs = dai_plugin_test::graphs();
    // Comes before the early return on purpose: a refused row has its partial log checked too.
    EXPECT_EQ(graphs.attr("call_log")(depthai).cast<Lines>(), row.log);
    if (!pipeline) return;

    EXPECT_EQ(presentHandles(*pipeline), row.handles);
    const Configuration &c = pipeline->configuration;
    // Second handles hold the same objects.
    const NodeHandle &primary = c.useStereo ? pipeline->monoLeft : pipeline->monoRight;
    // Stereo rows treat the left camera as primary, mono rows the right one. Rows without mono
    // cameras also pass through here, where two handles without a node must count as the same.
    EXPECT_TRUE(pipeline->monoPrimary.node().is(primary.node()));
    if (!pipeline->color.present()) {
        // In stereo the left output is another handle to the primary one. In the mono rows neither
        // xoutLeft nor xoutSecondary is present, and the comparison holds between two empty
        // handles.
        EXPECT_TRUE(pipeline->xoutLeft.node().is((c.useStereo ? pipeline->xoutPrimary : pipeline->xoutSecondary).node()));
    }
    // Rows without a Script give an empty list here; that a Script exists at all is checked
    // through the log.
    for (const std::string &text : graphs.attr("scripts")(depthai).cast<Lines>()) {
        EXPECT_EQ(text, keyFrameScript(c.keyframeCandidateEveryNthFrame));
    }
    // Generating the text again from the configuration the Pipeline kept must give the stored
    // text, so the stored text cannot lag behind a setting that the constructor changes and that
    // shows in it.
    EXPECT_EQ(pipeline->velmoraConfigurationYAML, c.generateVioConfigurationYaml());

    // The simulated device takes the graph and delivers every stream.
    const bool high = c.inputResolution == "800p";
    // Mono pictures are 640 x 400 or 1280 x 800, colour previews 640 x 360 or 1280 x 720; the
    // simulated device is told which size belongs to which camera.
    const py::tuple monoSize = py::make_tuple(high ? 1280 : 640, high ? 800 : 400);
    py::object colorSize = py::none();
    if (c.useColor) colorSize = py::make_tuple(high ? 1280 : 640, high ? 720 : 360);
    const auto received =
        graphs.attr("run_on_device")(depthai, monoSize, colorSize).cast<std::map<std::string, std::vector<int>>>();
    for (const auto &[stream, sequence] : received) {
        if (stream == "velmora_imu") {
            // The number of IMU messages is left open, while any other stream that comes back must
            // carry exactly two, numbered 0 and 1.
            EXPECT_FALSE(sequence.empty());
        } else {
            EXPECT_EQ(sequence, (std::vector<int>{0, 1})) << stream;
        }
    }
}

// One test for the table: the rows share the interpreter's imports.
TEST(DeviceGraph, CallsLinksStreamsAndRuns) {
    for (const GraphCase &row : kGraphCases) {
        SCOPED_TRACE(row.name);
        checkGraph(row);
    }
}

// Ownership: once a Pipeline is gone, every object it held has the reference
// count it has in the same graph built by hand in Python (which holds
// nothing); while it exists, it keeps them alive on its own.
struct OwnershipCase {
    const char *name;
    std::function<void(Configuration &)> configure;
    bool mapperCallback;
    // The same graph for tests/python/device_pipeline.build.
    std::map<std::string, py::object> handBuilt;
};

// Built on call and not kept as a constant like kGraphCases, because the values are Python objects
// and can be made and dropped only while the interpreter runs.
std::vector<OwnershipCase> ownershipCases() {
    const py::object yes = py::bool_(true), no = py::bool_(false);
    return {
        {"stereo SLAM with exposure control",
            [](Configuration &c) {
                // useSlam is not set here though the hand-built graph is given it: the mapper
                // callback must turn it on.
                c.keyframeCandidateEveryNthFrame = 2;
                c.useVioAutoExposure = true;
            },
            true, {{"useSlam", yes}, {"keyframeCandidateEveryNthFrame", py::int_(2)}, {"useVioAutoExposure", yes}}},
        {"RGB-D with SLAM and exposure control",
            [](Configuration &c) {
                c.useColor = true;
                c.useSlam = true;
                c.useVioAutoExposure = true;
            },
            false, {{"useColor", yes}, {"useSlam", yes}, {"useVioAutoExposure", yes}}},
        {"mono colour with features",
            [](Configuration &c) {
                c.useStereo = false;
                c.useColor = true;
            },
            false, {{"useStereo", no}, {"useColor", yes}}},
        {"stereo, rectification only", [](Configuration &c) { c.useFeatureTracker = false; }, false,
            {{"useFeatureTracker", no}}},
        {"mono SLAM with features",
            [](Configuration &c) {
                c.useStereo = false;
                c.useSlam = true;
            },
            false, {{"useStereo", no}, {"useSlam", yes}}},
    };
}

// The row's Pipeline in a new depthai pipeline.
struct Built {
    // The test's own reference to the depthai pipeline, kept apart from those the Pipeline holds
    // so that either side can be dropped first.
    py::object depthai;
    std::unique_ptr<Pipeline> pipeline;
};

Built build(const OwnershipCase &row) {
    Configuration configuration;
    row.configure(configuration);
    Built built{py::module_::import("depthai").attr("Pipeline")(), nullptr};
    built.pipeline = std::make_unique<Pipeline>(
        built.depthai, configuration, row.mapperCallback ? someMapper() : velmora::Vio::MapperCallback());
    return built;
}

// Compares counts twice against the hand-built graph: they must differ while a Pipeline lives and
// agree once it is gone. The first comparison shows that the second one can fail.
void checkReferenceCounts(const OwnershipCase &row) {
    py::module_ graphs = dai_plugin_test::graphs();
    auto [depthai, pipeline] = build(row);
    const Lines log = graphs.attr("call_log")(depthai).cast<Lines>();
    // Weak references do not add to the counts measured below, yet still tell at the end whether
    // an object is alive.
    py::object references = graphs.attr("weak_references")(depthai);
    const int held = references.attr("__len__")().cast<int>();

    py::dict arguments;
    for (const auto &[name, value] : row.handBuilt) arguments[py::str(name)] = value;
    // The dictionary becomes keyword arguments. The result holds the call log first and the
    // reference counts second.
    const py::tuple handBuilt = graphs.attr("hand_built_reference_counts")(**arguments);
    // The counts are compared position by position, which means something only if both graphs came
    // from the same calls.
    EXPECT_EQ(handBuilt[0].cast<Lines>(), log);

    // Moved, the objects change owner and nothing else.
    Pipeline moved(std::move(*pipeline));
    // Destroys the emptied source. If the move had left the objects with it, their references
    // would go here and the next check would find the hand-built counts already.
    pipeline.reset();
    EXPECT_NE(graphs.attr("reference_counts")(depthai).cast<std::vector<long>>(),
        handBuilt[1].cast<std::vector<long>>());

    // Dropped on a thread without the interpreter lock.
    {
        // The destructor on the other thread has to take the interpreter lock itself. If this
        // thread kept the lock while waiting in join, the two would wait for each other for ever.
        py::gil_scoped_release release;
        std::thread([&moved] { Pipeline gone(std::move(moved)); }).join();
    }
    EXPECT_EQ(graphs.attr("reference_counts")(depthai).cast<std::vector<long>>(),
        handBuilt[1].cast<std::vector<long>>());
    // The structured binding names the member of the Built value itself, so this drops the test's
    // last reference to the pipeline and nothing should survive it.
    depthai = py::none();
    EXPECT_EQ(graphs.attr("alive")(references).cast<int>(), 0) << "of " << held;
}

// The opposite order to checkReferenceCounts: the caller's reference goes first, while the
// Pipeline still exists.
void checkKeptAlive(const OwnershipCase &row) {
    py::module_ graphs = dai_plugin_test::graphs();
    auto [depthai, pipeline] = build(row);
    py::object references = graphs.attr("weak_references")(depthai);
    const int held = references.attr("__len__")().cast<int>();
    // Without the caller's pipeline, the handles keep every node, port and
    // settings object alive (the pipeline object itself too: nodes refer to
    // it).
    depthai = py::none();
    EXPECT_EQ(graphs.attr("alive")(references).cast<int>(), held);
    // With the caller's reference already gone, the handles were the last owners, so the whole
    // graph goes with them.
    pipeline.reset();
    EXPECT_EQ(graphs.attr("alive")(references).cast<int>(), 0);
}

TEST(PipelineOwnership, ReferenceCountsComeBackToThoseOfAHandBuiltGraph) {
    for (const OwnershipCase &row : ownershipCases()) {
        SCOPED_TRACE(row.name);
        checkReferenceCounts(row);
    }
}

TEST(PipelineOwnership, KeepsItsObjectsAliveOnItsOwn) {
    for (const OwnershipCase &row : ownershipCases()) {
        SCOPED_TRACE(row.name);
        checkKeptAlive(row);
    }
}

TEST(PipelineFailure, ARaisingDepthaiCallReachesTheCallerAndNothingIsKept) {
    py::module_ graphs = dai_plugin_test::graphs();
    py::object depthai = py::module_::import("depthai").attr("Pipeline")();
    // Makes this one call raise. The IMU nodes are created before it, so construction fails with
    // part of the graph in place.
    graphs.attr("failing")(depthai, "createStereoDepth");
    bool raised = false;
    try {
        Pipeline pipeline(depthai);
    } catch (py::error_already_set &error) {
        // Without the flag, a constructor that did not throw would skip the checks in this handler
        // and the test would pass.
        raised = true;
        EXPECT_TRUE(error.matches(graphs.attr("DeviceFailure")));
        EXPECT_EQ(py::str(error.value()).cast<std::string>(), "createStereoDepth failed");
    }
    EXPECT_TRUE(raised);
    // The nodes made before stay in the caller's pipeline, held by it alone.
    const py::tuple imuOnly = graphs.attr("imu_only_reference_counts")();
    EXPECT_EQ(graphs.attr("call_log")(depthai).cast<Lines>(), imuOnly[0].cast<Lines>());
    // Read after the handler has ended, when the caught Python error and anything it refers to
    // have been released. References left over from the half-built Pipeline would show as higher
    // counts than in the IMU-only graph.
    EXPECT_EQ(graphs.attr("reference_counts")(depthai).cast<std::vector<long>>(), imuOnly[1].cast<std::vector<long>>());
}

TEST(PipelineFailure, AnSdkErrorAfterNodesWereMadeKeepsNothing) {
    py::module_ graphs = dai_plugin_test::graphs();
    py::object depthai = py::module_::import("depthai").attr("Pipeline")();
    {
        // The nodes of the IMU and the stereo node exist when the resolution
        // is refused.
        Configuration configuration;
        // Refused at the same point as 720p in the table, after the IMU and stereo calls, but by
        // an SDK error and not one raised from Python.
        configuration.inputResolution = "1080p";
        EXPECT_THROW(Pipeline(depthai, configuration), std::runtime_error);
    }
    py::object references = graphs.attr("weak_references")(depthai);
    const int held = references.attr("__len__")().cast<int>();
    // Guards the last check: zero objects alive says something only if several existed before.
    EXPECT_GT(held, 5);
    depthai = py::none();
    EXPECT_EQ(graphs.attr("alive")(references).cast<int>(), 0);
}

TEST(PipelineRecord, LaterChangesToTheCallersRecordChangeNothing) {
    py::object depthai = py::module_::import("depthai").attr("Pipeline")();
    Configuration configuration;
    configuration.imuToGnss = std::make_shared<velmora::Vector3d>(velmora::Vector3d{0.1, 0.2, 0.3});
    configuration.internalParameters["maxTracks"] = "100";
    Pipeline pipeline(depthai, configuration);
    // Copied before the caller's record is changed, to compare with the Pipeline's text
    // afterwards.
    const std::string text = pipeline.velmoraConfigurationYAML;
    configuration.useStereo = false;
    configuration.useSlam = true;
    configuration.internalParameters["maxTracks"] = "50";
    configuration.mapSavePath = "elsewhere.bin";
    // Points the caller's record to a new vector and leaves the old one untouched, so the Pipeline
    // still reads 0.3. Writing through the old pointer would reach the Pipeline, since the vector
    // is shared.
    configuration.imuToGnss = std::make_shared<velmora::Vector3d>();

    EXPECT_TRUE(pipeline.configuration.useStereo);
    EXPECT_FALSE(pipeline.configuration.useSlam);
    EXPECT_EQ(pipeline.configuration.internalParameters.at("maxTracks"), "100");
    EXPECT_TRUE(pipeline.configuration.mapSavePath.empty());
    EXPECT_EQ(pipeline.configuration.imuToGnss->z, 0.3);
    EXPECT_EQ(pipeline.velmoraConfigurationYAML, text);
    // The entry from internalParameters appears as a line of its own, between the two that the
    // default settings give.
    EXPECT_EQ(text, "depthErrorScale: 0.1\nmaxTracks: 100\nparameterSets: [wrapper-base,oak-d,live]\n");

    // The Pipeline's copy shares the vector with the record it was made from.
    Configuration shared;
    shared.imuToGnss = std::make_shared<velmora::Vector3d>();
    Pipeline sharing(py::module_::import("depthai").attr("Pipeline")(), shared);
    // Compares addresses, not values: the configuration is copied one level deep.
    EXPECT_EQ(sharing.configuration.imuToGnss.get(), shared.imuToGnss.get());
    // A mapper callback is kept for the session; the caller's flag stays.
    Pipeline mapped(py::module_::import("depthai").attr("Pipeline")(), shared, someMapper());
    // The callback switches SLAM on in the Pipeline's own copy, and the next line shows that the
    // caller's record is not written to.
    EXPECT_TRUE(mapped.configuration.useSlam);
    EXPECT_FALSE(shared.useSlam);
    EXPECT_TRUE(static_cast<bool>(mapped.mapperCallback));
    EXPECT_FALSE(static_cast<bool>(sharing.mapperCallback));
    // After construction the matrix is still all zeros and the hook is empty; the constructor
    // fills in neither.
    EXPECT_EQ(mapped.imuToCameraLeft, velmora::Matrix4d{});
    EXPECT_FALSE(static_cast<bool>(mapped.hooks.imu));
}

static_assert(!std::is_copy_constructible_v<Pipeline> && !std::is_copy_assignable_v<Pipeline>);
// The ownership test hands a Pipeline over by moving it, also inside a thread, where an exception
// leaving the function would end the program.
static_assert(std::is_nothrow_move_constructible_v<Pipeline> && std::is_nothrow_move_assignable_v<Pipeline>);

} // namespace

} // namespace test_pipeline
