#include "nuvra_chat_desktop_activation.h"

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
    // An empty list is no request to show the window: it opens nothing.
    if (!uris.isEmpty())
        emit m_service->requestReceived(uris);
}

void FreedesktopApplicationAdaptor::ActivateAction(const QString &, const QVariantList &, const QVariantMap &)
{
    // The desktop entry declares no actions.
}

} // namespace detail

} // namespace nuvra_chat::runner
