/*
 * Takes URLs apart as raw text, works out which loopback addresses to try, and writes the return
 * address that carries a runtime's base URL and token. Text first goes through splitUrl, and the
 * host, port, query and fragment steps work on the parts it yields. Those parts stay
 * percent-encoded until single items are decoded, so an escaped separator is never taken for a
 * real one. The functions keep no state between calls; malformed input gives an empty optional or
 * falls back to the range's first port.
 */
#include "nuvra_chat_runtime_urls.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QUrl>

namespace nuvra_chat::runner
{

namespace
{

const QString loopbackIPv4 = QStringLiteral("127.0.0.1");
const QString localhostName = QStringLiteral("localhost");

// The host and port parts of an authority, user part removed.
std::pair<QString, std::optional<QString>> hostAndPort(const QString &authority)
{
    // The last "@" ends the user part, so "a@b@localhost:8791" gives the host "localhost" and the
    // port "8791".
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    const QString hostPort = at < 0 ? authority : authority.mid(at + 1);
    if (hostPort.startsWith(QLatin1Char('['))) {
        const qsizetype close = hostPort.indexOf(QLatin1Char(']'));
        if (close < 0)
            return {hostPort, std::nullopt};
        // Colons inside the brackets belong to the address, so a port is looked for only after
        // "]": "[::1]:8791" gives "::1" and "8791".
        const QString rest = hostPort.mid(close + 1);
        std::optional<QString> port;
        if (rest.startsWith(QLatin1Char(':')))
            port = rest.mid(1);
        return {hostPort.mid(1, close - 1), port};
    }
    const qsizetype colon = hostPort.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return {hostPort, std::nullopt};
    return {hostPort.left(colon), hostPort.mid(colon + 1)};
}

QString decode(const QString &text)
{
    return QUrl::fromPercentEncoding(text.toUtf8());
}

// Characters left as they are in a query name or value; "&", "=", "+", "#"
// and "%" are always encoded so that the text reads back as the same items.
const QByteArray queryValueSafe = QByteArrayLiteral("-._~!$'()*,;:@/?");

QString encodeQueryComponent(const QString &text)
{
    // The encoded form is pure ASCII, so reading it as Latin-1 loses nothing. "a&b=c" becomes
    // "a%26b%3Dc".
    return QString::fromLatin1(QUrl::toPercentEncoding(text, queryValueSafe));
}

} // namespace

std::optional<QString> RawUrl::host() const
{
    if (!authority)
        return std::nullopt;
    return hostAndPort(*authority).first;
}

std::optional<int> RawUrl::port() const
{
    if (!authority)
        return std::nullopt;
    const auto portText = hostAndPort(*authority).second;
    if (!portText || portText->isEmpty())
        return std::nullopt;
    // toInt alone would also accept a sign or surrounding spaces, as in "+80"; this loop lets only
    // ASCII digits through.
    for (const QChar c : *portText) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const int port = portText->toInt(&ok);
    if (!ok || port > 65535)
        return std::nullopt;
    return port;
}

std::optional<RawUrl> splitUrl(const QString &text)
{
    // QUrl serves only as a gate here. Its own parts are not used because it would lower-case the
    // scheme and host.
    if (text.isEmpty() || !QUrl(text, QUrl::StrictMode).isValid())
        return std::nullopt;
    // The generic URI pattern: it splits and never rejects.
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(?:([^:/?#]+):)?(?://([^/?#]*))?([^?#]*)(?:\?([^#]*))?(?:#(.*))?$)"),
        QRegularExpression::DotMatchesEverythingOption);
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    RawUrl url;
    const auto optionalGroup = [&match](int group) -> std::optional<QString> {
        if (match.capturedStart(group) < 0)
            return std::nullopt;
        return match.captured(group);
    };
    url.scheme = optionalGroup(1);
    url.authority = optionalGroup(2);
    url.path = match.captured(3);
    url.query = optionalGroup(4);
    url.fragment = optionalGroup(5);
    return url;
}

QList<QueryItem> parseQueryItems(const QString &query)
{
    QList<QueryItem> items;
    // Splitting comes before decoding, so "a=1%262&b" yields "a" with the value "1&2", then "b"
    // without a value. An empty query still yields one item with an empty name.
    for (const QString &raw : query.split(QLatin1Char('&'))) {
        const qsizetype equals = raw.indexOf(QLatin1Char('='));
        QueryItem item;
        item.raw = raw;
        if (equals < 0) {
            item.name = decode(raw);
        } else {
            item.name = decode(raw.left(equals));
            item.value = decode(raw.mid(equals + 1));
        }
        items.append(item);
    }
    return items;
}

QString baseURLOfPort(int port)
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

QString normalizedRuntimeURL(const QString &text, const PortRange &range)
{
    const QString fallback = baseURLOfPort(range.first);
    const auto url = splitUrl(text);
    if (!url)
        return fallback;
    const auto host = url->host();
    const auto port = url->port();
    if (!host || !port)
        return fallback;
    if (*host == loopbackIPv4 || *host == localhostName || *host == QLatin1String("::1"))
        return baseURLOfPort(*port);
    return fallback;
}

QStringList candidateBaseURLs(const QString &normalizedURL, const PortRange &range)
{
    const auto url = splitUrl(normalizedURL);
    // With the default range, port 8793 gives 8793, 8791, 8792, 8794 and so on up to 8810. A port
    // outside the range, such as 9000, is put in front of the whole range.
    const int own = (url && url->port()) ? *url->port() : range.first;
    QStringList candidates{baseURLOfPort(own)};
    for (int port = range.first; port <= range.last; ++port) {
        if (port != own)
            candidates.append(baseURLOfPort(port));
    }
    return candidates;
}

QString listenAddress(const QString &baseURL, const PortRange &range)
{
    const auto url = splitUrl(baseURL);
    const int port = (url && url->port()) ? *url->port() : range.first;
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

const QStringList &runtimeParameterNames()
{
    static const QStringList names{QStringLiteral("nuvraChatRuntime"), QStringLiteral("nuvraChatRuntimeUrl"),
                                   QStringLiteral("nuvraChatToken"), QStringLiteral("nuvraChatRuntimeToken")};
    return names;
}

QMap<QString, QString> queryItems(const RawUrl &url)
{
    QMap<QString, QString> params;
    if (!url.query)
        return params;
    for (const QueryItem &item : parseQueryItems(*url.query))
        params.insert(item.name, item.value.value_or(QString()));
    // "a" and "a=" look the same in this map; callers that must tell them apart need
    // parseQueryItems.
    return params;
}

qsizetype graphemeCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    // toNextBoundary gives -1 past the end, which stops the loop, and does so at once for empty
    // text. A letter followed by a combining accent counts as one.
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

bool isAllowedReturnURL(const RawUrl &url, const QString &allowedReturnHost)
{
    const auto host = url.host();
    if (!url.scheme || !host || host->isEmpty())
        return false;
    if (*url.scheme != QLatin1String("https") && *url.scheme != QLatin1String("http"))
        return false;
    // Hosts must match exactly, letter case included. The port is not compared, so each of these
    // hosts is accepted on whatever port the address names.
    return *host == allowedReturnHost || *host == loopbackIPv4 || *host == localhostName;
}

QList<QueryItem> fragmentQueryItems(const std::optional<QString> &rawFragment)
{
    if (!rawFragment || decode(*rawFragment).trimmed().isEmpty())
        return {};
    // A route in front of the "?" is dropped: "/chat?tab=2" leaves "tab=2". Without a "?", the
    // whole fragment is read as items.
    const qsizetype question = rawFragment->indexOf(QLatin1Char('?'));
    const QString query = question < 0 ? *rawFragment : rawFragment->mid(question + 1);
    // Items are decoded once, from the fragment as it stands: decoding the
    // whole fragment first and then each item would decode twice.
    return parseQueryItems(query);
}

QString runtimeReturnFragment(const std::optional<QString> &rawFragment, const QString &baseURL, const QString &token)
{
    QStringList written;
    for (const QueryItem &item : fragmentQueryItems(rawFragment)) {
        // The decoded name is compared, so a runtime name written with percent escapes is dropped
        // too. "/chat?tab=2&nuvraChatToken=old" keeps just "tab=2" ahead of the two new items.
        if (runtimeParameterNames().contains(item.name))
            continue;
        QString text = encodeQueryComponent(item.name);
        if (item.value)
            text += QLatin1Char('=') + encodeQueryComponent(*item.value);
        written.append(text);
    }
    written.append(QStringLiteral("nuvraChatRuntime=") + encodeQueryComponent(baseURL));
    written.append(QStringLiteral("nuvraChatToken=") + encodeQueryComponent(token));
    return written.join(QLatin1Char('&'));
}

std::optional<QString> runtimeReturnURL(const QString &returnText, const QString &baseURL, const QString &token,
                                        const QString &allowedReturnHost)
{
    const auto url = splitUrl(returnText);
    if (!url || !isAllowedReturnURL(*url, allowedReturnHost))
        return std::nullopt;
    // Both dereferences rely on the check above: it requires a scheme and a host, and a host
    // exists only where there is an authority. A port in the authority is carried over.
    QString address = *url->scheme + QStringLiteral("://") + *url->authority + url->path;
    if (url->query) {
        // Kept items keep their own encoding and order.
        QStringList kept;
        for (const QueryItem &item : parseQueryItems(*url->query)) {
            if (!runtimeParameterNames().contains(item.name))
                kept.append(item.raw);
        }
        // If only runtime items were present, the "?" goes as well.
        if (!kept.isEmpty())
            address += QLatin1Char('?') + kept.join(QLatin1Char('&'));
    }
    // The token goes into the fragment, which a browser leaves out of the HTTP request; in the
    // query it would be sent to the web server.
    address += QLatin1Char('#') + runtimeReturnFragment(url->fragment, baseURL, token);
    return address;
}

} // namespace nuvra_chat::runner
