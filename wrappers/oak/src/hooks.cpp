/*
 * Passes the six members to dropReferences before new ones are moved in and again on destruction;
 * the self-assignment test keeps an object from dropping its own members. A member added later
 * belongs in both lists.
 */
#include "hooks.hpp"

#include "python_references.hpp"

namespace velmora {
namespace daiPlugin {

Hooks &Hooks::operator=(Hooks &&other) noexcept {
    if (this != &other) {
        dropReferences({&imu, &monoPrimary, &monoSecondary, &depth, &color, &trackedFeatures});
        imu = std::move(other.imu);
        monoPrimary = std::move(other.monoPrimary);
        monoSecondary = std::move(other.monoSecondary);
        depth = std::move(other.depth);
        color = std::move(other.color);
        trackedFeatures = std::move(other.trackedFeatures);
    }
    return *this;
}

Hooks::~Hooks() { dropReferences({&imu, &monoPrimary, &monoSecondary, &depth, &color, &trackedFeatures}); }

} // namespace daiPlugin
} // namespace velmora
