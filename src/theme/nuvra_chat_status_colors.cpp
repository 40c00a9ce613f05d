/*
 * Supplies the fixed light and dark status colours and blends between sets. lerp() sends each pair
 * of matching fields through zipWith() to lerpColor(), which mixes red, green, blue and alpha
 * separately.
 */
#include "nuvra_chat_status_colors.h"

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

namespace
{

// QColor::fromRgb ignores the alpha byte and gives an opaque colour, so the literals below can
// leave it out.
QColor rgb(QRgb value)
{
    return QColor::fromRgb(value);
}

// Applies f to each of the twelve colours of a pair of sets, in field order.
template <typename F> StatusColors zipWith(const StatusColors &a, const StatusColors &b, F f)
{
    // Initialised by position: all fields are colours, so a swapped pair would still compile.
    return StatusColors{f(a.success, b.success),
                        f(a.onSuccess, b.onSuccess),
                        f(a.successContainer, b.successContainer),
                        f(a.onSuccessContainer, b.onSuccessContainer),
                        f(a.warning, b.warning),
                        f(a.onWarning, b.onWarning),
                        f(a.warningContainer, b.warningContainer),
                        f(a.onWarningContainer, b.onWarningContainer),
                        f(a.info, b.info),
                        f(a.onInfo, b.onInfo),
                        f(a.infoContainer, b.infoContainer),
                        f(a.onInfoContainer, b.onInfoContainer)};
}

} // namespace

StatusColors StatusColors::light()
{
    return StatusColors{rgb(0x1E8E3E), rgb(0xFFFFFF), rgb(0xDFF6E3), rgb(0x1E8E3E), rgb(0xFF8F00), rgb(0x3D2100),
                        rgb(0xFFF8E1), rgb(0x4A3000), rgb(0x1A73E8), rgb(0xFFFFFF), rgb(0xDDE9FF), rgb(0x1A73E8)};
}

StatusColors StatusColors::dark()
{
    return StatusColors{rgb(0x4CC26F), rgb(0x0E2916), rgb(0x0E2916), rgb(0x9FDFB2), rgb(0xFFECB3), rgb(0x3D2100),
                        rgb(0x3D2100), rgb(0xFFECB3), rgb(0x8AB4F8), rgb(0x0A2756), rgb(0x0A2756), rgb(0x8AB4F8)};
}

StatusColors StatusColors::lerp(const StatusColors &other, double t) const
{
    return zipWith(*this, other, [t](const QColor &a, const QColor &b) { return lerpColor(a, b, t); });
}

QColor lerpColor(const QColor &a, const QColor &b, double t)
{
    // Rounds to the nearest step: halfway from 0 to 255 is 127.5, giving 128. A t outside 0..1
    // extrapolates and is then clamped: 200 to 255 at 1.2 is 266, giving 255.
    const auto channel = [t](int from, int to) {
        return std::clamp(static_cast<int>(std::lround(from + (to - from) * t)), 0, 255);
    };
    return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()),
                  channel(a.alpha(), b.alpha()));
}

} // namespace nuvra_chat
