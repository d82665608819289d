#ifndef VELMORA_WRAPPERS_OAK_NODE_HANDLE_HPP
#define VELMORA_WRAPPERS_OAK_NODE_HANDLE_HPP

// A depthai node held by the plugin: a presence flag, the node object, the
// ports of interest read from it (each with a presence flag of its own) and
// attribute objects such as "initialConfig". A Script node's ports are
// reached through its "inputs" and "outputs" objects by name, each looked up
// once and then kept.
//
// The handle owns one reference to every object it holds. A second handle
// on the same node (share) holds references of its own. Dropping them takes
// the interpreter lock, so a handle may be destroyed on any thread; making
// handles and reading ports needs the lock held by the caller.

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace daiPlugin {

class NodeHandle {
public:
    struct Port {
        bool present = false;
        pybind11::object object;
    };

    // Absent: no node, no ports.
    NodeHandle() = default;
    // The node with the given ports and attribute objects, read from it now
    // by name (a name the node lacks raises the Python AttributeError).
    NodeHandle(pybind11::object node, std::initializer_list<const char *> portNames,
        std::initializer_list<const char *> objectNames = {});
    NodeHandle(NodeHandle &&other) noexcept;
    NodeHandle &operator=(NodeHandle &&other) noexcept;
    NodeHandle(const NodeHandle &) = delete;
    NodeHandle &operator=(const NodeHandle &) = delete;
    ~NodeHandle();

    // A second handle on the same objects, with references of its own.
    NodeHandle share() const;

    bool present() const { return isPresent; }
    // Empty when absent.
    const pybind11::object &node() const { return nodeObject; }
    // Puts another object (None included) in the node's place, present;
    // the ports stay those read from the node the plugin created.
    void assign(pybind11::object node);

    // The port of that name; an absent port for a name that is not one of
    // the handle's ports or when the node is absent.
    const Port &port(const std::string &name) const;
    // The attribute object of that name; empty when the handle has none.
    const pybind11::object &object(const std::string &name) const;

    // A Script node's input or output port of that name, by "__getitem__"
    // on its "inputs" or "outputs" object the first time, then kept. An
    // absent port when the handle has no such object.
    const Port &scriptInput(const std::string &name);
    const Port &scriptOutput(const std::string &name);

private:
    const Port &scriptPort(const char *objectName, std::map<std::string, Port> &cache, const std::string &name);
    void release() noexcept;
    void clear() noexcept;

    bool isPresent = false;
    pybind11::object nodeObject;
    std::vector<std::pair<std::string, Port>> ports;
    std::vector<std::pair<std::string, pybind11::object>> objects;
    // Maps: a port handed out by reference stays where it is.
    std::map<std::string, Port> scriptInputs;
    std::map<std::string, Port> scriptOutputs;
};

} // namespace daiPlugin
} // namespace velmora

#endif
