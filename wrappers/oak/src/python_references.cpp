#include "python_references.hpp"

namespace velmora {
namespace daiPlugin {

void dropReferences(std::initializer_list<pybind11::object *> objects) noexcept {
    bool held = false;
    for (pybind11::object *object : objects) held = held || static_cast<bool>(*object);
    if (!held) return;
    if (!Py_IsInitialized()) {
        for (pybind11::object *object : objects) object->release();
        return;
    }
    // PyGILState_Ensure is re-entrant: a thread that holds the lock keeps it.
    pybind11::gil_scoped_acquire lock;
    for (pybind11::object *object : objects) *object = pybind11::object();
}

} // namespace daiPlugin
} // namespace velmora
