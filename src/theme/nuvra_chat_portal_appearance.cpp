/*
 * Brings the desktop's colour scheme and accent colour from D-Bus to the ThemeController. start()
 * subscribes to changes and sends two asynchronous reads; replies and later signals both pass
 * through unwrapPortalValue() into applySetting(), which decodes the value and sets brightness or
 * seed. A read refused as an unknown method is sent again under the older name and counts as
 * finished only when that attempt ends.
 */
#include "nuvra_chat_portal_appearance.h"

#include "theme/nuvra_chat_theme_controller.h"
#include "theme/nuvra_chat_theme_log.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace nuvra_chat
{

namespace
{

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString accentColorKey = QStringLiteral("accent-color");
// A portal that does not answer in this time is treated as absent.
constexpr int readTimeoutMs = 3000;

} // namespace

PortalAppearance::PortalAppearance(ThemeController &target, QDBusConnection bus, QObject *parent)
    : QObject(parent), m_target(&target), m_bus(std::move(bus))
{
}

void PortalAppearance::start()
{
    // settled is emitted from inside this call when there is no bus, so listeners must connect
    // before calling start().
    if (!m_bus.isConnected()) {
        emit settled();
        return;
    }
    // Subscribed before the reads, so a change made while they are pending is not missed.
    m_bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                  SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    m_pendingReads = 2;
    read(colorSchemeKey, false);
    read(accentColorKey, false);
}

void PortalAppearance::read(const QString &key, bool legacyMethod)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface,
                                       legacyMethod ? QStringLiteral("Read") : QStringLiteral("ReadOne"));
    call << appearanceNamespace << key;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, readTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, key, legacyMethod] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            applySetting(key, detail::unwrapPortalValue(reply.arguments().constFirst()));
        } else if (!legacyMethod && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
            // Portals before version 2 only have Read.
            read(key, true);
            // The retry takes over this read's place in the count. Calling readFinished() here as
            // well would count one key twice and could emit settled before the other read ended.
            return;
        } else {
            qCDebug(logTheme) << "Appearance setting" << key << "not read:" << reply.errorName();
        }
        readFinished();
    });
}

void PortalAppearance::readFinished()
{
    if (--m_pendingReads == 0)
        emit settled();
}

void PortalAppearance::onSettingChanged(const QString &nameSpace, const QString &key, const QDBusVariant &value)
{
    if (nameSpace != appearanceNamespace)
        return;
    // Put back into a QVariant so that signals and read replies share one unwrapping path.
    applySetting(key, detail::unwrapPortalValue(QVariant::fromValue(value)));
}

void PortalAppearance::applySetting(const QString &key, const QVariant &value)
{
    // The QPointer turns null once the controller is destroyed, so a late reply or signal is
    // dropped.
    if (!m_target)
        return;
    // Other keys of the namespace are ignored. An unusable accent arrives as nullopt and sets the
    // default seed, replacing an earlier accent.
    if (key == colorSchemeKey)
        m_target->setBrightness(detail::brightnessFromPortal(value));
    else if (key == accentColorKey)
        m_target->setSeed(seedFromAccent(detail::accentFromPortal(value)));
}

namespace detail
{

Brightness brightnessFromPortal(const QVariant &value)
{
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    return ok && scheme == 1 ? Brightness::Dark : Brightness::Light;
}

std::optional<QColor> accentFromPortal(const QVariant &value)
{
    // A D-Bus structure arrives as a QDBusArgument still to be unpacked; its signature is checked
    // before three doubles are extracted.
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("(ddd)"))
        return std::nullopt;
    double rgb[3] = {0, 0, 0};
    argument.beginStructure();
    argument >> rgb[0] >> rgb[1] >> rgb[2];
    argument.endStructure();
    for (double channel : rgb) {
        // Written as a negated range test so that NaN, which fails every comparison, is rejected
        // too.
        if (!(channel >= 0.0 && channel <= 1.0))
            return std::nullopt;
    }
    return QColor::fromRgbF(static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2])).toRgb();
}

QVariant unwrapPortalValue(QVariant value)
{
    // Two levels at most: ReadOne wraps once, Read twice.
    for (int i = 0; i < 2 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++i)
        value = value.value<QDBusVariant>().variant();
    return value;
}

} // namespace detail

} // namespace nuvra_chat
