#include "odometry/filter/gnss_state.hpp"

#include "codegen/parameters.hpp"
#include "core/util/allocator.hpp"
#include "core/util/constant_tables.hpp"
#include "core/util/position_accuracy.hpp"
#include "core/util/rotation.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/innovation_gate.hpp"
#include "odometry/filter/measurement_models.hpp"
#include "odometry/filter/world_frame_uncertainty.hpp"
#include "odometry/sync/nearest_sample.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

namespace odometry {

GnssState::~GnssState() = default;

namespace {

constexpr std::size_t kMaxStoredFixes = 10;
// Fixes kept for the alignment; when full, every second one is dropped, so
// the kept ones still span the whole travel.
constexpr std::size_t kMaxAlignmentFixes = 2000;
// The median of the chi-square distribution with three degrees of freedom.
constexpr double kChiSquare3Median = 2.365973884375338;

bool isFinite(const SampleSync::GnssSample &fix) {
    return std::isfinite(fix.time) && fix.position.allFinite() && fix.covariance.allFinite();
}

// One fix with the odometry's antenna position at its time (world frame).
struct FixPair {
    Eigen::Vector3d fix = Eigen::Vector3d::Zero();
    Eigen::Vector3d antenna = Eigen::Vector3d::Zero();
    // Inverse variances of the fix, horizontal (per axis) and vertical.
    double horizontalWeight = 1;
    double verticalWeight = 1;
};

// The world-to-ENU transform x_enu = R x + t (R a turn about the vertical)
// that fits a set of pairs best in the weighted least-squares sense, with
// its uncertainty at the pairs' centroid.
struct AlignmentFit {
    bool valid = false;
    double yaw = 0;
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    // Weighted centroid of the antenna positions (world).
    Eigen::Vector3d pivot = Eigen::Vector3d::Zero();
    double yawVariance = 0;
    Eigen::Matrix3d translationCovariance = Eigen::Matrix3d::Zero();
    // Mean horizontal variance of one fix (per axis).
    double fixVariance = 0;
    // The pairs the fit was made from.
    std::vector<char> used;
};

double residualStatistic(const FixPair &pair, const AlignmentFit &fit) {
    const Eigen::Vector3d r = pair.fix - (fit.rotation * pair.antenna + fit.translation);
    return pair.horizontalWeight * r.head<2>().squaredNorm() + pair.verticalWeight * r.z() * r.z();
}

AlignmentFit fitAlignment(const std::vector<FixPair> &pairs, const std::vector<char> &use) {
    AlignmentFit fit;
    double wh = 0, wv = 0;
    Eigen::Vector2d antennaMean = Eigen::Vector2d::Zero(), fixMean = Eigen::Vector2d::Zero();
    double dz = 0, antennaZ = 0;
    int count = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!use[i]) continue;
        const FixPair &p = pairs[i];
        wh += p.horizontalWeight;
        wv += p.verticalWeight;
        antennaMean += p.horizontalWeight * p.antenna.head<2>();
        fixMean += p.horizontalWeight * p.fix.head<2>();
        dz += p.verticalWeight * (p.fix.z() - p.antenna.z());
        antennaZ += p.verticalWeight * p.antenna.z();
        ++count;
    }
    if (count < 2 || !(wh > 0) || !(wv > 0)) return fit;
    fit.used = use;
    antennaMean /= wh;
    fixMean /= wh;
    dz /= wv;
    double sine = 0, cosine = 0, spread = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!use[i]) continue;
        const FixPair &p = pairs[i];
        const Eigen::Vector2d a = p.antenna.head<2>() - antennaMean;
        const Eigen::Vector2d g = p.fix.head<2>() - fixMean;
        sine += p.horizontalWeight * (a.x() * g.y() - a.y() * g.x());
        cosine += p.horizontalWeight * (a.x() * g.x() + a.y() * g.y());
        spread += p.horizontalWeight * a.squaredNorm();
    }
    if (!(spread > 0)) return fit;
    fit.yaw = std::atan2(sine, cosine);
    fit.rotation = Eigen::AngleAxisd(fit.yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Vector2d shift = fixMean - fit.rotation.topLeftCorner<2, 2>() * antennaMean;
    fit.translation = Eigen::Vector3d(shift.x(), shift.y(), dz);
    fit.pivot = Eigen::Vector3d(antennaMean.x(), antennaMean.y(), antennaZ / wv);
    // Gauss-Markov: the heading is known to 1 / (weighted spread about the
    // centroid), the shift at the centroid to 1 / (summed weights).
    fit.yawVariance = 1.0 / spread;
    fit.translationCovariance = Eigen::Vector3d(1.0 / wh, 1.0 / wh, 1.0 / wv).asDiagonal();
    fit.fixVariance = count / wh;
    fit.valid = true;
    // The odometry drifts while the fixes gather, which the fixes' own noise
    // does not cover: a scatter larger than they claim widens the result.
    if (3 * count > 4) {
        double chi = 0;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (use[i]) chi += residualStatistic(pairs[i], fit);
        }
        const double factor = std::max(1.0, chi / double(3 * count - 4));
        fit.yawVariance *= factor;
        fit.translationCovariance *= factor;
    }
    return fit;
}

// The fit over the pairs that agree with it. Fixes far off (a reflected
// signal, a jump of the receiver) must not turn the alignment: the fit over
// all pairs gives the residuals, the half that fits best gives a fit no
// minority can pull, and then the pairs within the 95 % bound of their own
// noise (widened by the scatter of that half, which the odometry's drift
// may enlarge) make the final one.
AlignmentFit robustAlignment(const std::vector<FixPair> &pairs) {
    std::vector<char> use(pairs.size(), 1);
    AlignmentFit fit = fitAlignment(pairs, use);
    if (!fit.valid || pairs.size() < 3) return fit;
    std::vector<double> statistic(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) statistic[i] = residualStatistic(pairs[i], fit);
    std::vector<double> sorted = statistic;
    const std::size_t half = std::max<std::size_t>(3, pairs.size() / 2 + 1);
    std::nth_element(sorted.begin(), sorted.begin() + long(half - 1), sorted.end());
    const double cut = sorted[half - 1];
    for (std::size_t i = 0; i < pairs.size(); ++i) use[i] = statistic[i] <= cut;
    for (int round = 0; round < 2; ++round) {
        fit = fitAlignment(pairs, use);
        if (!fit.valid) return fit;
        for (std::size_t i = 0; i < pairs.size(); ++i) statistic[i] = residualStatistic(pairs[i], fit);
        sorted = statistic;
        const std::size_t middle = sorted.size() / 2;
        std::nth_element(sorted.begin(), sorted.begin() + long(middle), sorted.end());
        const double scale = std::max(1.0, sorted[middle] / kChiSquare3Median);
        const double bound = scale * util::chiSquareQuantile95(3);
        for (std::size_t i = 0; i < pairs.size(); ++i) use[i] = statistic[i] <= bound;
    }
    return fitAlignment(pairs, use);
}

class GnssStateImplementation : public GnssState {
public:
    explicit GnssStateImplementation(const Parameters &parameters)
        : parameters(parameters), outputPool("GNSS output"), gate("GNSS fix") {
        // Outputs carry these records to the caller, who may keep them.
        outputPool.setOverCapacity(util::PoolOverCapacity::WARN_ONCE);
    }

    void addSample(const SampleSync::GnssSample &fix, EKF *filter) override {
        const VioParameters &o = parameters.odometry;
        // A fix with a number that is not finite would turn the whole filter
        // state into NaN through the update.
        if (!isFinite(fix) || !InnovationGate::isCovariance(fix.covariance)) {
            gate.refuseMalformed(fix.time);
            return;
        }
        const double u = util::horizontalAccuracy(fix.covariance);
        if (o.gnssMaxUncertainty > 0 && u > o.gnssMaxUncertainty) return;
        fixes.push_back(fix);
        if (fixes.size() > kMaxStoredFixes) fixes.pop_front();
        if (!filter) return;

        // The fix is of its own time, the filter of the step's: the motion
        // in between is carried by the current velocity.
        double now = 0;
        const double dt = filter->getTime(now) ? fix.time - now : 0.0;
        const Eigen::Vector3d p = filter->getPosition() + dt * filter->getVelocity();
        // R(q) maps world vectors into the IMU frame; its transpose carries
        // the lever arm out into the world.
        const Eigen::Matrix3d imuToWorld = util::quaternionToRotationMatrix(filter->getOrientation()).transpose();
        const Eigen::Vector3d lever = imuToWorld * parameters.imuToGnss;
        const double e = o.gnssNoiseScale;
        FixPair pair;
        pair.fix = fix.position;
        pair.antenna = p + lever;
        const Eigen::Matrix3d noise = e * e * fix.covariance;
        pair.horizontalWeight = 2.0 / std::max(noise(0, 0) + noise(1, 1), 1e-12);
        pair.verticalWeight = 1.0 / std::max(noise(2, 2), 1e-12);

        if (stage != Stage::ALIGNED) {
            collect(pair, *filter);
            return;
        }
        if (!o.gnssUpdateFilter) return;
        const double s = o.covarianceScale * o.covarianceScale;
        const Eigen::Matrix3d &R = worldToEnuRotation;
        const Eigen::Vector3d imuPosition = R.transpose() * (fix.position - enuTranslation) - lever - dt * filter->getVelocity();
        // The fix's covariance, turned into the world, plus what the
        // carried motion adds.
        const Eigen::Matrix3d worldNoise =
            R.transpose() * noise * R + (dt * dt / s) * filter->getVelocityCovariance();
        const Eigen::Matrix3d predicted = filter->getPositionCovariance() / s;
        if (gate.test(fix.time, imuPosition - filter->getPosition(), predicted + worldNoise)) {
            updatePosition(*filter, imuPosition, worldNoise, -1);
            refused.clear();
            return;
        }
        refused.push_back(pair);
        if (gate.realignDue()) shiftDatum(*filter, fix.time);
    }

    std::shared_ptr<const EnuVioOutput> getEnuVioOutput(const EKF &filter) override {
        if (stage != Stage::ALIGNED) return nullptr;
        const VioParameters &o = parameters.odometry;
        const double s = o.covarianceScale * o.covarianceScale;
        const Eigen::Matrix3d &R = worldToEnuRotation;
        const Eigen::Matrix3d worldToImu = util::quaternionToRotationMatrix(filter.getOrientation());
        // Published in physical units (m^2, (m/s)^2), not the filter's scaled
        // ones.
        const Eigen::Matrix3d positionCovariance = filter.getPositionCovariance() / s;
        const Eigen::Matrix3d velocityCovariance = filter.getVelocityCovariance() / s;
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

    const AbsoluteInputCount &getCounts() const override { return gate.count(); }

private:
    enum class Stage { NO_FIX, COLLECTING, ALIGNED };

    // Before the alignment every fix is kept with the antenna position it
    // met. The alignment is made once a fix lies more than
    // gnssAlignmentDistance from the first, both among the fixes that agree
    // with each other (a lone far-off fix neither starts nor completes the
    // travel); it is the turn and shift that fit the ENU track of all those
    // fixes onto the odometry track best, not the two fixes alone, whose
    // noise would tilt the heading by up to sqrt(2) sigma / D for good.
    void collect(const FixPair &pair, EKF &filter) {
        stage = Stage::COLLECTING;
        pairs.push_back(pair);
        if (pairs.size() > kMaxAlignmentFixes) {
            std::vector<FixPair> thinned;
            thinned.reserve(pairs.size() / 2 + 1);
            for (std::size_t i = 0; i < pairs.size(); i += 2) thinned.push_back(pairs[i]);
            pairs.swap(thinned);
        }
        const AlignmentFit fit = robustAlignment(pairs);
        if (!fit.valid) return;
        const double distance = parameters.odometry.gnssAlignmentDistance;
        const FixPair *first = nullptr;
        bool travelled = false;
        for (std::size_t i = 0; i < pairs.size() && !travelled; ++i) {
            if (!fit.used[i]) continue;
            if (!first) {
                first = &pairs[i];
            } else {
                travelled = (pairs[i].fix - first->fix).norm() > distance;
            }
        }
        if (!travelled) return;
        worldToEnuRotation = fit.rotation;
        enuTranslation = fit.translation;
        stage = Stage::ALIGNED;
        pairs.clear();
        pairs.shrink_to_fit();
        // The filter's world is now the ENU frame seen through the fit: its
        // own uncertainty is the world's (world_frame_uncertainty.hpp).
        addWorldFrameUncertainty(filter, parameters, fit.pivot,
            worldToEnuRotation.transpose() * fit.translationCovariance * worldToEnuRotation, fit.yawVariance);
    }

    // The refused run of fixes kept agreeing with each other but not with
    // the estimate: the ENU frame itself has moved (a datum or reference
    // station change). The shift is taken anew from the run, the heading
    // kept; the estimate is not dragged.
    void shiftDatum(EKF &filter, double time) {
        double weight = 0;
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        double vertical = 0;
        double verticalSum = 0;
        for (const FixPair &p : refused) {
            const Eigen::Vector3d offset = p.fix - worldToEnuRotation * p.antenna;
            sum.head<2>() += p.horizontalWeight * offset.head<2>();
            weight += p.horizontalWeight;
            verticalSum += p.verticalWeight * offset.z();
            vertical += p.verticalWeight;
        }
        enuTranslation = Eigen::Vector3d(sum.x() / weight, sum.y() / weight, verticalSum / vertical);
        const Eigen::Matrix3d covariance = Eigen::Vector3d(1 / weight, 1 / weight, 1 / vertical).asDiagonal();
        addWorldFrameUncertainty(filter, parameters, filter.getPosition(),
            worldToEnuRotation.transpose() * covariance * worldToEnuRotation, 0.0);
        gate.realigned(time);
        refused.clear();
    }

    const Parameters &parameters;
    Stage stage = Stage::NO_FIX;
    // The alignment, odometry world to ENU: x_enu = R x_world + t.
    Eigen::Matrix3d worldToEnuRotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d enuTranslation = Eigen::Vector3d::Zero();
    util::Allocator<EnuVioOutput> outputPool;
    // Oldest first, in arrival order.
    std::deque<SampleSync::GnssSample> fixes;
    // Before the alignment: the fixes it is made from.
    std::vector<FixPair> pairs;
    // After it: the current run of refused fixes.
    std::vector<FixPair> refused;
    InnovationGate gate;
};

} // namespace

std::unique_ptr<GnssState> GnssState::create(const Parameters &parameters) {
    return std::make_unique<GnssStateImplementation>(parameters);
}

} // namespace odometry
