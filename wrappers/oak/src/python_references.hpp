#ifndef VELMORA_WRAPPERS_OAK_PYTHON_REFERENCES_HPP
#define VELMORA_WRAPPERS_OAK_PYTHON_REFERENCES_HPP

// Python references held by the plugin's native objects may be dropped on a
// thread that does not hold the interpreter lock (an engine thread, a
// session's reader, C++ code that destroys a Pipeline). Dropping a reference
// runs Python code, so it takes the lock.

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace velmora {
namespace daiPlugin {

// Empties every given object, dropping its reference with the interpreter
// lock held (taken here when the calling thread does not hold it; nothing
// is taken when all are empty). Once the interpreter has been finalised the
// references are abandoned instead: there is nothing left to free them into.
void dropReferences(std::initializer_list<pybind11::object *> objects) noexcept;

} // namespace daiPlugin
} // namespace velmora

#endif
