#ifndef VELMORA_REPLAY_PNG_FRAME_HPP
#define VELMORA_REPLAY_PNG_FRAME_HPP

// Decoding of one PNG picture of a recorded frame folder (LodePNG), for the
// image reader and the fuzz target. The bytes come from outside and may be
// anything: every failure is an error code, never a crash, and pictures above
// kMaxPngPixels are refused before anything of their size is allocated.

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// 16384 x 16384: far above any camera picture, small enough that the RGBA
// buffer of the decoder stays at 1 GiB.
constexpr std::uint64_t kMaxPngPixels = std::uint64_t(1) << 28;

// Our own error codes beside LodePNG's (which stay below 200).
constexpr unsigned kPngTooLarge = 1000;         // above kMaxPngPixels
constexpr unsigned kPngUnsupportedDepth = 1001; // folder bit depth not 8 or 16

struct PngPictureInfo {
    unsigned width = 0;
    unsigned height = 0;
    int bitDepth = 0; // bits per sample of the file (1, 2, 4, 8 or 16)
};

// Decodes the whole picture (to check that it can be decoded) and reports
// its size and its own bit depth. 0 on success, else an error code.
unsigned probePngPicture(const std::vector<std::uint8_t> &bytes, PngPictureInfo *info);

// Decodes the picture as a frame of a folder whose pictures have the given
// bit depth: for 8, one 8-bit grey channel (CV_8UC1) converted from RGBA with
// OpenCV's weights (COLOR_RGBA2GRAY); for 16, one 16-bit grey channel
// (CV_16UC1) in the machine's byte order (colour files give their red
// channel). Width and height come from this file. 0 on success, else an
// error code.
unsigned decodePngPicture(const std::vector<std::uint8_t> &bytes, int bitDepth, cv::Mat &target,
    unsigned *width, unsigned *height);

// LodePNG's text for its codes, ours for ours.
const char *pngErrorText(unsigned error);

#endif
