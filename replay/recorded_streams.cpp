#include "replay/recorded_streams.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <limits>
#include <vector>

namespace {

using Json = nlohmann::json;

// Enough for the end line and many frame records after the last of them.
constexpr std::streamoff kTailBytes = std::streamoff(1) << 20;
// Frame records read before the streams seen so far are taken as known.
constexpr int kFrameLinesWanted = 50;

bool integerIn(const Json &object, const char *key, std::int64_t *value) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return false;
    *value = found->get<std::int64_t>();
    return true;
}

bool streamNumber(const Json &object, int *stream) {
    std::int64_t value = 0;
    if (!integerIn(object, "cameraInd", &value) || value < 0 || value > std::numeric_limits<int>::max()) return false;
    *stream = static_cast<int>(value);
    return true;
}

// The streams of an end line; false when it is not one in the expected form.
bool readEndLine(const Json &line, std::map<int, RecordedStream> &streams) {
    const auto end = line.find("recordingEnd");
    if (end == line.end() || !end->is_object()) return false;
    const auto list = end->find("streams");
    if (list == end->end() || !list->is_array()) return false;
    for (const Json &entry : *list) {
        int stream = 0;
        std::int64_t stored = 0;
        if (!entry.is_object() || !streamNumber(entry, &stream) || !integerIn(entry, "stored", &stored)) continue;
        streams[stream].pictures = std::max<std::int64_t>(stored, 0);
    }
    return true;
}

// Raises each stream's count to one past the highest picture index of the
// frame record; a stream whose entries say "none" (-1) is still named.
void readFrameLine(const Json &line, std::map<int, RecordedStream> &streams) {
    const auto frames = line.find("frames");
    if (frames == line.end() || !frames->is_array()) return;
    for (const Json &entry : *frames) {
        int stream = 0;
        std::int64_t index = 0;
        if (!entry.is_object() || !streamNumber(entry, &stream) || !integerIn(entry, "pictureIndex", &index)) continue;
        RecordedStream &recorded = streams[stream];
        if (index >= 0) recorded.pictures = std::max(recorded.pictures, index + 1);
    }
}

} // namespace

std::map<int, RecordedStream> readRecordedStreams(const std::string &dataPath) {
    std::map<int, RecordedStream> streams;
    std::ifstream in(dataPath, std::ios::binary);
    if (!in.is_open()) return streams;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0) return streams;
    const std::streamoff start = std::max<std::streamoff>(0, size - kTailBytes);
    std::string tail(static_cast<std::size_t>(size - start), '\0');
    in.seekg(start);
    if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return streams;
    // A line cut by the start of the tail is not one of the whole lines.
    std::size_t firstLine = 0;
    if (start > 0) {
        firstLine = tail.find('\n');
        if (firstLine == std::string::npos) return streams;
        ++firstLine;
    }

    std::vector<std::pair<std::size_t, std::size_t>> lines; // (begin, length), in file order
    for (std::size_t begin = firstLine; begin < tail.size();) {
        std::size_t end = tail.find('\n', begin);
        if (end == std::string::npos) end = tail.size();
        lines.emplace_back(begin, end - begin);
        begin = end + 1;
    }

    int frameLines = 0;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const std::string_view text(tail.data() + line->first, line->second);
        // Only the two kinds of line that tell are parsed.
        const bool endLine = text.find("\"recordingEnd\"") != std::string_view::npos;
        const bool frameLine = !endLine && text.find("\"pictureIndex\"") != std::string_view::npos;
        if (!endLine && !frameLine) continue;
        const Json value = Json::parse(text.begin(), text.end(), nullptr, false);
        if (value.is_discarded() || !value.is_object()) continue;
        if (endLine) {
            std::map<int, RecordedStream> ended;
            // The end line accounts for every stream: nothing before it adds.
            if (readEndLine(value, ended)) return ended;
            continue;
        }
        readFrameLine(value, streams);
        if (++frameLines < kFrameLinesWanted) continue;
        const bool allKnown = std::all_of(
            streams.begin(), streams.end(), [](const auto &stream) { return stream.second.pictures >= 0; });
        if (allKnown) break;
    }
    return streams;
}
