#include "embedded_python.hpp"

#include "support/data_paths.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

namespace dai_plugin_test {

namespace {

class EmbeddedPython : public ::testing::Environment {
public:
    void SetUp() override {
        pybind11::initialize_interpreter();
        pybind11::list path = pybind11::module_::import("sys").attr("path");
        const std::string root = velmora_test::sourceDir();
        for (const char *folder : {"/tests/python/simulated_depthai", "/tests/python", "/tests/wrappers/dai_plugin"}) {
            path.insert(0, root + folder);
        }
    }

    void TearDown() override { pybind11::finalize_interpreter(); }
};

// GoogleTest owns the environment and runs it around all tests (not when
// the tests are only listed).
::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

} // namespace

pybind11::module_ graphs() { return pybind11::module_::import("plugin_graphs"); }

} // namespace dai_plugin_test
