#ifndef VELMORA_CORE_UTIL_BITMAP_HPP
#define VELMORA_CORE_UTIL_BITMAP_HPP

// The engine's image type: a velmora::Bitmap with the operations the engine
// uses internally. The only implementation wraps one OpenCV matrix, which
// does allocation, reference-counted sharing of pixel buffers and copies.
// Include <opencv2/core.hpp> where getMat or createLike is used; this header
// only declares cv::Mat so that it stays cheap to include.

#include <velmora/bitmap.hpp>

#include <memory>

namespace util {

// Element type of a bitmap; 0 is not used.
enum class DataType : int {
    FLOAT32 = 1,
    UINT8 = 2,
    INT8 = 3,
    UINT16 = 4,
    INT16 = 5,
    INT32 = 6,
};

// Policy of getUint16AsFloat for positions outside the image.
enum OutOfBoundsPolicy : int {
    OUT_OF_BOUNDS_FATAL = 0,
    OUT_OF_BOUNDS_ZERO = 1,
};

class Bitmap : public velmora::Bitmap {
public:
    // Replaces the pixels by an empty image (0 x 0, one uint8 channel).
    virtual void clear() = 0;
    virtual bool isEmpty() const = 0;
    // Deep copy into a packed buffer.
    virtual std::unique_ptr<Bitmap> clone() const = 0;
    virtual int getChannelCount() const = 0;
    virtual DataType getDataType() const = 0;
    virtual const cv::Mat &getMat() const = 0;
    virtual cv::Mat &getMat() = 0;
    virtual bool contains(int x, int y) const = 0;
    // The uint16 element at column x, row y as float (the element type is not
    // checked; meant for GRAY16). Outside the image: 0 with
    // OUT_OF_BOUNDS_ZERO, fatal with any other policy.
    virtual float getUint16AsFloat(int x, int y, int outOfBoundsPolicy) const = 0;

    // 4 for FLOAT32 and INT32, 2 for UINT16 and INT16, 1 for UINT8 and INT8.
    int getBytesPerChannel() const;

    // Owning factories allocate packed rows (stride = width x channels x
    // element size).
    static std::unique_ptr<Bitmap> create(int width, int height, int channels, DataType dataType);
    static std::unique_ptr<Bitmap> createZeroed(int width, int height, int channels, DataType dataType);
    static std::unique_ptr<Bitmap> createZeroedFromFormat(int width, int height, velmora::ColorFormat colorFormat);
    static std::unique_ptr<Bitmap> createEmpty();
    // Same size and pixel type as the matrix, pixels not copied.
    static std::unique_ptr<Bitmap> createLike(const cv::Mat &image);
    // Wraps caller-owned pixels without copying; the caller keeps them valid
    // for the bitmap's lifetime. A stride of 0 or below means packed rows.
    static std::unique_ptr<Bitmap> createReferenceToData(int width, int height, int channels,
        DataType dataType, void *data, int strideBytes);
    static std::unique_ptr<Bitmap> createReferenceToFormatData(int width, int height,
        velmora::ColorFormat colorFormat, void *data, int strideBytes);
};

// Format table; formats 0, 4 and above 8 are fatal ("unsupported colorFormat").
int colorFormatChannels(velmora::ColorFormat colorFormat);
DataType colorFormatDataType(velmora::ColorFormat colorFormat);

// OpenCV depth (CV_8U, ...) of an element type and back; unknown codes are
// fatal ("Unsupported datatype"). The depth is the low three bits of an
// OpenCV matrix type.
int dataTypeToCvDepth(DataType dataType);
DataType cvDepthToDataType(int cvDepth);

} // namespace util

#endif
