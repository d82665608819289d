#include "odometry/filter/gnss_state.hpp"

#include "codegen/parameters.hpp"
#include "core/util/allocator.hpp"
#include "core/util/position_accuracy.hpp"
#include "core/util/rotation.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/sync/nearest_sample.hpp"

#include <Eigen/Geometry>

#include <cmath>
#include <deque>

namespace odometry {

GnssState::~GnssState() = default;

namespace {

constexpr std::size_t kMaxStoredFixes = 10;

bool isFinite(const SampleSync::GnssSample &fix) {
    return std::isfinite(fix.time) && fix.position.allFinite() && fix.covariance.allFinite();
}

class GnssStateImplementation : public GnssState {
public:
    explicit GnssStateImplementation(const Parameters &parameters)
        : parameters(parameters), outputPool("GNSS output") {
        // Outputs carry these records to the caller, who may keep them.
        outputPool.setOverCapacity(util::PoolOverCapacity::WARN_ONCE);
    }

    void addSample(const SampleSync::GnssSample &fix, EKF *filter) override {
        const VioParameters &o = parameters.odometry;
        // A fix with a number that is not finite would turn the whole filter
        // state into NaN through the update.
        if (!isFinite(fix)) return;
        const double u = util::horizontalAccuracy(fix.covariance);
        if (o.gnssMaxUncertainty > 0 && u > o.gnssMaxUncertainty) return;
        fixes.push_back(fix);
        if (fixes.size() > kMaxStoredFixes) fixes.pop_front();
        if (!filter) return;

        const Eigen::Vector3d p = filter->getPosition();
        // R(q) maps world vectors into the IMU frame; its transpose carries
        // the lever arm out into the world.
        const Eigen::Matrix3d imuToWorld = util::quaternionToRotationMatrix(filter->getOrientation()).transpose();
        const Eigen::Vector3d antenna = p + imuToWorld * parameters.imuToGnss;

        switch (stage) {
        case Stage::NO_FIX:
            firstFixPosition = fix.position;
            firstAntennaPosition = antenna;
            stage = Stage::FIRST_FIX;
            return;
        case Stage::FIRST_FIX:
            if ((fix.position - firstFixPosition).norm() > o.gnssAlignmentDistance) align(fix.position, antenna);
            return;
        case Stage::ALIGNED:
            if (!o.gnssUpdateFilter) return;
            {
                const Eigen::Vector3d antennaInWorld = enuToWorldRotation() * (fix.position - enuTranslation);
                const Eigen::Vector3d imuPosition = antennaInWorld - imuToWorld * parameters.imuToGnss;
                const double sigma = u * o.gnssNoiseScale;
                filter->updatePositionWithStd(imuPosition, sigma * sigma, -1);
            }
            return;
        }
    }

    std::shared_ptr<const EnuVioOutput> getEnuVioOutput(const EKF &filter) override {
        if (stage != Stage::ALIGNED) return nullptr;
        const Eigen::Matrix3d &R = worldToEnuRotation;
        const Eigen::Matrix3d worldToImu = util::quaternionToRotationMatrix(filter.getOrientation());
        const Eigen::Matrix3d positionCovariance = filter.getPositionCovariance();
        const Eigen::Matrix3d velocityCovariance = filter.getVelocityCovariance();
        std::shared_ptr<EnuVioOutput> out = outputPool.next();
        out->position = R * filter.getPosition() + enuTranslation;
        // ENU vectors go into the odometry world by R^T, then into the IMU.
        out->orientation = util::rotationMatrixToQuaternion(worldToImu * R.transpose());
        out->velocity = R * filter.getVelocity();
        out->positionCovariance = R * positionCovariance * R.transpose();
        out->velocityCovariance = R * velocityCovariance * R.transpose();
        return out;
    }

    std::optional<SampleSync::GnssSample> takeNearestSample(double t) override {
        return odometry::takeNearestSample(fixes, t);
    }

private:
    enum class Stage { NO_FIX, FIRST_FIX, ALIGNED };

    // The turn psi is the ENU heading of the travel since the first fix minus
    // its odometry heading (horizontal components only); the shift then
    // puts the current antenna position exactly on the current fix.
    void align(const Eigen::Vector3d &fixPosition, const Eigen::Vector3d &antenna) {
        const Eigen::Vector3d enuTravel = fixPosition - firstFixPosition;
        const Eigen::Vector3d worldTravel = antenna - firstAntennaPosition;
        const double psi = std::atan2(enuTravel.y(), enuTravel.x()) - std::atan2(worldTravel.y(), worldTravel.x());
        worldToEnuRotation = Eigen::AngleAxisd(psi, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        enuTranslation = fixPosition - worldToEnuRotation * antenna;
        stage = Stage::ALIGNED;
    }

    Eigen::Matrix3d enuToWorldRotation() const { return worldToEnuRotation.transpose(); }

    const Parameters &parameters;
    Stage stage = Stage::NO_FIX;
    // ENU metres.
    Eigen::Vector3d firstFixPosition = Eigen::Vector3d::Zero();
    // Odometry world metres.
    Eigen::Vector3d firstAntennaPosition = Eigen::Vector3d::Zero();
    // The alignment, odometry world to ENU: x_enu = R x_world + t.
    Eigen::Matrix3d worldToEnuRotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d enuTranslation = Eigen::Vector3d::Zero();
    util::Allocator<EnuVioOutput> outputPool;
    // Oldest first, in arrival order.
    std::deque<SampleSync::GnssSample> fixes;
};

} // namespace

std::unique_ptr<GnssState> GnssState::create(const Parameters &parameters) {
    return std::make_unique<GnssStateImplementation>(parameters);
}

} // namespace odometry
