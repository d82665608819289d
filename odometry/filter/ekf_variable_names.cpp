#include "odometry/filter/ekf_variable_names.hpp"

namespace util {

const std::unordered_map<odometry::EkfVariable, std::string> &ekfVariableNames() {
    using odometry::EkfVariable;
    static const std::unordered_map<EkfVariable, std::string> names = {
        {EkfVariable::POS, "POS"}, {EkfVariable::VEL, "VEL"}, {EkfVariable::ORI, "ORI"},
        {EkfVariable::BGA, "BGA"}, {EkfVariable::BAA, "BAA"}, {EkfVariable::BAT, "BAT"},
        {EkfVariable::SFT, "SFT"}, {EkfVariable::CAM, "CAM"}};
    return names;
}

namespace {
// Built while the library loads, before any thread of ours runs.
[[maybe_unused]] const bool namesBuilt = (ekfVariableNames(), true);
} // namespace

} // namespace util
