#ifndef VELMORA_ODOMETRY_FILTER_EKF_VARIABLE_NAMES_HPP
#define VELMORA_ODOMETRY_FILTER_EKF_VARIABLE_NAMES_HPP

#include "odometry/filter/ekf_variable.hpp"

#include <string>
#include <unordered_map>

namespace util {

// Names of the filter state blocks for the state dump; at() throws
// std::out_of_range for a value outside the enumeration. Built while the
// library loads and only read afterwards, so readers need no locks.
const std::unordered_map<odometry::EkfVariable, std::string> &ekfVariableNames();

} // namespace util

#endif
