"""Camera control messages."""


class CameraControl:
    """A camera control message. Sent on an XLinkIn stream linked to cameras'
    "inputControl", a manual exposure applies to the pictures those cameras
    take afterwards; as a colour camera's "initialControl" it applies from
    the first picture."""

    def __init__(self):
        self._manualExposure = None

    def setManualExposure(self, exposureTimeUs, sensitivityIso):
        exposure = int(exposureTimeUs)
        sensitivity = int(sensitivityIso)
        if exposure < 0 or sensitivity < 0:
            raise ValueError('setManualExposure: exposure %d us and sensitivity %d cannot be negative'
                             % (exposure, sensitivity))
        self._manualExposure = (exposure, sensitivity)
        return self

    def __repr__(self):
        return 'CameraControl(manual exposure %s)' % (self._manualExposure,)
