/*
 * Finds things in the depthai module by attribute lookup, walking a dotted path one name at a
 * time.
 */
#include "depthai_calls.hpp"

namespace velmora {
namespace daiPlugin {

pybind11::object depthaiAttribute(pybind11::handle target, const char *name) { return target.attr(name); }

pybind11::object depthaiValue(const std::string &path) {
    pybind11::object value = pybind11::module_::import("depthai");
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('.', begin);
        // The last name has no dot after it, so begin passes size() and the loop ends.
        if (end == std::string::npos) end = path.size();
        value = value.attr(path.substr(begin, end - begin).c_str());
        begin = end + 1;
    }
    return value;
}

} // namespace daiPlugin
} // namespace velmora
