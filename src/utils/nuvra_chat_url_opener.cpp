#include "nuvra_chat_url_opener.h"

#include "theme/nuvra_chat_app_singleton.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHostAddress>
#include <QUrlQuery>

namespace nuvra_chat
{

namespace
{

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(a.scheme() == QLatin1String("https") ? 443 : 80) ==
               b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

} // namespace

const QString UrlOpener::refusedMessage = QStringLiteral("This link cannot be opened");

UrlOpener &UrlOpener::shared()
{
    return applicationSingleton<UrlOpener>([] { return new UrlOpener(); });
}

UrlOpener::UrlOpener(QObject *parent)
    : QObject(parent), m_launcher([](const QUrl &url) { return QDesktopServices::openUrl(url); })
{
}

void UrlOpener::setSidecar(const QUrl &baseUrl, const QString &token)
{
    m_sidecarBase = baseUrl;
    m_sidecarToken = token;
}

void UrlOpener::setLauncher(Launcher launcher)
{
    m_launcher = std::move(launcher);
}

bool UrlOpener::isAllowedScheme(const QUrl &url, Purpose purpose)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    if (scheme == QLatin1String("mailto") || scheme == QLatin1String("tel"))
        return !url.path().isEmpty();
    return scheme == QLatin1String("geo") && purpose == Purpose::Location && !url.path().isEmpty();
}

bool UrlOpener::isSidecarAddress(const QUrl &url) const
{
    if (m_sidecarBase.isValid() && !m_sidecarBase.host().isEmpty() && sameOrigin(url, m_sidecarBase))
        return true;
    if (!m_sidecarToken.isEmpty() && url.toString(QUrl::FullyDecoded).contains(m_sidecarToken))
        return true;
    // A loopback address with a token parameter looks like a sidecar's
    // media address even before the app knows which sidecar it has.
    return isLoopbackHost(url.host()) && QUrlQuery(url).hasQueryItem(QStringLiteral("token"));
}

bool UrlOpener::isSidecarOrigin(const QUrl &url) const
{
    return m_sidecarBase.isValid() && !m_sidecarBase.host().isEmpty() && sameOrigin(url, m_sidecarBase);
}

bool UrlOpener::canOpen(const QUrl &url, Purpose purpose) const
{
    return url.isValid() && isAllowedScheme(url, purpose) && !isSidecarAddress(url);
}

bool UrlOpener::open(const QUrl &url, Purpose purpose)
{
    if (!canOpen(url, purpose)) {
        AppSnackBars::showError(refusedMessage);
        return false;
    }
    return m_launcher && m_launcher(url);
}

bool UrlOpener::openLink(const QString &text)
{
    QString address = text.trimmed();
    if (address.isEmpty())
        return false;
    if (address.startsWith(QLatin1String("www."), Qt::CaseInsensitive))
        address.prepend(QLatin1String("https://"));
    const QUrl url(address, QUrl::TolerantMode);
    if (!url.isValid())
        return false;
    return open(url);
}

bool UrlOpener::openLocalFile(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return false;
    return m_launcher && m_launcher(QUrl::fromLocalFile(info.absoluteFilePath()));
}

} // namespace nuvra_chat
