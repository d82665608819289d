"""Device pipelines built by hand, node by node, the way Velmora's
depth-camera plugin builds them from its configuration, for the tests of the
simulated device (tests/python/simulated_depthai)."""

import depthai as dai


def stored_calibration_device(calibration, monoSize, colorSize):
    """A simulated device storing `calibration` (a simulation.DeviceCalibration)
    with no captures to play: it runs an IMU-only graph, and only its stored
    calibration is read."""
    pipeline = dai.Pipeline()
    imu = pipeline.createIMU()
    out = pipeline.createXLinkOut()
    out.setStreamName('velmora_imu')
    for sensor in (dai.IMUSensor.ACCELEROMETER_RAW, dai.IMUSensor.GYROSCOPE_RAW):
        imu.enableIMUSensor(sensor, 400)
    imu.out.link(out.input)
    source = dai.simulation.CaptureSource(calibration, tuple(monoSize), tuple(colorSize) if colorSize else None,
                                          captures=[])
    return dai.Device(pipeline, source, pace=None)


def key_frame_script(n):
    return dai.simulation.keyFrameScript(n)


class Built:
    """The nodes a build made, by role (absent ones are None)."""

    def __init__(self):
        for name in ('imu', 'monoLeft', 'monoRight', 'color', 'imageManip', 'stereo', 'featureTracker',
                     'primaryScript', 'secondaryScript', 'xinControl', 'xoutPrimary', 'xoutSecondary'):
            setattr(self, name, None)
        self.streams = []


def build(pipeline, useStereo=True, useFeatureTracker=True, useColor=False, useGrayDepth=False,
          forceRectified=False, forceUnrectified=False, useSlam=False, keyframeCandidateEveryNthFrame=6,
          extendedDisparity=False, fastImu=False, useVioAutoExposure=False, inputResolution='400p',
          accFrequencyHz=500, gyroFrequencyHz=400):
    b = Built()

    def xout(name):
        node = pipeline.createXLinkOut()
        node.setStreamName('velmora_' + name)
        b.streams.append('velmora_' + name)
        return node

    rectified = (useStereo or forceRectified) and not forceUnrectified
    depth = useStereo and (useFeatureTracker or useColor or useGrayDepth)
    assert not (depth and not rectified)

    b.imu = pipeline.createIMU()
    xoutImu = xout('imu')
    b.imu.enableIMUSensor(dai.IMUSensor.ACCELEROMETER_RAW, accFrequencyHz)
    b.imu.enableIMUSensor(dai.IMUSensor.GYROSCOPE_RAW, gyroFrequencyHz)
    b.imu.setBatchReportThreshold(0 if fastImu else 8)
    b.imu.setMaxBatchReports(0 if fastImu else 15)
    b.imu.out.link(xoutImu.input)

    if rectified or depth:
        b.stereo = pipeline.createStereoDepth()
        if depth:
            b.stereo.setLeftRightCheck(True)
            b.stereo.setSubpixel(not extendedDisparity)
            b.stereo.setDepthAlign(dai.RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT)
        else:
            b.stereo.initialConfig.setConfidenceThreshold(200)
            b.stereo.initialConfig.setMedianFilter(dai.StereoDepthProperties.MedianFilter.MEDIAN_OFF)
            b.stereo.setRectifyEdgeFillColor(0)
            b.stereo.setLeftRightCheck(False)
            b.stereo.setSubpixel(False)
        b.stereo.setExtendedDisparity(extendedDisparity)
        b.stereo.setRectification(True)

    resolution = {'400p': dai.MonoCameraProperties.SensorResolution.THE_400_P,
                  '800p': dai.MonoCameraProperties.SensorResolution.THE_800_P}[inputResolution]
    height = 400 if inputResolution == '400p' else 800

    if useColor:
        b.color = pipeline.createColorCamera()
        b.color.setBoardSocket(dai.CameraBoardSocket.CAM_A)
        b.color.setResolution(dai.ColorCameraProperties.SensorResolution.THE_1080_P)
        b.color.setColorOrder(dai.ColorCameraProperties.ColorOrder.RGB)
        b.color.setPreviewSize(*((640, 360) if height == 400 else (1280, 720)))

    if useStereo or b.stereo:
        b.monoLeft = pipeline.createMonoCamera()
    if b.stereo or useStereo or (not b.color and not useStereo):
        b.monoRight = pipeline.createMonoCamera()
    for camera, socket in ((b.monoLeft, dai.CameraBoardSocket.CAM_B), (b.monoRight, dai.CameraBoardSocket.CAM_C)):
        if camera:
            camera.setBoardSocket(socket)
            camera.setResolution(resolution)
    monoPrimary = b.monoLeft if useStereo else b.monoRight

    if not (useFeatureTracker and depth):
        b.xoutPrimary = xout('primary')
        if useStereo and not useGrayDepth:
            b.xoutSecondary = xout('secondary')
    xoutLeft = xoutRight = None
    if not b.color:
        xoutLeft, xoutRight = (b.xoutPrimary, b.xoutSecondary) if useStereo else (b.xoutSecondary, b.xoutPrimary)
    leftTarget = xoutLeft.input if xoutLeft else None
    rightTarget = xoutRight.input if xoutRight else None

    primaryFeed = b.xoutPrimary.input if b.xoutPrimary else None
    if useFeatureTracker:
        b.featureTracker = pipeline.createFeatureTracker()
        b.featureTracker.setHardwareResources(2, 2)
        xoutFeatures = xout('trackedFeatures')
        if b.color:
            b.imageManip = pipeline.createImageManip()
            b.color.preview.link(b.imageManip.inputImage)
            b.imageManip.initialConfig.setFrameType(dai.ImgFrame.Type.GRAY8)
            b.imageManip.out.link(b.featureTracker.inputImage)
            primaryFeed = None
        else:
            secondaryInput = b.xoutSecondary.input if b.xoutSecondary else None
            if useStereo:
                leftTarget, rightTarget = b.featureTracker.inputImage, secondaryInput
            else:
                rightTarget, leftTarget = b.featureTracker.inputImage, secondaryInput
            primaryFeed = b.featureTracker.inputImage
        if b.xoutPrimary:
            b.featureTracker.passthroughInputImage.link(b.xoutPrimary.input)
            b.xoutPrimary.setMetadataOnly(True)
        b.featureTracker.outputFeatures.link(xoutFeatures.input)

    primaryScriptInput = secondaryScriptInput = leftScriptInput = rightScriptInput = None
    if useSlam and useFeatureTracker:
        b.primaryScript = pipeline.create(dai.node.Script)
        b.primaryScript.setScript(key_frame_script(keyframeCandidateEveryNthFrame))
        b.primaryScript.outputs['out'].link(xout('primaryScript').input)
        primaryScriptInput = b.primaryScript.inputs['in']
        if (useStereo or b.stereo) and not b.color:
            b.secondaryScript = pipeline.create(dai.node.Script)
            b.secondaryScript.setScript(key_frame_script(keyframeCandidateEveryNthFrame))
            b.secondaryScript.outputs['out'].link(xout('secondaryScript').input)
            secondaryScriptInput = b.secondaryScript.inputs['in']
        if not b.color:
            if useStereo:
                leftScriptInput, rightScriptInput = primaryScriptInput, secondaryScriptInput
            else:
                leftScriptInput, rightScriptInput = secondaryScriptInput, primaryScriptInput

    if b.stereo:
        b.monoLeft.out.link(b.stereo.left)
        b.monoRight.out.link(b.stereo.right)
        if b.color and primaryScriptInput:
            b.color.preview.link(primaryScriptInput)
        leftSource = b.stereo.rectifiedLeft if rectified else b.stereo.syncedLeft
        rightSource = b.stereo.rectifiedRight if rectified else b.stereo.syncedRight
        for source, targets in ((leftSource, (leftTarget, leftScriptInput)),
                                (rightSource, (rightTarget, rightScriptInput))):
            for target in targets:
                if target:
                    source.link(target)
        if depth:
            b.stereo.depth.link(xout('depth').input)
    elif useStereo:
        for source, targets in ((b.monoLeft.out, (leftTarget, leftScriptInput)),
                                (b.monoRight.out, (rightTarget, rightScriptInput))):
            for target in targets:
                if target:
                    source.link(target)
    else:
        source = b.color.preview if b.color else monoPrimary.out
        for target in (primaryFeed, primaryScriptInput):
            if target:
                source.link(target)

    if useVioAutoExposure:
        b.xinControl = pipeline.createXLinkIn()
        b.xinControl.setStreamName('velmora_control')
        for camera in (b.monoRight, b.monoLeft, b.color):
            if camera:
                b.xinControl.out.link(camera.inputControl)
    return b
