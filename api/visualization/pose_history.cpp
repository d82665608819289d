/*
 * Keeps pose trails and their drawing styles by source number, both guarded by one mutex, and
 * returns them as copies that callers can use without it. Each engine output extends source 0, and
 * source 2 as well when it has a global pose. Once source 0 grows too long, its oldest part is cut
 * and the other trails are shortened to match. Trails and styles are separate maps, so storing
 * poses changes no visibility flag.
 */
#include "api/visualization/pose_history.hpp"

#include "core/util/gnss_converter.hpp"
#include "core/util/logging.hpp"

#include <velmora/vio_output.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace api {
namespace {

// Sources set together by setVisible(11, ...).
constexpr int kExternalSources[] = {11, 5, 13, 12};

// Sets up the source numbers setVisible accepts until setStyles replaces them; 3 and 4 are not
// among them.
PoseTrailStyles initialStyles() {
    PoseTrailStyles styles;
    auto add = [&](int id, const char *label, double r, double g, double b) {
        PoseTrailStyle &style = styles.bySource[id];
        style.color = {r, g, b, 0};
        style.label = label;
    };
    add(0, "Our", 0, 0, 255);
    add(1, "Ground truth", 255, 165, 0);
    add(2, "Our ENU", 0, 0, 0);
    for (int id : {5, 11, 12, 13, 14, 18}) add(id, "External", 0, 255, 0);
    add(6, "Our prev", 110, 110, 140);
    add(7, "GPS", 170, 0, 0);
    add(8, "RTK-GPS", 255, 255, 255);
    add(9, "Altitude", 0, 255, 0);
    add(10, "VPS", 0, 0, 0);
    add(15, "Varjo", 255, 255, 255);
    add(16, "VIVE tracker", 255, 255, 255);
    add(17, "robot", 255, 128, 0);
    add(19, "Unknown", 255, 255, 255);
    return styles;
}

velmora::Pose positionOnly(double time, const velmora::Vector3d &position) {
    velmora::Pose pose;
    pose.time = time;
    pose.position = position;
    // All-zero orientation: the position has no orientation of its own.
    pose.orientation = {0, 0, 0, 0};
    return pose;
}

class PoseHistoryHandlerImpl : public PoseHistoryHandler {
public:
    // Creates the empty trail of source 0, so getHistories contains it even before the first
    // output.
    PoseHistoryHandlerImpl() : styles(initialStyles()) { histories[0]; }

    void setVisible(int id, bool visible) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (id == 11) {
            // Number 11 switches the whole group, while 5, 12 or 13 given directly switches only
            // itself.
            for (int external : kExternalSources) styleOf(external).visible = visible;
        } else {
            styleOf(id).visible = visible;
        }
    }

    bool isVisible(int id) const override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = styles.bySource.find(id);
        // Looks up without inserting: an unknown source reads as not visible, where setVisible
        // would throw.
        return it != styles.bySource.end() && it->second.visible;
    }

    bool isPresent(int id) const override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = styles.bySource.find(id);
        return it != styles.bySource.end() && it->second.present;
    }

    void setRealignmentDisabled(bool disabled) override {
        std::lock_guard<std::mutex> lock(mutex);
        styles.realignmentDisabled = disabled;
    }

    void setPoses(int id, const std::vector<velmora::Pose> &poses) override {
        std::lock_guard<std::mutex> lock(mutex);
        histories[id] = poses;
    }

    void setGnssFixes(int id, const std::vector<odometry::InputGnssSample> &fixes,
        util::GnssConverter &converter) override {
        // Any other source is ignored without an error, unlike in addPose.
        if (id != 7 && id != 8) return;
        std::vector<velmora::Pose> trail;
        trail.reserve(fixes.size());
        for (const odometry::InputGnssSample &fix : fixes) {
            const velmora::Matrix3d &c = fix.covariance;
            // Frobenius norm of the upper-left 2 x 2 block. It is in squared units, so its square
            // root is passed as the accuracy: a diagonal of 15 and 20 gives 25, hence 5.
            const double frobenius =
                std::sqrt(c[0][0] * c[0][0] + c[0][1] * c[0][1] + c[1][0] * c[1][0] + c[1][1] * c[1][1]);
            // Maximum accuracy -1: every fix is converted, whatever its accuracy.
            trail.push_back(positionOnly(fix.time, converter.toLocal(fix.coordinates, std::sqrt(frobenius), -1.0)));
        }
        std::lock_guard<std::mutex> lock(mutex);
        // The finished trail replaces the old one in a single step, so a reader gets one or the
        // other, never a partly converted trail.
        histories[id] = std::move(trail);
    }

    std::vector<velmora::Pose> getPoses(int id) const override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = histories.find(id);
        return it == histories.end() ? std::vector<velmora::Pose>() : it->second;
    }

    void addPose(int id, const velmora::Pose &pose) override {
        // Number 11 is refused too, although setVisible treats it together with these three.
        if (id != 5 && id != 12 && id != 13) util::fatal("Pose source %d does not take single poses.", id);
        std::lock_guard<std::mutex> lock(mutex);
        histories[id].push_back(pose);
    }

    void addOutput(const velmora::VioOutput &output, util::GnssConverter &converter) override {
        // The converter takes its own lock; converting first keeps the two
        // locks apart.
        bool global = false;
        velmora::Vector3d enu;
        if (output.globalPose) {
            global = true;
            // As for the fixes, -1.0 sets no accuracy limit.
            enu = converter.toLocal(output.globalPose->coordinates, 1.0, -1.0);
        }
        std::lock_guard<std::mutex> lock(mutex);
        histories[0].push_back(output.pose);
        trim();
        if (global) histories[2].push_back(positionOnly(output.pose.time, enu));
    }

    std::map<int, std::vector<velmora::Pose>> getHistories() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return histories;
    }

    PoseTrailStyles getStyles() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return styles;
    }

    // Replaces everything at once, flags included. A source absent from the new styles makes a
    // later setVisible for it throw.
    void setStyles(const PoseTrailStyles &newStyles) override {
        std::lock_guard<std::mutex> lock(mutex);
        styles = newStyles;
    }

private:
    // Caller holds the mutex. Throwing here keeps a wrong number from silently adding an
    // unlabelled style, as operator[] would.
    PoseTrailStyle &styleOf(int id) {
        auto it = styles.bySource.find(id);
        if (it == styles.bySource.end()) throw std::out_of_range("invalid map<K, T> key");
        return it->second;
    }

    // Caller holds the mutex. Poses are dropped in blocks, so the costly erase at the front does
    // not run for every output. With a limit of 5 and a block of 2, the sixth pose would remove
    // the first two. kTrimmedPoses must not exceed kMaxOwnPoses, or the index below could pass the
    // end.
    void trim() {
        std::vector<velmora::Pose> &own = histories[0];
        if (own.size() <= kMaxOwnPoses) return;
        // Read before the erase, while this index still points at the first pose that stays.
        const double oldestKept = own[kTrimmedPoses].time;
        own.erase(own.begin(), own.begin() + kTrimmedPoses);
        for (auto &[id, trail] : histories) {
            if (id == 0) continue;
            // Searches from the front and cuts at the first pose recent enough, which relies on
            // trails being in time order: an older pose behind that point would stay.
            auto firstKept = std::find_if(trail.begin(), trail.end(),
                [&](const velmora::Pose &pose) { return pose.time >= oldestKept; });
            // A trail with no pose at or after that time is left whole.
            if (firstKept != trail.end()) trail.erase(trail.begin(), firstKept);
        }
    }

    mutable std::mutex mutex;
    std::map<int, std::vector<velmora::Pose>> histories;
    PoseTrailStyles styles;
};

} // namespace

PoseOverlayHandler::~PoseOverlayHandler() = default;

std::unique_ptr<PoseHistoryHandler> PoseHistoryHandler::create() {
    return std::make_unique<PoseHistoryHandlerImpl>();
}

} // namespace api
