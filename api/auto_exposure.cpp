#include "api/auto_exposure.hpp"

#include "codegen/parameters.hpp"

#include "core/util/logging.hpp"
#include "core/util/timing_stats.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace util {
namespace {

// The correction and the integral are in brightness units of 8-bit pixels.
constexpr float BRIGHTNESS_LIMIT = 255.0f;

int channelCount(velmora::ColorFormat colorFormat) {
    switch (colorFormat) {
    case velmora::ColorFormat::GRAY: return 1;
    case velmora::ColorFormat::RGB:
    case velmora::ColorFormat::BGR: return 3;
    case velmora::ColorFormat::RGBA:
    case velmora::ColorFormat::BGRA: return 4;
    default: fatal("Auto-exposure: Unsupported color format: %d", int(colorFormat));
    }
}

// Mean of every stride-th pixel in both directions inside the margin. A colour
// pixel counts as the truncated mean of its first three bytes, whatever their
// order; an alpha byte is ignored. 0 when no pixel is sampled.
float meanBrightness(const odometry::VioParameters &p, int width, int height, const std::uint8_t *data,
    int channels, int bytesPerRow) {
    const std::int64_t stride = p.aeStride;
    const std::int64_t margin = p.aeMargin;
    const std::int64_t rowBytes = bytesPerRow == 0 ? std::int64_t(width) * channels : bytesPerRow;
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    for (std::int64_t row = margin; row < std::int64_t(height) - margin; row += stride) {
        const std::uint8_t *line = data + row * rowBytes;
        for (std::int64_t column = margin; column < std::int64_t(width) - margin; column += stride) {
            const std::uint8_t *pixel = line + column * channels;
            sum += channels == 1 ? pixel[0] : (unsigned(pixel[0]) + pixel[1] + pixel[2]) / 3u;
            ++count;
        }
    }
    if (count == 0) return 0.0f;
    return float(double(sum) / double(count));
}

class AutoExposureImpl : public AutoExposure {
public:
    AutoExposureImpl(const odometry::VioParameters &parameters,
        const std::function<void(const velmora::AutoExposureOutput &)> &callback)
        : parameters(parameters), callback(callback),
          targetBrightness(float(parameters.aeTargetBrightness)),
          integralGain(parameters.aeIntegralTime > 0.0f ? 1.0f / parameters.aeIntegralTime : 0.0f) {}

    void update(double time, int width, int height, const std::uint8_t *data,
        velmora::ColorFormat colorFormat, int bytesPerRow, int tag) final {
        if (auto stats = sharedTimingStats(SharedTimingStats::AutoExposure)) stats->beginIteration();
        if (lastTime < 0.0) {
            lastTime = time;
            return;
        }
        const odometry::VioParameters &p = parameters;
        const float dt = float(time - lastTime);
        if (p.aeMinInterval > dt) return;
        lastTime = time;

        const int channels = channelCount(colorFormat);
        const float brightness = meanBrightness(p, width, height, data, channels, bytesPerRow);
        const float error = targetBrightness - brightness;
        integral = std::clamp(integral + error * dt, -integralLimit, integralLimit);

        if (std::fabs(brightness - targetBrightness) > float(p.aeTolerance)) {
            if (!callback) return;
            const float u = std::clamp((integral * integralGain + error) * p.aeDampingFactor,
                -BRIGHTNESS_LIMIT, BRIGHTNESS_LIMIT);
            velmora::AutoExposureOutput output;
            output.brightnessChange = int(std::round(u));
            output.brightness = std::uint8_t(int(brightness));
            output.minExposureTime = int(p.aeMinExposureTime);
            output.maxExposureTime = int(p.aeMaxExposureTime);
            output.minSensitivity = int(p.aeMinSensitivity);
            output.maxSensitivity = int(p.aeMaxSensitivity);
            output.time = time;
            output.tag = tag;
            callback(output);
        } else {
            settled = true;
        }
    }

    bool hasAdjusted() const final { return settled; }

    void setContext(void *newContext) final { context = newContext; }

private:
    const odometry::VioParameters &parameters;
    const std::function<void(const velmora::AutoExposureOutput &)> callback;
    void *context = nullptr;
    const float targetBrightness;
    const float integralGain;
    const float integralLimit = BRIGHTNESS_LIMIT;
    float integral = 0.0f;
    // Seconds; negative until the first frame starts the clock.
    double lastTime = -1.0;
    bool settled = false;
};

} // namespace

AutoExposure::~AutoExposure() = default;

std::unique_ptr<AutoExposure> AutoExposure::create(const odometry::Parameters &record,
    const std::function<void(const velmora::AutoExposureOutput &)> &callback) {
    // The ae* values come from the caller's configuration: a bad one is the
    // caller's to handle (building the engine fails), not a reason to end
    // the host process.
    const odometry::VioParameters &parameters = record.odometry;
    if (parameters.aeTargetBrightness > 255) {
        throw std::invalid_argument("Auto-exposure: invalid target brightness value " +
            std::to_string(parameters.aeTargetBrightness) + " (0-255)");
    }
    // Written so that NaN fails too; both end values pass.
    if (!(parameters.aeDampingFactor >= 0.1f && parameters.aeDampingFactor <= 1.0f)) {
        // std::to_string writes a double as printf's %f does.
        throw std::invalid_argument("Auto-exposure: aeDampingFactor (" +
            std::to_string(double(parameters.aeDampingFactor)) + ") must be in interval (0.1, 1.0)");
    }
    if (parameters.aeStride == 0) throw std::invalid_argument("Auto-exposure: aeStride must be > 0");
    return std::make_unique<AutoExposureImpl>(parameters, callback);
}

} // namespace util
