#include "replay/png_frame.hpp"

#include <opencv2/imgproc.hpp>
#include <spng.h>

namespace {

// No single chunk, and no sum of the ancillary chunks (text, profiles) that
// a decoder keeps in memory, may exceed this: a file full of them must not
// grow the process without bound. (libspng wants the chunk bound no larger
// than the sum's.) Encoders split image data into far smaller chunks.
constexpr std::size_t kMaxChunkBytes = std::size_t(256) << 20;

unsigned fromSpng(int error) {
    // Negative codes are libspng's end-of-data signals: the file stops
    // inside the picture.
    return error > 0 ? static_cast<unsigned>(error) : kPngTruncated;
}

// A decoding context over one file's bytes, freed on every way out.
class Context {
public:
    Context() : ctx_(spng_ctx_new(0)) {}
    ~Context() { spng_ctx_free(ctx_); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    // Reads the header: the picture's size is known and within the limit.
    unsigned open(const std::uint8_t *bytes, std::size_t size, spng_ihdr *header) {
        if (!ctx_) return kPngNoMemory;
        int error = spng_set_chunk_limits(ctx_, kMaxChunkBytes, kMaxChunkBytes);
        if (!error) error = spng_set_png_buffer(ctx_, bytes, size);
        if (!error) error = spng_get_ihdr(ctx_, header);
        if (error) return fromSpng(error);
        if (std::uint64_t(header->width) * header->height > kMaxPngPixels) return kPngTooLarge;
        return 0;
    }

    // Decodes the picture in `format` into exactly `length` bytes at `out`.
    unsigned decode(void *out, std::size_t length, int format) {
        std::size_t needed = 0;
        int error = spng_decoded_image_size(ctx_, format, &needed);
        if (!error && needed != length) error = SPNG_EBUFSIZ;
        if (!error) error = spng_decode_image(ctx_, out, length, format, 0);
        return error ? fromSpng(error) : 0;
    }

    unsigned finish() {
        const int error = spng_decode_chunks(ctx_);
        return error ? fromSpng(error) : 0;
    }

private:
    spng_ctx *ctx_;
};

bool isGrey(const spng_ihdr &header, int bitDepth) {
    return header.color_type == SPNG_COLOR_TYPE_GRAYSCALE && header.bit_depth == bitDepth;
}

} // namespace

unsigned PngDecoder::probe(const std::uint8_t *bytes, std::size_t size, PngPictureInfo *info) {
    Context context;
    spng_ihdr header{};
    if (const unsigned error = context.open(bytes, size, &header)) return error;
    // 16-bit files in 16-bit samples, all others in 8-bit ones: any format
    // that every file can be decoded into, only to see that it decodes.
    const int format = header.bit_depth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    const std::size_t length = std::size_t(header.width) * header.height * (header.bit_depth == 16 ? 8 : 4);
    scratch_.resize(length);
    if (const unsigned error = context.decode(scratch_.data(), length, format)) return error;
    if (const unsigned error = context.finish()) return error;
    info->width = header.width;
    info->height = header.height;
    info->bitDepth = header.bit_depth;
    return 0;
}

unsigned PngDecoder::decode(const std::uint8_t *bytes, std::size_t size, int bitDepth, cv::Mat &target,
    unsigned *width, unsigned *height) {
    if (bitDepth != 8 && bitDepth != 16) return kPngUnsupportedDepth;
    Context context;
    spng_ihdr header{};
    if (const unsigned error = context.open(bytes, size, &header)) return error;
    const int rows = static_cast<int>(header.height);
    const int cols = static_cast<int>(header.width);
    const std::size_t pixels = std::size_t(header.width) * header.height;
    unsigned error = 0;
    if (bitDepth == 8) {
        if (isGrey(header, 8)) {
            // The common case: the file's samples are the picture.
            target.create(rows, cols, CV_8UC1);
            error = context.decode(target.data, pixels, SPNG_FMT_G8);
        } else {
            // RGBA to grey gives a grey file's own values back exactly, but
            // costs a pass; only other files take it.
            scratch_.resize(pixels * 4);
            error = context.decode(scratch_.data(), scratch_.size(), SPNG_FMT_RGBA8);
            if (!error) cv::cvtColor(cv::Mat(rows, cols, CV_8UC4, scratch_.data()), target, cv::COLOR_RGBA2GRAY);
        }
    } else if (isGrey(header, 16)) {
        // The file's own format, which libspng gives in the machine's byte
        // order (PNG stores the most significant byte first).
        target.create(rows, cols, CV_16UC1);
        error = context.decode(target.data, pixels * 2, SPNG_FMT_PNG);
    } else {
        // Depth pictures have no colour to drop nor samples to widen.
        error = kPngNotGrey16;
    }
    // The rest of the file up to its end marker: a file cut short after its
    // image data, or with a broken checksum there, is damaged too.
    if (!error) error = context.finish();
    if (error) return error;
    *width = header.width;
    *height = header.height;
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
    case kPngTruncated: return "the file ends inside the picture";
    case kPngNoMemory: return "no memory for a decoder";
    case kPngNotGrey16: return "a picture of a 16-bit folder that is not 16-bit grey";
    default: return spng_strerror(static_cast<int>(error));
    }
}
