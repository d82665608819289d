/*
 * Defines the output types' destructors out of line, so callers link against them.
 */
#include <velmora/vio_output.hpp>

namespace velmora {

std::string VioOutput::asJson() const {
    return "";
}

VioOutput::~VioOutput() = default;

GnssVioOutput::~GnssVioOutput() = default;

} // namespace velmora
