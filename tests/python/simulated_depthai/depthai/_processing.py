"""The picture work of the simulated device's nodes, with OpenCV: exposure,
stereo rectification, stereo depth and feature tracking."""

import re

import cv2
import numpy as np


def applyExposure(picture, gain):
    """The picture taken with `gain` times the light (exposure time times
    sensitivity against the capture's own), saturated at 255."""
    if gain == 1.0:
        return picture
    return cv2.convertScaleAbs(picture, alpha=gain)


class StereoPair:
    """Rectification and depth of the stereo pair at the pictures' size.

    Both rectified pictures use the right camera's intrinsic matrix at that
    size, with the rotations of cv2.stereoRectify (the calibration handler's
    rectification rotations): the same matrix on both sides puts matching
    points on one row. Depth is cv2.StereoSGBM's disparity of the rectified
    pair, turned into millimetres along the rectified left camera's axis
    (f * baseline / disparity), 0 where the matcher found none.

    In sub-pixel mode the disparity then takes one Lucas-Kanade step over an
    11 x 11 window: the matcher's own sub-pixel interpolation pulls
    disparities towards whole pixels, which at a few pixels of disparity
    (a wall some metres away) is a depth error of several per cent. Without
    sub-pixel mode disparities are whole pixels, as a device gives them."""

    def __init__(self, calibration, size, *, leftRightCheck, subpixel, extendedDisparity, edgeFillColor):
        width, height = size
        left, right = calibration.stereoLeft, calibration.stereoRight
        leftIntrinsics = calibration.intrinsics(left, width, height)
        rightIntrinsics = calibration.intrinsics(right, width, height)
        rotationLeft, rotationRight = calibration.stereoRectification()
        self._maps = []
        for intrinsics, socket, rotation in ((leftIntrinsics, left, rotationLeft),
                                             (rightIntrinsics, right, rotationRight)):
            distortion = np.array(calibration.camera(socket).distortion)
            self._maps.append(cv2.initUndistortRectifyMap(
                intrinsics, distortion, rotation, rightIntrinsics, (width, height), cv2.CV_16SC2))
        self._fill = edgeFillColor
        baselineMetres = np.linalg.norm(calibration.extrinsics(left, right)[:3, 3]) / 100.0
        # Depth in mm = focal (px) * baseline (mm) / disparity (px).
        self._depthNumerator = rightIntrinsics[0, 0] * baselineMetres * 1000.0
        self._subpixel = subpixel
        self._columns = np.tile(np.arange(width, dtype=np.float32), (height, 1))
        self._rows = np.repeat(np.arange(height, dtype=np.float32)[:, None], width, axis=1)
        blockSize = 5
        self._matcher = cv2.StereoSGBM_create(
            minDisparity=0, numDisparities=192 if extendedDisparity else 96, blockSize=blockSize,
            P1=8 * blockSize * blockSize, P2=32 * blockSize * blockSize,
            disp12MaxDiff=1 if leftRightCheck else -1, preFilterCap=63, uniquenessRatio=10,
            speckleWindowSize=100, speckleRange=2, mode=cv2.STEREO_SGBM_MODE_SGBM_3WAY)

    def rectify(self, picture, side):
        first, second = self._maps[side]
        return cv2.remap(picture, first, second, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                         borderValue=self._fill)

    def _refine(self, left, right, disparity, valid):
        """One Gauss-Newton step of L(x) = R(x - d) per pixel, summed over
        the window, from the matcher's disparity d (pixels)."""
        left = left.astype(np.float32)
        warped = cv2.remap(right.astype(np.float32), self._columns - disparity, self._rows, cv2.INTER_LINEAR,
                           borderMode=cv2.BORDER_REPLICATE)
        gradient = cv2.Sobel(warped, cv2.CV_32F, 1, 0, ksize=3, scale=0.125)
        window = (11, 11)
        numerator = cv2.boxFilter(gradient * (left - warped), -1, window, normalize=False)
        denominator = cv2.boxFilter(gradient * gradient, -1, window, normalize=False)
        # A textureless window gives no step; no step exceeds half a pixel,
        # the matcher's own resolution.
        step = np.zeros_like(disparity)
        np.divide(-numerator, denominator, out=step, where=denominator > 1e-3)
        np.clip(step, -0.5, 0.5, out=step)
        return np.where(valid, disparity + step, disparity)

    def depth(self, rectifiedLeft, rectifiedRight):
        disparity = self._matcher.compute(rectifiedLeft, rectifiedRight).astype(np.float32) / 16.0
        valid = disparity > 0
        if self._subpixel:
            disparity = self._refine(rectifiedLeft, rectifiedRight, disparity, valid)
            valid &= disparity > 0
        else:
            # Whole disparity steps, as the device gives them without sub-pixel mode.
            disparity = np.round(disparity)
            valid &= disparity > 0
        millimetres = np.zeros(disparity.shape, np.float32)
        np.divide(self._depthNumerator, disparity, out=millimetres, where=valid)
        depth = np.rint(np.minimum(millimetres, 65535.0)).astype(np.uint16)
        depth[~valid] = 0
        return depth


class FeatureTracker:
    """Corners found by cv2.goodFeaturesToTrack and followed from picture to
    picture by pyramidal Lucas-Kanade (cv2.calcOpticalFlowPyrLK), each with
    an id it keeps while it is tracked. A track ends when the flow fails,
    leaves the picture or does not come back to within a pixel when tracked
    backwards; new corners away from the kept ones top the set up to
    `maxFeatures`."""

    maxFeatures = 320
    minDistance = 10
    window = (15, 15)
    pyramidLevels = 3

    def __init__(self):
        self._previous = None
        self._points = np.zeros((0, 1, 2), np.float32)
        self._ids = np.zeros(0, np.int64)
        self._nextId = 0

    def track(self, picture):
        """The (ids, points) of the features in this picture: ids as an int
        array, points as an N x 2 float32 array of pixel positions."""
        height, width = picture.shape[:2]
        points, ids = self._points, self._ids
        if self._previous is not None and len(points):
            criteria = (cv2.TERM_CRITERIA_COUNT | cv2.TERM_CRITERIA_EPS, 30, 0.01)
            tracked, status, _ = cv2.calcOpticalFlowPyrLK(
                self._previous, picture, points, None, winSize=self.window, maxLevel=self.pyramidLevels,
                criteria=criteria)
            back, backStatus, _ = cv2.calcOpticalFlowPyrLK(
                picture, self._previous, tracked, None, winSize=self.window, maxLevel=self.pyramidLevels,
                criteria=criteria)
            roundTrip = np.linalg.norm((back - points).reshape(-1, 2), axis=1)
            position = tracked.reshape(-1, 2)
            keep = ((status.ravel() == 1) & (backStatus.ravel() == 1) & (roundTrip < 1.0)
                    & (position[:, 0] >= 0) & (position[:, 1] >= 0)
                    & (position[:, 0] <= width - 1) & (position[:, 1] <= height - 1))
            points, ids = tracked[keep], ids[keep]
        else:
            points, ids = points[:0], ids[:0]
        wanted = self.maxFeatures - len(points)
        if wanted > 0:
            mask = np.full((height, width), 255, np.uint8)
            for x, y in points.reshape(-1, 2):
                cv2.circle(mask, (int(round(x)), int(round(y))), self.minDistance, 0, -1)
            corners = cv2.goodFeaturesToTrack(picture, wanted, 0.01, self.minDistance, mask=mask)
            if corners is not None:
                corners = corners.astype(np.float32).reshape(-1, 1, 2)
                points = np.concatenate([points, corners])
                ids = np.concatenate([ids, np.arange(self._nextId, self._nextId + len(corners))])
                self._nextId += len(corners)
        self._previous = picture
        self._points, self._ids = points, ids
        return ids, points.reshape(-1, 2)


def keyFrameScript(n):
    """The key-frame script text for every n-th frame."""
    return ''.join(line + '\n' for line in (
        'counter = 0',
        'emptyFrame = ImgFrame(0)',
        'while True:',
        "    frame = node.io['in'].get()",
        "    if counter %% %d == 0: node.io['out'].send(frame)" % n,
        '    else:',
        '        emptyFrame.setSequenceNum(frame.getSequenceNum())',
        "        s = getattr(emptyFrame, 'setTimestampDevice', None)",
        '        if callable(s): s(frame.getTimestampDevice())',
        '        else: emptyFrame.setTimestamp(frame.getTimestampDevice())',
        "        node.io['out'].send(emptyFrame)",
        '    counter = counter + 1'))


def keyFrameInterval(script):
    """N of a key-frame script text, or None for any other text."""
    if script is None:
        return None
    match = re.search(r"if counter % (\d+) == 0:", script)
    if not match or int(match.group(1)) < 1:
        return None
    n = int(match.group(1))
    return n if script == keyFrameScript(n) else None
