/*
 * Sensor samples of a record go to the engine before its frames, and the frames then take exactly
 * one of three routes chosen by the settings. The helpers at the top look up and check pictures
 * and convert features; the routes turn their results into engine calls with borrowed pointers.
 * Feature lists, input frames and the tracker frame set are members reused from record to record,
 * so one feeder must not be fed from two threads at once. LatencyQueue and FeedFlags are shared
 * with the side that handles outputs, hence the mutex and the atomics.
 */
#include "replay/record_feeder.hpp"

#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "core/util/timing_stats.hpp"
#include "tracker/frame/frame_set.hpp"

#include <opencv2/core.hpp>

#include <cstring>
#include <stdexcept>
#include <string>

// Tags have to be pushed in rising order, because take discards smaller tags from the front only.
void LatencyQueue::push(int tag, double wallTime) {
    std::lock_guard<std::mutex> lock(mutex);
    pairs.emplace_back(tag, wallTime);
}

// Tags are meant to be asked for in rising order too. With tags 3, 5 and 6 queued, take(5) drops
// 3, returns the time of 5 and leaves 6; a later take(3) finds 6 at the front, removes nothing and
// returns -1.0.
double LatencyQueue::take(int tag) {
    std::lock_guard<std::mutex> lock(mutex);
    while (!pairs.empty() && pairs.front().first < tag) pairs.pop_front();
    if (pairs.empty() || pairs.front().first != tag) return -1.0;
    const double wallTime = pairs.front().second;
    pairs.pop_front();
    return wallTime;
}

namespace {

using velmora::ColorFormat;

[[noreturn]] void inputError(const std::string &message) {
    throw std::runtime_error(message);
}

// The record's picture of a camera, with its pixels in packed rows (the
// engine's pointer inputs read packed rows).
std::shared_ptr<util::Bitmap> picture(const odometry::InputRecord &record, int camera) {
    // A record with no image map at all fails like one whose map lacks the camera, so callers see
    // one error for both.
    if (!record.images) throw std::out_of_range("invalid map<K, T> key");
    const auto found = record.images->find(camera);
    if (found == record.images->end()) throw std::out_of_range("invalid map<K, T> key");
    const std::shared_ptr<util::Bitmap> &bitmap = found->second;
    if (!bitmap || bitmap->isEmpty()) inputError("The picture of camera " + std::to_string(camera) + " is empty.");
    // A continuous picture is shared with the record, not copied. For a padded one the returned
    // pointer is the sole owner of the clone, so callers must hold it for as long as they use the
    // pixels.
    if (bitmap->getMat().isContinuous()) return bitmap;
    return std::shared_ptr<util::Bitmap>(bitmap->clone());
}

// Tests the same conditions as picture() without throwing, so picture() finds a usable bitmap
// after a true result. The frame set routes use it to accept cameras that have no picture in this
// record.
bool hasPicture(const odometry::InputRecord &record, int camera) {
    if (!record.images) return false;
    const auto found = record.images->find(camera);
    return found != record.images->end() && found->second && !found->second->isEmpty();
}

// Camera pictures go to the image inputs as 8-bit grey or colour.
ColorFormat imageFormat(const util::Bitmap &bitmap, int camera) {
    // pixels() gives a plain byte pointer, so a picture with wider elements has to be refused
    // before the engine call.
    if (bitmap.getDataType() != util::DataType::UINT8) {
        inputError("The picture of camera " + std::to_string(camera) + " is not 8-bit and cannot be a camera image.");
    }
    return bitmap.getColorFormat();
}

// Only the channel count is restricted here; unlike imageFormat, this accepts element types other
// than 8-bit.
ColorFormat depthFormat(const util::Bitmap &bitmap, int camera) {
    if (bitmap.getChannelCount() != 1) {
        inputError("The depth picture of camera " + std::to_string(camera) + " has " +
                   std::to_string(bitmap.getChannelCount()) + " channels; depth has one.");
    }
    return bitmap.getColorFormat();
}

// The pointer is borrowed: it is valid only while the bitmap lives, which is why the routes keep
// the shared pointers in locals until the engine call returns.
const std::uint8_t *pixels(const util::Bitmap &bitmap) {
    return bitmap.getDataReadOnly();
}

// Clearing keeps the capacity, so a reused list stops allocating once it has grown enough. The
// list may still move while it grows, so take its data pointer after this call.
void convertFeatures(const odometry::InputRecordFrame &entry, std::vector<velmora::MonocularFeature> &out) {
    out.clear();
    out.reserve(entry.features.size());
    for (const odometry::InputFeature &feature : entry.features) {
        velmora::MonocularFeature converted;
        converted.id = feature.id;
        converted.point.x = feature.x;
        converted.point.y = feature.y;
        out.push_back(converted);
    }
}

odometry::FreakDescriptorFeature toTrackerFreak(const velmora::InputFreakFeature &feature) {
    odometry::FreakDescriptorFeature out;
    // The length comes from the destination array; the source descriptor must hold at least as
    // many bytes.
    std::memcpy(out.descriptor, feature.descriptor, sizeof(out.descriptor));
    out.x = feature.x;
    out.y = feature.y;
    out.trackId = feature.trackId;
    out.size = static_cast<float>(feature.size);
    return out;
}

} // namespace

RecordFeeder::RecordFeeder(ReplayEngine &engine, FeedSettings settings, FeedFlags &flags,
    std::function<double()> now, LatencyQueue *latency, util::TimingStats *replayStats)
    : engine(engine), settings(settings), flags(flags), now(std::move(now)), latency(latency),
      replayStats(replayStats), frameSet(std::make_unique<tracker::FrameSet>()) {
    // Only the pointer is checked, not the list: the list may still be empty now, as its contents
    // are read anew at each frame record.
    VELMORA_ASSERT(settings.cameraIndices);
}

// Defined here because the header only forward-declares tracker::FrameSet, and unique_ptr needs
// the complete type to delete it.
RecordFeeder::~RecordFeeder() = default;

void RecordFeeder::feed(const odometry::InputRecord &record, bool tagWithCounter) {
    const double time = record.time;
    if (record.gyroscope) {
        // Stamped before the engine call, so the time spent inside addGyro counts as latency.
        if (latency) lastGyroWallTime = now();
        engine.addGyro(time, *record.gyroscope);
    }
    if (record.accelerometer) engine.addAcc(time, *record.accelerometer);
    if (record.altitude) engine.addAltitude(time, *record.altitude);
    if (record.vps) engine.addVps(time, *record.vps);
    if (record.gnss) engine.addGnss(record.gnss->time, record.gnss->coordinates, record.gnss->covariance);
    if (record.lidar) engine.addLidar(*record.lidar);
    if (record.pose) {
        engine.addAbsolutePose(record.pose->pose, record.pose->positionCovariance, record.pose->orientationVariance);
    }
    if (record.triggerTag > 0) {
        // The pair is queued before the trigger is sent, so an output that appears during
        // addTrigger can already find it. The stamp starts at -1.0; a trigger that precedes every
        // measured gyroscope sample is therefore sent without a pair.
        if (latency && lastGyroWallTime > 0) latency->push(record.triggerTag, lastGyroWallTime);
        engine.addTrigger(time, record.triggerTag);
    }
    if (record.frames) {
        // The counter starts at 1 and rises after the call: the first frame record is tagged 1,
        // the second 2. A record whose feeding throws does not advance it.
        feedFrames(record, tagWithCounter ? framesFedCounter : record.frameNumber);
        ++framesFedCounter;
    }
}

void RecordFeeder::feedFrames(const odometry::InputRecord &record, int tag) {
    // Checked once for all routes, which read entries[0] without testing again. It also comes
    // before the timing iteration begins, so an empty record opens none.
    if (record.frames->empty()) util::throwInvalidSubscript();
    if (replayStats) replayStats->beginIteration();
    // If both frame set settings are on, the tracker frame set wins.
    if (settings.useFrameSets) {
        feedTrackerFrameSet(record, tag);
    } else if (settings.useInputFrameSets) {
        feedInputFrameSet(record, tag);
    } else {
        feedByRow(record, tag);
    }
}

void RecordFeeder::feedTrackerFrameSet(const odometry::InputRecord &record, int tag) {
    const std::vector<odometry::InputRecordFrame> &entries = *record.frames;
    frameSet->resizeFrames(entries.size());
    frameSet->reset(entries[0].time, tag, nullptr);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        tracker::Frame &frame = *frameSet->frames[i];
        convertFeatures(entries[i], frame.inputFeatures);
        // The frame set is reused, so without this the descriptors of earlier records would pile
        // up.
        frame.freakFeatures.clear();
        for (const velmora::InputFreakFeature &feature : entries[i].freakFeatures) {
            frame.freakFeatures.push_back(toTrackerFreak(feature));
        }
    }
    const std::vector<int> &cameras = *settings.cameraIndices;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        // Camera i is paired with entry i by position. A list longer than the entries throws here
        // even if the surplus camera has no picture; the input frame set route skips such a camera
        // instead.
        if (i >= entries.size()) util::throwInvalidSubscript();
        tracker::Frame &frame = *frameSet->frames[i];
        if (hasPicture(record, cameras[i])) {
            std::shared_ptr<util::Bitmap> bitmap = picture(record, cameras[i]);
            if (entries[i].hasDepthScale) {
                frame.depthBitmap = std::move(bitmap);
            } else {
                frame.bitmap = std::move(bitmap);
            }
        } else {
            // Without a picture to give the size, the recorded one is used for the features.
            frame.setWidth(entries[i].width);
            frame.setHeight(entries[i].height);
        }
    }
    engine.addTrackerFrameSet(*frameSet);
    // The engine copied what it keeps; the pictures go back to their input.
    for (auto &frame : frameSet->frames) {
        // Also keeps this picture from showing up in the next record, since a frame without a
        // picture only gets its size set above.
        frame->bitmap.reset();
        frame->depthBitmap.reset();
    }
}

void RecordFeeder::feedInputFrameSet(const odometry::InputRecord &record, int tag) {
    const std::vector<odometry::InputRecordFrame> &entries = *record.frames;
    const std::size_t count = entries.size();
    // All lists get their full length before any pointer into them is stored, because a later
    // resize could move the elements. The assign calls also wipe what the previous record left
    // behind.
    features.resize(count);
    freakLists.assign(count, velmora::InputFreakFeatures());
    inputFrames.assign(count, velmora::InputFrame());
    // Keeps the pictures, including cloned ones, alive until addFrameSet returns.
    std::vector<std::shared_ptr<util::Bitmap>> pictures;
    for (std::size_t i = 0; i < count; ++i) {
        const odometry::InputRecordFrame &entry = entries[i];
        velmora::InputFrame &frame = inputFrames[i];
        // The recorded size stands only for a frame without a picture; the camera loop below
        // overwrites it with the decoded size.
        frame.width = entry.width;
        frame.height = entry.height;
        frame.depth = entry.hasDepthScale;
        frame.depthScale = static_cast<float>(entry.depthScale);
        convertFeatures(entry, features[i]);
        frame.features = features[i].empty() ? nullptr : features[i].data();
        frame.featureCount = features[i].size();
        if (!entry.freakFeatures.empty()) {
            // Points straight into the record's own list, without a conversion as on the tracker
            // route.
            freakLists[i].features = entry.freakFeatures.data();
            freakLists[i].count = entry.freakFeatures.size();
            frame.extraData = &freakLists[i];
            frame.extraDataType = velmora::INPUT_EXTRA_DATA_FREAK;
        }
    }
    const std::vector<int> &cameras = *settings.cameraIndices;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        if (!hasPicture(record, cameras[i])) continue;
        if (i >= count) util::throwInvalidSubscript();
        pictures.push_back(picture(record, cameras[i]));
        const util::Bitmap &bitmap = *pictures.back();
        velmora::InputFrame &frame = inputFrames[i];
        frame.data = pixels(bitmap);
        frame.width = bitmap.getWidth();
        frame.height = bitmap.getHeight();
        // picture() delivers packed rows, so there is no padding to report.
        frame.stride = 0;
        frame.colorFormat = bitmap.getColorFormat();
    }
    velmora::InputFrameSet set;
    set.frames = inputFrames.data();
    set.count = count;
    set.time = entries[0].time;
    set.number = tag;
    // The set refers to member lists, local pictures and the record itself; the next record on
    // this route overwrites the lists.
    engine.addFrameSet(set);
}

// The tests overlap, so their order decides. Only the length of the camera list matters here:
// pictures are looked up under the numbers 0 and 1, not under the listed ones.
void RecordFeeder::feedByRow(const odometry::InputRecord &record, int tag) {
    const std::vector<odometry::InputRecordFrame> &entries = *record.frames;
    const odometry::InputRecordFrame &e0 = entries[0];
    const std::size_t n = settings.cameraIndices->size();
    features.resize(1);
    convertFeatures(e0, features[0]);
    const velmora::MonocularFeature *featureData = features[0].empty() ? nullptr : features[0].data();
    const std::size_t featureCount = features[0].size();

    // This row needs no picture. It also takes every depth-first entry when useStereo is off, so
    // the depth rows for entry 0 below run only with useStereo on.
    if ((!settings.useStereo && e0.hasDepthScale) || e0.colorFormat == static_cast<int>(ColorFormat::NONE)) {
        engine.addMonoFeatures(e0.time, e0.width, e0.height, featureData, featureCount, tag);
        return;
    }
    if (n == 1 && !e0.hasDepthScale) {
        const std::shared_ptr<util::Bitmap> image = picture(record, 0);
        engine.addMonoFrame(
            e0.time, image->getWidth(), image->getHeight(), pixels(*image), imageFormat(*image, 0), tag);
        return;
    }
    // Comes before the test of entry 0's depth scale: if both entries have one, picture 0 is still
    // the image and picture 1 the depth.
    if (n == 2 && entries.size() >= 2 && entries[1].hasDepthScale) {
        const odometry::InputRecordFrame &e1 = entries[1];
        const std::shared_ptr<util::Bitmap> image = picture(record, 0);
        const std::shared_ptr<util::Bitmap> depth = picture(record, 1);
        const ColorFormat colorFormat = imageFormat(*image, 0);
        const ColorFormat depthColorFormat = depthFormat(*depth, 1);
        if (e1.unalignedDepth) {
            engine.addUnalignedRGBDFrame(e0.time, image->getWidth(), image->getHeight(), depth->getWidth(),
                depth->getHeight(), pixels(*image), pixels(*depth), colorFormat, depthColorFormat, e1.depthScale, tag);
        } else {
            // Raised before the engine call, so an output produced during that call already sees
            // it.
            flags.alignedDepthFed = true;
            engine.addRGBDFrame(e0.time, image->getWidth(), image->getHeight(), depth->getWidth(), depth->getHeight(),
                pixels(*image), pixels(*depth), colorFormat, depthColorFormat, e1.depthScale, tag);
        }
        return;
    }
    // The roles are swapped against the row above: picture 0 is the depth and picture 1 the image.
    // The image is optional only by entry count; with one entry it is passed as null with format
    // NONE, with two a missing picture throws.
    if (n >= 1 && e0.hasDepthScale) {
        const std::shared_ptr<util::Bitmap> depth = picture(record, 0);
        const ColorFormat depthColorFormat = depthFormat(*depth, 0);
        std::shared_ptr<util::Bitmap> image;
        ColorFormat colorFormat = ColorFormat::NONE;
        if (entries.size() >= 2) {
            image = picture(record, 1);
            colorFormat = imageFormat(*image, 1);
        }
        const std::uint8_t *imageData = image ? pixels(*image) : nullptr;
        flags.depthFeaturesFed = true;
        if (e0.unalignedDepth) {
            engine.addMonoFeaturesWithUnalignedDepth(e0.time, e0.width, e0.height, featureData, featureCount,
                depth->getWidth(), depth->getHeight(), pixels(*depth), depthColorFormat, e0.depthScale, imageData,
                colorFormat, tag);
        } else {
            flags.alignedDepthFed = true;
            engine.addMonoFeaturesWithDepth(e0.time, e0.width, e0.height, featureData, featureCount, pixels(*depth),
                depthColorFormat, imageData, nullptr, colorFormat, e0.depthScale, tag);
        }
        return;
    }
    if (n >= 2) {
        // An unknown count of -1 passes, 0 and 1 stop the frame, and 2 or more pass.
        if (settings.calibratedCameras >= 0 && settings.calibratedCameras < 2) {
            // The engine would find no calibration for the second camera.
            inputError("Frame " + std::to_string(record.frameNumber) + " is a stereo frame (useStereo is on and the "
                       "recording has " + std::to_string(n) + " camera streams), but calibration.json describes " +
                       std::to_string(settings.calibratedCameras) + " camera" +
                       (settings.calibratedCameras == 1 ? "" : "s") +
                       ": add the second camera's calibration, or replay the first camera alone with useStereo "
                       "off (-useStereo=false).");
        }
        const std::shared_ptr<util::Bitmap> left = picture(record, 0);
        const std::shared_ptr<util::Bitmap> right = picture(record, 1);
        const ColorFormat colorFormat = imageFormat(*left, 0);
        // The engine call takes a single size and format for both pointers, so the right picture
        // must match the left. Equal matrix types also extend the 8-bit check, made on the left
        // picture alone, to the right one.
        if (right->getWidth() != left->getWidth() || right->getHeight() != left->getHeight() ||
            right->getMat().type() != left->getMat().type()) {
            inputError("The stereo pictures of frame " + std::to_string(record.frameNumber) +
                       " differ in size or format.");
        }
        engine.addStereoFrames(
            e0.time, left->getWidth(), left->getHeight(), pixels(*left), pixels(*right), colorFormat, tag);
        return;
    }
    // Only an empty camera list gets this far: one camera is taken with or without a depth scale,
    // and two or more end at the stereo row at the latest.
    inputError("Unknown data/video combination");
}
