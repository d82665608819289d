#include "replay/frame_reader.hpp"
#include "replay/png_frame.hpp"

#include "support/image_synthetic.hpp"
#include "support/png_files.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>
#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace test_image_reader {

namespace {

std::string frameName(int number) {
    char name[32];
    std::snprintf(name, sizeof(name), "%08d.png", number);
    return name;
}

// Picture `number` of a folder, written with LodePNG (not the replay's own
// PNG code).
cv::Mat writePicture(const std::string &folder, int number, int type) {
    cv::Mat grey = velmora_test::makeTexturedImage(40, 30, 100 + number);
    cv::Mat picture;
    if (type == CV_8UC1) {
        picture = grey;
    } else if (type == CV_16UC1) {
        // Values above 255 in both bytes, so that a byte-order slip shows.
        grey.convertTo(picture, CV_16UC1, 251.0, 7.0);
    } else {
        cv::Mat channels[3] = {grey, 255 - grey, grey / 2 + 60};
        cv::merge(channels, 3, picture);
    }
    EXPECT_TRUE(velmora_test::writePngFile(folder + "/" + frameName(number), picture));
    return picture;
}

// What the reader must deliver for a file, computed from LodePNG's reading
// of it: 16-bit files as they are, 8-bit colour through OpenCV's grey
// weights.
cv::Mat expectedFrame(const std::string &path) {
    const cv::Mat unchanged = velmora_test::readPngFile(path);
    if (unchanged.channels() == 1) return unchanged;
    cv::Mat grey;
    cv::cvtColor(unchanged, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

bool sameFrame(const cv::Mat &a, const cv::Mat &b) {
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

struct FolderCase {
    const char *name;
    int type;
    int files;
    int gapAt; // -1: no gap
    int delivered;
    int colorFormat;
};

class PngFolder : public testing::TestWithParam<FolderCase> {};

// Each picture at its file number: a gap (a file missing in the middle)
// costs its own position only.
TEST_P(PngFolder, DeliversNumberedPicturesAtTheirPositions) {
    const FolderCase &c = GetParam();
    const std::string folder = velmora_test::scratchFolder();
    for (int i = 0; i < c.files; ++i) {
        if (i != c.gapAt) writePicture(folder, i, c.type);
    }
    VideoInputOptions options;
    options.path = folder;
    options.isImageFolder = true;
    auto reader = createReader(options);
    ASSERT_TRUE(reader->isOpen());
    int format = 0;
    EXPECT_TRUE(reader->getColorFormat(&format));
    EXPECT_EQ(format, c.colorFormat);
    double fps = -1;
    EXPECT_FALSE(reader->getFps(&fps));

    cv::Mat frame;
    int delivered = 0;
    for (int i = 0; i < c.files; ++i) {
        if (i == c.gapAt) continue;
        PictureFacts facts;
        ASSERT_TRUE(reader->readFrame(frame, &facts)) << "picture " << i;
        ++delivered;
        EXPECT_EQ(facts.position, i);
        EXPECT_FALSE(facts.damaged);
        EXPECT_EQ(facts.streamPositions, -1) << "file numbers are positions";
        EXPECT_TRUE(sameFrame(frame, expectedFrame(folder + "/" + frameName(i)))) << "picture " << i;
        int width = 0;
        int height = 0;
        reader->getSize(&width, &height);
        EXPECT_EQ(width, 40);
        EXPECT_EQ(height, 30);
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_FALSE(reader->readFrame(frame));
    EXPECT_FALSE(reader->readFrame(frame));
}

INSTANTIATE_TEST_SUITE_P(ImageReader, PngFolder,
    testing::Values(FolderCase{"TenGrey", CV_8UC1, 10, -1, 10, 1}, FolderCase{"GapAtFive", CV_8UC1, 10, 5, 9, 1},
        FolderCase{"Sixteen", CV_16UC1, 4, -1, 4, 7}, FolderCase{"Colour", CV_8UC3, 3, -1, 3, 1}),
    [](const testing::TestParamInfo<FolderCase> &info) { return std::string(info.param.name); });

// After a gap the folder goes on at the next file whose name the recorder
// could have written ("%08zu.png"); other files do not count.
TEST(ImageReader, GoesOnAtTheNextFrameFileName) {
    const std::string folder = velmora_test::scratchFolder();
    for (int i : {0, 1, 2, 7}) writePicture(folder, i, CV_8UC1);
    for (const char *other : {"0000003.png", "000000004.png", "00000005.jpg", "0000000x.png", "notes.png"}) {
        std::filesystem::copy_file(folder + "/" + frameName(0), folder + "/" + other);
    }
    std::filesystem::copy_file(folder + "/" + frameName(1), folder + "/100000000.png");
    VideoInputOptions options;
    options.path = folder;
    options.isImageFolder = true;
    auto reader = createReader(options);
    std::vector<std::int64_t> positions;
    cv::Mat frame;
    PictureFacts facts;
    while (reader->readFrame(frame, &facts)) positions.push_back(facts.position);
    EXPECT_EQ(positions, (std::vector<std::int64_t>{0, 1, 2, 7, 100000000}));
}

TEST(ImageReader, MissingFirstFileIsAnError) {
    const std::string folder = velmora_test::scratchFolder();
    writePicture(folder, 1, CV_8UC1);
    VideoInputOptions options;
    options.path = folder;
    options.isImageFolder = true;
    try {
        createReader(options);
        FAIL() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "No such file " + folder + "/00000000.png");
    }
}

std::vector<std::uint8_t> encodeWithLodePng(unsigned width, unsigned height, LodePNGColorType type, unsigned depth) {
    std::vector<std::uint8_t> pixels((width * height * depth * (type == LCT_RGB ? 3 : 1) + 7) / 8, 0x5a);
    std::vector<std::uint8_t> png;
    lodepng::State state;
    state.encoder.auto_convert = 0; // keep the asked depth, not the smallest that fits
    state.info_raw.colortype = type;
    state.info_raw.bitdepth = depth;
    state.info_png.color.colortype = type;
    state.info_png.color.bitdepth = depth;
    EXPECT_EQ(lodepng::encode(png, pixels, width, height, state), 0u);
    return png;
}

TEST(ImageReader, FoldersNeitherEightNorSixteenBitsDeepAreNotOpen) {
    for (unsigned depth : {1u, 2u, 4u}) {
        const std::string folder = velmora_test::scratchFolder() + "/depth" + std::to_string(depth);
        std::filesystem::create_directories(folder);
        lodepng::save_file(encodeWithLodePng(9, 5, LCT_GREY, depth), folder + "/00000000.png");
        VideoInputOptions options;
        options.path = folder;
        options.isImageFolder = true;
        testing::internal::CaptureStderr();
        try {
            createReader(options);
            ADD_FAILURE() << "no error for depth " << depth;
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()), "Could not open video: " + folder);
        }
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_NE(warnings.find(std::to_string(depth) + "-bit pictures"), std::string::npos) << warnings;
    }
}

// A broken file in the middle costs its own picture only: it is delivered
// as damaged, with a warning naming it, and the next file follows at its own
// position.
TEST(ImageReader, BrokenLaterFileIsADamagedPicture) {
    const std::string folder = velmora_test::scratchFolder();
    writePicture(folder, 0, CV_8UC1);
    std::ofstream(folder + "/00000001.png") << "\x89PNG but nothing else";
    writePicture(folder, 2, CV_8UC1);
    VideoInputOptions options;
    options.path = folder;
    options.isImageFolder = true;
    auto reader = createReader(options);
    cv::Mat frame;
    PictureFacts facts;
    EXPECT_TRUE(reader->readFrame(frame, &facts));
    EXPECT_EQ(facts.position, 0);
    EXPECT_FALSE(facts.damaged);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(reader->readFrame(frame, &facts));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("Velmora WARN: decode() error "), std::string::npos);
    EXPECT_NE(warnings.find(folder + "/00000001.png"), std::string::npos) << warnings;
    EXPECT_TRUE(facts.damaged);
    EXPECT_EQ(facts.position, 1);
    EXPECT_TRUE(frame.empty());
    EXPECT_TRUE(reader->readFrame(frame, &facts));
    EXPECT_EQ(facts.position, 2);
    EXPECT_FALSE(facts.damaged);
    EXPECT_FALSE(frame.empty());
    EXPECT_FALSE(reader->readFrame(frame, &facts));
}

// The frame a folder of the given depth delivers for a file, decoded the
// long way with LodePNG: to 8-bit RGBA and through OpenCV's grey weights,
// or to 16-bit grey with the bytes put in the machine's order. False when
// LodePNG has no such conversion.
bool decodeWithLodePng(const std::vector<std::uint8_t> &png, int folderDepth, cv::Mat &frame) {
    lodepng::State state;
    state.info_raw.colortype = folderDepth == 8 ? LCT_RGBA : LCT_GREY;
    state.info_raw.bitdepth = static_cast<unsigned>(folderDepth);
    std::vector<std::uint8_t> decoded;
    unsigned width = 0;
    unsigned height = 0;
    if (lodepng::decode(decoded, width, height, state, png) != 0) return false;
    if (folderDepth == 8) {
        cv::cvtColor(cv::Mat(int(height), int(width), CV_8UC4, decoded.data()), frame, cv::COLOR_RGBA2GRAY);
    } else {
        frame.create(int(height), int(width), CV_16UC1);
        for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
            frame.ptr<std::uint16_t>()[i] = std::uint16_t((decoded[2 * i] << 8) | decoded[2 * i + 1]);
        }
    }
    return true;
}

// A picture of random samples in the given file format (palette files with a
// random palette of 2^depth entries), encoded by LodePNG as it is.
std::vector<std::uint8_t> randomPng(LodePNGColorType type, unsigned depth, bool interlaced, unsigned seed) {
    const unsigned width = 37; // odd, so that rows of small samples end inside a byte
    const unsigned height = 23;
    lodepng::State state;
    state.encoder.auto_convert = 0;
    state.info_raw.colortype = type;
    state.info_raw.bitdepth = depth;
    state.info_png.color.colortype = type;
    state.info_png.color.bitdepth = depth;
    state.info_png.interlace_method = interlaced ? 1 : 0;
    std::mt19937 random(seed);
    if (type == LCT_PALETTE) {
        for (unsigned i = 0; i < (1u << depth); ++i) {
            const auto r = std::uint8_t(random()), g = std::uint8_t(random()), b = std::uint8_t(random());
            lodepng_palette_add(&state.info_png.color, r, g, b, 255);
            lodepng_palette_add(&state.info_raw, r, g, b, 255);
        }
    }
    const std::size_t bits = std::size_t(width) * height * lodepng_get_bpp(&state.info_raw);
    std::vector<std::uint8_t> pixels((bits + 7) / 8);
    for (std::uint8_t &byte : pixels) byte = std::uint8_t(random());
    std::vector<std::uint8_t> png;
    EXPECT_EQ(lodepng::encode(png, pixels, width, height, state), 0u);
    return png;
}

// Every file format a folder can hold, at both folder depths, plain and
// interlaced: the decoder delivers what the LodePNG reference does, and
// refuses what it refuses (a 16-bit folder takes 16-bit grey files only).
TEST(PngFrame, DeliversWhatLodePngDeliversForEveryFileFormat) {
    struct Format {
        LodePNGColorType type;
        unsigned depth;
    };
    const Format formats[] = {{LCT_GREY, 1}, {LCT_GREY, 2}, {LCT_GREY, 4}, {LCT_GREY, 8}, {LCT_GREY, 16},
        {LCT_RGB, 8}, {LCT_RGB, 16}, {LCT_PALETTE, 1}, {LCT_PALETTE, 4}, {LCT_PALETTE, 8}, {LCT_GREY_ALPHA, 8},
        {LCT_GREY_ALPHA, 16}, {LCT_RGBA, 8}, {LCT_RGBA, 16}};
    PngDecoder decoder; // one decoder throughout, as a reader keeps one
    cv::Mat frame;
    int compared = 0;
    unsigned seed = 1;
    for (const Format &format : formats) {
        for (bool interlaced : {false, true}) {
            const std::vector<std::uint8_t> png = randomPng(format.type, format.depth, interlaced, seed++);
            for (int folderDepth : {8, 16}) {
                SCOPED_TRACE(testing::Message() << "colour type " << format.type << ", depth " << format.depth
                                                << (interlaced ? ", interlaced" : "") << ", folder depth "
                                                << folderDepth);
                cv::Mat expected;
                unsigned width = 0;
                unsigned height = 0;
                const unsigned error = decoder.decode(png.data(), png.size(), folderDepth, frame, &width, &height);
                if (!decodeWithLodePng(png, folderDepth, expected)) {
                    EXPECT_EQ(error, kPngNotGrey16);
                    continue;
                }
                ASSERT_EQ(error, 0u);
                EXPECT_EQ(width, 37u);
                EXPECT_EQ(height, 23u);
                EXPECT_TRUE(sameFrame(frame, expected));
                ++compared;
            }
            PngPictureInfo info;
            ASSERT_EQ(decoder.probe(png.data(), png.size(), &info), 0u);
            EXPECT_EQ(info.bitDepth, int(format.depth));
        }
    }
    // Every format in 8-bit folders, 16-bit grey in 16-bit ones.
    EXPECT_EQ(compared, 30);
}

// A frame target that already has the picture's size and type keeps its
// buffer: a steady replay decodes into the same memory every time.
TEST(PngFrame, DecodesIntoTheTargetsOwnBuffer) {
    for (const auto &[type, depth] : {std::pair<LodePNGColorType, unsigned>{LCT_GREY, 8}, {LCT_GREY, 16}, {LCT_RGB, 8}}) {
        const std::vector<std::uint8_t> png = randomPng(type, depth, false, 7);
        const int folderDepth = depth == 16 ? 16 : 8;
        PngDecoder decoder;
        cv::Mat frame(23, 37, folderDepth == 8 ? CV_8UC1 : CV_16UC1);
        const std::uint8_t *buffer = frame.data;
        unsigned width = 0;
        unsigned height = 0;
        ASSERT_EQ(decoder.decode(png.data(), png.size(), folderDepth, frame, &width, &height), 0u);
        EXPECT_EQ(frame.data, buffer);
        cv::Mat expected;
        ASSERT_TRUE(decodeWithLodePng(png, folderDepth, expected));
        EXPECT_TRUE(sameFrame(frame, expected));
    }
}

// Truncated or corrupted files are errors with a text, never a crash.
TEST(PngFrame, DamagedFilesAreErrors) {
    const std::vector<std::uint8_t> png = randomPng(LCT_GREY, 8, false, 3);
    PngDecoder decoder;
    cv::Mat frame;
    unsigned width = 0;
    unsigned height = 0;
    for (std::size_t cut : {std::size_t(0), std::size_t(8), std::size_t(30), png.size() / 2, png.size() - 13}) {
        const std::vector<std::uint8_t> truncated(png.begin(), png.begin() + std::ptrdiff_t(cut));
        const unsigned error = decoder.decode(truncated.data(), truncated.size(), 8, frame, &width, &height);
        EXPECT_NE(error, 0u) << "cut at " << cut;
        EXPECT_NE(std::string(pngErrorText(error)), "") << "cut at " << cut;
    }
    std::vector<std::uint8_t> flipped = png;
    flipped[flipped.size() / 2] ^= 0x40; // inside the image data: a checksum fails
    EXPECT_NE(decoder.decode(flipped.data(), flipped.size(), 8, frame, &width, &height), 0u);
    // The decoder is not left broken by the failures.
    EXPECT_EQ(decoder.decode(png.data(), png.size(), 8, frame, &width, &height), 0u);
}

TEST(PngFrame, RefusesHugePicturesBeforeDecoding) {
    // A valid header claiming 60000 x 60000 pixels, with almost no data.
    std::vector<std::uint8_t> png = encodeWithLodePng(1, 1, LCT_GREY, 8);
    auto putBigEndian = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    };
    putBigEndian(16, 60000);
    putBigEndian(20, 60000);
    // Header checksum over the chunk type and data.
    unsigned crc = lodepng_crc32(png.data() + 12, 17);
    putBigEndian(29, crc);
    PngPictureInfo info;
    EXPECT_EQ(probePngPicture(png, &info), kPngTooLarge);
    cv::Mat frame;
    unsigned width = 0;
    unsigned height = 0;
    EXPECT_EQ(decodePngPicture(png, 8, frame, &width, &height), kPngTooLarge);
    EXPECT_EQ(decodePngPicture(png, 4, frame, &width, &height), kPngUnsupportedDepth);
}

} // namespace

} // namespace test_image_reader
