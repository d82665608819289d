/*
 * Checks a version gate that compares the release a module was built for with an interpreter's
 * version string. A table of string pairs drives the matching test, and a separate test pins the
 * wording of the mismatch message.
 */
#include "wrappers/oak/python/version_gate.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace test_version_gate {

namespace {

struct GateCase {
    const char *builtFor;
    const char *interpreter;
    bool accepted;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GateCase.
void PrintTo(const GateCase &c, std::ostream *out) {
    *out << '"' << c.builtFor << "\" vs \"" << c.interpreter << '"';
}

class VersionGate : public testing::TestWithParam<GateCase> {};

TEST_P(VersionGate, AcceptsOnlyTheReleaseBuiltFor) {
    const GateCase &c = GetParam();
    // The interpreter string goes first here, the reverse of the field order in GateCase.
    EXPECT_EQ(python_bindings::interpreterVersionMatches(c.interpreter, c.builtFor), c.accepted)
        << "built for " << c.builtFor << ", interpreter " << c.interpreter;
}

// A bare prefix is not enough: "3.10" begins "3.100.1", yet the following digit makes it another
// release, while ".", "+" or the end of the string may follow.
INSTANTIATE_TEST_SUITE_P(Strings, VersionGate, testing::Values(
    GateCase{"3.11", "3.11.2 (main, Apr 28 2025, 14:11:48) [GCC 12.2.0]", true},
    GateCase{"3.11", "3.11.0rc1", true},
    GateCase{"3.11", "3.11", true},
    GateCase{"3.11", "3.11+", true},
    GateCase{"3.10", "3.10.12 (main, Nov 20 2023) [GCC 11.4.0]", true},
    GateCase{"3.10", "3.100.1", false},
    GateCase{"3.10", "3.1", false},
    GateCase{"3.10", "3.9.7 (default)", false},
    GateCase{"3.11", "3.12.1", false},
    GateCase{"3.11", "3.10.12", false},
    GateCase{"3.1", "3.11.2", false},
    GateCase{"3.11", "", false},
    GateCase{"3.11", " 3.11.2", false},
    GateCase{"", "3.11.2", false}));

TEST(VersionGate, MismatchMessageNamesBothVersions) {
    // The comparison is exact, so the full interpreter string and the closing full stop both
    // count.
    EXPECT_EQ(python_bindings::versionMismatchMessage("3.11", "3.12.1 (main) [GCC 13]"),
        "Python version mismatch: module was compiled for Python 3.11, but the interpreter version is "
        "incompatible: 3.12.1 (main) [GCC 13].");
}

} // namespace

} // namespace test_version_gate
