#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuvra_chat::runner
{

// The loopback ports the launcher probes and launches on, inclusive.
struct PortRange {
    int first = 8791;
    int last = 8810;
    bool operator==(const PortRange &) const = default;
};

// A URL split into its raw (still percent-encoded) parts without resolving or
// normalising anything: scheme and host keep their letter case, which QUrl
// would not.
struct RawUrl {
    std::optional<QString> scheme;
    std::optional<QString> authority;
    QString path;
    std::optional<QString> query;
    std::optional<QString> fragment;

    // Host without user part, port or IPv6 brackets; none without authority.
    std::optional<QString> host() const;
    // The port when the authority names one made of digits.
    std::optional<int> port() const;
    bool operator==(const RawUrl &) const = default;
};

// One item of a query text: the decoded name, the decoded value (none for an
// item without "=") and the item's text as it stood.
struct QueryItem {
    QString name;
    std::optional<QString> value;
    QString raw;
    bool operator==(const QueryItem &) const = default;
};

// Splits a URL that parses strictly (well-formed escapes, no characters a URL
// may not hold); none otherwise, and for the empty text.
std::optional<RawUrl> splitUrl(const QString &text);

// Splits a query text at "&" and each item at its first "="; names and values
// are percent-decoded once ("+" stays "+").
QList<QueryItem> parseQueryItems(const QString &query);

// "http://127.0.0.1:" followed by the port.
QString baseURLOfPort(int port);

// The base URL a runtime address asks for: only a loopback host with a port
// is kept; anything else gives the base URL of the range's first port.
QString normalizedRuntimeURL(const QString &text, const PortRange &range = {});

// The normalised URL's own port first, then the range in order without it.
QStringList candidateBaseURLs(const QString &normalizedURL, const PortRange &range = {});

// "127.0.0.1:" followed by the base URL's port (the range's first without one).
QString listenAddress(const QString &baseURL, const PortRange &range = {});

// The names a return address must not carry in from elsewhere.
const QStringList &runtimeParameterNames();

// The link's query parameters; a later item replaces an earlier one.
QMap<QString, QString> queryItems(const RawUrl &url);

// Number of user-perceived characters.
qsizetype graphemeCount(const QString &text);

bool isAllowedReturnURL(const RawUrl &url, const QString &allowedReturnHost);

// The query items found in an old fragment (after its first "?", if any);
// `rawFragment` is the fragment as it stands in the address.
QList<QueryItem> fragmentQueryItems(const std::optional<QString> &rawFragment);

// The old fragment's items less the runtime names, then the base URL and the
// token, written as query text.
QString runtimeReturnFragment(const std::optional<QString> &rawFragment, const QString &baseURL, const QString &token);

// The return address to open, or none when it may not be opened.
std::optional<QString> runtimeReturnURL(const QString &returnText, const QString &baseURL, const QString &token,
                                        const QString &allowedReturnHost);

} // namespace nuvra_chat::runner
