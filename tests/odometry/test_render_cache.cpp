// Rendered clips stored in the machine's test cache stand in for a new
// render only when they are its very bytes: a stored clip is the one a fresh
// render gives, damaged or stale entries are rendered again, processes that
// want the same entry at once render it once between them, and clones of
// other commits sharing the folder keep what they use.

#include "support/data_paths.hpp"
#include "support/render_cache.hpp"
#include "support/synthetic_control_run.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

namespace test_render_cache {

namespace {

namespace fs = std::filesystem;

using velmora_test::ClipFrames;
using velmora_test::RenderCache;
using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;

void expectSameImages(const std::vector<cv::Mat> &expected, const std::vector<cv::Mat> &actual, int frame) {
    ASSERT_EQ(expected.size(), actual.size()) << "frame " << frame;
    for (std::size_t c = 0; c < expected.size(); ++c) {
        ASSERT_EQ(expected[c].size(), actual[c].size()) << "frame " << frame << ", camera " << c;
        ASSERT_EQ(expected[c].type(), actual[c].type()) << "frame " << frame << ", camera " << c;
        ASSERT_EQ(cv::norm(expected[c], actual[c], cv::NORM_INF), 0.0) << "frame " << frame << ", camera " << c;
    }
}

struct ClipCase {
    const char *name;
    SyntheticClipOptions options;
};

SyntheticClipOptions smallClip(bool stereo, velmora_test::TrajectoryKind trajectory, std::uint32_t noiseSeed) {
    SyntheticClipOptions options = velmora_test::smallClipOptions(3.0);
    options.stereo = stereo;
    options.trajectory = trajectory;
    options.noiseSeed = noiseSeed;
    return options;
}

class StoredClipTest : public testing::TestWithParam<ClipCase> {};

// The clip as the test programs get it, twice (the second time surely from
// the store), against every frame drawn anew.
TEST_P(StoredClipTest, IsTheFreshRenderByteForByte) {
    SyntheticClip first(GetParam().options);
    first.renderAll(2);
    SyntheticClip second(GetParam().options);
    second.renderAll(2);
    EXPECT_EQ(RenderCache::lastSource(), RenderCache::Source::STORED);
    ASSERT_GT(second.frameCount(), 50);
    for (int k = 0; k < second.frameCount(); ++k) {
        const std::vector<cv::Mat> fresh = second.renderFrame(k);
        expectSameImages(fresh, first.frame(k), k);
        expectSameImages(fresh, second.frame(k), k);
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, StoredClipTest,
    testing::Values(ClipCase{"stereo_room", smallClip(true, velmora_test::TrajectoryKind::ROOM, 0)},
        ClipCase{"mono_room", smallClip(false, velmora_test::TrajectoryKind::ROOM, 0)},
        ClipCase{"stereo_flight", smallClip(true, velmora_test::TrajectoryKind::FLIGHT, 0)},
        ClipCase{"stereo_loop_other_noise", smallClip(true, velmora_test::TrajectoryKind::LOOP, 7)}),
    [](const testing::TestParamInfo<ClipCase> &info) { return std::string(info.param.name); });

// Clips that differ in one option that reaches the pictures get their own
// entries.
TEST(StoredClipKeys, EveryPictureOptionNamesItsOwnEntry) {
    const SyntheticClipOptions base = velmora_test::smallClipOptions(1.0);
    std::vector<SyntheticClipOptions> variants(11, base);
    variants[1].stereo = false;
    variants[2].seed = 2;
    variants[3].duration = 1.5;
    variants[4].frameRate = 10.0;
    variants[5].restDuration = 0.5;
    variants[6].width = 321;
    variants[7].focalLength = 191.0;
    variants[8].baseline = 0.12;
    variants[9].imageNoiseStd = 1.0;
    variants[10].cameraMount(0, 3) = 0.01;
    for (const SyntheticClipOptions &options : variants) {
        SyntheticClip clip(options);
        clip.renderAll(1);
        // Equal to a fresh render whatever the store held before.
        for (int k = 0; k < clip.frameCount(); ++k) expectSameImages(clip.renderFrame(k), clip.frame(k), k);
    }
    // The IMU's bias walk does not reach the pictures: the same entry.
    SyntheticClipOptions walk = base;
    walk.accelerometerBiasWalk = 0.0;
    SyntheticClip walking(walk);
    walking.renderAll(1);
    EXPECT_EQ(RenderCache::lastSource(), RenderCache::Source::STORED);
}

// Small made-up clips for the store's own behaviour: `variant` changes every
// picture, as a changed renderer would.
std::vector<cv::Mat> madeFrame(int k, int variant) {
    std::vector<cv::Mat> images;
    for (int c = 0; c < 2; ++c) {
        cv::Mat image(6, 9, CV_8UC1);
        for (int i = 0; i < image.rows * image.cols; ++i) {
            image.data[i] = static_cast<std::uint8_t>(31 * k + 7 * c + i + variant);
        }
        images.push_back(image);
    }
    return images;
}

constexpr int kFrames = 5;

struct MadeClip {
    int variant = 0;
    std::atomic<int> renders{0};
    ClipFrames get(const RenderCache &cache, const std::string &key) {
        return cache.frames(
            key, kFrames,
            [this] {
                ++renders;
                ClipFrames frames;
                for (int k = 0; k < kFrames; ++k) frames.push_back(madeFrame(k, variant));
                return frames;
            },
            [this](int k) { return madeFrame(k, variant); });
    }
};

void expectMadeFrames(const ClipFrames &frames, int variant) {
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    for (int k = 0; k < kFrames; ++k) expectSameImages(madeFrame(k, variant), frames[static_cast<std::size_t>(k)], k);
}

TEST(RenderCacheEntries, AreStoredOnceAndReadBack) {
    const RenderCache cache(velmora_test::scratchFolder() + "/cache");
    MadeClip clip;
    expectMadeFrames(clip.get(cache, "a"), 0);
    EXPECT_EQ(RenderCache::lastSource(), RenderCache::Source::RENDERED);
    expectMadeFrames(clip.get(cache, "a"), 0);
    EXPECT_EQ(RenderCache::lastSource(), RenderCache::Source::STORED);
    EXPECT_EQ(clip.renders, 1);
    EXPECT_TRUE(fs::is_regular_file(cache.entryPath("a")));
    // Another key is another entry.
    EXPECT_NE(cache.entryPath("a"), cache.entryPath("b"));
    clip.get(cache, "b");
    EXPECT_EQ(clip.renders, 2);
    // No temporary file is left beside the entries.
    for (const fs::directory_entry &entry : fs::directory_iterator(fs::path(cache.entryPath("a")).parent_path())) {
        EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
    }
}

// Entries of other drawing code can never be read again by this code: a new
// entry clears away those no one used for a while, and leaves this code's
// own and those that a clone of another commit uses now.
TEST(RenderCacheEntries, EntriesOfOtherCodeAreRemovedWhenOneIsStoredAndUnused) {
    const std::string folder = velmora_test::scratchFolder() + "/cache";
    const RenderCache cache(folder);
    MadeClip clip;
    clip.get(cache, "kept");
    fs::create_directories(folder);
    const fs::path old = fs::path(folder) / "0123456789abcdef-0123456789abcdef.frames";
    const fs::path oldLock = fs::path(folder) / "0123456789abcdef-0123456789abcdef.frames.lock";
    const fs::path oldTemporary = fs::path(folder) / "0123456789abcdef-0123456789abcdef.frames.tmp.1.2";
    const fs::path recent = fs::path(folder) / "fedcba9876543210-0123456789abcdef.frames";
    const fs::path recentTemporary = fs::path(folder) / "fedcba9876543210-0123456789abcdef.frames.tmp.1.2";
    const fs::path other = fs::path(folder) / "notes.txt";
    const fs::file_time_type twoHoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const fs::path &path : {old, oldLock, oldTemporary, recent, recentTemporary, other}) {
        std::ofstream(path) << "x";
    }
    for (const fs::path &path : {old, oldLock, oldTemporary, other}) fs::last_write_time(path, twoHoursAgo);
    // A read marks the entry as used now, for the clones of other code.
    fs::last_write_time(cache.entryPath("kept"), twoHoursAgo);
    clip.get(cache, "kept");
    EXPECT_EQ(RenderCache::lastSource(), RenderCache::Source::STORED);
    EXPECT_GT(fs::last_write_time(cache.entryPath("kept")), twoHoursAgo + std::chrono::hours(1));
    clip.get(cache, "new");
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(oldLock));
    EXPECT_FALSE(fs::exists(oldTemporary));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(recentTemporary));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::is_regular_file(cache.entryPath("kept")));
    clip.get(cache, "kept");
    EXPECT_EQ(RenderCache::lastSource(), RenderCache::Source::STORED);
}

// Two clones of one commit name an entry alike: the key and the code digest
// hold no path of the checkout or the build tree.
TEST(RenderCacheEntries, FoldersOfOneCodeNameEntriesAlike) {
    const RenderCache first(velmora_test::scratchFolder() + "/clone-a");
    const RenderCache second(velmora_test::scratchFolder() + "/clone-b");
    EXPECT_EQ(fs::path(first.entryPath("clip")).filename(), fs::path(second.entryPath("clip")).filename());
}

// Where the test programs keep their clips, for each environment a run may
// have.
TEST(TestCacheFolder, FollowsTheEnvironment) {
    struct Case {
        const char *name;
        std::map<std::string, std::string> environment;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"nothing set: the user's cache", {{"HOME", "/home/u"}}, "/home/u/.cache/velmora-tests"},
        {"XDG cache home", {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/x"}}, "/x/velmora-tests"},
        {"empty XDG cache home", {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", ""}}, "/home/u/.cache/velmora-tests"},
        {"chosen folder", {{"HOME", "/home/u"}, {"VELMORA_TEST_CACHE_DIR", "/c"}}, "/c"},
        {"empty choice: the build tree", {{"HOME", "/home/u"}, {"VELMORA_TEST_CACHE_DIR", ""}}, "BUILD"},
        {"compiler cache off: cold", {{"HOME", "/home/u"}, {"CCACHE_DISABLE", "1"}}, "BUILD"},
        {"compiler cache off, folder chosen", {{"CCACHE_DISABLE", "1"}, {"VELMORA_TEST_CACHE_DIR", "/c"}}, "/c"},
        {"no home", {}, "BUILD"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto environment = [&c](const char *name) -> const char * {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(velmora_test::testCacheFolder(environment, "BUILD"), c.expected);
    }
}

TEST(RenderCacheEntries, WithoutAFolderEveryCallRenders) {
    const RenderCache cache("");
    MadeClip clip;
    clip.get(cache, "a");
    expectMadeFrames(clip.get(cache, "a"), 0);
    EXPECT_EQ(clip.renders, 2);
    EXPECT_EQ(cache.entryPath("a"), "");
}

// Whatever happened to the file, the frames handed out are the render's,
// and the entry is good again afterwards.
TEST(RenderCacheEntries, DamagedOrStaleEntriesAreRenderedAgain) {
    struct Damage {
        const char *name;
        // Changes the stored file, or (nullptr) the renderer instead.
        void (*apply)(const std::string &path);
    };
    const std::vector<Damage> damages = {
        {"one byte of a picture flipped",
            [](const std::string &path) {
                std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                file.seekg(-20, std::ios::end);
                char c = 0;
                file.get(c);
                file.seekp(-20, std::ios::end);
                file.put(static_cast<char>(c ^ 0x10));
            }},
        {"cut short", [](const std::string &path) { fs::resize_file(path, fs::file_size(path) / 2); }},
        {"empty", [](const std::string &path) { fs::resize_file(path, 0); }},
        {"longer",
            [](const std::string &path) {
                std::ofstream(path, std::ios::app | std::ios::binary) << "more";
            }},
        {"renderer changed", nullptr},
    };
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.name);
        const RenderCache cache(velmora_test::scratchFolder() + "/" + damage.name);
        MadeClip clip;
        clip.get(cache, "clip");
        if (damage.apply) {
            damage.apply(cache.entryPath("clip"));
        } else {
            clip.variant = 1;
        }
        expectMadeFrames(clip.get(cache, "clip"), clip.variant);
        EXPECT_EQ(RenderCache::lastSource(), RenderCache::Source::RENDERED);
        EXPECT_EQ(clip.renders, 2);
        expectMadeFrames(clip.get(cache, "clip"), clip.variant);
        EXPECT_EQ(RenderCache::lastSource(), RenderCache::Source::STORED);
        EXPECT_EQ(clip.renders, 2);
    }
}

// Test processes that want the same absent clip at once take turns: one
// renders, the others read it. Threads with their own lock files stand in
// for the processes.
TEST(RenderCacheEntries, SimultaneousRequestsRenderOnce) {
    const RenderCache cache(velmora_test::scratchFolder() + "/cache");
    MadeClip clip;
    constexpr int kRequests = 6;
    std::vector<ClipFrames> results(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = clip.get(cache, "shared"); });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(clip.renders, 1);
    for (const ClipFrames &frames : results) expectMadeFrames(frames, 0);
}

} // namespace

} // namespace test_render_cache
