/*
 * Looks lidar names up in one static table; parseLidarModel builds on findLidarModel and turns a
 * missing name into a fatal error.
 */
#include "core/util/lidar_model.hpp"

#include "core/util/logging.hpp"

namespace util {

std::optional<LidarModel> findLidarModel(const std::string &name) {
    // A new enumerator needs a row here, or both functions treat its name as unknown.
    static const struct {
        const char *name;
        LidarModel model;
    } kModels[] = {
        {"Livox MID-70", LidarModel::LIVOX_MID_70},
        {"Ouster OS0-64", LidarModel::OUSTER_OS0_64},
        {"Hesai PandarXT-32", LidarModel::HESAI_PANDAR_XT_32},
        {"RoboSense M1", LidarModel::ROBOSENSE_M1},
        {"RoboSense M1 XYZIRT", LidarModel::ROBOSENSE_M1_XYZIRT},
    };
    for (const auto &entry : kModels) {
        if (name == entry.name) return entry.model;
    }
    return std::nullopt;
}

LidarModel parseLidarModel(const std::string &name) {
    const std::optional<LidarModel> model = findLidarModel(name);
    // fatal does not return, so the dereference below always has a value.
    if (!model) fatal("Unknown lidar model `%s`.", name.c_str());
    return *model;
}

} // namespace util
