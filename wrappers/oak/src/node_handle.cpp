/*
 * Keeps counted Python references to a depthai node and the ports and attributes read from it, and
 * lets go of them under the interpreter lock. Lookups go by name and answer a miss with a shared
 * empty value, so callers can take a reference without testing first. Destruction and move
 * assignment both go through release, which picks between freeing the references and abandoning
 * them, and then empties the handle with clear.
 */
#include "node_handle.hpp"

#include "depthai_calls.hpp"

#include <pybind11/gil.h>

namespace velmora {
namespace daiPlugin {

namespace {

// Returned by reference from failed lookups, so these two must outlive any caller's use and stay
// empty.
const NodeHandle::Port absentPort;
const pybind11::object absentObject;

} // namespace

NodeHandle::NodeHandle(pybind11::object node, std::initializer_list<const char *> portNames,
    std::initializer_list<const char *> objectNames)
    : isPresent(true), nodeObject(std::move(node)) {
    // Attributes are read from nodeObject, not from the parameter, which the initialiser list has
    // already moved from.
    for (const char *name : portNames) {
        ports.emplace_back(name, Port{true, depthaiAttribute(nodeObject, name)});
    }
    for (const char *name : objectNames) objects.emplace_back(name, depthaiAttribute(nodeObject, name));
}

NodeHandle::NodeHandle(NodeHandle &&other) noexcept
    : isPresent(std::exchange(other.isPresent, false)), nodeObject(std::move(other.nodeObject)),
      ports(std::move(other.ports)), objects(std::move(other.objects)),
      scriptInputs(std::move(other.scriptInputs)), scriptOutputs(std::move(other.scriptOutputs)) {
    // Moved-from containers are left empty, holding nothing to drop.
    other.clear();
}

NodeHandle &NodeHandle::operator=(NodeHandle &&other) noexcept {
    if (this != &other) {
        // The old references go first, under the lock; plain member moves would drop them on
        // whatever thread runs this.
        release();
        isPresent = std::exchange(other.isPresent, false);
        nodeObject = std::move(other.nodeObject);
        ports = std::move(other.ports);
        objects = std::move(other.objects);
        scriptInputs = std::move(other.scriptInputs);
        scriptOutputs = std::move(other.scriptOutputs);
        other.clear();
    }
    return *this;
}

NodeHandle::~NodeHandle() { release(); }

void NodeHandle::release() noexcept {
    isPresent = false;
    const bool held = static_cast<bool>(nodeObject) || !ports.empty() || !objects.empty() || !scriptInputs.empty() ||
        !scriptOutputs.empty();
    // An empty or moved-from handle returns here and never touches the interpreter lock.
    if (!held) return;
    if (Py_IsInitialized()) {
        pybind11::gil_scoped_acquire lock;
        clear();
        return;
    }
    // Nothing left to free the references into: abandon them.
    nodeObject.release();
    for (auto &entry : ports) entry.second.object.release();
    for (auto &entry : objects) entry.second.release();
    for (auto &entry : scriptInputs) entry.second.object.release();
    for (auto &entry : scriptOutputs) entry.second.object.release();
    clear();
}

// Drops references directly, so the lock must be held unless every object is already empty, as
// after the abandoning loops in release.
void NodeHandle::clear() noexcept {
    nodeObject = pybind11::object();
    ports.clear();
    objects.clear();
    scriptInputs.clear();
    scriptOutputs.clear();
}

// The copy is a snapshot: a later assign, or a script port looked up on one handle, does not show
// in the other.
NodeHandle NodeHandle::share() const {
    NodeHandle copy;
    copy.isPresent = isPresent;
    copy.nodeObject = nodeObject;
    copy.ports = ports;
    copy.objects = objects;
    copy.scriptInputs = scriptInputs;
    copy.scriptOutputs = scriptOutputs;
    return copy;
}

void NodeHandle::assign(pybind11::object node) {
    nodeObject = std::move(node);
    // An absent handle becomes present too, but gains no ports, so port() still answers with
    // absentPort.
    isPresent = true;
}

const NodeHandle::Port &NodeHandle::port(const std::string &name) const {
    for (const auto &entry : ports) {
        if (entry.first == name) return entry.second;
    }
    return absentPort;
}

const pybind11::object &NodeHandle::object(const std::string &name) const {
    for (const auto &entry : objects) {
        if (entry.first == name) return entry.second;
    }
    return absentObject;
}

const NodeHandle::Port &NodeHandle::scriptInput(const std::string &name) {
    return scriptPort("inputs", scriptInputs, name);
}

const NodeHandle::Port &NodeHandle::scriptOutput(const std::string &name) {
    return scriptPort("outputs", scriptOutputs, name);
}

const NodeHandle::Port &NodeHandle::scriptPort(
    const char *objectName, std::map<std::string, Port> &cache, const std::string &name) {
    auto cached = cache.find(name);
    if (cached != cache.end()) return cached->second;
    const pybind11::object &portsObject = object(objectName);
    if (!portsObject) return absentPort;
    // If the lookup raises, nothing has been cached and the next call tries again.
    Port port{true, depthaiCall(portsObject, "__getitem__", name)};
    return cache.emplace(name, std::move(port)).first->second;
}

} // namespace daiPlugin
} // namespace velmora
