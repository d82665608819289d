/*
 * Pulls recorded input records through a chain of filters and alters them on the way. A call to
 * next on the outermost filter runs down through the upstream pointers to the source, and the
 * record is changed as the calls return. A filter drops data by resetting parts of the record and
 * still returning true; false means the end of the input. Order in the chain matters, because
 * filters that work on pictures find none until the picture-reading filter has put them into the
 * record.
 */
#include "replay/input_filters.hpp"

#include "core/util/logging.hpp"
#include "core/util/string_utils.hpp"
#include "tracker/image/image_utils.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <utility>

namespace {

using odometry::InputRecord;

// The engine's map lookups report a missing key with this text.
template <class Map>
auto &lookup(Map &map, int key) {
    // Unlike operator[], a missing key throws here and inserts nothing into the map.
    const auto found = map.find(key);
    if (found == map.end()) throw std::out_of_range("invalid map<K, T> key");
    return found->second;
}

// Filters that change a picture put the result in a new bitmap: the picture
// given may be one that a preloaded video keeps and hands out again.
std::shared_ptr<util::Bitmap> bitmapOf(cv::Mat mat) {
    // Taken by value and moved on, so a caller that passes its matrix with std::move hands over
    // the pixels without a copy.
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createEmpty();
    bitmap->getMat() = std::move(mat);
    return bitmap;
}

// Base of the filters that need nothing but an upstream. The two filters with a toggle derive from
// interfaces of their own and hold their upstream themselves.
class Filter : public odometry::InputFilter {
public:
    explicit Filter(InputFilterPtr upstream) : upstream_(std::move(upstream)) {}

protected:
    InputFilterPtr upstream_;
};

// Plays the input several times as one continuous recording: times and feature ids of later passes
// are shifted past those of the pass before.
class FilterRepeatInput : public Filter {
public:
    FilterRepeatInput(InputFilterPtr upstream, int repeatCount) : Filter(std::move(upstream)), repeatCount_(repeatCount) {}

    bool next(InputRecord &record) override {
        if (!upstream_->next(record)) {
            ++passesCompleted_;
            // Tested for equality with a count that rises from 1, so a repeatCount of 1 gives a
            // single pass and a count of 0 or below is not reached: the input then repeats
            // endlessly.
            if (passesCompleted_ == repeatCount_) return false;
            upstream_->reset();
            // An input that is empty after the reset ends the replay here, which keeps an endless
            // repeat from spinning.
            if (!upstream_->next(record)) return false;
            // lastTime_ already contains the previous offset, so offsets build up. A recording
            // from 5.0 to 65.0 gets 60.0001 in its second pass, whose first record lands at
            // 65.0001, just after the last one; the third pass gets 120.0002.
            timeOffset_ = lastTime_ - record.time + 0.0001;
            // With ids 0 to 99 the second pass starts at 100 and the third at 200, because
            // largestFeatureId_ is taken from the shifted ids.
            featureIdOffset_ = largestFeatureId_ + 1;
        }
        record.time += timeOffset_;
        if (record.frames) {
            for (odometry::InputRecordFrame &frame : *record.frames) {
                frame.time += timeOffset_;
                for (odometry::InputFeature &feature : frame.features) {
                    // 64-bit sum: ids grow with every pass of an endless
                    // repeat; the narrowing wraps instead of overflowing.
                    feature.id = static_cast<int>(static_cast<std::int64_t>(feature.id) + featureIdOffset_);
                    largestFeatureId_ = std::max<std::int64_t>(largestFeatureId_, feature.id);
                }
            }
        }
        lastTime_ = record.time;
        // Set on every record, the first pass included, so a tag from upstream does not get past
        // this filter.
        record.triggerTag = -1;
        return true;
    }

private:
    int repeatCount_;
    int passesCompleted_ = 0;
    double lastTime_ = 0;
    double timeOffset_ = 0;
    std::int64_t largestFeatureId_ = 0;
    std::int64_t featureIdOffset_ = 0;
};

// Frame records whose pictures could not be read, reported per camera and
// reason as one line naming the frames: when a report has waited ten
// seconds, and at the end.
class SkippedFrameReport {
public:
    // Part of the map key below, so the order of the names is also the order in which the lines of
    // one camera are written.
    enum class Reason { NOT_STORED, MISSING, DAMAGED, ENDED, UNREADABLE, NO_FORMAT, UNMATCHED, ABSENT };

    // Writes what is still waiting when the filter is destroyed before its input has ended.
    ~SkippedFrameReport() { flush(); }

    // No timer runs: the age of reports is looked at only when another frame is added. Skips at 0
    // s and 4 s followed by one at 12 s come out as a single line at 12 s if camera and reason
    // agree; without the third they wait for flush.
    void add(int camera, Reason reason, const std::string &path, int frameNumber) {
        Pending &pending = pending_[{camera, reason}];
        // An empty list marks the start of a new batch, either on first use or after write has
        // cleared the last one. Path and waiting time belong to the batch's first frame.
        if (pending.frames.empty()) {
            pending.path = path;
            pending.since = std::chrono::steady_clock::now();
        }
        pending.frames.push_back(frameNumber);
        flushDue();
    }

    // Writes regardless of age. Entries already written are still in the map with an empty list,
    // and write passes over them.
    void flush() {
        for (auto &[key, pending] : pending_) write(key.first, key.second, pending);
        pending_.clear();
    }

private:
    struct Pending {
        std::string path;
        std::vector<std::int64_t> frames;
        std::chrono::steady_clock::time_point since;
    };

    void flushDue() {
        // The steady clock keeps the ten seconds independent of changes to the system time.
        const auto now = std::chrono::steady_clock::now();
        for (auto &[key, pending] : pending_) {
            if (!pending.frames.empty() && now - pending.since >= std::chrono::seconds(10)) {
                write(key.first, key.second, pending);
            }
        }
    }

    static void write(int camera, Reason reason, Pending &pending) {
        if (pending.frames.empty()) return;
        const std::string file = std::filesystem::path(pending.path).filename().string();
        // Counts frame records, not distinct numbers: a frame skipped in two passes of a repeated
        // input within one batch counts twice.
        const std::size_t count = pending.frames.size();
        const bool one = count == 1;
        const std::string pictures = one ? "its picture" : "their pictures";
        std::string why;
        switch (reason) {
        case Reason::NOT_STORED: why = "the recording stored no picture for " + std::string(one ? "it" : "them"); break;
        case Reason::MISSING: why = pictures + (one ? " is" : " are") + " missing from " + file; break;
        case Reason::DAMAGED: why = pictures + " in " + file + (one ? " is" : " are") + " damaged"; break;
        case Reason::ENDED: why = file + " ends before " + pictures + " (it may be cut short)"; break;
        case Reason::UNREADABLE: why = file + " cannot be read"; break;
        case Reason::NO_FORMAT:
            why = pictures + (one ? " is" : " are") + " marked missing and " + file + " has no known colour format";
            break;
        case Reason::UNMATCHED:
            why = file + " lacks pictures that its time stamps do not place, so none can be matched";
            break;
        case Reason::ABSENT: why = "the recording has no stream file " + file; break;
        }
        // Sorted so that neighbouring numbers stand side by side for the range text, also when
        // frames arrived out of order or the input started again.
        std::sort(pending.frames.begin(), pending.frames.end());
        util::logWarn("Skipping %s %s of camera %d (%zu frame record%s): %s.", one ? "frame" : "frames",
            util::numberRangesText(pending.frames).c_str(), camera, count, one ? "" : "s", why.c_str());
        pending.frames.clear();
    }

    std::map<std::pair<int, Reason>, Pending> pending_;
};

// The reason as the replay's report gives it, for any number of frames.
std::string reportedReason(SkippedFrameReport::Reason reason, const std::string &path) {
    using Reason = SkippedFrameReport::Reason;
    // Only the file name goes into the text, and no frame number does, so frames skipped for the
    // same reason in the same file yield identical strings.
    const std::string file = std::filesystem::path(path).filename().string();
    switch (reason) {
    case Reason::NOT_STORED: return "the recording stored no picture";
    case Reason::MISSING: return "picture missing from " + file;
    case Reason::DAMAGED: return "picture damaged in " + file;
    case Reason::ENDED: return file + " ends before the picture (cut short?)";
    case Reason::UNREADABLE: return file + " cannot be read";
    case Reason::NO_FORMAT: return "picture marked missing, and " + file + " has no known colour format";
    case Reason::UNMATCHED: return file + " lacks pictures that its time stamps do not place (re-encoded?)";
    case Reason::ABSENT: return "no stream file " + file;
    }
    // The switch covers all the enumerators; only a value outside them gets here.
    return "unknown";
}

// Attaches the pictures to frame records. A record is delivered with the pictures of all cameras
// it has entries for or loses its frames altogether, so later filters do not see a partly filled
// set. The list of cameras belongs to the caller and may be filled in here.
class FilterReadImages : public Filter {
public:
    FilterReadImages(InputFilterPtr upstream, std::vector<int> *cameraIndices, VideoSetup videoSetup, bool readImages,
        bool rotateSecondCamera, std::shared_ptr<SkipLedger> ledger)
        : Filter(std::move(upstream)),
          cameraIndices_(cameraIndices),
          videoSetup_(std::move(videoSetup)),
          readImages_(readImages),
          rotateSecondCamera_(rotateSecondCamera),
          ledger_(std::move(ledger)) {}

    bool next(InputRecord &record) override {
        if (!upstream_->next(record)) {
            skipped_.flush();
            return false;
        }
        if (!record.frames) return true;
        // The number 0 has to follow a number of at least 1, so the first frame 0 of a replay does
        // not rewind videos that have not been read yet.
        if (record.frameNumber == 0 && lastFrameNumber_ >= 1) {
            // The data started again (a repeated input): so do the videos. A
            // recording without video has none to rewind.
            for (int camera : *cameraIndices_) {
                const auto found = videoSetup_.videoInputs.find(camera);
                if (found != videoSetup_.videoInputs.end()) found->second->reset();
            }
            // Entries that do not name a position count from 0 again, in step with the rewound
            // videos.
            nextPositions_.clear();
        }
        // Stored before the pictures are read, because readImages sets the number to -1 on a
        // record it drops. Taken afterwards, a dropped last frame would hide the restart at 0 from
        // the test above.
        lastFrameNumber_ = record.frameNumber;
        // Present even when no picture is read: the map is then empty, but filters that test
        // record.images, such as the FREAK parser, still count the record as one with images.
        record.images.emplace();
        if (readImages_) {
            // No configured camera means a recording without video. The indices 0 to n - 1 come
            // from the first frame record, and noVideo_ stays set because the list is no longer
            // empty on the next call.
            if (cameraIndices_->empty()) {
                for (int c = 0; c < static_cast<int>(record.frames->size()); ++c) cameraIndices_->push_back(c);
                noVideo_ = true;
            }
            if (!noVideo_) {
                readImages(record);
                return true;
            }
        }
        setSizes(record);
        return true;
    }

private:
    using Reason = SkippedFrameReport::Reason;

    // Gives entries a size when no picture is there to supply one. The sizes are settled on the
    // first frame record and then used for all later ones.
    void setSizes(InputRecord &record) {
        std::vector<odometry::InputRecordFrame> &frames = *record.frames;
        if (sizes_.size() < cameraIndices_->size()) {
            // Rebuilt from the start, since sizes_[i] has to belong to the camera at position i of
            // the list.
            sizes_.clear();
            for (int camera : *cameraIndices_) {
                const odometry::InputRecordFrame *entry =
                    camera < static_cast<int>(frames.size()) ? &frames[camera] : nullptr;
                std::pair<int, int> size;
                if (entry && entry->width >= 1 && entry->height >= 1) {
                    size = {entry->width, entry->height};
                } else {
                    // Asked only when the entry itself names no usable size. A camera without a
                    // video makes the lookup throw.
                    lookup(videoSetup_.videoInputs, camera)->getSize(&size.first, &size.second);
                }
                sizes_.push_back(size);
            }
        }
        for (std::size_t i = 0; i < cameraIndices_->size(); ++i) {
            const int camera = (*cameraIndices_)[i];
            if (camera >= static_cast<int>(frames.size())) continue;
            frames[camera].width = sizes_[i].first;
            frames[camera].height = sizes_[i].second;
            if (noVideo_) frames[camera].withoutVideo = true;
        }
    }

    // The position of the entry's picture in its stream: the one the line
    // names, else the one after the last picture of this camera (lines
    // that do not name positions have one picture per entry, in order).
    // Negative: the recording stored none.
    int picturePosition(int camera, const odometry::InputRecordFrame &entry) {
        // A new camera starts at 0. If its entries name 4, then -1, then nothing, the results are
        // 4, -1 and 5: a negative index is passed on but does not move the running position.
        int &next = nextPositions_[camera];
        if (entry.pictureIndex) {
            const int position = *entry.pictureIndex;
            if (position >= 0) next = position + 1;
            return position;
        }
        return next++;
    }

    static Reason reasonOf(PictureState state) {
        switch (state) {
        case PictureState::MISSING: return Reason::MISSING;
        case PictureState::DAMAGED: return Reason::DAMAGED;
        case PictureState::ENDED: return Reason::ENDED;
        case PictureState::UNREADABLE: return Reason::UNREADABLE;
        case PictureState::UNMATCHED: return Reason::UNMATCHED;
        case PictureState::ABSENT: return Reason::ABSENT;
        // Reached when the video reports success but the picture it returned was null or 0 by 0;
        // it is then reported as missing.
        case PictureState::DECODED: break;
        }
        return Reason::MISSING;
    }

    // Visits the cameras one by one and goes on after a failure, so that the running positions of
    // the other cameras advance too and the ledger gets the reasons of all the cameras that
    // failed. Only after the loop is the record kept or dropped as a whole.
    void readImages(InputRecord &record) {
        std::vector<odometry::InputRecordFrame> &frames = *record.frames;
        std::map<int, std::shared_ptr<util::Bitmap>> &images = *record.images;
        bool ok = true;
        std::vector<SkipLedger::FrameReason> reasons;
        // Feeds two reports: the batched log lines and, through reasons, the ledger. The last
        // field tells pictures the recording never stored from those that could not be read.
        auto skip = [&](int camera, Reason reason, const std::string &path) {
            ok = false;
            skipped_.add(camera, reason, path, record.frameNumber);
            reasons.push_back({camera, reportedReason(reason, path), reason == Reason::NOT_STORED});
        };
        for (int camera : *cameraIndices_) {
            // Leaving the loop instead of skipping one camera relies on the list being in
            // ascending order, where all later indices are out of range too.
            if (camera >= static_cast<int>(frames.size())) break;
            odometry::InputRecordFrame &entry = frames[camera];
            VideoInput &video = *lookup(videoSetup_.videoInputs, camera);
            const CameraInfo &info = lookup(videoSetup_.cameraInfos, camera);
            // An entry marked this way gets a zeroed picture and does not ask for a position.
            // Among entries without an index, the one before and the one after it therefore read
            // neighbouring pictures, say 0 and 1.
            if (entry.missingBitmap) {
                int format = 0;
                if (video.getColorFormat(&format)) {
                    entry.colorFormat = format;
                    // The size the other pictures of the camera are delivered
                    // in, so that the engine sees one picture size throughout.
                    const bool scaled = info.scale != 1.0;
                    images[camera] = util::Bitmap::createZeroedFromFormat(scaled ? info.scaledWidth : info.width,
                        scaled ? info.scaledHeight : info.height, static_cast<velmora::ColorFormat>(format));
                } else {
                    skip(camera, Reason::NO_FORMAT, video.path());
                }
            } else {
                const int position = picturePosition(camera, entry);
                std::shared_ptr<util::Bitmap> image = position >= 0 ? video.readFrame(position) : nullptr;
                if (position < 0) {
                    skip(camera, Reason::NOT_STORED, video.path());
                } else if (!image || (image->getWidth() == 0 && image->getHeight() == 0)) {
                    // lastState is asked directly after the failed readFrame, before another read
                    // on this video can replace it.
                    skip(camera, reasonOf(video.lastState()), video.path());
                } else {
                    images[camera] = std::move(image);
                    // Once a camera has failed the record will be dropped, so its colour format no
                    // longer matters.
                    if (ok) {
                        int format = 0;
                        if (video.getColorFormat(&format)) {
                            entry.colorFormat = format;
                        } else {
                            // Not a reason to skip: the picture is delivered and the entry keeps
                            // the format it came with.
                            util::logWarn("Failed to probe color format.");
                        }
                    }
                }
            }
            // The intrinsics have to follow the scaled picture size. At a scale of 0.5 a focal
            // length of 800 becomes 400 and a principal point of 320 becomes 160. The values are
            // changed in place, so this must run only once per entry.
            if (info.scale != 1.0) {
                util::CameraParameters &p = entry.cameraParameters;
                p.focalLengthX *= info.scale;
                p.focalLengthY *= info.scale;
                p.principalPointX *= info.scale;
                p.principalPointY *= info.scale;
            }
            // Applies to a zeroed picture as well as to one that was read. After a skip there is
            // no image for this camera, hence the search instead of direct access.
            if (rotateSecondCamera_ && camera == 1) {
                const auto found = images.find(1);
                if (found != images.end() && !found->second->isEmpty()) {
                    cv::Mat turned;
                    tracker::rotateImage(found->second->getMat(), turned, 2);
                    found->second = bitmapOf(std::move(turned));
                }
            }
        }
        // Only the frame part goes; the record still travels on with whatever else it carries. The
        // ledger is optional and is told first, while the frame number is still the real one.
        if (!ok) {
            if (ledger_) ledger_->addFrameRecord(record.frameNumber, reasons);
            record.frames.reset();
            record.images.reset();
            record.frameNumber = -1;
        }
    }

    // Not owned: the vector must outlive this filter, and its owner sees the indices that next
    // adds for a recording without video.
    std::vector<int> *cameraIndices_;
    // Width and height, parallel to the camera list.
    std::vector<std::pair<int, int>> sizes_;
    VideoSetup videoSetup_;
    bool noVideo_ = false;
    bool readImages_;
    bool rotateSecondCamera_;
    int lastFrameNumber_ = 0;
    // By camera: the position of the picture that follows the last one read.
    std::map<int, int> nextPositions_;
    SkippedFrameReport skipped_;
    std::shared_ptr<SkipLedger> ledger_;
};

// Only logs; records pass unchanged whatever their numbers are.
class FilterConsecutiveCheck : public Filter {
public:
    using Filter::Filter;

    bool next(InputRecord &record) override {
        if (!upstream_->next(record)) return false;
        if (!record.frames) return true;
        const int number = record.frameNumber;
        if (first_) {
            // Numbering may start at 0 or at 1 without a warning.
            if (number > 1) util::logWarn("First frame number is %d.", number);
            first_ = false;
        } else {
            // Widened before adding, so the largest int does not overflow.
            const long long expected = static_cast<long long>(last_) + 1;
            if (number > expected) {
                util::logWarn("Frame metadata indices are not consecutive: %lld -> %d", expected, number);
            } else if (number < expected) {
                util::logWarn("missing / duplicate / out-of-order frame %d", number);
            }
        }
        // Follows the stream even after a jump, so one gap gives one warning: 5, 9, 10 logs "6 ->
        // 9" and accepts the 10.
        last_ = number;
        return true;
    }

private:
    bool first_ = true;
    int last_ = 0;
};

// Thins out frames by their number, not by counting them: a stride of 3 keeps 0, 3 and 6, and a
// frame lost upstream does not move the pattern. The other data of a thinned record stays.
class FilterFrameSub : public Filter {
public:
    FilterFrameSub(InputFilterPtr upstream, int stride) : Filter(std::move(upstream)), stride_(stride) {
        // A stride of 0 would divide by zero in the remainder below.
        if (stride < 1) throw std::invalid_argument("Frame stride " + std::to_string(stride) + " is below 1.");
    }

    bool next(InputRecord &record) override {
        if (!upstream_->next(record)) return false;
        if (record.frames && record.frameNumber % stride_ != 0) {
            record.frames.reset();
            record.images.reset();
        }
        return true;
    }

private:
    int stride_;
};

// Keeps the first of every n samples, counted separately per sensor so that different rates do not
// disturb each other.
class FilterImuSub : public Filter {
public:
    FilterImuSub(InputFilterPtr upstream, int n) : Filter(std::move(upstream)), n_(n) {
        if (n < 1) throw std::invalid_argument("IMU subsampling " + std::to_string(n) + " is below 1.");
    }

    bool next(InputRecord &record) override {
        if (!upstream_->next(record)) return false;
        // The counter sits behind the presence test and so moves only for records that have this
        // sensor. With n = 4, samples 0, 4 and 8 stay.
        if (record.accelerometer && accelerometerCount_++ % n_ != 0) record.accelerometer.reset();
        if (record.gyroscope && gyroscopeCount_++ % n_ != 0) record.gyroscope.reset();
        return true;
    }

private:
    int n_;
    std::int64_t accelerometerCount_ = 0;
    std::int64_t gyroscopeCount_ = 0;
};

// Removes chosen kinds of data during time intervals. The text holds groups separated by colons,
// each a kind followed by pairs of start and end: "imu,5,10:frames,20,end" drops inertial data
// between 5 and 10 seconds and frames from 20 seconds on. Times count from the first frame record.
class FilterPauseData : public Filter {
public:
    FilterPauseData(InputFilterPtr upstream, const std::string &text) : Filter(std::move(upstream)) {
        std::vector<std::string> groups;
        util::split(text, groups, ':');
        for (const std::string &group : groups) {
            std::vector<std::string> tokens;
            util::split(group, tokens, ',');
            // One kind plus pairs always makes an odd number. A group with an unpaired time is
            // ignored as a whole, and the other groups still apply.
            if (tokens.size() % 2 == 0) {
                util::logWarn("Failed parsing -pauseData type `%s`. Expected odd number of tokens.", group.c_str());
                continue;
            }
            const int kind = kindCode(tokens[0]);
            if (kind < 0) {
                util::logWarn("Failed to parse -pauseData sensor kind `%s`.", tokens[0].c_str());
                continue;
            }
            for (std::size_t i = 1; i + 1 < tokens.size(); i += 2) {
                Interval interval;
                interval.kind = tokens[0];
                // Text that is not a number makes std::stod throw, which ends the construction;
                // only the mistakes tested here are mere warnings.
                interval.start = std::stod(tokens[i]);
                const bool open = tokens[i + 1] == "end";
                interval.end = open ? -1 : std::stod(tokens[i + 1]);
                if (!open && interval.start > interval.end) {
                    util::logWarn("-pauseData end time %f before start time %f for `%s`.", interval.end,
                        interval.start, interval.kind.c_str());
                    continue;
                }
                intervals_[kind].push_back(interval);
            }
        }
    }

    bool next(InputRecord &record) override {
        if (!upstream_->next(record)) return false;
        if (!firstFrameSeen_) {
            // Until the first frame there is no time zero, so earlier records pass untouched.
            if (!record.frames) return true;
            firstFrameSeen_ = true;
            firstFrameTime_ = record.time;
        }
        const double t = record.time - firstFrameTime_;
        // Has to come first: paused marks the interval it hits, and the loop below reads that
        // mark.
        if (paused(ALL, t)) {
            for (const Interval &interval : intervals_[ALL]) {
                // After an open pause of everything nothing can follow, so the input ends instead
                // of yielding empty records. With "all,30,end" that happens at the first record
                // later than 30 seconds.
                if (interval.hit && interval.end == -1) return false;
            }
            // A closed pause hands on an empty record, since returning false would end the replay.
            record.clear();
            return true;
        }
        if (record.accelerometer && (paused(ACC, t) || paused(IMU, t))) record.accelerometer.reset();
        if (record.gyroscope && (paused(GYRO, t) || paused(IMU, t))) record.gyroscope.reset();
        if (record.frames && paused(FRAMES, t)) {
            record.frames.reset();
            record.images.reset();
        }
        if (record.gnss && paused(GNSS, t)) record.gnss.reset();
        if (record.lidar && paused(LIDAR, t)) record.lidar.reset();
        if (record.pose && paused(EXTERNAL, t)) record.pose.reset();
        if (record.referencePoseLine && paused(JSONL, t)) record.referencePoseLine.reset();
        if (record.featureData && paused(FEATURES, t)) record.featureData.reset();
        if (t > lastCleanup_ + 1) {
            lastCleanup_ = t;
            for (auto &kind : intervals_) {
                for (Interval &interval : kind.second) {
                    // The -1 of an open interval is below t too, so its mark is dropped as well;
                    // paused sets it again on the next record the interval covers.
                    if (interval.end < t) interval.hit = false;
                }
            }
        }
        return true;
    }

private:
    enum Kind { ALL = 0, IMU = 1, ACC = 2, GYRO = 3, FRAMES = 4, GNSS = 5, LIDAR = 6, EXTERNAL = 7, JSONL = 8, FEATURES = 9 };

    struct Interval {
        std::string kind;
        bool hit = false;
        double start = 0;
        double end = 0; // -1: open
    };

    // Case-sensitive, with two spellings for two of the kinds: "gps" equals "gnss" and
    // "externalPose" equals "external". The constructor takes -1 as an unknown word.
    static int kindCode(const std::string &word) {
        static const std::map<std::string, int> kCodes = {{"all", ALL}, {"imu", IMU}, {"acc", ACC}, {"gyro", GYRO},
            {"frames", FRAMES}, {"gnss", GNSS}, {"gps", GNSS}, {"lidar", LIDAR}, {"external", EXTERNAL},
            {"externalPose", EXTERNAL}, {"jsonl", JSONL}, {"features", FEATURES}};
        const auto found = kCodes.find(word);
        return found == kCodes.end() ? -1 : found->second;
    }

    // Both bounds are exclusive: an interval from 5 to 10 lets records at exactly 5 and 10
    // through, and one with equal ends pauses nothing. As a side effect it marks the interval that
    // matched.
    bool paused(int kind, double t) {
        const auto found = intervals_.find(kind);
        if (found == intervals_.end()) return false;
        for (Interval &interval : found->second) {
            if (interval.start < t && (t < interval.end || interval.end == -1)) {
                interval.hit = true;
                return true;
            }
        }
        return false;
    }

    std::map<int, std::vector<Interval>> intervals_;
    bool firstFrameSeen_ = false;
    double firstFrameTime_ = 0;
    double lastCleanup_ = 0;
};

// Empties records until a frame lies far enough behind the first one. Only a frame record can end
// the skipping: with 10 seconds and a first frame at 100.0, a sensor record at 110.01 is still
// emptied, and the frame at 110.02 is the first to pass.
class FilterSkipUntil : public Filter {
public:
    FilterSkipUntil(InputFilterPtr upstream, double seconds) : Filter(std::move(upstream)), skipSeconds_(seconds) {}

    bool next(InputRecord &record) override {
        if (!upstream_->next(record)) return false;
        if (!skipping_) return true;
        if (record.frames) {
            if (!firstFrameSeen_) {
                firstFrameSeen_ = true;
                firstFrameTime_ = record.time;
            }
            if (record.time - firstFrameTime_ >= skipSeconds_) {
                skipping_ = false;
                return true;
            }
        }
        // Also reached by records before the first frame, so those are emptied even when
        // skipSeconds_ is 0.
        record.clear();
        return true;
    }

private:
    double skipSeconds_;
    bool firstFrameSeen_ = false;
    double firstFrameTime_ = 0;
    bool skipping_ = true;
};

class FilterMaxFrames : public Filter {
public:
    FilterMaxFrames(InputFilterPtr upstream, std::int64_t limit) : Filter(std::move(upstream)), limit_(limit) {}

    bool next(InputRecord &record) override {
        if (!upstream_->next(record)) return false;
        // The frame beyond the limit ends the input. With a limit of 100, sensor records after the
        // 100th frame still pass until the 101st arrives; a limit of 0 ends at the first frame.
        if (record.frames && ++framesSeen_ > limit_) return false;
        return true;
    }

private:
    std::int64_t limit_;
    std::int64_t framesSeen_ = 0;
};

// Evens out brightness, either over time for camera 0 or between cameras 0 and 1. Pictures it
// handles leave as 8-bit grey, and the entries' colour format is changed along with them.
class FilterMatchIntensities : public Filter {
public:
    FilterMatchIntensities(InputFilterPtr upstream, bool secondCamera, double factor)
        : Filter(std::move(upstream)), secondCamera_(secondCamera), factor_(factor) {}

    bool next(InputRecord &record) override {
        if (!upstream_->next(record)) return false;
        if (!record.images) return true;
        std::map<int, std::shared_ptr<util::Bitmap>> &images = *record.images;
        const auto first = images.find(0);
        if (first == images.end()) return true;
        if (!secondCamera_) {
            cv::Mat image;
            if (!grayCopy(*first->second, image)) return true;
            // The first image is its own reference, so it stays as it is
            // apart from the grey conversion.
            if (reference_.empty()) reference_ = image.clone();
            tracker::matchImageIntensity(reference_, image, factor_);
            // The adjusted picture becomes the next reference, so brightness is carried from frame
            // to frame. It has to be a clone: cv::Mat copies share pixels, and the picture itself
            // goes downstream.
            reference_ = image.clone();
            first->second = bitmapOf(std::move(image));
            setGray(record, 0);
            return true;
        }
        const auto second = images.find(1);
        // Needs exactly the cameras 0 and 1; other sets pass unchanged.
        if (images.size() != 2 || second == images.end()) return true;
        cv::Mat reference;
        cv::Mat image;
        // If either picture cannot be converted, both stay as they were, which keeps the pair in a
        // common state.
        if (!grayCopy(*first->second, reference) || !grayCopy(*second->second, image)) return true;
        // Camera 0 is the reference here and factor_ is not used. It is still replaced by its grey
        // copy, so both pictures end up in the same format.
        tracker::matchImageIntensity(reference, image, 1.0);
        first->second = bitmapOf(std::move(reference));
        second->second = bitmapOf(std::move(image));
        setGray(record, 0);
        setGray(record, 1);
        return true;
    }

private:
    // An 8-bit grey copy of the image (red-green-blue weights for colour, the
    // order video inputs deliver); false for images that are not 8-bit.
    bool grayCopy(const util::Bitmap &bitmap, cv::Mat &gray) {
        const cv::Mat &mat = bitmap.getMat();
        if (mat.empty()) return false;
        // Pictures from 16-bit PNG folders fall out here. The warning comes once per filter, not
        // once per picture.
        if (mat.depth() != CV_8U) {
            if (!warned_) {
                util::logWarn("Intensity matching skips images that are not 8-bit.");
                warned_ = true;
            }
            return false;
        }
        switch (mat.channels()) {
        // A real copy of the pixels, because the caller adjusts the result while the source may be
        // shared.
        case 1: mat.copyTo(gray); return true;
        case 3: cv::cvtColor(mat, gray, cv::COLOR_RGB2GRAY); return true;
        case 4: cv::cvtColor(mat, gray, cv::COLOR_RGBA2GRAY); return true;
        default: return false;
        }
    }

    // Tolerates a record without frames or with fewer entries than pictures.
    static void setGray(InputRecord &record, int camera) {
        if (record.frames && camera < static_cast<int>(record.frames->size())) (*record.frames)[camera].colorFormat = 1;
    }

    bool secondCamera_;
    double factor_;
    cv::Mat reference_;
    bool warned_ = false;
};

class InputFilterGnssPauseImpl : public odometry::InputFilterGnssPause {
public:
    explicit InputFilterGnssPauseImpl(InputFilterPtr upstream) : upstream_(std::move(upstream)) {}

    bool next(InputRecord &record) override {
        if (!upstream_->next(record)) return false;
        if (on_) {
            record.gnss.reset();
            record.pose.reset();
        }
        return true;
    }

    // Returns the new state; it takes effect with the next record pulled.
    bool toggle() override { return on_ = !on_; }

private:
    InputFilterPtr upstream_;
    bool on_ = false;
};

class InputFilterSimulatedOcclusionImpl : public odometry::InputFilterSimulatedOcclusion {
public:
    explicit InputFilterSimulatedOcclusionImpl(InputFilterPtr upstream) : upstream_(std::move(upstream)) {}

    bool next(InputRecord &record) override {
        if (!upstream_->next(record)) return false;
        if (on_ && record.images) {
            for (auto &image : *record.images) {
                const cv::Mat &mat = image.second->getMat();
                if (mat.empty()) continue;
                cv::Mat dimmed;
                // -1 keeps the pixel type, so only the values shrink: in an 8-bit picture 200
                // becomes 10 and 255 becomes 13.
                mat.convertTo(dimmed, -1, 0.05);
                image.second = bitmapOf(std::move(dimmed));
            }
        }
        return true;
    }

    bool toggle() override { return on_ = !on_; }

private:
    InputFilterPtr upstream_;
    bool on_ = false;
};

} // namespace

InputFilterPtr createFilterRepeatInput(InputFilterPtr upstream, int repeatCount) {
    return std::make_shared<FilterRepeatInput>(std::move(upstream), repeatCount);
}

// The camera list is passed as a plain pointer and kept, so it must live as long as the returned
// filter.
InputFilterPtr createFilterReadImages(InputFilterPtr upstream, std::vector<int> *cameraIndices,
    VideoSetup videoSetup, bool readImages, bool rotateSecondCamera, std::shared_ptr<SkipLedger> ledger) {
    return std::make_shared<FilterReadImages>(std::move(upstream), cameraIndices, std::move(videoSetup), readImages,
        rotateSecondCamera, std::move(ledger));
}

InputFilterPtr createFilterConsecutiveCheck(InputFilterPtr upstream) {
    return std::make_shared<FilterConsecutiveCheck>(std::move(upstream));
}

// Throws std::invalid_argument for a stride below 1, before any record is read.
InputFilterPtr createFilterFrameSub(InputFilterPtr upstream, int stride) {
    return std::make_shared<FilterFrameSub>(std::move(upstream), stride);
}

InputFilterPtr createFilterImuSub(InputFilterPtr upstream, int n) {
    return std::make_shared<FilterImuSub>(std::move(upstream), n);
}

InputFilterPtr createFilterPauseData(InputFilterPtr upstream, const std::string &text) {
    return std::make_shared<FilterPauseData>(std::move(upstream), text);
}

InputFilterPtr createFilterSkipUntil(InputFilterPtr upstream, double seconds) {
    return std::make_shared<FilterSkipUntil>(std::move(upstream), seconds);
}

InputFilterPtr createFilterMaxFrames(InputFilterPtr upstream, std::int64_t limit) {
    return std::make_shared<FilterMaxFrames>(std::move(upstream), limit);
}

InputFilterPtr createFilterMatchIntensities(InputFilterPtr upstream, bool secondCamera, double factor) {
    return std::make_shared<FilterMatchIntensities>(std::move(upstream), secondCamera, factor);
}

// Returns the interface type instead of InputFilterPtr, so the caller can link the filter into the
// chain and still reach toggle.
std::shared_ptr<odometry::InputFilterGnssPause> createInputFilterGnssPause(InputFilterPtr upstream) {
    return std::make_shared<InputFilterGnssPauseImpl>(std::move(upstream));
}

std::shared_ptr<odometry::InputFilterSimulatedOcclusion> createInputFilterSimulatedOcclusion(InputFilterPtr upstream) {
    return std::make_shared<InputFilterSimulatedOcclusionImpl>(std::move(upstream));
}
