/*
 * Checks an image container built around a cv::Mat: which channel count, data type and matrix type
 * a colour format yields, who owns the pixels, and how rows are laid out. Bitmaps come either from
 * a create call with memory of their own or as references to a cv::Mat or raw memory, and the
 * tests read them back through the public velmora::Bitmap calls and through getMat(). Misuse such
 * as an unsupported format, an outside read or access to an emptied bitmap has to end the process,
 * so death tests match the message on stderr.
 */
#include "core/util/bitmap.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstring>
#include <vector>

namespace test_bitmap {

using velmora::ColorFormat;
using util::DataType;

namespace {

struct FormatRow {
    ColorFormat format;
    int channels;
    DataType dataType;
    int bytesPerChannel;
    // Differs from format for BGR and BGRA: the matrix type records depth and channel count but no
    // channel order, so they come back as RGB and RGBA.
    ColorFormat reported; // what the bitmap says after creation
    int cvType;
};

const FormatRow kFormatTable[] = {
    {ColorFormat::GRAY, 1, DataType::UINT8, 1, ColorFormat::GRAY, CV_8UC1},
    {ColorFormat::RGB, 3, DataType::UINT8, 1, ColorFormat::RGB, CV_8UC3},
    {ColorFormat::RGBA, 4, DataType::UINT8, 1, ColorFormat::RGBA, CV_8UC4},
    {ColorFormat::BGR, 3, DataType::UINT8, 1, ColorFormat::RGB, CV_8UC3},
    {ColorFormat::BGRA, 4, DataType::UINT8, 1, ColorFormat::RGBA, CV_8UC4},
    {ColorFormat::GRAY16, 1, DataType::UINT16, 2, ColorFormat::GRAY16, CV_16UC1},
    {ColorFormat::GRAY32F, 1, DataType::FLOAT32, 4, ColorFormat::GRAY32F, CV_32FC1},
};

util::Bitmap &internal(velmora::Bitmap &bitmap) {
    // Casting to a reference throws std::bad_cast when the object is no util::Bitmap, which fails
    // the test at once.
    return dynamic_cast<util::Bitmap &>(bitmap);
}

} // namespace

TEST(Bitmap, FormatTableGivesChannelsTypeAndReportedFormat) {
    for (const FormatRow &row : kFormatTable) {
        SCOPED_TRACE(static_cast<int>(row.format));
        EXPECT_EQ(util::colorFormatChannels(row.format), row.channels);
        EXPECT_EQ(util::colorFormatDataType(row.format), row.dataType);

        auto bitmap = velmora::Bitmap::create(640, 480, row.format);
        EXPECT_EQ(bitmap->getWidth(), 640);
        EXPECT_EQ(bitmap->getHeight(), 480);
        EXPECT_EQ(bitmap->getColorFormat(), row.reported);
        util::Bitmap &bm = internal(*bitmap);
        EXPECT_EQ(bm.getChannelCount(), row.channels);
        EXPECT_EQ(bm.getDataType(), row.dataType);
        EXPECT_EQ(bm.getBytesPerChannel(), row.bytesPerChannel);
        EXPECT_EQ(bm.getMat().type(), row.cvType);
        // New bitmaps have packed rows: RGB takes 640 * 3 * 1 = 1920 bytes, GRAY32F 640 * 1 * 4 =
        // 2560.
        EXPECT_EQ(bm.getMat().step[0], size_t(640 * row.channels * row.bytesPerChannel));

        auto zeroed = util::Bitmap::createZeroedFromFormat(7, 5, row.format);
        EXPECT_EQ(zeroed->getMat().type(), row.cvType);
        // countNonZero() takes single-channel matrices only, so reshape(1) first spreads the
        // channels over the columns; 7 RGB pixels become 21 values per row.
        EXPECT_EQ(cv::countNonZero(zeroed->getMat().reshape(1)), 0);
    }
}

TEST(Bitmap, DataTypesMapToOpenCvDepthsBothWays) {
    const std::pair<DataType, int> table[] = {{DataType::FLOAT32, CV_32F}, {DataType::UINT8, CV_8U},
        {DataType::INT8, CV_8S}, {DataType::UINT16, CV_16U}, {DataType::INT16, CV_16S},
        {DataType::INT32, CV_32S}};
    // Parallel to table: entry i is the size for row i, so both lists must keep the same order.
    const int bytes[] = {4, 1, 1, 2, 2, 4};
    int i = 0;
    for (auto [type, depth] : table) {
        EXPECT_EQ(util::dataTypeToCvDepth(type), depth);
        EXPECT_EQ(util::cvDepthToDataType(depth), type);
        // The depth is taken from the low bits of a full matrix type.
        EXPECT_EQ(util::cvDepthToDataType(CV_MAKETYPE(depth, 3)), type);
        auto bitmap = util::Bitmap::createZeroed(3, 2, 2, type);
        EXPECT_EQ(bitmap->getDataType(), type);
        EXPECT_EQ(bitmap->getChannelCount(), 2);
        EXPECT_EQ(bitmap->getBytesPerChannel(), bytes[i++]);
    }
}

TEST(BitmapDeathTest, RefusedColorFormatsAreFatal) {
    // None of these numbers is a format in kFormatTable; the cast produces enum values that each
    // entry point called below has to refuse.
    for (int value : {0, 4, 9, -1}) {
        SCOPED_TRACE(value);
        const auto format = static_cast<ColorFormat>(value);
        EXPECT_DEATH(velmora::Bitmap::create(4, 4, format), "^Velmora ERROR: unsupported colorFormat\n$");
        EXPECT_DEATH(util::Bitmap::createZeroedFromFormat(4, 4, format), "unsupported colorFormat");
        EXPECT_DEATH(util::colorFormatChannels(format), "unsupported colorFormat");
        EXPECT_DEATH(util::colorFormatDataType(format), "unsupported colorFormat");
        std::uint8_t pixels[16];
        EXPECT_DEATH(util::Bitmap::createReferenceToFormatData(4, 4, format, pixels, 0), "unsupported colorFormat");
    }
}

TEST(BitmapDeathTest, UnsupportedImageTypeAndDataTypeAreFatal) {
    // Wrapping accepts a matrix type with no matching colour format; asking for the width still
    // works, and only the question for the format is fatal.
    cv::Mat twoChannels(4, 4, CV_8UC2);
    auto wrapped = velmora::Bitmap::createReference(twoChannels);
    EXPECT_EQ(wrapped->getWidth(), 4);
    EXPECT_DEATH(wrapped->getColorFormat(), "^Velmora ERROR: unsupported image type\n$");
    cv::Mat gray16x3(4, 4, CV_16UC3);
    EXPECT_DEATH(velmora::Bitmap::createReference(gray16x3)->getColorFormat(), "unsupported image type");

    cv::Mat doubles(4, 4, CV_64FC1);
    EXPECT_DEATH(util::Bitmap::createLike(doubles), "^Velmora ERROR: Unsupported datatype\n$");
    EXPECT_DEATH(util::cvDepthToDataType(CV_64F), "Unsupported datatype");
    EXPECT_DEATH(util::cvDepthToDataType(CV_16F), "Unsupported datatype");
    EXPECT_DEATH(internal(*velmora::Bitmap::createReference(doubles)).getDataType(), "Unsupported datatype");
    // getBytesPerChannel() refuses with a message of its own, where getDataType() on the same
    // matrix reports an unsupported datatype.
    EXPECT_DEATH(internal(*velmora::Bitmap::createReference(doubles)).getBytesPerChannel(),
        "^Velmora ERROR: Invalid data type\n$");
    EXPECT_DEATH(util::dataTypeToCvDepth(static_cast<DataType>(0)), "Unsupported datatype");
    EXPECT_DEATH(util::Bitmap::create(4, 4, 1, static_cast<DataType>(7)), "Unsupported datatype");
}

TEST(Bitmap, FloatMatrixOfAnyChannelCountReportsGray32f) {
    cv::Mat floats(2, 3, CV_32FC3, cv::Scalar(1, 2, 3));
    auto bitmap = velmora::Bitmap::createReference(floats);
    // For floats the depth alone decides, whereas three channels of 16 bits are refused above.
    EXPECT_EQ(bitmap->getColorFormat(), ColorFormat::GRAY32F);
    // The float view ignores the conversion flag and has one channel.
    cv::Mat view = bitmap->asOpenCV(true);
    EXPECT_EQ(view.type(), CV_32FC1);
    EXPECT_EQ(view.data, floats.data);
}

TEST(Bitmap, ReferenceToDataUsesStrideOrPackedRows) {
    std::vector<std::uint8_t> memory(4096 * 3, 0);
    // A stride of zero or less stands for packed rows, here 10 * 3 * 1 = 30 bytes.
    for (int stride : {0, -5}) {
        auto bitmap = util::Bitmap::createReferenceToData(10, 3, 3, DataType::UINT8, memory.data(), stride);
        EXPECT_EQ(bitmap->getMat().step[0], 30u);
        EXPECT_EQ(bitmap->getDataReadOnly(), memory.data());
    }
    auto padded = util::Bitmap::createReferenceToData(10, 3, 1, DataType::UINT8, memory.data(), 4096);
    EXPECT_EQ(padded->getMat().ptr<std::uint8_t>(1), memory.data() + 4096);
    // at() takes row before column, so this is byte 2 * 4096 + 1 of the caller's memory, which the
    // bitmap writes to directly.
    padded->getMat().at<std::uint8_t>(2, 1) = 77;
    EXPECT_EQ(memory[2 * 4096 + 1], 77);

    auto formatted = util::Bitmap::createReferenceToFormatData(8, 2, ColorFormat::GRAY16, memory.data(), 100);
    EXPECT_EQ(formatted->getMat().type(), CV_16UC1);
    EXPECT_EQ(formatted->getMat().step[0], 100u);
}

TEST(Bitmap, ContainsAndUint16Reads) {
    auto bitmap = util::Bitmap::createZeroedFromFormat(5, 4, ColorFormat::GRAY16);
    // Row 3, column 2 for OpenCV; contains() and getUint16AsFloat() take x before y, so the same
    // pixel is read below as (2, 3).
    bitmap->getMat().at<std::uint16_t>(3, 2) = 65535;
    EXPECT_TRUE(bitmap->contains(4, 3));
    EXPECT_TRUE(bitmap->contains(0, 0));
    EXPECT_FALSE(bitmap->contains(5, 0));
    EXPECT_FALSE(bitmap->contains(-1, 0));
    EXPECT_FALSE(bitmap->contains(0, 4));
    // 65535 would read as -1 through a signed type, so this also shows that the value is treated
    // as unsigned.
    EXPECT_FLOAT_EQ(bitmap->getUint16AsFloat(2, 3, util::OUT_OF_BOUNDS_FATAL), 65535.0f);
    EXPECT_FLOAT_EQ(bitmap->getUint16AsFloat(5, 0, util::OUT_OF_BOUNDS_ZERO), 0.0f);

    // Reads follow the row stride of a padded reference.
    std::vector<std::uint16_t> memory(3 * 16, 0);
    // A stride of 32 bytes is 16 values, which puts row 1, column 2 at index 18. Packed rows would
    // read index 6 and find 0.
    memory[16 + 2] = 1234;
    auto padded = util::Bitmap::createReferenceToData(4, 3, 1, DataType::UINT16, memory.data(), 32);
    EXPECT_FLOAT_EQ(padded->getUint16AsFloat(2, 1, 0), 1234.0f);
}

TEST(BitmapDeathTest, Uint16ReadOutsideWithoutZeroPolicyIsFatal) {
    auto bitmap = util::Bitmap::createZeroedFromFormat(5, 4, ColorFormat::GRAY16);
    // Neither the 0 here nor the 2 below asks for the zero policy, so both calls are fatal.
    EXPECT_DEATH(bitmap->getUint16AsFloat(-1, 0, 0), "^Velmora ERROR: Out of bounds!\n$");
    EXPECT_DEATH(bitmap->getUint16AsFloat(0, 4, 2), "Out of bounds!");
}

TEST(BitmapDeathTest, ClearedBitmapIsEmptyAndRefusesPixelAccess) {
    auto bitmap = util::Bitmap::create(8, 6, 3, DataType::UINT8);
    EXPECT_FALSE(bitmap->isEmpty());
    bitmap->clear();
    EXPECT_TRUE(bitmap->isEmpty());
    // Size and type can still be asked for. The answers match a default cv::Mat, which has type
    // CV_8UC1, and no longer the three channels given at creation.
    EXPECT_EQ(bitmap->getWidth(), 0);
    EXPECT_EQ(bitmap->getHeight(), 0);
    EXPECT_EQ(bitmap->getChannelCount(), 1);
    EXPECT_EQ(bitmap->getDataType(), DataType::UINT8);
    EXPECT_EQ(bitmap->getColorFormat(), ColorFormat::GRAY);
    EXPECT_DEATH(bitmap->getDataReadOnly(), "^Velmora ERROR: ");
    EXPECT_DEATH(bitmap->getDataReadWrite(), "^Velmora ERROR: ");
    EXPECT_DEATH(bitmap->asOpenCV(false), "^Velmora ERROR: ");

    auto empty = util::Bitmap::createEmpty();
    EXPECT_TRUE(empty->isEmpty());
    EXPECT_DEATH(empty->getDataReadOnly(), "^Velmora ERROR: ");
}

TEST(Bitmap, AsOpenCvSharesPixelsOrConvertsToBgr) {
    auto rgba = velmora::Bitmap::create(2, 1, ColorFormat::RGBA);
    std::uint8_t values[] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(rgba->getDataReadWrite(), values, sizeof(values));

    cv::Mat converted = rgba->asOpenCV(true);
    ASSERT_EQ(converted.type(), CV_8UC4);
    EXPECT_NE(converted.data, rgba->getDataReadOnly());
    // The second pixel is 5, 6, 7, 8: red and blue change places while green and alpha stay.
    EXPECT_EQ(converted.at<cv::Vec4b>(0, 1), cv::Vec4b(7, 6, 5, 8));
    converted.at<cv::Vec4b>(0, 0)[0] = 99;
    EXPECT_EQ(rgba->getDataReadOnly()[0], 1); // independent copy

    cv::Mat view = rgba->asOpenCV(false);
    EXPECT_EQ(view.data, rgba->getDataReadOnly());
    view.at<cv::Vec4b>(0, 0)[0] = 42;
    EXPECT_EQ(rgba->getDataReadOnly()[0], 42);

    auto rgb = velmora::Bitmap::create(2, 2, ColorFormat::RGB);
    // 12 bytes are the 2 * 2 pixels of 3 channels; the comparison below needs green and blue to be
    // 0.
    std::memset(rgb->getDataReadWrite(), 0, 12);
    rgb->getDataReadWrite()[0] = 200; // red of the first pixel
    cv::Mat bgr = rgb->asOpenCV(true);
    EXPECT_EQ(bgr.type(), CV_8UC3);
    EXPECT_EQ(bgr.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 200));

    auto gray = velmora::Bitmap::create(3, 3, ColorFormat::GRAY);
    // A single channel has no order to swap, so asking for conversion still returns the bitmap's
    // own pixels.
    EXPECT_EQ(gray->asOpenCV(true).data, gray->getDataReadOnly());

    auto gray16 = velmora::Bitmap::create(3, 3, ColorFormat::GRAY16);
    cv::Mat view16 = gray16->asOpenCV(false);
    EXPECT_EQ(view16.type(), CV_16UC1);
    EXPECT_EQ(view16.data, gray16->getDataReadOnly());

    auto gray32 = velmora::Bitmap::create(3, 2, ColorFormat::GRAY32F);
    cv::Mat view32 = gray32->asOpenCV(true);
    EXPECT_EQ(view32.type(), CV_32FC1);
    EXPECT_EQ(view32.cols, 3);
    EXPECT_EQ(view32.data, gray32->getDataReadOnly());
}

TEST(Bitmap, AsOpenCvKeepsTheRowStrideOfPaddedReferences) {
    // A 3x2 RGB image in rows of 16 bytes: packed rows would be 9 bytes.
    std::vector<std::uint8_t> memory(32, 0);
    memory[16 + 0] = 10; // pixel (0, 1), red
    memory[16 + 2] = 30; // pixel (0, 1), blue
    auto bitmap = util::Bitmap::createReferenceToFormatData(3, 2, ColorFormat::RGB, memory.data(), 16);
    cv::Mat view = bitmap->asOpenCV(false);
    EXPECT_EQ(view.step[0], 16u);
    // Row 1 starts at byte 16. With packed rows it would start at byte 9 and this pixel would be
    // all zeros.
    EXPECT_EQ(view.at<cv::Vec3b>(1, 0), cv::Vec3b(10, 0, 30));
    cv::Mat bgr = bitmap->asOpenCV(true);
    EXPECT_EQ(bgr.at<cv::Vec3b>(1, 0), cv::Vec3b(30, 0, 10));
}

TEST(Bitmap, CloneOwnsPackedCopy) {
    // Held by pointer so that the source can be freed before the copy is read. Two rows of 8 bytes
    // hold 4 pixels each, so the 9 sits in row 1, column 3.
    auto memory = std::make_unique<std::vector<std::uint8_t>>(2 * 8, 0);
    (*memory)[8 + 3] = 9;
    auto reference = util::Bitmap::createReferenceToData(4, 2, 1, DataType::UINT8, memory->data(), 8);
    auto copy = reference->clone();
    memory.reset();
    reference.reset();
    // The copy drops the 4 padding bytes per row: its stride is 4 where the reference had 8.
    EXPECT_EQ(copy->getMat().step[0], 4u);
    EXPECT_TRUE(copy->getMat().isContinuous());
    EXPECT_EQ(copy->getMat().at<std::uint8_t>(1, 3), 9);
}

TEST(Bitmap, CreateReferenceSharesTheBufferAndCreateLikeCopiesOnlyTheShape) {
    std::unique_ptr<velmora::Bitmap> bitmap;
    // Kept to compare addresses after the local matrix has gone out of scope.
    const std::uint8_t *pixels = nullptr;
    {
        cv::Mat image(3, 5, CV_8UC3, cv::Scalar(1, 2, 3));
        pixels = image.data;
        bitmap = velmora::Bitmap::createReference(image);
    }
    // The buffer outlives the caller's matrix through its reference count.
    EXPECT_EQ(bitmap->getDataReadOnly(), pixels);
    EXPECT_EQ(bitmap->getDataReadOnly()[2], 3);

    // CV_16SC2 matches no row of kFormatTable, so size and type must be taken straight from the
    // matrix. The constructor takes rows first: 7 high, 4 wide.
    cv::Mat shorts(7, 4, CV_16SC2);
    auto like = util::Bitmap::createLike(shorts);
    EXPECT_EQ(like->getWidth(), 4);
    EXPECT_EQ(like->getHeight(), 7);
    EXPECT_EQ(like->getMat().type(), CV_16SC2);
    EXPECT_NE(like->getMat().data, shorts.data);
}

} // namespace test_bitmap
