#ifndef VELMORA_REPLAY_PNG_FRAME_HPP
#define VELMORA_REPLAY_PNG_FRAME_HPP

// Decoding of one PNG picture of a recorded frame folder (libpng), for the
// image reader and the fuzz target. The bytes come from outside and may be
// anything: every failure is an error code, never a crash, and pictures above
// kMaxPngPixels are refused before anything of their size is allocated.
//
// Pictures are decoded straight into the format the folder delivers: an
// 8-bit grey file into the one-channel target itself, a 16-bit grey file into
// the 16-bit target in the machine's byte order. Only other files of 8-bit
// folders (colour, palette, grey with alpha, other bit depths) go through a
// red-green-blue scratch picture, which a decoder keeps and reuses, so a
// steady replay allocates nothing per picture.

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// 16384 x 16384: far above any camera picture, small enough that the
// scratch picture of the decoder stays below 1 GiB.
constexpr std::uint64_t kMaxPngPixels = std::uint64_t(1) << 28;

// Error codes.
constexpr unsigned kPngTooLarge = 1000;         // above kMaxPngPixels
constexpr unsigned kPngUnsupportedDepth = 1001; // folder bit depth not 8 or 16
constexpr unsigned kPngUnreadable = 1002;       // the file cannot be read
constexpr unsigned kPngDecodeFailed = 1003;     // libpng refused the file (its text: errorText)
constexpr unsigned kPngNoMemory = 1004;         // the decoder could not be made
constexpr unsigned kPngNotGrey16 = 1005;        // a 16-bit folder's file is not 16-bit grey

struct PngPictureInfo {
    unsigned width = 0;
    unsigned height = 0;
    int bitDepth = 0; // bits per sample of the file (1, 2, 4, 8 or 16)
};

class PngDecoder {
public:
    PngDecoder();
    ~PngDecoder();
    PngDecoder(const PngDecoder &) = delete;
    PngDecoder &operator=(const PngDecoder &) = delete;

    // Decodes the whole picture (to check that it can be decoded) and reports
    // its size and its own bit depth. 0 on success, else an error code.
    unsigned probe(const std::uint8_t *bytes, std::size_t size, PngPictureInfo *info);

    // Decodes the picture as a frame of a folder whose pictures have the
    // given bit depth: for 8, one 8-bit grey channel (CV_8UC1) from any file
    // (colour converted with OpenCV's weights, COLOR_RGBA2GRAY, alpha
    // ignored; samples of other depths scaled to 8 bits); for 16, one 16-bit
    // grey channel (CV_16UC1) in the machine's byte order, from 16-bit grey
    // files only (others: kPngNotGrey16). The target keeps its buffer when
    // its size and type already fit. Width and height come from this file. 0 on
    // success, else an error code; the target's content is then unspecified.
    // The file's own bit depth goes to fileBitDepth when it is not null.
    unsigned decode(const std::uint8_t *bytes, std::size_t size, int bitDepth, cv::Mat &target, unsigned *width,
        unsigned *height, int *fileBitDepth = nullptr);

    // The text for an error code of this decoder's last failure (libpng's
    // own message for kPngDecodeFailed).
    const char *errorText(unsigned error) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One-off forms of the above, with a decoder of their own.
unsigned probePngPicture(const std::vector<std::uint8_t> &bytes, PngPictureInfo *info);
unsigned decodePngPicture(const std::vector<std::uint8_t> &bytes, int bitDepth, cv::Mat &target,
    unsigned *width, unsigned *height);

// The text of an error code (a general one for kPngDecodeFailed).
const char *pngErrorText(unsigned error);

#endif
