"""Type stubs of the extension module velmora (checked with mypy --strict)."""

import os
from typing import Any, Callable, ClassVar, Dict, List, Optional, Sequence, TypedDict, Union, overload

import numpy
import numpy.typing

from velmora import depthai as depthai
from velmora import mapping as mapping

_Path = Union[str, bytes, bytearray, os.PathLike[str], os.PathLike[bytes]]
_Matrix = Sequence[Sequence[float]]

class _Enumeration:
    """What both enumerations offer (not a class of the module)."""
    def __init__(self, value: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...

class TrackingStatus(_Enumeration):
    INIT: ClassVar[TrackingStatus]
    TRACKING: ClassVar[TrackingStatus]
    LOST_TRACKING: ClassVar[TrackingStatus]
    __members__: ClassVar[Dict[str, TrackingStatus]]

class ColorFormat(_Enumeration):
    NONE: ClassVar[ColorFormat]
    GRAY: ClassVar[ColorFormat]
    RGB: ClassVar[ColorFormat]
    RGBA: ClassVar[ColorFormat]
    GRAY16: ClassVar[ColorFormat]
    __members__: ClassVar[Dict[str, ColorFormat]]

class _Vector3:
    """What both vector classes offer (not a class of the module)."""
    x: float
    y: float
    z: float
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, x: float, y: float, z: float, /) -> None: ...

class Vector3d(_Vector3):
    """Vector in R^3 (double precision)."""

class Vector3f(_Vector3):
    """Vector in R^3 (single precision: values are rounded when stored)."""

class Quaternion:
    """Hamilton quaternion; a pose's orientation is local-to-world."""
    w: float
    x: float
    y: float
    z: float

class Pose:
    time: float
    position: Vector3d
    orientation: Quaternion
    def asMatrix(self) -> numpy.typing.NDArray[numpy.float64]: ...
    @staticmethod
    def fromMatrix(time: float, matrix: _Matrix, /) -> Pose: ...

class WgsCoordinates:
    latitude: float
    longitude: float
    altitude: float
    def __init__(self) -> None: ...

class GnssVioOutput:
    @property
    def coordinates(self) -> WgsCoordinates: ...
    @property
    def orientation(self) -> Quaternion: ...
    @property
    def velocity(self) -> Vector3d: ...
    @property
    def enuPositionCovariance(self) -> List[List[float]]:
        """ENU position uncertainty, 3x3 covariance matrix in square metres (m^2)."""
        ...
    @property
    def velocityCovariance(self) -> List[List[float]]:
        """ENU velocity uncertainty, 3x3 covariance matrix in (m/s)^2."""
        ...
    def getEnuCameraPose(self, cameraIndex: int, origin: WgsCoordinates, /) -> CameraPose: ...

class Camera:
    def getIntrinsicMatrix(self) -> numpy.typing.NDArray[numpy.float64]: ...
    def getProjectionMatrixOpenGL(self, nearPlane: float, farPlane: float, /) -> numpy.typing.NDArray[numpy.float64]: ...

class CameraPose:
    @property
    def pose(self) -> Pose: ...
    @property
    def camera(self) -> Camera: ...
    def getWorldToCameraMatrix(self) -> numpy.typing.NDArray[numpy.float64]: ...
    def getCameraToWorldMatrix(self) -> numpy.typing.NDArray[numpy.float64]: ...
    def getPosition(self) -> Vector3d: ...

class VioOutput:
    @property
    def status(self) -> TrackingStatus: ...
    @property
    def pose(self) -> Pose: ...
    @property
    def positionCovariance(self) -> numpy.typing.NDArray[numpy.float64]:
        """Position uncertainty of the world-frame pose, 3x3 covariance matrix in square metres (m^2)."""
        ...
    @property
    def velocityCovariance(self) -> numpy.typing.NDArray[numpy.float64]:
        """World-frame velocity uncertainty, 3x3 covariance matrix in (m/s)^2."""
        ...
    @property
    def velocity(self) -> Vector3d: ...
    @property
    def angularVelocity(self) -> Vector3d: ...
    @property
    def poseTrail(self) -> List[Pose]: ...
    @property
    def tag(self) -> int: ...
    @property
    def globalPose(self) -> Optional[GnssVioOutput]: ...
    def getCameraPose(self, cameraIndex: int, /) -> CameraPose: ...
    def asJson(self) -> str: ...

class Bitmap:
    """Pixels of an image. numpy.asarray(bitmap) is a read-only view without a copy."""
    def toArray(self) -> numpy.typing.NDArray[Any]: ...
    def getWidth(self) -> int: ...
    def getHeight(self) -> int: ...
    def getColorFormat(self) -> ColorFormat: ...

class Frame:
    @property
    def index(self) -> int: ...
    @property
    def cameraPose(self) -> CameraPose: ...
    @property
    def image(self) -> Optional[Bitmap]: ...

class _SkippedEntry(TypedDict):
    """One kind of thing a replay left out (not a class of the module)."""
    camera: int
    reason: str
    count: int
    which: str
    declared: bool

class _ReplayReport(TypedDict):
    """What Replay.getReport returns (not a class of the module)."""
    complete: bool
    playedToEnd: bool
    cutShort: bool
    linesSkipped: int
    framesSkipped: int
    framesWithoutPictures: int
    skipped: List[_SkippedEntry]

OutputCallback = Callable[[VioOutput], object]
ExtendedOutputCallback = Callable[[VioOutput, List[Frame]], object]
MapperCallback = Callable[[mapping.MapperOutput], object]

class Replay:
    """Plays a recording folder back into a fresh engine; see help(velmora.Replay)."""
    @overload
    def __init__(self, folder: _Path, *, mapperCallback: Optional[MapperCallback] = None,
                 configuration: Dict[Union[str, bytes], Any] = ...) -> None: ...
    @overload
    def __init__(self, folder: _Path, mapperCallback: Optional[MapperCallback], *,
                 configuration: Dict[Union[str, bytes], Any] = ...) -> None: ...
    def setPlaybackSpeed(self, speed: float, /) -> None: ...
    def startReplay(self) -> None: ...
    def runReplay(self) -> None: ...
    def close(self) -> None: ...
    def setOutputCallback(self, callback: Optional[OutputCallback], /) -> None: ...
    def setExtendedOutputCallback(self, callback: Optional[ExtendedOutputCallback], /) -> None: ...
    def getReport(self) -> _ReplayReport: ...
    def __enter__(self) -> Replay: ...
    def __exit__(self, excType: object, excValue: object, traceback: object, /) -> None: ...
