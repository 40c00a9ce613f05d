#include "nuvra_chat_desktop_activation.h"

#include "nuvra_chat_single_instance.h"

#include <QDBusConnectionInterface>

namespace nuvra_chat::runner
{

DesktopActivationService::DesktopActivationService(QObject *parent) : QObject(parent)
{
    new detail::FreedesktopApplicationAdaptor(this);
}

bool DesktopActivationService::registerOn(QDBusConnection bus)
{
    if (!bus.isConnected())
        return false;
    if (!bus.registerObject(QString::fromLatin1(desktopApplicationPath), this))
        return false;
    // The session bus is the user's own: only this user's programs call here.
    if (!bus.registerService(QString::fromLatin1(desktopApplicationId))) {
        bus.unregisterObject(QString::fromLatin1(desktopApplicationPath));
        return false;
    }
    return true;
}

void DesktopActivationService::open(const QStringList &uris)
{
    // Counted as the bus brought them: each link's UTF-8 bytes.
    if (const QString refusal = instanceRequestRefusal(uris, busRequestBytes(uris)); !refusal.isEmpty()) {
        if (calledFromDBus())
            sendErrorReply(QDBusError::LimitsExceeded, QStringLiteral("Nuvra Chat did not open them: ") + refusal);
        return;
    }
    // An empty list is no request to show the window: it opens nothing.
    if (!uris.isEmpty())
        emit requestReceived(uris);
}

namespace detail
{

FreedesktopApplicationAdaptor::FreedesktopApplicationAdaptor(DesktopActivationService *service)
    : QDBusAbstractAdaptor(service), m_service(service)
{
}

void FreedesktopApplicationAdaptor::Activate(const QVariantMap &)
{
    emit m_service->requestReceived({});
}

void FreedesktopApplicationAdaptor::Open(const QStringList &uris, const QVariantMap &)
{
    m_service->open(uris);
}

void FreedesktopApplicationAdaptor::ActivateAction(const QString &, const QVariantList &, const QVariantMap &)
{
    // The desktop entry declares no actions.
}

} // namespace detail

} // namespace nuvra_chat::runner
