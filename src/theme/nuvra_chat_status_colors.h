#pragma once

#include <QColor>

namespace nuvra_chat
{

// The success, warning and info colour sets that the standard colour
// roles lack; one set per brightness.
struct StatusColors {
    QColor success;
    QColor onSuccess;
    QColor successContainer;
    QColor onSuccessContainer;
    QColor warning;
    QColor onWarning;
    QColor warningContainer;
    QColor onWarningContainer;
    QColor info;
    QColor onInfo;
    QColor infoContainer;
    QColor onInfoContainer;

    static StatusColors light();
    static StatusColors dark();

    // Each colour moved linearly, channel by channel, from this set towards
    // `other` by the fraction t (0 = this set, 1 = other).
    StatusColors lerp(const StatusColors &other, double t) const;

    bool operator==(const StatusColors &) const = default;
};

// Linear per-channel interpolation (alpha included).
QColor lerpColor(const QColor &a, const QColor &b, double t);

} // namespace nuvra_chat
