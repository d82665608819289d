#ifndef VELMORA_TRACKER_UNDISTORT_RECTIFICATION_PARAMETERS_HPP
#define VELMORA_TRACKER_UNDISTORT_RECTIFICATION_PARAMETERS_HPP

// Interim: the tracker parameters that undistortion and rectification read,
// until the engine's parameter record is available here.

namespace tracker {

struct RectificationParameters {
    bool useStereo = true;
    bool useRectification = false;
    bool alreadyRectified = false;
    float rectificationFocalScale = 1.0f;
    int rectifiedImageWidth = 0;
    float rectifiedPrincipalPointShiftX = 0.0f;
    float rectifiedPrincipalPointShiftY = 0.0f;
    bool cylindricalRectification = false;
};

} // namespace tracker

#endif
