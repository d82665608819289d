#ifndef VELMORA_BITMAP_HPP
#define VELMORA_BITMAP_HPP

// Images of the native interface: a width x height grid of pixels, rows
// stored top to bottom, with one to four channels of one element type.

#include <velmora/export.hpp>

#include <cstdint>
#include <memory>

// Only declared here so that this header compiles without OpenCV. Code that
// calls createReference or asOpenCV includes <opencv2/core.hpp> itself.
namespace cv {
class Mat;
}

namespace velmora {

// Channel count and element type of a bitmap. The value 4 is not used and is
// refused like NONE.
enum class ColorFormat : std::int32_t {
    NONE = 0,
    GRAY = 1,   // 1 x uint8
    RGB = 2,    // 3 x uint8, red first
    RGBA = 3,   // 4 x uint8, red first
    BGR = 5,    // 3 x uint8, blue first
    BGRA = 6,   // 4 x uint8, blue first
    GRAY16 = 7, // 1 x uint16
    GRAY32F = 8 // 1 x float32
};

class VELMORA_API Bitmap {
public:
    virtual ~Bitmap();
    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;
    // Derived from the pixel type, not from how the bitmap was made: a bitmap
    // created as BGR reports RGB, since the channel order is not recorded.
    virtual ColorFormat getColorFormat() const = 0;
    // First byte of the first row; the process stops on an empty bitmap.
    virtual const std::uint8_t *getDataReadOnly() const = 0;
    virtual std::uint8_t *getDataReadWrite() = 0;

    // Owning bitmap with uninitialised pixels.
    static std::unique_ptr<Bitmap> create(int width, int height, ColorFormat colorFormat);
    // Shares the matrix's pixels (and its buffer's reference count): no copy.
    static std::unique_ptr<Bitmap> createReference(cv::Mat &image);

    // Without conversion: a matrix header over the bitmap's own pixels, with
    // the bitmap's row stride, so writes show in the bitmap. With conversion:
    // RGB and RGBA become new BGR / BGRA matrices (the bitmap is unchanged);
    // other formats are returned as the shared header.
    cv::Mat asOpenCV(bool convertColor = false);
};

} // namespace velmora

#endif
