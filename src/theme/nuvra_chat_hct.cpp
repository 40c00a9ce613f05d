/*
 * Converts between 8-bit sRGB and hue, chroma and tone, and finds a displayable colour for a
 * requested triple. The forward path runs through linear light and XYZ to the CAM16 correlates,
 * with tone taken from Y alone. Going back, solve() bisects CAM16 lightness until Y matches the
 * tone, bisects chroma too if the result leaves the gamut, and lets nearestColor() choose among
 * 8-bit neighbours. Both directions share one constant set of viewing conditions, and linear
 * channels and XYZ use a 0 to 100 scale.
 */
#include "nuvra_chat_hct.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace nuvra_chat
{

namespace
{

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

constexpr double pi = std::numbers::pi;

Vec3 mul(const Mat3 &m, const Vec3 &v)
{
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Adjugate divided by the determinant. The matrix must be invertible, since det is not checked;
// both uses pass fixed constants.
Mat3 inverse(const Mat3 &m)
{
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 r{};
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

// Linear sRGB (D65) to CIE XYZ.
constexpr Mat3 srgbToXyz{
    {{0.41233895, 0.35762064, 0.18051042}, {0.2126, 0.7152, 0.0722}, {0.01932141, 0.11916382, 0.95034478}}};

// CAM16's sharpened cone space.
constexpr Mat3 xyzToCam16Rgb{
    {{0.401288, 0.650173, -0.051461}, {-0.250268, 1.204414, 0.045854}, {-0.002079, 0.048952, 0.953127}}};

// Undoes the sRGB transfer curve and scales to 0..100. Channel 10 (0.039) takes the straight
// segment and gives about 0.30; channel 11 (0.043) is already on the power curve.
double linearized(int channel)
{
    const double c = channel / 255.0;
    return 100.0 * (c <= 0.040449936 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

int delinearized(double linear)
{
    const double c = std::clamp(linear / 100.0, 0.0, 1.0);
    const double v = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
    return std::clamp(static_cast<int>(std::lround(v * 255.0)), 0, 255);
}

// The viewing conditions every HCT colour is seen under. They are fixed, so
// their derived constants are worked out once.
struct ViewingConditions {
    Mat3 cam16RgbToXyz{};
    Mat3 xyzToSrgb{};
    Vec3 discount{}; // per-channel degree of adaptation to the white
    double fl = 0;   // luminance-level adaptation factor
    double n = 0;    // background induction
    double z = 0;
    double nbb = 0;
    double ncb = 0;
    double nc = 1.0;
    double c = 0.69; // average surround
    double aw = 0;   // achromatic response of the white
    double tFactor = 0;

    // The order of the assignments matters: n feeds z, nbb and tFactor, and compress() reads fl,
    // so fl must be set before the white is compressed for aw.
    ViewingConditions()
    {
        cam16RgbToXyz = inverse(xyzToCam16Rgb);
        xyzToSrgb = inverse(srgbToXyz);
        const Vec3 white{95.047, 100.0, 108.883};
        const double adaptingLuminance = (200.0 / pi) * yFromLstar(50.0) / 100.0;
        const double backgroundY = yFromLstar(50.0);
        const double f = 1.0;
        const double degree =
            std::clamp(f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0)), 0.0, 1.0);
        const Vec3 rgbWhite = mul(xyzToCam16Rgb, white);
        // Partial adaptation: with degree 1 the white would map to 100 in each channel, with
        // degree 0 the responses would stay as they are.
        for (int i = 0; i < 3; ++i)
            discount[i] = degree * (100.0 / rgbWhite[i]) + 1.0 - degree;
        const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
        const double k4 = k * k * k * k;
        fl = k4 * adaptingLuminance + 0.1 * (1.0 - k4) * (1.0 - k4) * std::cbrt(5.0 * adaptingLuminance);
        n = backgroundY / white[1];
        z = 1.48 + std::sqrt(n);
        nbb = 0.725 / std::pow(n, 0.2);
        ncb = nbb;
        Vec3 adaptedWhite{};
        for (int i = 0; i < 3; ++i)
            adaptedWhite[i] = compress(rgbWhite[i] * discount[i]);
        aw = (2.0 * adaptedWhite[0] + adaptedWhite[1] + 0.05 * adaptedWhite[2]) * nbb;
        tFactor = std::pow(1.64 - std::pow(0.29, n), 0.73);
    }

    // Post-adaptation non-linear compression of one cone response (without
    // the constant 0.1 offset, which cancels out of every correlate used).
    double compress(double value) const
    {
        const double f = std::pow(fl * std::abs(value) / 100.0, 0.42);
        return std::copysign(400.0 * f / (f + 27.13), value);
    }

    // Inverse of compress(), whose results stay below 400 in size. Above 400 the quotient turns
    // negative, and the max makes it 0 because pow of a negative base with a fractional exponent
    // is NaN.
    double expand(double compressed) const
    {
        const double a = std::abs(compressed);
        const double base = std::max(0.0, 27.13 * a / (400.0 - a));
        return std::copysign(100.0 / fl * std::pow(base, 1.0 / 0.42), compressed);
    }
};

// Built on the first call and constant from then on; C++ makes the initialisation of a local
// static thread-safe.
const ViewingConditions &viewing()
{
    static const ViewingConditions conditions;
    return conditions;
}

// Hue-dependent weight, between 0.7 and 1.2 and so never zero. Both conversion directions must use
// the same one to stay inverses.
double eccentricity(double hueRadians)
{
    return 0.25 * (std::cos(hueRadians + 2.0) + 3.8);
}

// The result is deliberately not clamped: inGamut() needs to see channels below 0 or above 100.
Vec3 linearSrgbOf(double j, double chroma, double hue)
{
    double x = 0, y = 0, z = 0;
    detail::xyzFromCam16(j, chroma, hue, x, y, z);
    return mul(viewing().xyzToSrgb, {x, y, z});
}

bool inGamut(const Vec3 &linear)
{
    // Absorbs rounding from the matrix round trip, so that a pure primary coming back as
    // 100.0000001 still counts as displayable.
    constexpr double slack = 1e-6;
    return std::all_of(linear.begin(), linear.end(), [](double c) { return c >= -slack && c <= 100.0 + slack; });
}

// The CAM16 lightness at which a colour of this hue and chroma has the given
// luminance. Luminance grows with lightness, so halving the interval finds it.
double lightnessForLuminance(double hue, double chroma, double targetY)
{
    double lo = 0.0;
    double hi = 150.0;
    // Sixty halvings shrink the interval of 150 to about 1.3e-16, so no tolerance test is needed.
    // A target beyond the reach of the interval ends at its nearer bound.
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        double x = 0, y = 0, z = 0;
        detail::xyzFromCam16(mid, chroma, hue, x, y, z);
        if (y < targetY)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

// The same curve as delinearized(), but unrounded, so that the caller can take the whole steps on
// either side of the exact value.
double toSrgbUnit(double linear)
{
    const double c = std::clamp(linear / 100.0, 0.0, 1.0);
    return 255.0 * (c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055);
}

// Of the eight 8-bit colours around an exact solution, the one nearest to
// the wanted hue, chroma and tone. Rounding each channel on its own can
// move the hue of a pale or dark colour by more than the neighbours do.
QColor nearestColor(const Vec3 &linear, double hue, double chroma, double tone)
{
    // Comparing as points in a plane avoids the wrap at 360: at chroma 10, hues 359 and 1 are only
    // about 0.35 apart. It also makes hue errors count less as chroma falls.
    const double wantedA = chroma * std::cos(hue * pi / 180.0);
    const double wantedB = chroma * std::sin(hue * pi / 180.0);
    int lower[3];
    // Capped at 254 because a corner may add 1: an exact 255 is tried as 254 and 255.
    for (int i = 0; i < 3; ++i)
        lower[i] = std::clamp(static_cast<int>(std::floor(toSrgbUnit(linear[i]))), 0, 254);
    QColor best;
    double bestDistance = std::numeric_limits<double>::max();
    for (int corner = 0; corner < 8; ++corner) {
        // Each bit of corner raises one channel: corner 5 (binary 101) raises red and blue and
        // leaves green.
        const QColor candidate(lower[0] + (corner & 1), lower[1] + ((corner >> 1) & 1), lower[2] + ((corner >> 2) & 1));
        const Hct got = Hct::fromColor(candidate);
        const double a = got.chroma * std::cos(got.hue * pi / 180.0);
        const double b = got.chroma * std::sin(got.hue * pi / 180.0);
        const double distance = std::hypot(got.tone - tone, std::hypot(a - wantedA, b - wantedB));
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    return best;
}

} // namespace

// The cube root gives way to a straight line for dark colours; the two branches meet at L* 8.
double lstarFromY(double y)
{
    const double fy = y / 100.0;
    constexpr double epsilon = 216.0 / 24389.0;
    constexpr double kappa = 24389.0 / 27.0;
    return fy > epsilon ? 116.0 * std::cbrt(fy) - 16.0 : kappa * fy;
}

// The test on ft3 is the same split as L* above 8. Tone 50 gives ft 0.569 and Y of about 18.4.
double yFromLstar(double lstar)
{
    const double ft = (lstar + 16.0) / 116.0;
    const double ft3 = ft * ft * ft;
    constexpr double epsilon = 216.0 / 24389.0;
    constexpr double kappa = 24389.0 / 27.0;
    return 100.0 * (ft3 > epsilon ? ft3 : lstar / kappa);
}

namespace detail
{

Cam16 cam16FromXyz(double x, double y, double z)
{
    const ViewingConditions &vc = viewing();
    const Vec3 rgb = mul(xyzToCam16Rgb, {x, y, z});
    Vec3 adapted{};
    for (int i = 0; i < 3; ++i)
        adapted[i] = vc.compress(rgb[i] * vc.discount[i]);
    const double a = (11.0 * adapted[0] - 12.0 * adapted[1] + adapted[2]) / 11.0;
    const double b = (adapted[0] + adapted[1] - 2.0 * adapted[2]) / 9.0;
    double hue = std::atan2(b, a) * 180.0 / pi;
    if (hue < 0)
        hue += 360.0;
    // Adding 360 to a tiny negative angle can round to exactly 360, which has to become 0 to keep
    // hue below 360.
    if (hue >= 360.0)
        hue -= 360.0;
    const double achromatic = (2.0 * adapted[0] + adapted[1] + 0.05 * adapted[2]) * vc.nbb;
    // The white gives a ratio of 1 and so lightness 100. The max keeps a negative response from
    // turning into NaN in pow.
    const double j = 100.0 * std::pow(std::max(0.0, achromatic / vc.aw), vc.c * vc.z);
    // The 0.305 restores the three 0.1 offsets left out of the compression.
    const double denominator = (20.0 * adapted[0] + 20.0 * adapted[1] + 21.0 * adapted[2]) / 20.0 + 0.305;
    const double t =
        (50000.0 / 13.0) * vc.nc * vc.ncb * eccentricity(hue * pi / 180.0) * std::hypot(a, b) / denominator;
    const double alpha = std::pow(t, 0.9) * vc.tFactor;
    return Cam16{hue, alpha * std::sqrt(j / 100.0), j};
}

void xyzFromCam16(double j, double chroma, double hue, double &x, double &y, double &z)
{
    const ViewingConditions &vc = viewing();
    // Avoids dividing by zero for black. With alpha 0, t and gamma are 0 too, so the three adapted
    // responses come out equal.
    const double alpha = (chroma == 0.0 || j == 0.0) ? 0.0 : chroma / std::sqrt(j / 100.0);
    const double t = std::pow(alpha / vc.tFactor, 1.0 / 0.9);
    const double hueRadians = hue * pi / 180.0;
    const double achromatic = vc.aw * std::pow(j / 100.0, 1.0 / (vc.c * vc.z));
    const double p1 = eccentricity(hueRadians) * (50000.0 / 13.0) * vc.nc * vc.ncb;
    const double p2 = achromatic / vc.nbb;
    const double hCos = std::cos(hueRadians);
    const double hSin = std::sin(hueRadians);
    // Solves the opponent-colour equations for the colourfulness vector's
    // length given t; the constants come from eliminating the three
    // adapted cone responses.
    const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
    const double a = gamma * hCos;
    const double b = gamma * hSin;
    const Vec3 adapted{(460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0, (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
                       (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0};
    Vec3 rgb{};
    // Undoes the forward steps in reverse order: first the compression, then the adaptation to the
    // white.
    for (int i = 0; i < 3; ++i)
        rgb[i] = vc.expand(adapted[i]) / vc.discount[i];
    const Vec3 xyz = mul(vc.cam16RgbToXyz, rgb);
    x = xyz[0];
    y = xyz[1];
    z = xyz[2];
}

} // namespace detail

Hct Hct::fromColor(const QColor &color)
{
    const QColor rgb = color.toRgb();
    // The luminance row of the matrix sums to 1, so white reaches Y 100 and therefore tone 100.
    const Vec3 xyz = mul(srgbToXyz, {linearized(rgb.red()), linearized(rgb.green()), linearized(rgb.blue())});
    const detail::Cam16 cam = detail::cam16FromXyz(xyz[0], xyz[1], xyz[2]);
    return Hct{cam.hue, cam.chroma, lstarFromY(xyz[1])};
}

QColor Hct::toColor() const
{
    return solve(hue, chroma, tone);
}

QColor Hct::solve(double hue, double chroma, double tone)
{
    // At either end of the tone scale only black or white fits, whatever hue and chroma are asked
    // for.
    if (tone <= 0.0)
        return QColor(0, 0, 0);
    if (tone >= 100.0)
        return QColor(255, 255, 255);
    const double targetY = yFromLstar(tone);
    // Hue means nothing without chroma, so luminance alone sets the grey: tone 50 gives channel
    // 119.
    if (chroma < 1e-4) {
        const int grey = delinearized(targetY);
        return QColor(grey, grey, grey);
    }
    // fmod keeps the sign, so -30 stays -30 and becomes 330 below.
    hue = std::fmod(hue, 360.0);
    if (hue < 0)
        hue += 360.0;

    // Holds luminance at the tone's Y for whatever chroma is tried, so the search below changes
    // chroma without shifting tone.
    const auto linearAt = [&](double c) { return linearSrgbOf(lightnessForLuminance(hue, c, targetY), c, hue); };
    const Vec3 wanted = linearAt(chroma);
    if (inGamut(wanted))
        return nearestColor(wanted, hue, chroma, tone);
    // Out of gamut: the largest chroma that still fits keeps hue and tone.
    // Grey (chroma 0) always fits, and the fitting chromas form one interval.
    double lo = 0.0;
    double hi = chroma;
    // Equal channels have exactly this luminance, so the grey is a valid answer if no tried chroma
    // fits.
    Vec3 best{targetY, targetY, targetY};
    // Thirty halvings bring a chroma of 120 to within about 1e-7. lo and best move together, so
    // best is the colour at chroma lo.
    for (int i = 0; i < 30; ++i) {
        const double mid = 0.5 * (lo + hi);
        const Vec3 candidate = linearAt(mid);
        if (inGamut(candidate)) {
            lo = mid;
            best = candidate;
        } else {
            hi = mid;
        }
    }
    // Measured against lo, not the requested chroma: an unreachable target would pull the choice
    // towards more chroma at the cost of hue and tone.
    return nearestColor(best, hue, lo, tone);
}

QColor TonalPalette::tone(int tone) const
{
    // Clamped before the lookup, so 120 and 100 share one cache entry. The method is const but may
    // write m_cache, so threads sharing a palette need a lock.
    tone = std::clamp(tone, 0, 100);
    const auto found = m_cache.constFind(tone);
    if (found != m_cache.constEnd())
        return *found;
    const QColor color = Hct::solve(m_hue, m_chroma, tone);
    m_cache.insert(tone, color);
    return color;
}

} // namespace nuvra_chat
