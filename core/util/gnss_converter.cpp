/*
 * Turns GNSS fixes into local offsets and back by scaling degree differences from one origin. The
 * first accepted toLocal call sets that origin and the longitude scale, on which toGlobal and the
 * longitude getter then depend. One mutex guards this shared state.
 */
#include "core/util/gnss_converter.hpp"

#include <cmath>
#include <limits>
#include <mutex>

namespace util {
namespace {

constexpr double kMetersPerDegreeLatitude = 111132.95277777778;
constexpr double kEquatorLength = 40075017; // metres
constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class GnssConverterImpl : public GnssConverter {
public:
    velmora::Vector3d toLocal(const velmora::WgsCoordinates &fix, double uncertainty, double limit) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The check comes before the origin is set, so a rejected fix can never become the origin.
        // A limit of zero or less turns it off.
        if (limit > 0 && (uncertainty > limit || uncertainty < 0)) return lastResult;
        if (!originSet) {
            originLatitude = fix.latitude;
            originLongitude = fix.longitude;
            originAltitude = fix.altitude;
            // Meridians converge towards the poles: at 60 degrees latitude the cosine is 0.5, so a
            // degree of longitude is about 55660 m instead of 111319 m at the equator.
            metersPerDegreeLongitude = std::cos(originLatitude * kPi / 180) * kEquatorLength / 360;
            originSet = true;
        }
        lastResult = {
            (fix.longitude - originLongitude) * metersPerDegreeLongitude,
            (fix.latitude - originLatitude) * kMetersPerDegreeLatitude,
            fix.altitude - originAltitude,
        };
        return lastResult;
    }

    velmora::WgsCoordinates toGlobal(const velmora::Vector3d &enu) const override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!originSet) return {kNaN, kNaN, kNaN};
        return {
            enu.y / kMetersPerDegreeLatitude + originLatitude,
            enu.x / metersPerDegreeLongitude + originLongitude,
            enu.z + originAltitude,
        };
    }

    // A compile-time constant, so no lock is needed.
    double getMetersPerDegreeLatitude() const override { return kMetersPerDegreeLatitude; }

    double getMetersPerDegreeLongitude() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return originSet ? metersPerDegreeLongitude : kNaN;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex;
    bool originSet = false;
    double originLatitude = 0;
    double originLongitude = 0;
    double originAltitude = 0;
    double metersPerDegreeLongitude = 0;
    velmora::Vector3d lastResult;
};

} // namespace

GnssConverter::~GnssConverter() = default;

std::unique_ptr<GnssConverter> GnssConverter::create() {
    return std::make_unique<GnssConverterImpl>();
}

} // namespace util
