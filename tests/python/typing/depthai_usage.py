"""A small program written against the depthai submodule's type stubs; mypy
--strict must accept it (tests/python/test_typing.py). It is only
type-checked, never run."""

from typing import Any, List

import velmora
from velmora import depthai as vd


def track(daiPipeline: Any, makeDevice: Any) -> List[float]:
    configuration = vd.Configuration(useSlam=True, recordingFolder='recording')
    configuration.monoQueueSize = 4
    configuration.internalParameters = {'maxSuccessfulVisualUpdates': 10}
    configuration.imuToGnss = velmora.Vector3d()
    keyFrames: List[int] = []

    def on_map(output: velmora.mapping.MapperOutput) -> None:
        keyFrames.append(len(output.map.keyFrames))

    pipeline = vd.Pipeline(daiPipeline, configuration, on_map)
    pipeline.hooks.imu = lambda message: None
    pipeline.imuToCameraLeft = [[1.0, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    assert vd.Pipeline(daiPipeline, useStereo=False).velmoraConfigurationYAML
    times: List[float] = []
    with pipeline.startSession(makeDevice()) as session:
        while len(times) < 10:
            output = session.waitForOutput()
            times.append(output.pose.time)
            color: velmora.CameraPose = session.getRgbCameraPose(output)
            assert color.camera.getIntrinsicMatrix().shape == (3, 3)
        session.addTrigger(times[-1], 1)
        session.addAbsolutePose(output.pose, [[1, 0, 0], [0, 1, 0], [0, 0, 1]], -1.0)
        waiting = session.getOutput()
        if waiting is not None:
            times.append(waiting.pose.time)
    return times
