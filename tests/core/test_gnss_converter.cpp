/*
 * Checks the conversion between global fixes and local metres around an origin. The first accepted
 * fix becomes the origin and sets the longitude scale, which later toLocal and toGlobal calls
 * share, so one toLocal call has to come before any useful toGlobal. A fix that fails the
 * uncertainty limit returns the previous result and sets no origin. The last test uses one
 * converter from several threads.
 */
#include "core/util/gnss_converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace test_gnss_converter {

namespace {
// Equal to 40007863 / 360. The tests compare it exactly, both before and after an origin exists,
// so the latitude scale must not depend on the origin.
constexpr double kMetersPerDegreeLatitude = 111132.95277777778;
}

TEST(GnssConverter, WorkedExample) {
    auto converter = util::GnssConverter::create();
    EXPECT_EQ(converter->getMetersPerDegreeLatitude(), kMetersPerDegreeLatitude);
    const velmora::Vector3d first = converter->toLocal({60.0, 25.0, 10.0}, 0.3, -1);
    EXPECT_EQ(first.x, 0);
    EXPECT_EQ(first.y, 0);
    EXPECT_EQ(first.z, 0);
    const velmora::Vector3d second = converter->toLocal({60.001, 25.002, 12.0}, 0.3, -1);
    // The scale comes from the origin's latitude of 60, not from the new fix's 60.001: 0.5 *
    // 40075017 / 360 is about 55659.7 m per degree, and 0.002 degrees give 111.319 m.
    const double metersPerDegreeLongitude = std::cos(60.0 * 3.141592653589793 / 180) * 40075017 / 360;
    EXPECT_NEAR(second.x, 111.319, 1e-3);
    EXPECT_NEAR(second.x, (25.002 - 25.0) * metersPerDegreeLongitude, 1e-9);
    EXPECT_NEAR(second.y, 111.133, 1e-3);
    EXPECT_DOUBLE_EQ(second.z, 2.0);
    EXPECT_EQ(converter->getMetersPerDegreeLatitude(), kMetersPerDegreeLatitude);
    EXPECT_DOUBLE_EQ(converter->getMetersPerDegreeLongitude(), metersPerDegreeLongitude);
}

TEST(GnssConverter, ToGlobalInvertsToLocal) {
    auto converter = util::GnssConverter::create();
    // Called for its side effect: it fixes the origin that both directions use in the loop.
    converter->toLocal({-33.8688, 151.2093, 58.0}, 1, -1);
    const velmora::WgsCoordinates fixes[] = {{-33.8688, 151.2093, 58.0}, {-33.87, 151.2, 40.5}, {-33.85, 151.25, 100}};
    for (const auto &fix : fixes) {
        const velmora::WgsCoordinates back = converter->toGlobal(converter->toLocal(fix, 1, -1));
        EXPECT_NEAR(back.latitude, fix.latitude, 1e-12);
        EXPECT_NEAR(back.longitude, fix.longitude, 1e-12);
        EXPECT_NEAR(back.altitude, fix.altitude, 1e-12);
    }
}

TEST(GnssConverter, UncertaintyGateKeepsThePreviousResult) {
    auto converter = util::GnssConverter::create();
    // Rejected before any origin: (0, 0, 0) and no origin set.
    velmora::Vector3d r = converter->toLocal({60.0, 25.0, 10.0}, 5.0, 2.0);
    EXPECT_EQ(r.x, 0);
    // The zero result alone proves nothing, since the origin itself also maps to zero; the NaN
    // scale shows that no origin was stored.
    EXPECT_TRUE(std::isnan(converter->getMetersPerDegreeLongitude()));

    converter->toLocal({61.0, 25.0, 0.0}, 1.0, 2.0); // accepted: the origin
    // Lies 0.0005 degrees north of the origin and 3 m up, so y is about 55.6 and a repeated result
    // can be told from a reset to zero.
    const velmora::Vector3d accepted = converter->toLocal({61.0005, 25.0, 3.0}, 1.0, 2.0);
    // 2.5 is above the limit of 2.0, and -0.1 is refused as negative even though it is below the
    // limit.
    for (double uncertainty : {2.5, -0.1}) {
        r = converter->toLocal({62.0, 26.0, 50.0}, uncertainty, 2.0);
        EXPECT_EQ(r.x, accepted.x);
        EXPECT_EQ(r.y, accepted.y);
        EXPECT_EQ(r.z, accepted.z);
    }
    // A limit of 0 or below disables the gate, also for negative values.
    r = converter->toLocal({61.0, 25.0, 7.0}, -3, -1);
    // 7 m above the origin's altitude of 0 shows that the fix was converted and the old z of 3 was
    // not repeated.
    EXPECT_EQ(r.z, 7.0);
}

TEST(GnssConverter, NoGlobalFrameBeforeTheFirstFix) {
    auto converter = util::GnssConverter::create();
    const velmora::WgsCoordinates global = converter->toGlobal({1, 2, 3});
    // NaN keeps a missing origin from looking like a real position near latitude 0.
    EXPECT_TRUE(std::isnan(global.latitude));
    EXPECT_TRUE(std::isnan(global.longitude));
    EXPECT_TRUE(std::isnan(global.altitude));
    EXPECT_TRUE(std::isnan(converter->getMetersPerDegreeLongitude()));
}

TEST(GnssConverter, ConcurrentWritersAgreeOnOneOrigin) {
    auto converter = util::GnssConverter::create();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while threads run; the converter can be captured
        // by reference because the threads are joined before it goes away.
        threads.emplace_back([&converter, t] {
            for (int i = 0; i < 500; ++i) {
                converter->toLocal({60.0 + 1e-5 * i, 25.0 + 1e-5 * t, 10.0}, 1, -1);
                converter->toGlobal({1, 1, 1});
                converter->getMetersPerDegreeLongitude();
            }
        });
    }
    for (auto &thread : threads) thread.join();
    // Whatever fix came first, the origin is one of the fixes and stays put.
    const velmora::WgsCoordinates origin = converter->toGlobal({0, 0, 0});
    EXPECT_GE(origin.latitude, 60.0);
    // The largest latitude sent is 60 + 499 * 1e-5 = 60.00499.
    EXPECT_LE(origin.latitude, 60.005);
    EXPECT_EQ(origin.altitude, 10.0);
    const velmora::Vector3d local = converter->toLocal(origin, 1, -1);
    // Exact zeros are expected because the origin is subtracted from itself; an origin that had
    // moved would leave a remainder.
    EXPECT_EQ(local.x, 0);
    EXPECT_EQ(local.y, 0);
}

} // namespace test_gnss_converter
