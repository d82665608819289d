#ifndef VELMORA_API_VISUALIZATION_VISUALIZATION_SETTINGS_HPP
#define VELMORA_API_VISUALIZATION_VISUALIZATION_SETTINGS_HPP

namespace api {

// What the video view draws. The engine keeps one block with its parameters
// and replaces it whole (setVisualizationSettings); the visualisation helper
// reads it at every drawing.
struct VisualizationSettings {
    // 1: the camera picture only; 2: the picture with the overlays switched
    // on below; 3: the tracker's image pyramid; 4: its feature-detector view;
    // 6 and 7: its disparity views with features and visual-update tracks;
    // any other value: the picture only.
    int videoMode = 2;
    // Overlays of mode 2, drawn in this order.
    bool showCorners = false;
    bool showVisualUpdates = false;
    bool showOverlap = false;
    bool showDetectionMask = false;
    bool showTracks = false;
    bool showAllTracks = false;
    bool showFlowPrediction = false;
    bool showOpticalFlow = false;
    bool showEpipolarCurves = false;
    bool showVps = false;
    // Carried with the block for the stereo-matching window; the video view
    // does not read it.
    bool showStereoMatching = false;
    // Pose view: trails, headings and bias bars one pixel thicker.
    bool thickPoseLines = false;
};

} // namespace api

#endif
