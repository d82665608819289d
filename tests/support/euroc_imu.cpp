/*
 * Parses the EuRoC clip's CSV files into rows of numbers. The loaders read line by line, split
 * through csvFields and convert with the standard string functions, whose exceptions mark a
 * malformed value. Reading stops there and the rows before it are kept, so a caller sees a shorter
 * list rather than an error.
 */
#include "support/euroc_imu.hpp"

#include <fstream>
#include <stdexcept>
#include <sstream>

namespace velmora_test {
namespace {

// Splits one CSV line; the header line (starting with '#') gives none.
std::vector<std::string> csvFields(const std::string &line) {
    std::vector<std::string> fields;
    if (line.empty() || line[0] == '#') return fields;
    // An empty field between two commas is kept as an empty string, on which the later number
    // conversion throws.
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ',')) fields.push_back(field);
    return fields;
}

} // namespace

std::vector<EurocImuRow> loadEurocImu(const std::string &mav0) {
    std::vector<EurocImuRow> rows;
    std::ifstream file(mav0 + "/imu0/data.csv");
    std::string line;
    while (std::getline(file, line)) {
        // getline leaves the carriage return of a CRLF line end in place; unless removed, a blank
        // line would not count as empty and would end the list.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> fields = csvFields(line);
        // One timestamp, three gyroscope and three accelerometer values: 1 + 3 + 3 = 7.
        if (fields.size() != 7) break;
        try {
            EurocImuRow row;
            row.timestampNs = std::stoll(fields[0]);
            for (int i = 0; i < 3; ++i) {
                row.gyroscope[i] = std::stod(fields[1 + i]);
                row.accelerometer[i] = std::stod(fields[4 + i]);
            }
            rows.push_back(row);
        } catch (const std::exception &) {
            break;
        }
    }
    return rows;
}

std::vector<EurocGroundTruthRow> loadEurocGroundTruth(const std::string &mav0) {
    std::vector<EurocGroundTruthRow> rows;
    std::ifstream file(mav0 + "/state_groundtruth_estimate0/data.csv");
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> fields = csvFields(line);
        // Timestamp 1, position 3, quaternion 4, velocity 3 and two biases of 3 each make 17.
        if (fields.size() != 17) break;
        try {
            std::vector<double> values(16);
            // The timestamp is left out, so values[k] is field k + 1: the quaternion in values[3]
            // to values[6] comes from fields 4 to 7.
            for (int i = 0; i < 16; ++i) values[std::size_t(i)] = std::stod(fields[std::size_t(1 + i)]);
            EurocGroundTruthRow row;
            row.timestampNs = std::stoll(fields[0]);
            row.position = Eigen::Vector3d(values[0], values[1], values[2]);
            row.orientation = Eigen::Vector4d(values[3], values[4], values[5], values[6]);
            row.velocity = Eigen::Vector3d(values[7], values[8], values[9]);
            row.gyroscopeBias = Eigen::Vector3d(values[10], values[11], values[12]);
            row.accelerometerBias = Eigen::Vector3d(values[13], values[14], values[15]);
            rows.push_back(row);
        } catch (const std::exception &) {
            break;
        }
    }
    return rows;
}

std::vector<std::int64_t> loadEurocFrameTimestamps(const std::string &mav0, int camera) {
    std::vector<std::int64_t> times;
    std::ifstream file(mav0 + "/cam" + std::to_string(camera) + "/data.csv");
    std::string line;
    while (std::getline(file, line)) {
        const std::vector<std::string> fields = csvFields(line);
        if (fields.empty()) continue;
        try {
            // Conversion stops at the first character after the digits, so a carriage return
            // behind the number does not matter.
            times.push_back(std::stoll(fields[0]));
        } catch (const std::exception &) {
            break;
        }
    }
    return times;
}

} // namespace velmora_test
