/*
 * Builds the device graph in one pass, from configuration checks to the last link. The IMU comes
 * first, then the stereo node, the cameras, the output streams, the feature tracker and the
 * key-frame Scripts. The picture links come late because their destinations depend on the earlier
 * choices: pointers such as leftTarget and primaryScriptInput start at a stream or at an absent
 * port and are redirected as nodes appear. Since link ignores absent ports, the final wiring needs
 * few conditions. Node handles must therefore be in place before the address of one of their ports
 * is taken.
 */
#include "pipeline.hpp"

#include "depthai_calls.hpp"
#include "sdk_error.hpp"
#include "sensor_resolution.hpp"

#include <utility>

namespace velmora {
namespace daiPlugin {

namespace {

using Port = NodeHandle::Port;

// Stands for "not connected": a pointer to it turns a later link into a no-op.
const Port absent;

// With the role "imu" the stream is named "velmora_imu"; the queue side in queue_sync.cpp builds
// the same name from the role, so both must change together.
const char *const kStreamPrefix = "velmora_";

// Passes every N-th frame whole and replaces the others by an empty frame
// with the same sequence number and device time, so that the script's
// stream stays in step with the other streams of a capture.
std::string keyFrameScript(int n) {
    // The counter starts at 0, so the first frame passes whole; with n = 6 frames 0, 6 and 12 do,
    // and 1 to 5 go out empty. Each input frame gives exactly one output frame. A frame type
    // without setTimestampDevice gets the device time through setTimestamp instead. The port names
    // 'in' and 'out' must match those asked of scriptInput and scriptOutput below.
    return "counter = 0\n"
           "emptyFrame = ImgFrame(0)\n"
           "while True:\n"
           "    frame = node.io['in'].get()\n"
           "    if counter % " +
        std::to_string(n) +
        " == 0: node.io['out'].send(frame)\n"
        "    else:\n"
        "        emptyFrame.setSequenceNum(frame.getSequenceNum())\n"
        "        s = getattr(emptyFrame, 'setTimestampDevice', None)\n"
        "        if callable(s): s(frame.getTimestampDevice())\n"
        "        else: emptyFrame.setTimestamp(frame.getTimestampDevice())\n"
        "        node.io['out'].send(emptyFrame)\n"
        "    counter = counter + 1\n";
}

// Links an output port to an input port when both are present.
void link(const Port &from, const Port &to) {
    if (from.present && to.present) depthaiCall(from.object, "link", to.object);
}

NodeHandle createMonoCamera(const pybind11::object &pipeline) {
    return NodeHandle(depthaiCall(pipeline, "createMonoCamera"), {"out", "inputControl"});
}

NodeHandle createXLinkOut(const pybind11::object &pipeline, const char *role) {
    NodeHandle out(depthaiCall(pipeline, "createXLinkOut"), {"input"});
    depthaiCall(out.node(), "setStreamName", std::string(kStreamPrefix) + role);
    return out;
}

NodeHandle createScript(const pybind11::object &pipeline, const std::string &script) {
    // A Script's ports are items of its "inputs" and "outputs" objects, not attributes of the
    // node, so the handle reads these two objects and no ports.
    NodeHandle node(depthaiCall(pipeline, "create", depthaiValue("node.Script")), {}, {"inputs", "outputs"});
    depthaiCall(node.node(), "setScript", script);
    return node;
}

} // namespace

Pipeline::Pipeline(const pybind11::object &depthaiPipeline) : Pipeline(depthaiPipeline, Configuration()) {}

Pipeline::Pipeline(const pybind11::object &depthaiPipeline, const Configuration &configuration)
    : Pipeline(depthaiPipeline, configuration, Vio::MapperCallback()) {}

Pipeline::Pipeline(const pybind11::object &depthaiPipeline, const Configuration &configurationIn,
    const Vio::MapperCallback &onMapperOutput)
    : configuration(configurationIn), mapperCallback(onMapperOutput) {
    const pybind11::object &dai = depthaiPipeline;
    // Must come before the configuration text is generated and before the Script nodes are
    // decided, since both work from the changed configuration.
    if (mapperCallback || !configuration.aprilTagPath.empty()) configuration.useSlam = true;
    const Configuration &c = configuration;

    const bool rectified = c.rectified();
    // Colour, grey depth or the feature tracker each bring depth in, but only in stereo mode.
    const bool depth = c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth);
    // Depth is aligned to the rectified left picture: no depth without
    // rectification.
    if (depth && !rectified) {
        // Thrown before any node is created, so the caller's pipeline is still untouched here.
        throw sdkError("this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not "
                       "supported");
    }
    velmoraConfigurationYAML = c.generateVioConfigurationYaml();

    imu = NodeHandle(depthaiCall(dai, "createIMU"), {"out"});
    xoutImu = createXLinkOut(dai, "imu");
    if (c.imuFrequencyHz != 0) {
        sdkWarning("ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and gyroFrequencyHz instead");
    }
    depthaiCall(imu.node(), "enableIMUSensor", depthaiValue("IMUSensor.ACCELEROMETER_RAW"), c.accFrequencyHz);
    depthaiCall(imu.node(), "enableIMUSensor", depthaiValue("IMUSensor.GYROSCOPE_RAW"), c.gyroFrequencyHz);
    // Batches keep the USB traffic down; fastImu trades that for latency.
    depthaiCall(imu.node(), "setBatchReportThreshold", c.fastImu ? 0 : 8);
    depthaiCall(imu.node(), "setMaxBatchReports", c.fastImu ? 0 : 15);
    link(imu.port("out"), xoutImu.port("input"));

    // IMU only: every camera, stream and control handle stays absent, while the configuration text
    // and the IMU stream are ready.
    if (c.disableCameras) return;

    if (rectified || depth) {
        stereo = NodeHandle(depthaiCall(dai, "createStereoDepth"),
            {"left", "right", "syncedLeft", "syncedRight", "depth", "rectifiedLeft", "rectifiedRight"},
            {"initialConfig"});
        const pybind11::object &node = stereo.node();
        if (depth) {
            depthaiCall(node, "setLeftRightCheck", true);
            // In depth mode exactly one of subpixel and extended disparity is on:
            // extendedDisparity = false gives subpixel here and switches the extended mode off
            // below.
            depthaiCall(node, "setSubpixel", !c.extendedDisparity);
            depthaiCall(node, "setDepthAlign",
                depthaiValue("RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT"));
        } else {
            // Rectification only: the matcher's output is not used.
            const pybind11::object &initialConfig = stereo.object("initialConfig");
            depthaiCall(initialConfig, "setConfidenceThreshold", 200);
            depthaiCall(initialConfig, "setMedianFilter", depthaiValue("StereoDepthProperties.MedianFilter.MEDIAN_OFF"));
            depthaiCall(node, "setRectifyEdgeFillColor", 0);
            depthaiCall(node, "setLeftRightCheck", false);
            depthaiCall(node, "setSubpixel", false);
        }
        depthaiCall(node, "setExtendedDisparity", c.extendedDisparity);
        depthaiCall(node, "setRectification", true);
    }

    // One choice serves both mono cameras, and its height also selects the colour preview size.
    const MonoResolution mono = monoResolution(c.inputResolution);

    if (c.useColor) {
        // In stereo mode colour always brings depth with it, so this asks for the feature tracker
        // whenever useColor and useStereo are both set. The IMU and stereo nodes are already in
        // the caller's pipeline by now and stay there.
        if (depth && !c.useFeatureTracker) throw sdkError("RGBD is currently not supported without feature tracker");
        if (!depth && c.useStereo) throw sdkError("useColor requires useDepth or !useStereo");
        const ColorResolution resolution = colorResolution("1080p", mono.height);
        color = NodeHandle(depthaiCall(dai, "createColorCamera"), {"isp", "video", "preview", "inputControl"},
            {"initialControl"});
        depthaiCall(color.node(), "setBoardSocket", depthaiValue("CameraBoardSocket.CAM_A"));
        depthaiCall(color.node(), "setResolution", depthaiValue(resolution.value));
        depthaiCall(color.node(), "setColorOrder", depthaiValue("ColorCameraProperties.ColorOrder.RGB"));
        depthaiCall(color.node(), "setPreviewSize", resolution.previewWidth, resolution.previewHeight);
    }

    // A stereo node needs both cameras even when useStereo is off. Without one, single-camera mode
    // creates only the right camera, or no mono camera at all when colour takes its place.
    if (c.useStereo || stereo.present()) monoLeft = createMonoCamera(dai);
    if (stereo.present() || c.useStereo || (!color.present() && !c.useStereo)) monoRight = createMonoCamera(dai);
    const std::pair<NodeHandle *, const char *> monoSockets[] = {
        {&monoLeft, "CameraBoardSocket.CAM_B"}, {&monoRight, "CameraBoardSocket.CAM_C"}};
    for (const auto &[camera, socket] : monoSockets) {
        if (!camera->present()) continue;
        depthaiCall(camera->node(), "setBoardSocket", depthaiValue(socket));
        depthaiCall(camera->node(), "setResolution", depthaiValue(mono.value));
    }
    // share() of an absent handle is absent too, so in single-camera mode without a stereo node
    // monoSecondary is simply absent.
    monoPrimary = (c.useStereo ? monoLeft : monoRight).share();
    monoSecondary = (c.useStereo ? monoRight : monoLeft).share();

    // Image streams; with the feature tracker and depth the session needs
    // no pictures but the key-frame Scripts'.
    if (!(c.useFeatureTracker && depth)) {
        xoutPrimary = createXLinkOut(dai, "primary");
        // Grey depth sends the primary picture and the depth map, so the second picture has no
        // stream.
        if (c.useStereo && !c.useGrayDepth) xoutSecondary = createXLinkOut(dai, "secondary");
    }
    // With colour the primary stream does not carry a left or right picture, so both handles stay
    // absent and the stereo node's pictures find no stream to go to.
    if (!color.present()) {
        xoutLeft = (c.useStereo ? xoutPrimary : xoutSecondary).share();
        xoutRight = (c.useStereo ? xoutSecondary : xoutPrimary).share();
    }
    // Where the left and right camera pictures go, and the primary camera's
    // when there is no stereo node; absent ports link nothing.
    const Port *leftTarget = &xoutLeft.port("input");
    const Port *rightTarget = &xoutRight.port("input");
    const Port *primaryFeed = &xoutPrimary.port("input");

    if (c.useFeatureTracker) {
        featureTracker = NodeHandle(
            depthaiCall(dai, "createFeatureTracker"), {"inputImage", "passthroughInputImage", "outputFeatures"});
        depthaiCall(featureTracker.node(), "setHardwareResources", 2, 2);
        xoutFeatures = createXLinkOut(dai, "trackedFeatures");
        const Port &trackerInput = featureTracker.port("inputImage");
        if (color.present()) {
            // Colour reaches the tracker through this conversion: preview, then GRAY8, then
            // inputImage. That is why primaryFeed becomes absent below; otherwise the final wiring
            // would also link the colour preview straight to the primary stream.
            imageManip = NodeHandle(depthaiCall(dai, "createImageManip"), {"inputImage", "out"}, {"initialConfig"});
            link(color.port("preview"), imageManip.port("inputImage"));
            depthaiCall(imageManip.object("initialConfig"), "setFrameType", depthaiValue("ImgFrame.Type.GRAY8"));
            link(imageManip.port("out"), trackerInput);
            primaryFeed = &absent;
        } else {
            // The tracker takes the primary camera's pictures.
            const Port *secondaryInput = &xoutSecondary.port("input");
            // The primary camera is the left one in stereo mode and the right one otherwise, so
            // the tracker takes over that side's target and the other side keeps the secondary
            // stream, if there is one.
            if (c.useStereo) {
                leftTarget = &trackerInput;
                rightTarget = secondaryInput;
            } else {
                rightTarget = &trackerInput;
                leftTarget = secondaryInput;
            }
            // Used only without a stereo node and in single-camera mode, where the source is
            // linked to this one target.
            primaryFeed = &trackerInput;
        }
        // Present only without depth. The primary stream is now fed by the tracker's passthrough
        // instead of the camera, since the targets above no longer point at it.
        if (xoutPrimary.present()) {
            // The features' pictures themselves stay on the device.
            link(featureTracker.port("passthroughInputImage"), xoutPrimary.port("input"));
            depthaiCall(xoutPrimary.node(), "setMetadataOnly", true);
        }
        link(featureTracker.port("outputFeatures"), xoutFeatures.port("input"));
    }

    const Port *primaryScriptInput = &absent;
    const Port *secondaryScriptInput = &absent;
    const Port *leftScriptInput = &absent;
    const Port *rightScriptInput = &absent;
    if (c.useSlam && c.useFeatureTracker) {
        // SLAM needs pictures of its key-frame candidates, which the tracked
        // features do not carry.
        const std::string script = keyFrameScript(c.keyframeCandidateEveryNthFrame);
        primaryScript = createScript(dai, script);
        xoutPrimaryScript = createXLinkOut(dai, "primaryScript");
        link(primaryScript.scriptOutput("out"), xoutPrimaryScript.port("input"));
        // The second Script needs a second mono picture; with colour the only key-frame pictures
        // are the colour previews.
        if ((c.useStereo || stereo.present()) && !color.present()) {
            secondaryScript = createScript(dai, script);
            xoutSecondaryScript = createXLinkOut(dai, "secondaryScript");
            link(secondaryScript.scriptOutput("out"), xoutSecondaryScript.port("input"));
        }
        // The address stays valid because scriptInput keeps its ports in a map, whose entries do
        // not move when others are added.
        primaryScriptInput = &primaryScript.scriptInput("in");
        if (secondaryScript.present()) secondaryScriptInput = &secondaryScript.scriptInput("in");
        if (!color.present()) {
            // Same swap as for the cameras: left is primary in stereo mode, secondary otherwise.
            leftScriptInput = c.useStereo ? primaryScriptInput : secondaryScriptInput;
            rightScriptInput = c.useStereo ? secondaryScriptInput : primaryScriptInput;
        }
    }

    if (stereo.present()) {
        link(monoLeft.port("out"), stereo.port("left"));
        link(monoRight.port("out"), stereo.port("right"));
        // In the colour case the mono pictures bypass the Scripts, whose left and right inputs are
        // still absent, and the preview feeds the primary Script instead.
        if (color.present()) link(color.port("preview"), *primaryScriptInput);
        const Port &leftSource = stereo.port(rectified ? "rectifiedLeft" : "syncedLeft");
        const Port &rightSource = stereo.port(rectified ? "rectifiedRight" : "syncedRight");
        // One output may feed several inputs: the left picture goes to the tracker or stream and,
        // with SLAM, to its Script as well.
        link(leftSource, *leftTarget);
        link(leftSource, *leftScriptInput);
        link(rightSource, *rightTarget);
        link(rightSource, *rightScriptInput);
        if (depth) {
            xoutDepth = createXLinkOut(dai, "depth");
            link(stereo.port("depth"), xoutDepth.port("input"));
        }
    } else if (c.useStereo) {
        // Stereo mode without a stereo node: the camera pictures go out as they are, along the
        // same targets as the rectified ones above.
        link(monoLeft.port("out"), *leftTarget);
        link(monoLeft.port("out"), *leftScriptInput);
        link(monoRight.port("out"), *rightTarget);
        link(monoRight.port("out"), *rightScriptInput);
    } else {
        // Single-camera mode: colour if it was created, else the right mono camera, which
        // monoPrimary stands for here. With colour and the tracker, primaryFeed is absent and only
        // the Script link may remain.
        const Port &source = color.present() ? color.port("preview") : monoPrimary.port("out");
        link(source, *primaryFeed);
        link(source, *primaryScriptInput);
    }

    if (c.useVioAutoExposure) {
        if (c.useFeatureTracker && !c.useSlam) {
            // Only a warning: the control stream is still created and linked.
            sdkWarning("useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False");
        }
        xinControl = NodeHandle(depthaiCall(dai, "createXLinkIn"), {"out"});
        depthaiCall(xinControl.node(), "setStreamName", std::string(kStreamPrefix) + "control");
        // One control stream drives every camera that exists, so they all receive the same
        // commands; cameras that were not created are skipped by link.
        link(xinControl.port("out"), monoRight.port("inputControl"));
        link(xinControl.port("out"), monoLeft.port("inputControl"));
        link(xinControl.port("out"), color.port("inputControl"));
    }
}

} // namespace daiPlugin
} // namespace velmora
