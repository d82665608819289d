#ifndef VELMORA_SLAM_REGISTRATION_DATA_POINTS_HPP
#define VELMORA_SLAM_REGISTRATION_DATA_POINTS_HPP

// The point cloud that the registration module works on: single precision,
// one column per point.
//
// `features` holds x, y, z and a pad row that is always 1, so that a 4x4
// rigid transform applies to a whole cloud as one matrix product. The
// "normals" descriptor (three rows) and the observation directions (vector
// from the point to the sensor, three rows) are optional; a descriptor that
// is present has exactly one column per point. A zero normal means "no
// normal could be fitted".

#include <Eigen/Core>

namespace slam {
namespace registration {

struct DataPoints {
    Eigen::Matrix<float, 4, Eigen::Dynamic> features;
    Eigen::Matrix<float, 3, Eigen::Dynamic> normals;
    Eigen::Matrix<float, 3, Eigen::Dynamic> observationDirections;
    bool hasNormals = false;
    bool hasObservationDirections = false;

    Eigen::Index size() const { return features.cols(); }
    bool empty() const { return features.cols() == 0; }

    // A cloud of n points with the pad row set and the position rows
    // unfilled; with normals, the normal rows are zero.
    static DataPoints withSize(Eigen::Index n, bool withNormals) {
        DataPoints cloud;
        cloud.features.resize(4, n);
        cloud.features.row(3).setOnes();
        cloud.hasNormals = withNormals;
        if (withNormals) cloud.normals.setZero(3, n);
        return cloud;
    }

    // Keeps the listed columns, in the order given.
    template <class IndexList>
    DataPoints selectColumns(const IndexList &columns) const {
        DataPoints out;
        const Eigen::Index n = static_cast<Eigen::Index>(columns.size());
        out.features.resize(4, n);
        out.hasNormals = hasNormals;
        out.hasObservationDirections = hasObservationDirections;
        if (hasNormals) out.normals.resize(3, n);
        if (hasObservationDirections) out.observationDirections.resize(3, n);
        Eigen::Index k = 0;
        for (const auto column : columns) {
            out.features.col(k) = features.col(column);
            if (hasNormals) out.normals.col(k) = normals.col(column);
            if (hasObservationDirections) out.observationDirections.col(k) = observationDirections.col(column);
            ++k;
        }
        return out;
    }

    // Appends the other cloud's points. A descriptor survives only when both
    // clouds carry it; an empty cloud takes the other's descriptors.
    void append(const DataPoints &other) {
        if (other.empty()) return;
        if (empty()) {
            *this = other;
            return;
        }
        const Eigen::Index n = size();
        const Eigen::Index m = other.size();
        features.conservativeResize(4, n + m);
        features.rightCols(m) = other.features;
        appendDescriptor(hasNormals, normals, other.hasNormals, other.normals);
        appendDescriptor(hasObservationDirections, observationDirections, other.hasObservationDirections,
            other.observationDirections);
    }

private:
    static void appendDescriptor(bool &present, Eigen::Matrix<float, 3, Eigen::Dynamic> &rows, bool otherPresent,
        const Eigen::Matrix<float, 3, Eigen::Dynamic> &otherRows) {
        present = present && otherPresent;
        if (!present) {
            rows.resize(3, 0);
            return;
        }
        const Eigen::Index n = rows.cols();
        rows.conservativeResize(3, n + otherRows.cols());
        rows.rightCols(otherRows.cols()) = otherRows;
    }
};

} // namespace registration
} // namespace slam

#endif
