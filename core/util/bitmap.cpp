/*
 * Implements bitmaps as a thin layer over a cv::Mat, which alone holds the size, pixel type, row
 * stride and pixels. The static creators translate a channel count and DataType, or a public
 * ColorFormat, into an OpenCV type and wrap the matrix in BitmapImpl; the getters translate back
 * from the matrix. The public velmora::Bitmap creators end in the same class, and asOpenCV gives a
 * public bitmap a matrix view. Types with no counterpart end in fatal, not in an error result.
 */
#include "core/util/bitmap.hpp"

#include "core/util/logging.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace util {
namespace {

[[noreturn]] void unsupportedColorFormat() {
    fatal("unsupported colorFormat");
}

class BitmapImpl : public Bitmap {
public:
    // Copies only the matrix header, so the bitmap shares its pixels with the given matrix.
    explicit BitmapImpl(const cv::Mat &image) : mat(image) {}

    int getWidth() const override { return mat.cols; }
    int getHeight() const override { return mat.rows; }

    // Derived from depth and channel count. The matrix records no channel order, so three 8-bit
    // channels count as RGB and four as RGBA, whichever order the creator was asked for. An empty
    // matrix has type 0 and reads as GRAY.
    velmora::ColorFormat getColorFormat() const override {
        const int channels = mat.channels();
        switch (mat.depth()) {
        case CV_8U:
            if (channels == 1) return velmora::ColorFormat::GRAY;
            if (channels == 3) return velmora::ColorFormat::RGB;
            if (channels == 4) return velmora::ColorFormat::RGBA;
            break;
        case CV_16U:
            if (channels == 1) return velmora::ColorFormat::GRAY16;
            break;
        case CV_32F:
            return velmora::ColorFormat::GRAY32F;
        default:
            break;
        }
        fatal("unsupported image type");
    }

    // Fatal on an empty bitmap, so callers get no null pointer. Rows may be padded: step between
    // them by the matrix's stride, not by width times pixel size.
    const std::uint8_t *getDataReadOnly() const override {
        requirePixels();
        return mat.data;
    }

    std::uint8_t *getDataReadWrite() override {
        requirePixels();
        return mat.data;
    }

    // Drops only this bitmap's hold on the buffer; other matrices sharing it keep their pixels.
    // Width and height are 0 afterwards.
    void clear() override { mat = cv::Mat(); }
    bool isEmpty() const override { return mat.empty(); }
    // Duplicates the pixels, so the clone of a referencing bitmap no longer depends on the
    // caller's memory.
    std::unique_ptr<Bitmap> clone() const override { return std::make_unique<BitmapImpl>(mat.clone()); }
    int getChannelCount() const override { return mat.channels(); }
    DataType getDataType() const override { return cvDepthToDataType(mat.depth()); }
    const cv::Mat &getMat() const override { return mat; }
    // Replacing the matrix through this reference also changes the reported size and format, since
    // nothing is cached beside it.
    cv::Mat &getMat() override { return mat; }

    bool contains(int x, int y) const override {
        return x >= 0 && y >= 0 && x < mat.cols && y < mat.rows;
    }

    float getUint16AsFloat(int x, int y, int outOfBoundsPolicy) const override {
        if (!contains(x, y)) {
            if (outOfBoundsPolicy == OUT_OF_BOUNDS_ZERO) return 0.0f;
            fatal("Out of bounds!");
        }
        // The row is found by byte stride, which respects padding; x then counts 16-bit elements,
        // so the matrix must be single-channel CV_16U. With a stride of 16 bytes, pixel (2, 3)
        // starts at byte 48 + 4 = 52.
        const auto *row = reinterpret_cast<const std::uint16_t *>(mat.data + y * mat.step[0]);
        return static_cast<float>(row[x]);
    }

private:
    void requirePixels() const {
        if (mat.empty()) fatal("Pixel access to an empty bitmap.");
    }

    cv::Mat mat;
};

int cvType(int channels, DataType dataType) {
    return CV_MAKETYPE(dataTypeToCvDepth(dataType), channels);
}

} // namespace

// Size of one channel value, not of a pixel: 8-bit RGBA gives 1, although a pixel takes 4 bytes.
int Bitmap::getBytesPerChannel() const {
    switch (getMat().depth()) {
    case CV_32F:
    case CV_32S:
        return 4;
    case CV_8U:
    case CV_8S:
        return 1;
    case CV_16U:
    case CV_16S:
        return 2;
    default:
        break;
    }
    fatal("Invalid data type");
}

std::unique_ptr<Bitmap> Bitmap::create(int width, int height, int channels, DataType dataType) {
    // OpenCV takes rows before columns, hence height first. The pixels are uninitialised, unlike
    // those of createZeroed.
    return std::make_unique<BitmapImpl>(cv::Mat(height, width, cvType(channels, dataType)));
}

std::unique_ptr<Bitmap> Bitmap::createZeroed(int width, int height, int channels, DataType dataType) {
    return std::make_unique<BitmapImpl>(cv::Mat::zeros(height, width, cvType(channels, dataType)));
}

std::unique_ptr<Bitmap> Bitmap::createZeroedFromFormat(int width, int height, velmora::ColorFormat colorFormat) {
    return createZeroed(width, height, colorFormatChannels(colorFormat), colorFormatDataType(colorFormat));
}

std::unique_ptr<Bitmap> Bitmap::createEmpty() {
    return std::make_unique<BitmapImpl>(cv::Mat());
}

// Matches the size, channels and depth of the image but copies no pixels.
std::unique_ptr<Bitmap> Bitmap::createLike(const cv::Mat &image) {
    const DataType dataType = cvDepthToDataType(image.depth());
    return create(image.cols, image.rows, image.channels(), dataType);
}

// The matrix does not own the caller's memory, so the data must outlive the bitmap and matrices
// sharing it.
std::unique_ptr<Bitmap> Bitmap::createReferenceToData(int width, int height, int channels,
    DataType dataType, void *data, int strideBytes) {
    // Zero or a negative stride means packed rows. Five 8-bit RGB pixels give rows 15 bytes apart;
    // strideBytes 16 skips one padding byte per row.
    const size_t step = strideBytes > 0 ? static_cast<size_t>(strideBytes) : size_t(cv::Mat::AUTO_STEP);
    return std::make_unique<BitmapImpl>(cv::Mat(height, width, cvType(channels, dataType), data, step));
}

std::unique_ptr<Bitmap> Bitmap::createReferenceToFormatData(int width, int height,
    velmora::ColorFormat colorFormat, void *data, int strideBytes) {
    return createReferenceToData(width, height, colorFormatChannels(colorFormat),
        colorFormatDataType(colorFormat), data, strideBytes);
}

int colorFormatChannels(velmora::ColorFormat colorFormat) {
    switch (colorFormat) {
    case velmora::ColorFormat::GRAY:
    case velmora::ColorFormat::GRAY16:
    case velmora::ColorFormat::GRAY32F:
        return 1;
    case velmora::ColorFormat::RGB:
    case velmora::ColorFormat::BGR:
        return 3;
    case velmora::ColorFormat::RGBA:
    case velmora::ColorFormat::BGRA:
        return 4;
    default:
        unsupportedColorFormat();
    }
}

DataType colorFormatDataType(velmora::ColorFormat colorFormat) {
    switch (colorFormat) {
    case velmora::ColorFormat::GRAY:
    case velmora::ColorFormat::RGB:
    case velmora::ColorFormat::BGR:
    case velmora::ColorFormat::RGBA:
    case velmora::ColorFormat::BGRA:
        return DataType::UINT8;
    case velmora::ColorFormat::GRAY16:
        return DataType::UINT16;
    case velmora::ColorFormat::GRAY32F:
        return DataType::FLOAT32;
    default:
        unsupportedColorFormat();
    }
}

int dataTypeToCvDepth(DataType dataType) {
    switch (dataType) {
    case DataType::FLOAT32: return CV_32F;
    case DataType::UINT8: return CV_8U;
    case DataType::INT8: return CV_8S;
    case DataType::UINT16: return CV_16U;
    case DataType::INT16: return CV_16S;
    case DataType::INT32: return CV_32S;
    }
    // Reached only by a value that matches none of the cases above.
    fatal("Unsupported datatype");
}

DataType cvDepthToDataType(int cvDepth) {
    // Strips the channel count, so a full type works as well as a bare depth: CV_8UC3 gives UINT8.
    // CV_64F has no DataType and is fatal.
    switch (CV_MAT_DEPTH(cvDepth)) {
    case CV_32F: return DataType::FLOAT32;
    case CV_8U: return DataType::UINT8;
    case CV_8S: return DataType::INT8;
    case CV_16U: return DataType::UINT16;
    case CV_16S: return DataType::INT16;
    case CV_32S: return DataType::INT32;
    default: break;
    }
    fatal("Unsupported datatype");
}

} // namespace util

namespace velmora {

Bitmap::~Bitmap() = default;

std::unique_ptr<Bitmap> Bitmap::create(int width, int height, ColorFormat colorFormat) {
    return util::Bitmap::create(width, height, util::colorFormatChannels(colorFormat),
        util::colorFormatDataType(colorFormat));
}

// Writes through the bitmap or the image show in the other. Assigning a new matrix to the image
// later leaves the bitmap on the old buffer.
std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat &image) {
    return std::make_unique<util::BitmapImpl>(image);
}

// Without conversion the result is a view of the bitmap's own pixels: writes reach the bitmap, and
// the view does not keep the buffer alive, so the bitmap must outlive it. With conversion, RGB and
// RGBA come back as independent copies in OpenCV's blue-first order.
cv::Mat Bitmap::asOpenCV(bool convertColor) {
    const ColorFormat colorFormat = getColorFormat();
    std::uint8_t *data = getDataReadWrite();
    const int width = getWidth();
    const int height = getHeight();
    // The header uses the bitmap's real row stride: a referencing bitmap may
    // have padded rows, and assuming packed rows would shear the image.
    size_t step = cv::Mat::AUTO_STEP;
    // Other implementations of the public interface expose no stride here, so their rows are taken
    // as packed.
    if (const auto *internal = dynamic_cast<const util::Bitmap *>(this)) {
        step = internal->getMat().step[0];
    }
    const int type = util::cvType(util::colorFormatChannels(colorFormat), util::colorFormatDataType(colorFormat));
    cv::Mat header(height, width, type, data, step);
    if (!convertColor) return header;
    cv::Mat converted;
    if (colorFormat == ColorFormat::RGB) {
        cv::cvtColor(header, converted, cv::COLOR_RGB2BGR);
        return converted;
    }
    if (colorFormat == ColorFormat::RGBA) {
        cv::cvtColor(header, converted, cv::COLOR_RGBA2BGRA);
        return converted;
    }
    // Gray has no channel order to change and BGR or BGRA is already blue-first, so even a
    // converting call returns the shared view here.
    return header;
}

} // namespace velmora
