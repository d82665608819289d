#include "support/render_cache.hpp"

#include "support/data_paths.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <opencv2/core.hpp>

namespace fs = std::filesystem;

// Programs built without the cache (benchmarks) keep no entries, so no
// digest names them.
#ifndef VELMORA_RENDER_CODE_DIGEST
#define VELMORA_RENDER_CODE_DIGEST "none"
#endif

namespace velmora_test {

namespace {

constexpr char kMagic[8] = {'V', 'M', 'R', 'C', 'L', 'I', 'P', '1'};

thread_local RenderCache::Source lastFramesSource = RenderCache::Source::RENDERED;

// A checksum of what a file holds, to tell a damaged entry (a disk error, a
// file cut short by a full disk) from a good one; not a defence against
// anyone who writes there on purpose. Eight bytes at a time, so that reading
// a clip of a few hundred megabytes costs little next to drawing it.
class Checksum {
public:
    void add(const void *data, std::size_t size) {
        const auto *bytes = static_cast<const unsigned char *>(data);
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            mix(word);
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, bytes + i, size - i);
        mix(tail ^ (static_cast<std::uint64_t>(size - i) << 56));
    }
    std::uint64_t value() const { return state ^ (state >> 29); }

private:
    void mix(std::uint64_t word) {
        state = (state ^ word) * 0x9E3779B97F4A7C15ull;
        state ^= state >> 32;
    }
    std::uint64_t state = 0xCBF29CE484222325ull;
};

// The entry's file name: a hash of the key (the key itself is stored inside
// and compared in full, so a collision only costs a render).
std::string keyHash(const std::string &key) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (const unsigned char c : key) h = (h ^ c) * 0x100000001B3ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

class EntryWriter {
public:
    explicit EntryWriter(const std::string &path) : out(path, std::ios::binary | std::ios::trunc) {}
    void write(const void *data, std::size_t size) {
        out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
        checksum.add(data, size);
    }
    template <class T> void value(T v) { write(&v, sizeof v); }
    bool finish() {
        const std::uint64_t sum = checksum.value();
        out.write(reinterpret_cast<const char *>(&sum), sizeof sum);
        out.close();
        return !out.fail();
    }
    bool good() const { return out.good(); }

private:
    std::ofstream out;
    Checksum checksum;
};

class EntryReader {
public:
    explicit EntryReader(const std::string &path) : in(path, std::ios::binary) {
        std::error_code error;
        remaining = in ? fs::file_size(path, error) : 0;
        if (error) remaining = 0;
    }
    bool read(void *data, std::size_t size) {
        if (size > remaining) return false;
        in.read(static_cast<char *>(data), static_cast<std::streamsize>(size));
        if (!in) return false;
        remaining -= size;
        checksum.add(data, size);
        return true;
    }
    template <class T> bool value(T &v) { return read(&v, sizeof v); }
    std::uint64_t left() const { return remaining; }
    // The stored checksum matches what was read, and nothing follows it.
    bool finish() {
        std::uint64_t stored = 0;
        if (remaining != sizeof stored) return false;
        in.read(reinterpret_cast<char *>(&stored), sizeof stored);
        return in && stored == checksum.value();
    }

private:
    std::ifstream in;
    std::uint64_t remaining = 0;
    Checksum checksum;
};

void writeEntry(const std::string &path, const std::string &key, const ClipFrames &frames) {
    // A name of this process's own beside the entry: rename() within one
    // folder replaces the entry at once, so readers see the old file or the
    // new one, never a part.
    std::random_device device;
    const std::string temporary =
        path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(device());
    EntryWriter writer(temporary);
    writer.write(kMagic, sizeof kMagic);
    writer.value(static_cast<std::uint64_t>(key.size()));
    writer.write(key.data(), key.size());
    writer.value(static_cast<std::uint32_t>(frames.size()));
    for (const std::vector<cv::Mat> &images : frames) {
        writer.value(static_cast<std::uint32_t>(images.size()));
        for (const cv::Mat &image : images) {
            const cv::Mat dense = image.isContinuous() ? image : image.clone();
            writer.value(static_cast<std::int32_t>(dense.rows));
            writer.value(static_cast<std::int32_t>(dense.cols));
            writer.value(static_cast<std::int32_t>(dense.type()));
            writer.write(dense.data, dense.total() * dense.elemSize());
        }
    }
    std::error_code error;
    if (!writer.finish()) {
        // A full disk or a read-only build tree: the test goes on with its
        // own render, and the next one tries again.
        std::cerr << "render cache: could not write " << temporary << "\n";
        fs::remove(temporary, error);
        return;
    }
    fs::rename(temporary, path, error);
    if (error) {
        std::cerr << "render cache: could not store " << path << ": " << error.message() << "\n";
        fs::remove(temporary, error);
    }
}

// The stored frames, or false for an entry that is absent, of another key,
// cut short or damaged.
bool readEntry(const std::string &path, const std::string &key, int frameCount, ClipFrames &frames) {
    EntryReader reader(path);
    char magic[sizeof kMagic];
    std::uint64_t keySize = 0;
    if (!reader.read(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0) return false;
    if (!reader.value(keySize) || keySize != key.size()) return false;
    std::string storedKey(key.size(), '\0');
    if (!reader.read(storedKey.data(), storedKey.size()) || storedKey != key) return false;
    std::uint32_t count = 0;
    if (!reader.value(count) || count != static_cast<std::uint32_t>(frameCount)) return false;
    frames.assign(count, {});
    for (std::vector<cv::Mat> &images : frames) {
        std::uint32_t imageCount = 0;
        // A rig has a handful of cameras; anything more is a damaged count.
        if (!reader.value(imageCount) || imageCount > 16) return false;
        images.resize(imageCount);
        for (cv::Mat &image : images) {
            std::int32_t rows = 0, cols = 0, type = 0;
            if (!reader.value(rows) || !reader.value(cols) || !reader.value(type)) return false;
            if (rows < 0 || cols < 0 || rows > 1 << 14 || cols > 1 << 14) return false;
            if (type != CV_8UC1 && type != CV_8UC3 && type != CV_16UC1) return false;
            const std::uint64_t bytes = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) *
                static_cast<std::uint64_t>(CV_ELEM_SIZE(type));
            if (bytes > reader.left()) return false;
            image.create(rows, cols, type);
            if (!reader.read(image.data, bytes)) return false;
        }
    }
    return reader.finish();
}

bool sameImages(const std::vector<cv::Mat> &a, const std::vector<cv::Mat> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size() || a[i].type() != b[i].type()) return false;
        if (a[i].total() != 0 && cv::norm(a[i], b[i], cv::NORM_INF) != 0) return false;
    }
    return true;
}

// Frames drawn again to tell a stale entry: the first (the still start), one
// in the middle and the last (in motion, through any late change).
bool drawnAlike(const ClipFrames &frames, const std::function<std::vector<cv::Mat>(int)> &renderFrame) {
    if (frames.empty()) return true;
    const int last = static_cast<int>(frames.size()) - 1;
    for (const int k : {0, last / 2, last}) {
        if (!sameImages(frames[static_cast<std::size_t>(k)], renderFrame(k))) return false;
    }
    return true;
}

// An exclusive advisory lock on a file beside the entry, released when this
// goes out of scope or the process ends. Without a lock (a read-only
// folder) the work goes on unlocked: a render too many is harmless.
class EntryLock {
public:
    explicit EntryLock(const std::string &path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd < 0) return;
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~EntryLock() {
        if (fd >= 0) ::close(fd);
    }
    EntryLock(const EntryLock &) = delete;
    EntryLock &operator=(const EntryLock &) = delete;

private:
    int fd;
};

} // namespace

ClipFrames renderFramesOnThreads(int frameCount, int threads, const std::function<std::vector<cv::Mat>(int)> &renderFrame) {
    ClipFrames frames(static_cast<std::size_t>(std::max(frameCount, 0)));
    std::atomic<int> next{0};
    const auto work = [&] {
        for (int k = next++; k < frameCount; k = next++) frames[static_cast<std::size_t>(k)] = renderFrame(k);
    };
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back(work);
    work();
    for (std::thread &thread : pool) thread.join();
    return frames;
}

RenderCache::RenderCache(std::string folder) : folder(std::move(folder)) {}

const RenderCache &RenderCache::forTests() {
    static const RenderCache cache(renderCacheFolder());
    return cache;
}

namespace {

// Entries' names start with this, so that those of other code are told
// without opening them.
std::string digestPrefix() {
    return std::string(VELMORA_RENDER_CODE_DIGEST).substr(0, 16) + "-";
}

// How long an entry of other drawing code stays after its last use. The
// folder is shared by every clone on the machine: another commit's clone
// may be running its tests right now, and removing what it reads would make
// both render everything again, in turns. An hour covers a test run.
constexpr std::chrono::hours kIdleBeforeRemoval{1};

// Entries (and their lock files) of other drawing code left unused for
// kIdleBeforeRemoval, and temporary files that long abandoned (a writer that
// died): no program built with this code can read them, and each clip takes
// megabytes. Removing a file never harms one who reads it: an open file
// stays readable, and one not yet opened is absent, so rendered again.
void removeOtherCodesEntries(const std::string &folder) {
    std::error_code error;
    const std::string prefix = digestPrefix();
    const fs::file_time_type oldest = fs::file_time_type::clock::now() - kIdleBeforeRemoval;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const bool entryFile = name.find(".frames") != std::string::npos;
        const bool temporary = name.find(".frames.tmp.") != std::string::npos;
        if (!entryFile || (!temporary && name.compare(0, prefix.size(), prefix) == 0)) continue;
        std::error_code ignored;
        const fs::file_time_type used = fs::last_write_time(it->path(), ignored);
        if (!ignored && used < oldest) fs::remove(it->path(), ignored);
    }
}

// An entry's modification time tells when it was last read, for the
// removal above.
void markUsed(const std::string &path) {
    std::error_code ignored;
    fs::last_write_time(path, fs::file_time_type::clock::now(), ignored);
}

} // namespace

std::string RenderCache::entryPath(const std::string &key) const {
    if (folder.empty()) return "";
    return (fs::path(folder) / (digestPrefix() + keyHash(fullKey(key)) + ".frames")).string();
}

std::string RenderCache::fullKey(const std::string &key) {
    return std::string("renderer ") + VELMORA_RENDER_CODE_DIGEST + "\n" + key;
}

RenderCache::Source RenderCache::lastSource() {
    return lastFramesSource;
}

ClipFrames RenderCache::frames(const std::string &key, int frameCount, const std::function<ClipFrames()> &renderAll,
    const std::function<std::vector<cv::Mat>(int)> &renderFrame) const {
    lastFramesSource = Source::RENDERED;
    if (folder.empty()) return renderAll();
    std::error_code error;
    fs::create_directories(folder, error);
    const std::string path = entryPath(key);
    const std::string stored = fullKey(key);
    EntryLock lock(path + ".lock");
    ClipFrames frames;
    if (readEntry(path, stored, frameCount, frames)) {
        if (drawnAlike(frames, renderFrame)) {
            markUsed(path);
            lastFramesSource = Source::STORED;
            return frames;
        }
        std::cerr << "render cache: " << path << " differs from a new render; rendering again\n";
    }
    frames = renderAll();
    removeOtherCodesEntries(folder);
    writeEntry(path, stored, frames);
    return frames;
}

} // namespace velmora_test
