#include "nuvra_chat_url_opener.h"

#include "theme/nuvra_chat_app_singleton.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHostAddress>
#include <QMimeDatabase>
#include <QPointer>
#include <QProcess>
#include <QThreadPool>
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

namespace
{

QString xdgDefaultHandler(const QString &mimeType)
{
    QProcess query;
    query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), mimeType});
    if (!query.waitForFinished(5000) || query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0) {
        query.kill();
        query.waitForFinished(1000);
        return {};
    }
    return QString::fromUtf8(query.readAllStandardOutput()).trimmed();
}

// Started on its own (not a child the app would end when it quits): with
// some desktops the opener waits for the program it started.
bool startXdgOpen(const QUrl &url)
{
    return QProcess::startDetached(QStringLiteral("xdg-open"),
                                   {url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded)});
}

// The kinds of content a program may be registered for, the most exact
// first: a type and then the types it is a kind of.
QStringList withAncestors(const QMimeType &type)
{
    QStringList types{type.name()};
    types += type.allAncestors();
    return types;
}

// A browser named in the environment is the opener's own fallback for web
// addresses: they open with no program registered.
bool browserNamedFor(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !qEnvironmentVariableIsEmpty("BROWSER");
}

QStringList handlerTypesOf(const QUrl &url)
{
    if (!url.isLocalFile())
        return {QStringLiteral("x-scheme-handler/") + url.scheme().toLower()};
    return withAncestors(QMimeDatabase().mimeTypeForFile(url.toLocalFile()));
}

} // namespace

UrlOpener::Launcher UrlOpener::desktopLauncher(HandlerLookup lookup, Starter start)
{
    if (!lookup)
        lookup = xdgDefaultHandler;
    if (!start)
        start = startXdgOpen;
    return [lookup = std::move(lookup), start = std::move(start)](const QUrl &url) {
        bool handled = browserNamedFor(url);
        for (const QString &type : handlerTypesOf(url)) {
            if (handled)
                break;
            handled = !lookup(type).isEmpty();
        }
        return handled && start(url);
    };
}

UrlOpener &UrlOpener::shared()
{
    return applicationSingleton<UrlOpener>([] { return new UrlOpener(); });
}

UrlOpener::UrlOpener(QObject *parent)
    : QObject(parent), m_launcher(desktopLauncher([this](const QString &type) { return knownProgram(type); }))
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
    m_launcherLooksUp = false;
}

void UrlOpener::setHandlerLookup(HandlerLookup lookup)
{
    m_handlerLookup = std::move(lookup);
    m_programs.clear();
    m_asking.clear();
    ++m_lookupGeneration;
}

UrlOpener::HandlerLookup UrlOpener::lookup() const
{
    return m_handlerLookup ? m_handlerLookup : HandlerLookup(xdgDefaultHandler);
}

QString UrlOpener::knownProgram(const QString &type)
{
    if (const auto known = m_programs.constFind(type); known != m_programs.cend())
        return *known;
    const QString program = lookup()(type);
    m_programs.insert(type, program);
    return program;
}

QCoro::Task<QString> UrlOpener::programFor(QString type)
{
    // "None" is asked again: the user may have installed a program since.
    if (const QString known = m_programs.value(type); !known.isEmpty())
        co_return known;
    if (const auto asking = m_asking.constFind(type); asking != m_asking.cend()) {
        const Completion<QString> answer = *asking;
        co_return co_await answer.wait();
    }
    const Completion<QString> answer;
    m_asking.insert(type, answer);
    QThreadPool::globalInstance()->start([answer, type, ask = lookup()] {
        try {
            answer.complete(ask(type));
        } catch (...) {
            answer.fail(std::current_exception());
        }
    });
    const int generation = m_lookupGeneration;
    const QPointer<UrlOpener> self(this);
    const QString program = co_await answer.wait();
    if (self && generation == m_lookupGeneration) {
        m_asking.remove(type);
        m_programs.insert(type, program);
    }
    co_return program;
}

QCoro::Task<bool> UrlOpener::hasProgramFor(QStringList types)
{
    const QPointer<UrlOpener> self(this);
    for (const QString &type : types) {
        if (!self)
            co_return false;
        if (!(co_await programFor(type)).isEmpty())
            co_return true;
    }
    co_return false;
}

QCoro::Task<bool> UrlOpener::hasProgramForFile(QString fileName)
{
    auto task = hasProgramFor(withAncestors(QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension)));
    co_return co_await std::move(task);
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
    // (QUrl decodes a user part only as name and password.)
    if (holds(url.userName(QUrl::FullyDecoded)) || holds(url.password(QUrl::FullyDecoded)) ||
        holds(url.host(QUrl::FullyDecoded)) || holds(url.path(QUrl::FullyDecoded)) ||
        holds(url.fragment(QUrl::FullyDecoded)))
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

QCoro::Task<bool> UrlOpener::launch(QUrl url, bool needsProgram)
{
    const QPointer<UrlOpener> self(this);
    bool hasProgram = false;
    // The desktop's launcher asks nothing for a web address a named browser
    // opens: nor is its answer waited for here.
    if (needsProgram || (m_launcherLooksUp && !browserNamedFor(url)))
        hasProgram = co_await hasProgramFor(handlerTypesOf(url));
    co_return self && (hasProgram || !needsProgram) && m_launcher &&m_launcher(url);
}

QCoro::Task<bool> UrlOpener::open(QUrl url, Purpose purpose)
{
    if (!canOpen(url, purpose)) {
        AppSnackBars::showError(refusedMessage);
        co_return false;
    }
    // The desktop launcher decides itself (a browser named in the
    // environment opens web addresses with no program registered).
    auto task = launch(withMailParametersOnly(url), false);
    co_return co_await std::move(task);
}

QCoro::Task<bool> UrlOpener::openLink(QString text)
{
    QString address = text.trimmed();
    if (address.isEmpty())
        co_return false;
    if (address.startsWith(QLatin1String("www."), Qt::CaseInsensitive))
        address.prepend(QLatin1String("https://"));
    const QUrl url(address, QUrl::TolerantMode);
    if (!url.isValid())
        co_return false;
    auto task = open(url);
    co_return co_await std::move(task);
}

QCoro::Task<bool> UrlOpener::openLocalFile(QString path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        co_return false;
    auto task = launch(QUrl::fromLocalFile(info.absoluteFilePath()), true);
    co_return co_await std::move(task);
}

} // namespace nuvra_chat
