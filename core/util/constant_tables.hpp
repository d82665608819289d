#ifndef VELMORA_CORE_UTIL_CONSTANT_TABLES_HPP
#define VELMORA_CORE_UTIL_CONSTANT_TABLES_HPP

// Constant tables whose readers live in other areas (the filter's gate,
// recording and replay, the visualisations). The two built at run time, the
// chi-square quantiles and the FREAK layout names, are built while the
// library loads, before any engine or worker thread exists, and only read
// afterwards, so readers need no locks.
//
// There is no shell redirection text among them: child processes are started
// from argument lists, without a shell (core/util/process_utils.hpp).

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace util {

// Largest number of degrees of freedom in the chi-square table.
constexpr int CHI_SQUARE_MAX_DEGREES_OF_FREEDOM = 200;

// The 0.95 quantile of the chi-square distribution with `degreesOfFreedom`
// degrees of freedom (0 gives 0), accurate to a relative 1e-14. The visual
// update gate rejects a measurement of d components whose test statistic is
// greater than chiSquareQuantile95(d). A count outside 0 to 200 is fatal.
double chiSquareQuantile95(int degreesOfFreedom);

// FREAK feature file layouts by the name a recording gives under "binary
// layout"; look names up with at(), which throws std::out_of_range for an
// unknown (or differently cased) name.
const std::map<std::string, std::uint32_t> &freakLayoutCodes();

// Captions of the four track-statistics bands, top to bottom.
constexpr std::array<const char *, 4> TRACK_STATISTICS_LABELS = {
    "recent origin", "recent lost", "all origin", "all lost"};

// File-name extension of the per-camera raw video streams of a recording.
constexpr const char *RAW_STREAM_EXTENSION = "bin";

} // namespace util

#endif
