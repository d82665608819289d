#include "sample/png_file.hpp"

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace sample {

namespace {

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

// libpng reports errors by longjmp to the writer's setjmp point; the text is
// kept for the caller.
void onPngError(png_structp png, png_const_charp message) {
    auto *text = static_cast<std::string *>(png_get_error_ptr(png));
    if (text) *text = message;
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

bool isLittleEndian() {
    const std::uint16_t one = 1;
    return *reinterpret_cast<const std::uint8_t *>(&one) == 1;
}

// libpng's part, in a function of its own so that no local variable changes
// after setjmp (a longjmp back would leave it undefined). Fills `error` and
// returns false on failure.
bool writeImage(std::FILE *file, const cv::Mat &image, const int colorType, const int bitDepth, std::string &error) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, onPngError, onPngWarning);
    if (!png) {
        error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows(static_cast<size_t>(image.rows));
    for (int y = 0; y < image.rows; ++y) rows[static_cast<size_t>(y)] = const_cast<png_bytep>(image.ptr<png_byte>(y));
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_init_io(png, file);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols), static_cast<png_uint_32>(image.rows), bitDepth,
        colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // PNG stores 16-bit samples most significant byte first.
    if (bitDepth == 16 && isLittleEndian()) png_set_swap(png);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

std::string writePngFile(const std::string &path, const cv::Mat &image) {
    int colorType = 0;
    int bitDepth = 8;
    if (image.type() == CV_8UC1) {
        colorType = PNG_COLOR_TYPE_GRAY;
    } else if (image.type() == CV_8UC3) {
        colorType = PNG_COLOR_TYPE_RGB;
    } else if (image.type() == CV_16UC1) {
        colorType = PNG_COLOR_TYPE_GRAY;
        bitDepth = 16;
    } else {
        return "cannot write " + path + ": not an 8-bit grey, 8-bit RGB or 16-bit grey picture";
    }
    if (image.empty()) return "cannot write " + path + ": the picture is empty";
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) return "cannot write " + path;
    std::string error;
    if (!writeImage(file.get(), image, colorType, bitDepth, error)) {
        return "cannot write " + path + (error.empty() ? std::string() : ": " + error);
    }
    if (std::fflush(file.get()) != 0 || std::ferror(file.get())) return "cannot write " + path;
    return {};
}

} // namespace sample
