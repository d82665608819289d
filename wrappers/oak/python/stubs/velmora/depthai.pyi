"""Type stubs of the submodule velmora.depthai: the depth-camera plugin."""

from typing import Any, Dict, Optional, overload

from velmora import Vector3d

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
