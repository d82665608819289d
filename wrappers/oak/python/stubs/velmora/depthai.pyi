"""Type stubs of the submodule velmora.depthai: the depth-camera plugin.

The depthai objects (pipelines, nodes, devices, messages) are typed Any:
the plugin drives them by name."""

from typing import Any, Callable, Dict, List, Optional, Sequence, Union, overload

from velmora import CameraPose, Pose, Vector3d, VioOutput, WgsCoordinates
from velmora import mapping

_Matrix = Sequence[Sequence[float]]
_Text = Union[str, bytes, bytearray]
_Hook = Optional[Callable[[Any], object]]
MapperCallback = Callable[[mapping.MapperOutput], object]

class Configuration:
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, **kwargs: Any) -> None: ...
    useStereo: bool
    useSlam: bool
    useGrayDepth: bool
    mapSavePath: str
    mapLoadPath: str
    useVioAutoExposure: bool
    aprilTagPath: str
    useFeatureTracker: bool
    fastVio: bool
    forceRectified: bool
    forceUnrectified: bool
    useColor: bool
    meshRectification: bool
    depthScaleCorrection: bool
    extendedDisparity: bool
    fastImu: bool
    useReaderThread: bool
    imuFrequencyHz: int
    accFrequencyHz: int
    gyroFrequencyHz: int
    keyframeCandidateEveryNthFrame: int
    ensureSufficientUsbSpeed: bool
    silenceUsbWarnings: bool
    monoQueueSize: int
    depthQueueSize: int
    imuQueueSize: int
    inputResolution: str
    recordingFolder: str
    recordingOnly: bool
    disableCameras: bool
    imuToGnss: Optional[Vector3d]
    # Reads as a new Dict[str, str]; any value is stored as its str().
    internalParameters: Dict[str, Any]
    def update(self, **kwargs: Any) -> None: ...
    def asDict(self) -> Dict[str, Any]: ...

class Hooks:
    """Reading a hook that was never assigned raises TypeError."""
    imu: _Hook
    monoPrimary: _Hook
    monoSecondary: _Hook
    depth: _Hook
    color: _Hook
    trackedFeatures: _Hook

class Pipeline:
    @overload
    def __init__(self, pipeline: Any, /) -> None: ...
    @overload
    def __init__(self, pipeline: Any, configuration: Configuration, /) -> None: ...
    @overload
    def __init__(self, pipeline: Any, configuration: Configuration, onMapperOutput: Optional[MapperCallback], /) -> None: ...
    @overload
    def __init__(self, pipeline: Any, /, **kwargs: Any) -> None: ...
    def startSession(self, device: Any, /) -> Session: ...
    @property
    def hooks(self) -> Hooks: ...
    @property
    def imuToCameraLeft(self) -> List[List[float]]: ...
    @imuToCameraLeft.setter
    def imuToCameraLeft(self, matrix: _Matrix) -> None: ...
    @property
    def velmoraConfigurationYAML(self) -> str: ...
    @velmoraConfigurationYAML.setter
    def velmoraConfigurationYAML(self, text: _Text) -> None: ...
    imu: Any
    monoLeft: Any
    monoRight: Any
    monoPrimary: Any
    monoSecondary: Any
    color: Any
    stereo: Any
    featureTracker: Any
    xoutImu: Any
    xoutLeft: Any
    xoutRight: Any
    xoutFeatures: Any
    xoutDepth: Any

class Session:
    def hasOutput(self) -> bool: ...
    def work(self) -> bool: ...
    def getOutput(self) -> Optional[VioOutput]: ...
    def waitForOutput(self) -> VioOutput: ...
    def addTrigger(self, time: float, tag: int, /) -> None: ...
    def addAbsolutePose(self, pose: Pose, positionCovariance: _Matrix, orientationVariance: float, /) -> None: ...
    def addGnss(self, time: float, coordinates: WgsCoordinates, enuPositionCovariance: _Matrix, /) -> None: ...
    def getRgbCameraPose(self, output: VioOutput, /) -> CameraPose: ...
    def close(self) -> None: ...
    def __enter__(self) -> Session: ...
    def __exit__(self, excType: object, excValue: object, traceback: object, /) -> None: ...
