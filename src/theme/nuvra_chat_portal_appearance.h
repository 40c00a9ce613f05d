#pragma once

#include "theme/nuvra_chat_app_theme.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QVariant>

#include <optional>

class QDBusVariant;

namespace nuvra_chat
{

class ThemeController;

// Follows the desktop's appearance settings through the XDG desktop
// portal ("org.freedesktop.appearance": "color-scheme" and
// "accent-color") and hands them to the theme controller. Without a portal
// nothing changes: light and the default seed stay.
class PortalAppearance : public QObject
{
    Q_OBJECT
public:
    PortalAppearance(ThemeController &target, QDBusConnection bus, QObject *parent = nullptr);

    // Reads both settings (without blocking) and listens for changes.
    void start();

signals:
    // Both first reads have been answered or have failed.
    void settled();

private slots:
    void onSettingChanged(const QString &nameSpace, const QString &key, const QDBusVariant &value);

private:
    void read(const QString &key, bool legacyMethod);
    void applySetting(const QString &key, const QVariant &value);
    void readFinished();

    QPointer<ThemeController> m_target;
    QDBusConnection m_bus;
    int m_pendingReads = 0;
};

namespace detail
{

// "color-scheme": 1 prefers dark, 2 prefers light, 0 (no preference) and
// anything else light.
Brightness brightnessFromPortal(const QVariant &value);
// "accent-color": three reals from 0 to 1; values outside that range mean
// the desktop sets no accent colour.
std::optional<QColor> accentFromPortal(const QVariant &value);
// A portal value arrives wrapped in one or, from the older Read method,
// two D-Bus variants.
QVariant unwrapPortalValue(QVariant value);

} // namespace detail

} // namespace nuvra_chat
