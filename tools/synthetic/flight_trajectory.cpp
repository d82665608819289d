#include "synthetic/flight_trajectory.hpp"

#include "synthetic/scene_random.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

namespace velmora_test {

namespace {

// Grid step of the peak search (s); every grid maximum near the largest is
// then refined, so a peak between grid points is not missed.
constexpr double kPeakGridStep = 0.005;

// value = start + e (flight - start), with the derivatives of the product.
MotionChannel blend(const MotionChannel &e, double start, const MotionChannel &flight) {
    MotionChannel c;
    c.value = start + e.value * (flight.value - start);
    c.rate = e.rate * (flight.value - start) + e.value * flight.rate;
    c.acceleration = e.acceleration * (flight.value - start) + 2.0 * e.rate * flight.rate + e.value * flight.acceleration;
    return c;
}

// A channel of u evaluated at u = scale * t, with derivatives in t.
MotionChannel timeScaled(const MotionChannel &c, double scale) {
    return {c.value, scale * c.rate, scale * scale * c.acceleration};
}

// Largest value of f on [0, duration]: a grid, then a golden-section search
// around every grid maximum within a whisker of the largest one.
double peakOf(const std::function<double(double)> &f, double duration) {
    const long steps = std::max(1L, static_cast<long>(std::ceil(duration / kPeakGridStep)));
    const double h = duration / static_cast<double>(steps);
    std::vector<double> values(static_cast<size_t>(steps) + 1);
    double best = -1.0;
    for (long i = 0; i <= steps; ++i) {
        values[static_cast<size_t>(i)] = f(static_cast<double>(i) * h);
        best = std::max(best, values[static_cast<size_t>(i)]);
    }
    double peak = best;
    const double golden = 0.5 * (std::sqrt(5.0) - 1.0);
    for (long i = 0; i <= steps; ++i) {
        const double v = values[static_cast<size_t>(i)];
        const bool localMaximum = (i == 0 || v >= values[static_cast<size_t>(i - 1)]) &&
            (i == steps || v >= values[static_cast<size_t>(i + 1)]);
        if (!localMaximum || v < best - 1e-3 * std::max(best, 1.0)) continue;
        double a = std::max(0.0, (static_cast<double>(i) - 1.0) * h);
        double b = std::min(duration, (static_cast<double>(i) + 1.0) * h);
        double c = b - golden * (b - a);
        double d = a + golden * (b - a);
        double fc = f(c);
        double fd = f(d);
        for (int k = 0; k < 40 && b - a > 1e-9; ++k) {
            if (fc > fd) {
                b = d;
                d = c;
                fd = fc;
                c = b - golden * (b - a);
                fc = f(c);
            } else {
                a = c;
                c = d;
                fc = fd;
                d = a + golden * (b - a);
                fd = f(d);
            }
        }
        peak = std::max({peak, fc, fd, f(a), f(b)});
    }
    return peak;
}

// The scale s > 0 at which peak(s) = target, by regula falsi with the
// Illinois modification on a bracket grown from [0, 1]. peak(0) must lie
// below the target. Returns the bracket end whose peak does not exceed it.
double solveScale(const std::function<double(double)> &peak, double target, const char *what) {
    double lo = 0.0;
    double flo = peak(lo) - target;
    if (!(flo < 0.0)) {
        throw std::invalid_argument(std::string("flight: the take-off alone reaches the ") + what +
            " limit; lower the take-off's height or lengthen it");
    }
    double hi = 1.0;
    double fhi = peak(hi) - target;
    for (int k = 0; fhi < 0.0; ++k) {
        if (k == 40) throw std::invalid_argument(std::string("flight: the ") + what + " limit cannot be reached");
        lo = hi;
        flo = fhi;
        hi *= 2.0;
        fhi = peak(hi) - target;
    }
    int side = 0;
    for (int k = 0; k < 100 && hi - lo > 1e-13 * hi; ++k) {
        const double s = (lo * fhi - hi * flo) / (fhi - flo);
        const double fs = peak(s) - target;
        if (fs == 0.0) return s;
        if (fs < 0.0) {
            lo = s;
            flo = fs;
            if (side == -1) fhi *= 0.5;
            side = -1;
        } else {
            hi = s;
            fhi = fs;
            if (side == 1) flo *= 0.5;
            side = 1;
        }
    }
    return lo;
}

void require(bool condition, const std::string &message) {
    if (!condition) throw std::invalid_argument("flight: " + message);
}

} // namespace

MotionChannel FlightPath::SineSum::at(double u) const {
    MotionChannel c;
    c.value = offset + drift * u;
    c.rate = drift;
    for (const Term &term : terms) {
        const double angle = term.frequency * u + term.phase;
        const double s = std::sin(angle);
        const double w = term.frequency;
        c.value += term.amplitude * s;
        c.rate += term.amplitude * w * std::cos(angle);
        c.acceleration -= term.amplitude * w * w * s;
    }
    return c;
}

FlightPath::FlightPath(const FlightOptions &options, std::uint32_t seed) : settings(options) {
    const FlightOptions &o = settings;
    const Eigen::Vector3d &room = o.roomHalfSize;
    require(o.duration > 0 && o.restDuration >= 0 && o.takeOffDuration > 0, "durations must be positive");
    require(o.maxSpeed > 0 && o.maxAngularRate > 0, "the speed and rate limits must be positive");
    require(room.minCoeff() > 0, "the room must have a positive size");
    require(o.flightRadius > 0 && o.flightRadius < std::min(room.x(), room.z()), "the flight radius must lie inside the room");
    require(o.restHeight > 0 && o.restHeight < o.minFlightHeight && o.minFlightHeight <= o.maxFlightHeight &&
            o.maxFlightHeight < 2.0 * room.y(),
        "the heights must rise from the rest height through the flight band below the ceiling");
    require(o.maxTilt >= 0 && o.maxTilt < 1.0, "the tilt must lie in [0, 1) rad");
    require(o.texturelessCount >= 0 && o.minTexturelessDuration > 0 &&
            o.minTexturelessDuration <= o.maxTexturelessDuration && o.textureFadeDuration >= 0 &&
            o.texturelessContrast >= 0 && o.texturelessContrast <= 1,
        "bad textureless stretches");

    // A stream of its own: the room's renderer draws from the plain seed.
    SceneRandom random(seed * 2654435761u + 0x464c54u);
    // Normalised sums: the terms' amplitudes add up to `span`, so the channel
    // stays within offset +- span.
    const auto sines = [&random](double offset, double span, int count, double lowFrequency, double highFrequency) {
        SineSum sum;
        sum.offset = offset;
        std::vector<double> weights;
        for (int k = 0; k < count; ++k) {
            SineSum::Term term;
            weights.push_back(random.uniform(0.5, 1.0));
            term.frequency = random.uniform(lowFrequency, highFrequency);
            term.phase = random.uniform(0, 2 * M_PI);
            sum.terms.push_back(term);
        }
        double total = 0;
        for (double w : weights) total += w;
        for (int k = 0; k < count; ++k) sum.terms[static_cast<size_t>(k)].amplitude = span * weights[static_cast<size_t>(k)] / total;
        return sum;
    };
    const double sign = random.uniform(0, 1) < 0.5 ? -1.0 : 1.0;
    // The radius keeps a quarter of flightRadius from the axis, so the
    // bearing's turns never whip the device about it.
    radius = sines(0.62 * o.flightRadius, 0.38 * o.flightRadius, 3, 0.2, 0.6);
    bearing = sines(random.uniform(0, 2 * M_PI), random.uniform(0.6, 1.6), 2, 0.15, 0.5);
    bearing.drift = sign * random.uniform(0.3, 0.6);
    height = sines(0.5 * (o.minFlightHeight + o.maxFlightHeight), 0.5 * (o.maxFlightHeight - o.minFlightHeight), 3, 0.25, 0.8);
    yaw = sines(random.uniform(0, 2 * M_PI), random.uniform(1.5, 3.0), 3, 0.2, 0.7);
    yaw.drift = -sign * random.uniform(0.05, 0.2);
    pitch = sines(0.0, o.maxTilt, 3, 0.4, 1.5);
    roll = sines(0.0, o.maxTilt, 3, 0.4, 1.5);

    // One window in each equal part of the flight after the take-off; the
    // draws are made for every part, fitting or not, so the count does not
    // shift the others.
    const double first = o.restDuration + o.takeOffDuration + 1.0;
    const double last = o.duration - 1.0;
    const double part = o.texturelessCount > 0 ? (last - first) / o.texturelessCount : 0.0;
    for (int k = 0; k < o.texturelessCount; ++k) {
        const double length = random.uniform(o.minTexturelessDuration, o.maxTexturelessDuration);
        const double where = random.uniform(0, 1);
        const double room = part - length - 2.0 * o.textureFadeDuration;
        if (!(room >= 0)) continue;
        TexturelessWindow window;
        window.start = first + k * part + o.textureFadeDuration + where * room;
        window.end = window.start + length;
        windows.push_back(window);
    }

    setTranslationScale(solveScale(
        [this](double s) {
            setTranslationScale(s);
            return peakSpeed();
        },
        o.maxSpeed, "speed"));
    angleScale = solveScale(
        [this](double s) {
            angleScale = s;
            return peakAngularRate();
        },
        o.maxAngularRate, "angular rate");
}

MotionChannel FlightPath::envelope(double t) const {
    return quinticRamp(t, settings.restDuration, settings.takeOffDuration);
}

void FlightPath::unblendedTranslation(double t, MotionChannel channels[3]) const {
    const double s = positionScale;
    const MotionChannel r = timeScaled(radius.at(s * t), s);
    const MotionChannel b = timeScaled(bearing.at(s * t), s);
    const MotionChannel h = timeScaled(height.at(s * t), s);
    const double c = std::cos(b.value);
    const double n = std::sin(b.value);
    // Radial and tangential parts of the derivatives of r (cos b, sin b).
    const double radialRate = r.rate;
    const double tangentialRate = r.value * b.rate;
    const double radialAcceleration = r.acceleration - r.value * b.rate * b.rate;
    const double tangentialAcceleration = 2.0 * r.rate * b.rate + r.value * b.acceleration;
    channels[0] = {r.value * c, radialRate * c - tangentialRate * n, radialAcceleration * c - tangentialAcceleration * n};
    channels[1] = {settings.roomHalfSize.y() - h.value, -h.rate, -h.acceleration};
    channels[2] = {r.value * n, radialRate * n + tangentialRate * c, radialAcceleration * n + tangentialAcceleration * c};
}

void FlightPath::setTranslationScale(double scale) {
    positionScale = scale;
    MotionChannel start[3];
    unblendedTranslation(settings.restDuration, start);
    // Below the flight's first point, on the floor.
    restPosition = Eigen::Vector3d(start[0].value, settings.roomHalfSize.y() - settings.restHeight, start[2].value);
}

void FlightPath::translation(
    double t, Eigen::Vector3d &position, Eigen::Vector3d &velocity, Eigen::Vector3d &acceleration) const {
    MotionChannel flight[3];
    unblendedTranslation(t, flight);
    const MotionChannel e = envelope(t);
    for (int i = 0; i < 3; ++i) {
        const MotionChannel c = blend(e, restPosition(i), flight[i]);
        position(i) = c.value;
        velocity(i) = c.rate;
        acceleration(i) = c.acceleration;
    }
}

void FlightPath::angles(double t, MotionChannel &yawOut, MotionChannel &pitchOut, MotionChannel &rollOut) const {
    const double s = angleScale;
    const MotionChannel e = envelope(t);
    // Level at rest, facing the heading the flight starts with.
    yawOut = blend(e, yaw.at(s * settings.restDuration).value, timeScaled(yaw.at(s * t), s));
    pitchOut = blend(e, 0.0, timeScaled(pitch.at(s * t), s));
    rollOut = blend(e, 0.0, timeScaled(roll.at(s * t), s));
}

double FlightPath::peakSpeed() const {
    return peakOf(
        [this](double t) {
            Eigen::Vector3d p, v, a;
            translation(t, p, v, a);
            return v.norm();
        },
        settings.duration);
}

double FlightPath::peakAngularRate() const {
    return peakOf(
        [this](double t) {
            MotionChannel y, p, r;
            angles(t, y, p, r);
            // |yaw' a + pitch' b + roll' ez| for the unit axes of
            // setYawPitchRollMotion: a.b = b.ez = 0 and a.ez = -sin(pitch).
            const double square =
                y.rate * y.rate + p.rate * p.rate + r.rate * r.rate - 2.0 * y.rate * r.rate * std::sin(p.value);
            return std::sqrt(std::max(square, 0.0));
        },
        settings.duration);
}

TrajectoryState FlightPath::state(double t) const {
    TrajectoryState state;
    state.time = t;
    translation(t, state.position, state.velocity, state.acceleration);
    MotionChannel y, p, r;
    angles(t, y, p, r);
    setYawPitchRollMotion(y, p, r, state);
    return state;
}

double FlightPath::textureContrast(double t) const {
    const double floor = settings.texturelessContrast;
    const double fade = settings.textureFadeDuration;
    for (const TexturelessWindow &window : windows) {
        if (t >= window.start && t <= window.end) return floor;
        // Distance outside the window as a share of the fade, 0 at its edge.
        double x = 1.0;
        if (t < window.start && t > window.start - fade) x = (window.start - t) / fade;
        if (t > window.end && t < window.end + fade) x = (t - window.end) / fade;
        if (x < 1.0) return floor + (1.0 - floor) * x * x * (3.0 - 2.0 * x);
    }
    return 1.0;
}

} // namespace velmora_test
