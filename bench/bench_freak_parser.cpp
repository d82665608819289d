// The FREAK descriptor parser of the replay: cost per frame record of two
// cameras, each with a descriptor file of 500 records, read from a
// temporary folder (the files stay in the page cache, as a replay's do
// when it runs ahead of the engine). Argument: the record size, 78 for the
// recorder's layout "64BfffBB", 96 for "64Bfffffii" (named by info.json).
// Each iteration pulls one record through the filter: the upstream copy of
// the record, opening and reading both files and decoding 1000 records.

#include "core/util/bitmap.hpp"
#include "replay/freak_filters.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kCameras = 2;
constexpr int kDescriptorsPerCamera = 500;

// Hands out the same frame record for ever.
class SameRecord : public odometry::InputFilter {
public:
    explicit SameRecord(odometry::InputRecord record) : record_(std::move(record)) {}
    bool next(odometry::InputRecord &record) override {
        record = record_;
        return true;
    }

private:
    odometry::InputRecord record_;
};

struct Folder {
    std::string path;
    explicit Folder(std::size_t recordSize) {
        path = (std::filesystem::temp_directory_path() /
                   ("velmora_bench_freak_" + std::to_string(getpid()) + "_" + std::to_string(recordSize)))
                   .string();
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        const char *layout = recordSize == 78 ? "64BfffBB" : "64Bfffffii";
        std::ofstream(path + "/info.json") << R"({"data":[{"name":"freak1/","binary layout":")" << layout
                                           << R"("}]})";
        for (int c = 0; c < kCameras; ++c) {
            std::vector<char> bytes(recordSize * kDescriptorsPerCamera);
            for (int i = 0; i < kDescriptorsPerCamera; ++i) {
                char *record = bytes.data() + i * recordSize;
                for (int b = 0; b < 64; ++b) record[b] = static_cast<char>(i * 7 + b);
                const float x = 10.0f + i % 600;
                const float y = 20.0f + i / 3;
                std::memcpy(record + 64, &x, 4);
                std::memcpy(record + 68, &y, 4);
                const std::int32_t trackId = i;
                std::memcpy(record + 72, &trackId, 4);
                record[77] = 31;
            }
            std::ofstream(path + "/c" + std::to_string(c) + ".bin", std::ios::binary).write(bytes.data(), bytes.size());
        }
    }
    ~Folder() { std::filesystem::remove_all(path); }
};

void BM_FreakParserFrameRecord(benchmark::State &state) {
    const auto recordSize = static_cast<std::size_t>(state.range(0));
    const Folder folder(recordSize);
    odometry::InputRecord record;
    record.time = 1.0;
    record.frameNumber = 0;
    record.frames.emplace(kCameras);
    record.images.emplace();
    for (int c = 0; c < kCameras; ++c) {
        (*record.frames)[c].descriptorPath = "c" + std::to_string(c) + ".bin";
        (*record.images)[c] = util::Bitmap::createEmpty();
    }
    InputFilterPtr parser = createFilterFreakParser(std::make_shared<SameRecord>(record), folder.path);
    odometry::InputRecord out;
    std::size_t features = 0;
    for (auto _ : state) {
        parser->next(out);
        features += (*out.frames)[0].freakFeatures.size() + (*out.frames)[1].freakFeatures.size();
        benchmark::DoNotOptimize(out);
    }
    if (features != static_cast<std::size_t>(state.iterations()) * kCameras * kDescriptorsPerCamera) {
        state.SkipWithError("the parser did not read every descriptor");
    }
    state.counters["descriptors/s"] =
        benchmark::Counter(static_cast<double>(features), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FreakParserFrameRecord)->Arg(78)->Arg(96)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
