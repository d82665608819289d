/*
 * Fills the feature lists of frame entries from binary files in a recording folder, one file per
 * camera and record. The two filters follow the same path: pull a record from upstream, work out a
 * file name, load the file into a reused buffer and let appendRecords decode it as a RecordFormat
 * describes. The parser settles its layout and its way of naming files once, in its constructor,
 * while the detector has one fixed layout. They part ways on failure: the parser warns and goes on
 * with an empty list, the detector throws.
 */
#include "replay/freak_filters.hpp"

#include "core/util/constant_tables.hpp"
#include "core/util/file_utils.hpp"
#include "core/util/logging.hpp"
#include "replay/recording_files.hpp"
#include "replay/recording_json.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using odometry::InputRecord;

// The descriptor opens the record in all three layouts, which is why the coordinates are read at
// bytes 64 and 68 whatever the format.
constexpr std::size_t kDescriptorBytes = 64;

// How the bytes of one kind of record map onto a feature record.
struct RecordFormat {
    // Distance in bytes from one record to the next, counting the bytes that are not decoded.
    std::size_t size;
    // Selects the source of the feature's size; with NOT_STORED the size becomes -1.
    enum Fourth { FLOAT_AT_76, BYTE_AT_77, NOT_STORED } fourth;
    // The fifth value: the four bytes at 80, or -1.
    bool fifthAt80;
};

// By the codes of util::freakLayoutCodes().
constexpr RecordFormat kFloatLayout{96, RecordFormat::FLOAT_AT_76, false}; // "64Bfffffii"
// 78 is no multiple of 4, so fields can lie unaligned: record 1 starts at byte 78 and its x at
// byte 142. They must not be read through a cast float pointer.
constexpr RecordFormat kByteLayout{78, RecordFormat::BYTE_AT_77, false};   // "64BfffBB"
constexpr RecordFormat kDump{84, RecordFormat::NOT_STORED, true};

// The reference is to a constant of this namespace, so the parser may keep its address for as long
// as it lives.
const RecordFormat &formatOfCode(std::uint32_t code) {
    switch (code) {
    case 0: return kFloatLayout;
    case 1: return kByteLayout;
    default: util::fatal("FREAK layout code %u has no record format", static_cast<unsigned>(code));
    }
}

// Toward zero; 0 ("no size") where the conversion is undefined.
std::int32_t integerSize(float value) {
    // The bounds are exact floats. Below -2^31 floats are 256 apart, so "greater than -2147483904"
    // still admits -2147483648, the lowest 32-bit integer; 2^31 itself is already too large. The
    // test is written as a negation because NaN fails both comparisons and so ends up returning 0
    // as well.
    if (!(value > -2147483904.0f && value < 2147483648.0f)) return 0;
    return static_cast<std::int32_t>(value);
}

// Appends the whole records of bytes to features.
void appendRecords(const std::vector<std::uint8_t> &bytes, const RecordFormat &format,
    std::vector<velmora::InputFreakFeature> &features) {
    // The division drops a partial record at the end: 200 bytes of 96-byte records give 2, and the
    // last 8 bytes are not touched.
    const std::size_t count = bytes.size() / format.size;
    features.reserve(features.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t *record = bytes.data() + i * format.size;
        const float x = recordField<float>(record, 64);
        const float y = recordField<float>(record, 68);
        // Tested before emplace_back, so a skipped record leaves no half-filled feature in the
        // list.
        if (!std::isfinite(x) || !std::isfinite(y)) {
            util::logWarn("Non-finite point coordinates: [%f, %f].", x, y);
            continue;
        }
        velmora::InputFreakFeature &feature = features.emplace_back();
        std::memcpy(feature.descriptor, record, kDescriptorBytes);
        feature.x = x;
        feature.y = y;
        feature.trackId = recordField<std::int32_t>(record, 72);
        switch (format.fourth) {
        case RecordFormat::FLOAT_AT_76: feature.size = integerSize(recordField<float>(record, 76)); break;
        // Read as an unsigned byte, so the size lies between 0 and 255.
        case RecordFormat::BYTE_AT_77: feature.size = record[77]; break;
        case RecordFormat::NOT_STORED: feature.size = -1; break;
        }
        feature.reserved = format.fifthAt80 ? recordField<std::int32_t>(record, 80) : -1;
    }
}

// "<prefix><camera + 1>/<counter, 8 digits>.bin"
std::string numberedFile(const char *prefix, std::size_t camera, std::size_t counter) {
    // The longest name fits: 9 characters of "freak-bin", two numbers of up to 20 digits, a slash
    // and ".bin" make 54, plus the terminator. Camera 0 at counter 12 with the prefix "freak"
    // gives "freak1/00000012.bin".
    char name[64];
    std::snprintf(name, sizeof(name), "%s%zu/%08zu.bin", prefix, camera + 1, counter);
    return name;
}

// Works in one of two modes. With legacyPaths_ false, layout_ applies and an entry has to name its
// file; with it true, a named file is read as kByteLayout and an unnamed one falls back to the
// numbered file in layout_.
class FilterFreakParser : public odometry::InputFilter {
public:
    FilterFreakParser(InputFilterPtr upstream, std::string folder)
        : upstream_(std::move(upstream)), folder_(std::move(folder)) {
        readInfo();
    }

    // Covers a replay that stops before the input ends. After a regular end the count is already
    // back at 0 and nothing is written twice.
    ~FilterFreakParser() override { reportUnread(); }

    bool next(InputRecord &record) override {
        if (!upstream_->next(record)) {
            reportUnread();
            return false;
        }
        if (!record.images || !record.frames) return true;
        std::vector<odometry::InputRecordFrame> &frames = *record.frames;
        for (std::size_t camera = 0; camera < frames.size(); ++camera) {
            odometry::InputRecordFrame &entry = frames[camera];
            // Cleared before the file name is known, so the early continue and the failures below
            // also leave an empty list.
            entry.freakFeatures.clear();
            const RecordFormat *format = layout_;
            std::string name = entry.descriptorPath;
            if (!legacyPaths_) {
                if (name.empty()) continue;
            } else if (!name.empty()) {
                // Our recorder writes no info.json: the entries it names
                // files in hold its own layout.
                format = &kByteLayout;
            } else {
                name = numberedFile("freak", camera, counter_);
            }
            const std::string path = util::joinPath(folder_, name);
            // The name is checked before anything is opened; the joined path serves only the
            // warning in that case.
            if (!staysInFolder(name)) {
                unread(path, "leaves the recording folder and is not read");
            } else if (!readWholeFile(path, bytes_)) {
                unread(path, "does not open");
            } else {
                appendRecords(bytes_, *format, entry.freakFeatures);
            }
        }
        // Advances even when files failed, so one unreadable file does not shift the numbers of
        // the records after it.
        ++counter_;
        return true;
    }

private:
    void readInfo() {
        const std::string path = util::joinPath(folder_, "info.json");
        if (!util::fileExists(path)) return;
        // The last argument turns exceptions off: malformed JSON yields a discarded value, which
        // counts as an info.json that does not say.
        const nlohmann::json info = nlohmann::json::parse(util::readFile(path), nullptr, false);
        if (info.is_discarded() || !info.is_object()) return;
        const auto data = info.find("data");
        if (data == info.end() || !data->is_array()) return;
        // The first element named "freak1/" decides, since the loop returns from it. Later ones
        // are not looked at.
        for (std::size_t i = 0; i < data->size(); ++i) {
            const nlohmann::json &element = (*data)[i];
            if (!element.is_object()) continue;
            const auto name = element.find("name");
            if (name == element.end() || !name->is_string() || name->get_ref<const std::string &>() != "freak1/") {
                continue;
            }
            const recording_json::Path root;
            const recording_json::Path dataPath = root.member("data");
            const recording_json::Path elementPath = dataPath.element(i);
            const recording_json::Path layoutPath = elementPath.member("binary layout");
            const auto layout = element.find("binary layout");
            std::string layoutName;
            try {
                // A missing layout reads as null, which is no string either.
                layoutName = recording_json::asString(layout == element.end() ? nlohmann::json() : *layout, layoutPath);
            } catch (const RecordingFormatError &error) {
                throw RecordingFormatError(path + ": " + error.what());
            }
            const std::map<std::string, std::uint32_t> &codes = util::freakLayoutCodes();
            const auto code = codes.find(layoutName);
            if (code == codes.end()) {
                throw std::out_of_range(path + ": " + layoutPath.text() + " \"" + layoutName +
                    "\" is no FREAK record layout (invalid map<K, T> key)");
            }
            // Both members change together and only after the layout name has been found; they
            // keep their legacy defaults on the other returns.
            layout_ = &formatOfCode(code->second);
            legacyPaths_ = false;
            return;
        }
    }

    // With five unreadable files the first is named at once and the closing report says 4 more.
    void unread(const std::string &path, const char *problem) {
        if (!warnedUnread_) {
            util::logWarn("The FREAK descriptor file %s %s: no features for that camera in that record. Later "
                          "descriptor files that cannot be read are counted and reported at the end.",
                path.c_str(), problem);
            warnedUnread_ = true;
        } else {
            ++moreUnread_;
        }
    }

    void reportUnread() {
        if (moreUnread_ == 0) return;
        util::logWarn("%zu more FREAK descriptor files could not be read: no features for their cameras in their "
                      "records.",
            moreUnread_);
        moreUnread_ = 0;
    }

    InputFilterPtr upstream_;
    std::string folder_;
    std::size_t counter_ = 0;
    // Stays in force when info.json does not name a layout, and is then used for the numbered
    // files.
    const RecordFormat *layout_ = &kFloatLayout;
    bool legacyPaths_ = true;
    bool warnedUnread_ = false;
    std::size_t moreUnread_ = 0;
    std::vector<std::uint8_t> bytes_;
};

class FilterFreakDetector : public odometry::InputFilter {
public:
    FilterFreakDetector(InputFilterPtr upstream, std::string folder)
        : upstream_(std::move(upstream)), folder_(std::move(folder)) {}

    bool next(InputRecord &record) override {
        if (!upstream_->next(record)) return false;
        if (!record.images || !record.frames) return true;
        std::vector<odometry::InputRecordFrame> &frames = *record.frames;
        for (std::size_t camera = 0; camera < frames.size(); ++camera) {
            // The continue comes before the clear, so an entry without a picture keeps features
            // that an earlier filter gave it.
            if (!record.images->count(static_cast<int>(camera))) continue;
            odometry::InputRecordFrame &entry = frames[camera];
            entry.freakFeatures.clear();
            const std::string path = util::joinPath(folder_, numberedFile("freak-bin", camera, counter_));
            if (!readWholeFile(path, bytes_)) {
                throw RecordingFormatError("Built without FREAK detector support. The descriptor dump " + path +
                    " for the picture of camera " + std::to_string(camera) + " does not open.");
            }
            appendRecords(bytes_, kDump, entry.freakFeatures);
        }
        ++counter_;
        return true;
    }

private:
    InputFilterPtr upstream_;
    std::string folder_;
    std::size_t counter_ = 0;
    std::vector<std::uint8_t> bytes_;
};

} // namespace

InputFilterPtr createFilterFreakParser(InputFilterPtr upstream, const std::string &folder) {
    return std::make_shared<FilterFreakParser>(std::move(upstream), folder);
}

InputFilterPtr createFilterFreakDetector(InputFilterPtr upstream, const std::string &folder) {
    return std::make_shared<FilterFreakDetector>(std::move(upstream), folder);
}
