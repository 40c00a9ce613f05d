#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace nuvra_chat::runner
{

// The application's name on the session bus; the desktop entry's file name
// must be the same ("com.nuvrad.chat.desktop") for D-Bus activation.
inline constexpr auto desktopApplicationId = "com.nuvrad.chat";
inline constexpr auto desktopApplicationPath = "/com/nuvrad/chat";

namespace detail
{
class FreedesktopApplicationAdaptor;
}

// The desktop's way of handing the app a link without a command line: the
// desktop entry says DBusActivatable, and the desktop calls
// org.freedesktop.Application on the session bus (starting the app through
// its bus service file when it is not running) instead of starting a
// process with the link among its arguments, which every user could read.
// Open takes kMaxInstanceRequestUrls links of kMaxInstanceRequestBytes at
// most, counted in the UTF-8 the bus carries, and answers a larger call with
// the bus's "limits exceeded" error, opening none of it.
class DesktopActivationService : public QObject, protected QDBusContext
{
    Q_OBJECT
public:
    explicit DesktopActivationService(QObject *parent = nullptr);

    // Takes the application's name and object on the bus; false when the bus
    // is not there or another process holds the name.
    bool registerOn(QDBusConnection bus);

signals:
    // As SingleInstanceServer's: the links to open, none for "show the window".
    void requestReceived(const QStringList &urls);

private:
    friend class detail::FreedesktopApplicationAdaptor;
    // The bus's context of a call is its object's, not its adaptor's.
    void open(const QStringList &uris);
};

namespace detail
{

class FreedesktopApplicationAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    explicit FreedesktopApplicationAdaptor(DesktopActivationService *service);

public slots:
    void Activate(const QVariantMap &platformData);
    void Open(const QStringList &uris, const QVariantMap &platformData);
    void ActivateAction(const QString &actionName, const QVariantList &parameter, const QVariantMap &platformData);

private:
    DesktopActivationService *m_service;
};

} // namespace detail

} // namespace nuvra_chat::runner
