#ifndef VELMORA_REPLAY_IMAGE_READER_HPP
#define VELMORA_REPLAY_IMAGE_READER_HPP

// The PNG folder reader: pictures "<folder>/00000000.png", "00000001.png", ...
// in number order. A picture's position in the stream is its file number
// (eight digits at least, "%08zu"), so a number whose file is missing is a
// gap: the reader goes on with the next numbered file of the folder (listed
// once, at construction) and the stream ends after the last one. A folder
// that cannot be listed (a source other than the file system) ends at its
// first gap.
//
// The first file decides the folder's bit depth: 8-bit folders deliver 8-bit
// grey pictures (colour converted with OpenCV's RGBA-to-grey weights, format
// 1), 16-bit folders 16-bit grey pictures in the machine's byte order (format
// 7). Other bit depths are not supported: the reader is not open.
//
// Construction decodes the first file once to learn the bit depth; the first
// readFrame reads it again. A missing first file throws std::runtime_error
// "No such file <path>"; a first file that cannot be decoded leaves the
// reader not open. A later file that cannot be loaded or decoded is
// delivered as a damaged picture (empty), with the warning "load_file()
// error <code>: <text>" or "decode() error <code>: <text>" naming the file
// (the first five of a reader; the rest are counted when it ends), and the
// stream goes on with the next file. No file is kept open between calls.
// getFps answers false (a folder has no frame rate); getSize gives the size
// of the last decoded picture.

#include "replay/frame_reader.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Loads one file into `bytes` (replacing what it held; its capacity is
// reused): 0 with its bytes, kPngFileMissing when there is no such file,
// otherwise an error code of png_frame.hpp.
using PngFileLoader = std::function<unsigned(const std::string &path, std::vector<std::uint8_t> &bytes)>;
constexpr unsigned kPngFileMissing = 2000;

std::unique_ptr<Reader> createImageReader(const std::string &folder);

// The same reading the folder's files through `load` (the files' own
// loader by default), for sources other than the file system.
std::unique_ptr<Reader> createImageReader(const std::string &folder, PngFileLoader load);

#endif
