#ifndef VELMORA_CORE_UTIL_GNSS_CONVERTER_HPP
#define VELMORA_CORE_UTIL_GNSS_CONVERTER_HPP

// Conversion between WGS84 coordinates and the engine's local east-north-up
// (ENU) frame. The origin is the first fix that toLocal accepts and never
// changes afterwards; the longitude scale is fixed at the origin's latitude
// (an equirectangular approximation, good for the few kilometres a session
// covers).
//
// One converter per engine, written from the GNSS input thread and the pose
// view and read by output assembly: every operation takes the converter's
// lock.

#include <velmora/types.hpp>

#include <memory>

namespace util {

class GnssConverter {
public:
    virtual ~GnssConverter();
    // Local ENU position (x east, y north, z up, metres) of a fix. When
    // limit > 0 and the uncertainty is above the limit or negative, the fix
    // is ignored and the previous result ((0, 0, 0) before any) returned.
    virtual velmora::Vector3d toLocal(const velmora::WgsCoordinates &fix, double uncertainty, double limit) = 0;
    // Inverse of toLocal. Before any fix has set the origin there is no
    // global frame: all three coordinates are NaN.
    virtual velmora::WgsCoordinates toGlobal(const velmora::Vector3d &enu) const = 0;
    // 111132.95277777778, independent of the origin.
    virtual double getMetersPerDegreeLatitude() const = 0;
    // cos(origin latitude) * 40075017 / 360; NaN before the origin is set.
    virtual double getMetersPerDegreeLongitude() const = 0;

    static std::unique_ptr<GnssConverter> create();
};

} // namespace util

#endif
