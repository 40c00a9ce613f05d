#pragma once

#include "core/nuvra_chat_json.h"
#include "model/nuvra_chat_chat_records.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <string_view>

namespace nuvra_chat
{

// A shared place as the location bubble shows and opens it.
struct MessageLocation {
    QString title; // never empty
    QString subtitle;
    std::optional<double> latitude;
    std::optional<double> longitude;
    bool live = false;
    QString link;

    static MessageLocation fromMessage(const NuvraChatMessage &message);

    bool hasCoordinates() const { return latitude && longitude; }
    bool canOpen() const;
    // A "geo" address for the user's maps application.
    std::optional<QUrl> mapsUri() const;
    // A web map search (on the given host), or the location's own link when
    // it is a web address: a link of any other scheme is never opened.
    std::optional<QUrl> fallbackUri(const QString &mapSearchHost) const;

    bool operator==(const MessageLocation &) const = default;
};

// The host of the web map search, a setting ("maps/search_host").
QString mapSearchHost();

// Asks the opener for the maps address and, when that fails, for the web
// search. The opener answers whether it opened the address; so does this.
QCoro::Task<bool> openLocation(MessageLocation location, std::function<QCoro::Task<bool>(const QUrl &)> opener,
                               QString searchHost = mapSearchHost());

namespace detail
{

std::optional<double> messageMediaDouble(const Json &media, std::string_view key);
// Exactly six decimals.
QString formatLocationCoordinate(double value);
// The parts after the title, each once (case aside) and never the title again, joined by " · ".
QString locationSubtitle(const QStringList &parts, const QString &title);
// Letters, digits and "-._~" stay, a space becomes "+", the rest is %-encoded UTF-8.
QString formEncode(const QString &value);
// The shortest text that reads back as the same number; whole numbers keep ".0".
QString shortestDecimal(double value);

} // namespace detail

} // namespace nuvra_chat
