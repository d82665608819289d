// The decoder's standard error as the ffmpeg reader sees it: picture lines
// become stream positions (with the damaged mark of a concealed picture),
// and ffmpeg's warnings and errors are passed on, a burst at once, then
// held back and counted.

#include "replay/decoder_log.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_decoder_log {

namespace {

std::string showinfo(const std::string &message) {
    return "[showinfo@velmora @ 0x55a77a30a840] [info] " + message + "\n";
}

// A picture line; time stamps in milliseconds.
std::string picture(std::int64_t pts, bool key = false) {
    return showinfo("n:   3 pts:  " + std::to_string(pts) + " pts_time:0.1 pos: 1411 fmt:yuv420p sar:0/1 s:64x48 "
                                                             "i:P iskey:" +
        (key ? "1 type:I " : "0 type:B "));
}

std::vector<PictureFacts> drain(DecoderLog &log) {
    std::vector<PictureFacts> all;
    PictureFacts facts;
    while (log.nextPicture(&facts)) all.push_back(facts);
    return all;
}

// Lines as ffmpeg 5.1 writes them (taken from a real run), cut anywhere:
// the time base and rate of the filter's input turn time stamps into
// positions, and only our instance's lines count.
TEST(DecoderLog, TimeStampsBecomePositions) {
    const std::string text = "[info] Input #0, matroska,webm, from 'file:x.mkv':\n" +
        showinfo("config in time_base: 1/1000, frame_rate: 30/1") +
        showinfo("config out time_base: 0/0, frame_rate: 0/0") + picture(0, true) +
        "[Parsed_showinfo_0 @ 0x55badc9a6e00] [info] n:   0 pts:      0 pts_time:0\n" + picture(33) +
        picture(67) + picture(1233, true) + showinfo("color_range:tv color_space:unknown") +
        "[info] frame=   40 fps= 37 q=-0.0 Lsize=     120kB\n";
    DecoderLog log("x.mkv");
    for (std::size_t cut = 0; cut < text.size(); cut += 17) log.add(text.substr(cut, 17));
    const std::vector<PictureFacts> pictures = drain(log);
    ASSERT_EQ(pictures.size(), 4u);
    EXPECT_EQ(pictures[0].position, 0);
    EXPECT_EQ(pictures[1].position, 1);
    EXPECT_EQ(pictures[2].position, 2);
    EXPECT_EQ(pictures[3].position, 37);
    for (const PictureFacts &facts : pictures) EXPECT_FALSE(facts.damaged);
}

// The input's stated duration (and start) times the frame rate is the
// extent every picture carries; ffmpeg prints the duration rounded to 10 ms,
// so the extent is taken 5 ms longer. A file without a duration, or a
// duration line of the output, tells nothing.
TEST(DecoderLog, TheStatedDurationGivesTheStreamsExtent) {
    struct Case {
        const char *durationLine;
        const char *rate;
        std::int64_t positions;
    };
    for (const Case &c : {Case{"  Duration: 00:00:13.37, start: 0.000000, bitrate: 3004 kb/s", "30/1", 401},
             Case{"  Duration: 00:00:11.37, start: 0.000000, bitrate: 4387 kb/s", "30/1", 341},
             // 1201 pictures at 120 a second last 10.00833 s, printed 10.01:
             // never fewer than there are.
             Case{"  Duration: 00:00:10.01, start: 0.000000, bitrate: 1 kb/s", "120/1", 1202},
             Case{"  Duration: 01:02:03.50, start: 1.500000, bitrate: 1 kb/s", "30000/1001", 111639},
             Case{"  Duration: 00:00:04.00, start: -0.500000, bitrate: 1 kb/s", "20/1", 70},
             Case{"  Duration: N/A, start: 0.000000, bitrate: N/A", "30/1", -1},
             Case{"  Duration: 00:00:13.37, start: 0.000000", "0/0", -1}}) {
        DecoderLog log("x.mkv");
        log.add(std::string("[info] Input #0, matroska,webm, from 'file:x.mkv':\n[info]   Metadata:\n[info] ") +
            c.durationLine + "\n" + showinfo(std::string("config in time_base: 1/1000, frame_rate: ") + c.rate) +
            picture(0, true) + picture(33));
        for (const PictureFacts &facts : drain(log)) EXPECT_EQ(facts.streamPositions, c.positions) << c.durationLine;
    }
    // Without any duration line, nothing is known.
    DecoderLog plain("x.mkv");
    plain.add(showinfo("config in time_base: 1/1000, frame_rate: 30/1") + picture(0, true));
    EXPECT_EQ(drain(plain).at(0).streamPositions, -1);

    std::int64_t end = 0;
    EXPECT_TRUE(parseInputExtent("00:00:13.37, start: 0.033000, bitrate: 1 kb/s", &end));
    EXPECT_EQ(end, 13403000);
    EXPECT_TRUE(parseInputExtent("123:00:00.00", &end));
    EXPECT_EQ(end, std::int64_t(123) * 3600 * 1000000);
    for (const char *bad : {"N/A, start: 0.000000", "00:00:13.3, start: 0.000000", "00:00:13.37, start: x",
             "-1:00:00.00", ""}) {
        EXPECT_FALSE(parseInputExtent(bad, &end)) << bad;
    }
}

TEST(DecoderLog, PositionsAreExactForLongStreamsAndOddRates) {
    // 29.97 frames a second in a 1/90000 time base, ten hours in.
    const std::int64_t frame = 1078921;
    const std::int64_t pts = (frame * 90000 * 100 + 2997 / 2) / 2997;
    EXPECT_EQ(picturePosition(pts, 1, 90000, 2997, 100), frame);
    EXPECT_EQ(picturePosition(0, 1, 1000, 30, 1), 0);
    EXPECT_EQ(picturePosition(16, 1, 1000, 30, 1), 0) << "rounded";
    EXPECT_EQ(picturePosition(17, 1, 1000, 30, 1), 1);
    EXPECT_EQ(picturePosition(-33, 1, 1000, 30, 1), -1) << "before the stream's start";
    EXPECT_EQ(picturePosition(33, 1, 1000, 0, 0), -1) << "unknown rate";
    EXPECT_EQ(picturePosition(33, 0, 0, 30, 1), -1) << "unknown time base";
}

TEST(DecoderLog, PicturesWithoutUsableTimeHaveNoPosition) {
    DecoderLog log("v.mkv");
    log.add(showinfo("config in time_base: 1/1000, frame_rate: 0/0") + picture(33));
    log.add(showinfo("config in time_base: 1/1000, frame_rate: 30/1") + showinfo("n:   0 pts:  NOPTS pts_time:NOPTS"));
    const std::vector<PictureFacts> pictures = drain(log);
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[0].position, -1);
    EXPECT_EQ(pictures[1].position, -1);
}

// ffmpeg reports a concealed picture between its decoding and its filter
// line: that picture is damaged, and so is every later one predicted from
// it, up to the next key picture.
TEST(DecoderLog, ErrorsDamagePicturesUpToTheNextKeyPicture) {
    DecoderLog log("xd.mkv");
    const velmora_test::CapturedOutput output = velmora_test::captureOutput([&] {
        log.add(showinfo("config in time_base: 1/1000, frame_rate: 30/1") + picture(0, true) + picture(33) +
            "[h264 @ 0x5650bab1cc80] [error] error while decoding MB 0 0, bytestream -18\n" +
            "[h264 @ 0x5650bab1cc80] [info] concealing 12 DC, 12 AC, 12 MV errors in B frame\n" +
            "[warning] file:xd.mkv: corrupt decoded frame in stream 0\n" + picture(67) + picture(100) +
            picture(133, true) + picture(167));
    });
    const std::vector<PictureFacts> pictures = drain(log);
    ASSERT_EQ(pictures.size(), 6u);
    const std::vector<bool> damaged = {false, false, true, true, false, false};
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].position, static_cast<std::int64_t>(i));
        EXPECT_EQ(pictures[i].damaged, damaged[i]) << i;
    }
    EXPECT_EQ(output.err,
        "Velmora WARN: ffmpeg reading xd.mkv: [h264] error while decoding MB 0 0, bytestream -18\n"
        "Velmora WARN: ffmpeg reading xd.mkv: file:xd.mkv: corrupt decoded frame in stream 0\n")
        << "errors and warnings pass, information does not";
}

// Lost packets show as a gap in the positions: the pictures after it are
// predicted from lost ones until a key picture. A stream whose first
// picture is missing starts the same way; intra-only streams (every
// picture a key) lose nothing beyond the gap.
TEST(DecoderLog, GapsDamagePicturesUpToTheNextKeyPicture) {
    DecoderLog log("g.mkv");
    log.add(showinfo("config in time_base: 1/1000, frame_rate: 30/1") + picture(67) + picture(100, true) +
        picture(133) + picture(267) + picture(300) + picture(333, true) + picture(400, true) + picture(433));
    const std::vector<PictureFacts> pictures = drain(log);
    ASSERT_EQ(pictures.size(), 8u);
    const std::vector<std::int64_t> positions = {2, 3, 4, 8, 9, 10, 12, 13};
    const std::vector<bool> damaged = {true, false, false, true, true, false, false, false};
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].position, positions[i]);
        EXPECT_EQ(pictures[i].damaged, damaged[i]) << i;
    }
}

TEST(DecoderLog, MessagesAreRateLimitedAndCounted) {
    const velmora_test::CapturedOutput output = velmora_test::captureOutput([] {
        DecoderLog log("d.mkv");
        for (int i = 0; i < 40; ++i) log.add("[ffv1 @ 0x1] [error] slice CRC mismatch " + std::to_string(i) + "\n");
        EXPECT_EQ(log.messagesShown(), 5);
        EXPECT_EQ(log.messagesHeldBack(), 35);
    });
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(output.err.find("[ffv1] slice CRC mismatch " + std::to_string(i) + "\n"), std::string::npos);
    }
    EXPECT_EQ(output.err.find("mismatch 5\n"), std::string::npos);
    EXPECT_NE(output.err.find("Velmora WARN: ffmpeg reading d.mkv: 35 more messages were not shown.\n"),
        std::string::npos)
        << output.err;
}

} // namespace

} // namespace test_decoder_log
