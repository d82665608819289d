#ifndef VELMORA_WRAPPERS_OAK_HOOKS_HPP
#define VELMORA_WRAPPERS_OAK_HOOKS_HPP

// The caller's hooks on the raw device messages: Python callables that a
// session calls with each message of their kind. Each is empty (no object
// at all) or an owned reference to any Python object; a Pipeline starts
// with all six empty.
//
// Copying needs the interpreter lock held by the caller; destruction and
// move assignment take it themselves, so hooks may be dropped on any thread.

#include <pybind11/pybind11.h>

namespace velmora {
namespace daiPlugin {

struct Hooks {
    pybind11::object imu;
    pybind11::object monoPrimary;
    pybind11::object monoSecondary;
    pybind11::object depth;
    pybind11::object color;
    pybind11::object trackedFeatures;

    Hooks() = default;
    Hooks(const Hooks &) = default;
    Hooks(Hooks &&) noexcept = default;
    Hooks &operator=(const Hooks &) = delete;
    Hooks &operator=(Hooks &&other) noexcept;
    ~Hooks();
};

} // namespace daiPlugin
} // namespace velmora

#endif
