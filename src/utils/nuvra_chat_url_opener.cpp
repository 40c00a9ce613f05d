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

// Whether any part of the address holds the text once decoded. Each part is
// decoded on its own: Qt refuses to decode a whole address fully (a decoded
// "?" or "#" would change what it means) and falls back to a partial form in
// which an encoded token would go unseen.
static bool carriesText(const QUrl &url, const QString &text)
{
    const auto holds = [&text](const QString &part) { return part.contains(text); };
    if (holds(url.userInfo(QUrl::FullyDecoded)) || holds(url.host(QUrl::FullyDecoded)) ||
        holds(url.path(QUrl::FullyDecoded)) || holds(url.fragment(QUrl::FullyDecoded)))
        return true;
    const QUrlQuery query(url);
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (holds(key) || holds(value))
            return true;
    }
    return false;
}

bool UrlOpener::isSidecarAddress(const QUrl &url) const
{
    if (m_sidecarBase.isValid() && !m_sidecarBase.host().isEmpty() && sameOrigin(url, m_sidecarBase))
        return true;
    if (!m_sidecarToken.isEmpty() && carriesText(url, m_sidecarToken))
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

// A mail link from a message keeps only what a mail is: its recipients, a
// subject and a body. Mail programs also take parameters such as "attach",
// which would attach a file of the user's to a mail a stranger wrote.
static QUrl withMailParametersOnly(const QUrl &url)
{
    if (url.scheme().compare(QLatin1String("mailto"), Qt::CaseInsensitive) != 0 || !url.hasQuery())
        return url;
    const QUrlQuery query(url);
    QUrlQuery kept;
    for (const auto &[key, value] : query.queryItems(QUrl::FullyEncoded)) {
        const QString name = QUrl::fromPercentEncoding(key.toUtf8()).toLower();
        if (name == QLatin1String("subject") || name == QLatin1String("body"))
            kept.addQueryItem(key, value);
    }
    QUrl cleaned = url;
    if (kept.isEmpty())
        cleaned.setQuery(QString());
    else
        cleaned.setQuery(kept);
    return cleaned;
}

bool UrlOpener::open(const QUrl &url, Purpose purpose)
{
    if (!canOpen(url, purpose)) {
        AppSnackBars::showError(refusedMessage);
        return false;
    }
    return m_launcher && m_launcher(withMailParametersOnly(url));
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
