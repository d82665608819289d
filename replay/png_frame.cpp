#include "replay/png_frame.hpp"

#include <opencv2/imgproc.hpp>
#include <png.h>

#include <csetjmp>
#include <cstring>

// libpng reports errors by a long jump back to the setjmp of the call that
// failed. Every libpng call that may fail runs in one of the small functions
// below, whose frames hold no object with a destructor, so the jump skips
// nothing that needed running.

namespace {

// The bytes being decoded and where reading stands.
struct MemorySource {
    const std::uint8_t *bytes;
    std::size_t size;
    std::size_t at;
};

// The decoder's last libpng message, kept where the error function can reach.
struct ErrorSink {
    char text[160];
};

extern "C" void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto *source = static_cast<MemorySource *>(png_get_io_ptr(png));
    if (length > source->size - source->at) png_error(png, "the file ends inside the picture");
    std::memcpy(out, source->bytes + source->at, length);
    source->at += length;
}

extern "C" void onError(png_structp png, png_const_charp message) {
    auto *sink = static_cast<ErrorSink *>(png_get_error_ptr(png));
    std::snprintf(sink->text, sizeof(sink->text), "%s", message ? message : "unknown libpng error");
    png_longjmp(png, 1);
}

// Warnings (unknown chunks, odd but readable files) are not the replay's
// business.
extern "C" void onWarning(png_structp, png_const_charp) {}

int readHeader(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return 1;
    png_read_info(png, info);
    return 0;
}

int applyTransforms(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return 1;
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return 0;
}

int readRows(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return 1;
    png_read_image(png, rows);
    // To the end marker: a file cut short after its image data, or with a
    // broken checksum there, is damaged too.
    png_read_end(png, nullptr);
    return 0;
}

// The read structures of one file, freed on every way out.
class ReadState {
public:
    ReadState(ErrorSink *sink, MemorySource *source)
        : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, sink, onError, onWarning)) {
        if (png_) info_ = png_create_info_struct(png_);
        if (png_ && info_) {
            png_set_read_fn(png_, source, readFromMemory);
            // Every chunk's CRC is checked, the image data's among them: a
            // second checksum over the inflated data finds nothing more and
            // costs a pass over it.
            png_set_option(png_, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
        }
    }
    ~ReadState() { png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr); }
    ReadState(const ReadState &) = delete;
    ReadState &operator=(const ReadState &) = delete;

    bool valid() const { return png_ && info_; }
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

private:
    png_structp png_;
    png_infop info_ = nullptr;
};

} // namespace

struct PngDecoder::Impl {
    ErrorSink sink{};
    std::vector<png_bytep> rows;
    cv::Mat scratch; // red, green, blue rows of files that are not grey
};

PngDecoder::PngDecoder() : impl_(std::make_unique<Impl>()) {}
PngDecoder::~PngDecoder() = default;

const char *PngDecoder::errorText(unsigned error) const {
    return error == kPngDecodeFailed ? impl_->sink.text : pngErrorText(error);
}

unsigned PngDecoder::decode(const std::uint8_t *bytes, std::size_t size, int bitDepth, cv::Mat &target,
    unsigned *width, unsigned *height, int *fileBitDepth) {
    if (bitDepth != 8 && bitDepth != 16) return kPngUnsupportedDepth;
    MemorySource source{bytes, size, 0};
    ReadState state(&impl_->sink, &source);
    if (!state.valid()) return kPngNoMemory;
    png_structp png = state.png();
    png_infop info = state.info();
    if (readHeader(png, info)) return kPngDecodeFailed;
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    if (std::uint64_t(w) * h > kMaxPngPixels) return kPngTooLarge;
    const int colorType = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int rows = static_cast<int>(h);
    const int cols = static_cast<int>(w);

    cv::Mat *into = &target;
    if (bitDepth == 8) {
        if (colorType == PNG_COLOR_TYPE_GRAY && depth == 8) {
            // The common case: the file's samples are the picture.
            target.create(rows, cols, CV_8UC1);
        } else {
            // Anything else as 8-bit red, green, blue (alpha and
            // transparency dropped, 16-bit samples cut to their high byte,
            // small ones scaled up), then OpenCV's grey weights, which give a
            // grey file's own values back.
            if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
            if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
            if (depth == 16) png_set_strip_16(png);
            if (colorType & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
            if (!(colorType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
            impl_->scratch.create(rows, cols, CV_8UC3);
            into = &impl_->scratch;
        }
    } else if (colorType == PNG_COLOR_TYPE_GRAY && depth == 16) {
        // PNG stores the most significant byte first.
        png_set_swap(png);
        target.create(rows, cols, CV_16UC1);
    } else {
        // Depth pictures have no colour to drop nor samples to widen.
        return kPngNotGrey16;
    }
    if (applyTransforms(png, info)) return kPngDecodeFailed;
    if (png_get_rowbytes(png, info) != into->step[0] || !into->isContinuous()) return kPngDecodeFailed;
    impl_->rows.resize(h);
    for (int y = 0; y < rows; ++y) impl_->rows[std::size_t(y)] = into->ptr(y);
    if (readRows(png, impl_->rows.data())) return kPngDecodeFailed;
    if (into != &target) cv::cvtColor(*into, target, cv::COLOR_RGB2GRAY);
    *width = w;
    *height = h;
    if (fileBitDepth) *fileBitDepth = depth;
    return 0;
}

unsigned PngDecoder::probe(const std::uint8_t *bytes, std::size_t size, PngPictureInfo *info) {
    // Any file decodes as a frame of an 8-bit folder.
    cv::Mat picture;
    int depth = 0;
    if (const unsigned error = decode(bytes, size, 8, picture, &info->width, &info->height, &depth)) return error;
    info->bitDepth = depth;
    return 0;
}

unsigned probePngPicture(const std::vector<std::uint8_t> &bytes, PngPictureInfo *info) {
    PngDecoder decoder;
    return decoder.probe(bytes.data(), bytes.size(), info);
}

unsigned decodePngPicture(const std::vector<std::uint8_t> &bytes, int bitDepth, cv::Mat &target,
    unsigned *width, unsigned *height) {
    PngDecoder decoder;
    return decoder.decode(bytes.data(), bytes.size(), bitDepth, target, width, height);
}

const char *pngErrorText(unsigned error) {
    switch (error) {
    case kPngTooLarge: return "picture larger than 16384 x 16384 pixels";
    case kPngUnsupportedDepth: return "bit depth other than 8 or 16";
    case kPngUnreadable: return "the file cannot be read";
    case kPngNoMemory: return "no memory for a decoder";
    case kPngNotGrey16: return "a picture of a 16-bit folder that is not 16-bit grey";
    case kPngDecodeFailed: return "not a valid PNG file";
    default: return "unknown error";
    }
}
