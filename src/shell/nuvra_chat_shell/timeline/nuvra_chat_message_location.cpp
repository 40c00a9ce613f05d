/*
 * Turns a chat message's location fields into a title, a subtitle, optional coordinates and a
 * link, and from those builds the addresses that open the place. Data flows one way: fromMessage
 * reads the media JSON through the detail helpers, then mapsUri and fallbackUri build a "geo"
 * address and a web address from the result. openLocation tries them in that order through a
 * callback that does the actual opening. Coordinates take precedence over text and link in both
 * addresses, and no state is kept between calls.
 */
#include "nuvra_chat_message_location.h"

#include "core/nuvra_chat_strings.h"
#include "model/nuvra_chat_message_media.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"

#include <QLocale>
#include <QSet>
#include <QSettings>

#include <cmath>

namespace nuvra_chat
{

namespace
{

const QString kLiveLocation = QStringLiteral("Live location");

// Uses the shortest exact form rather than the six decimals of the subtitle, so the address loses
// no precision. The decimal mark is a point in every locale, which leaves the comma free to
// separate the two numbers.
QString coordinatesText(double latitude, double longitude)
{
    return detail::shortestDecimal(latitude) + QLatin1Char(',') + detail::shortestDecimal(longitude);
}

// Strict parsing corrects nothing, so the caller must pass a query whose values are already
// encoded.
QUrl withEncodedQuery(const QString &base, const QString &query)
{
    return QUrl(base + QLatin1Char('?') + query, QUrl::StrictMode);
}

QUrl mapSearchUrl(const QString &host, const QString &query)
{
    return withEncodedQuery(QStringLiteral("https://") + host + QStringLiteral("/maps/search/"),
                            QStringLiteral("api=1&query=") + detail::formEncode(query));
}

} // namespace

MessageLocation MessageLocation::fromMessage(const NuvraChatMessage &message)
{
    const Json media = message.media();
    MessageLocation location;
    location.latitude = detail::messageMediaDouble(media, "location_latitude");
    location.longitude = detail::messageMediaDouble(media, "location_longitude");
    location.live = message.normalizedType() == QLatin1String("live_location") ||
                    detail::messageMediaBool(media, "location_is_live");
    // The order sets the priority. A message with just an address gets it as its title, and
    // locationSubtitle then drops the same address from the parts below.
    location.title = firstNonEmptyString({detail::messageMediaString(media, "location_name"), message.text,
                                          detail::messageMediaString(media, "location_caption"),
                                          detail::messageMediaString(media, "location_address"),
                                          detail::messageMediaString(media, "location_comment")});
    if (location.title.isEmpty())
        location.title = location.live ? kLiveLocation : QStringLiteral("Location");

    QStringList parts;
    // A live place with a name of its own still has to say that it is live, so the label moves to
    // the subtitle.
    if (location.live && location.title != kLiveLocation)
        parts.append(kLiveLocation);
    parts.append(detail::messageMediaString(media, "location_address"));
    parts.append(detail::messageMediaString(media, "location_comment"));
    if (location.hasCoordinates()) {
        parts.append(detail::formatLocationCoordinate(*location.latitude) + QStringLiteral(", ") +
                     detail::formatLocationCoordinate(*location.longitude));
    }
    location.subtitle = detail::locationSubtitle(parts, location.title);
    location.link = detail::messageMediaString(media, "location_url");
    return location;
}

bool MessageLocation::canOpen() const
{
    return hasCoordinates() || !isBlank(link) || !isBlank(title) || !isBlank(subtitle);
}

std::optional<QUrl> MessageLocation::mapsUri() const
{
    if (hasCoordinates()) {
        const QString coordinates = coordinatesText(*latitude, *longitude);
        // The coordinates are repeated in the query to carry the title as a label: 52.5, 13 and
        // "Cafe" give "geo:52.5,13.0?q=52.5%2C13.0%28Cafe%29".
        return withEncodedQuery(QStringLiteral("geo:") + coordinates,
                                QStringLiteral("q=") +
                                    detail::formEncode(coordinates + QLatin1Char('(') + title + QLatin1Char(')')));
    }
    const QString text = firstNonEmptyString({title, subtitle});
    if (text.isEmpty())
        return std::nullopt;
    // Without coordinates, 0,0 merely fills the position and the text in the query names the
    // place.
    return withEncodedQuery(QStringLiteral("geo:0,0"), QStringLiteral("q=") + detail::formEncode(text));
}

std::optional<QUrl> MessageLocation::fallbackUri(const QString &searchHost) const
{
    if (hasCoordinates())
        return mapSearchUrl(searchHost, coordinatesText(*latitude, *longitude));
    // A link sent along with a place is opened only when it is a web address:
    // anything else a sender put there (a file, a custom scheme) is not ours to open.
    const QUrl url(trimWs(link), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty())
        return url;
    const QString text = firstNonEmptyString({title, subtitle});
    if (text.isEmpty())
        return std::nullopt;
    return mapSearchUrl(searchHost, text);
}

QString mapSearchHost()
{
    return QSettings().value(QStringLiteral("maps/search_host"), QStringLiteral("www.google.com")).toString();
}

// The parameters are taken by value because the coroutine may resume after the caller's own
// objects are gone.
QCoro::Task<bool> openLocation(MessageLocation location, std::function<QCoro::Task<bool>(const QUrl &)> opener,
                               QString searchHost)
{
    if (!opener)
        co_return false;
    // The opener receives the address by reference, so it stays in a local that outlives the
    // awaited task.
    if (const auto maps = location.mapsUri()) {
        auto task = opener(*maps);
        if (co_await std::move(task))
            co_return true;
    }
    const auto fallback = location.fallbackUri(searchHost);
    if (!fallback)
        co_return false;
    auto task = opener(*fallback);
    co_return co_await std::move(task);
}

namespace detail
{

std::optional<double> messageMediaDouble(const Json &media, std::string_view key)
{
    const Json &value = member(media, key);
    if (value.is_number())
        return value.get<double>();
    if (value.is_string()) {
        bool ok = false;
        const double parsed = trimWs(toQString(value.get_ref<const std::string &>())).toDouble(&ok);
        if (ok && std::isfinite(parsed))
            return parsed;
    }
    return std::nullopt;
}

QString formatLocationCoordinate(double value)
{
    return QString::number(value, 'f', 6);
}

QString locationSubtitle(const QStringList &parts, const QString &title)
{
    // Starting with the title in the set keeps it out of the result: title "Cafe" with parts
    // "cafe", "Main St" and "main st" leaves "Main St".
    QSet<QString> seen = {trimWs(title).toLower()};
    QStringList kept;
    for (const QString &part : parts) {
        const QString trimmed = trimWs(part);
        if (trimmed.isEmpty() || seen.contains(trimmed.toLower()))
            continue;
        seen.insert(trimmed.toLower());
        kept.append(trimmed);
    }
    return kept.join(QStringLiteral(" \u00B7 "));
}

QString formEncode(const QString &value)
{
    QString out;
    const QByteArray utf8 = value.toUtf8();
    for (const char byte : utf8) {
        // Without the unsigned cast, a byte above 0x7F could turn negative and widen to eight hex
        // digits. As it is, "é" becomes "%C3%A9".
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += QLatin1Char(char(c));
        else if (c == ' ')
            out += QLatin1Char('+');
        else
            out += QStringLiteral("%%1").arg(uint(c), 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

QString shortestDecimal(double value)
{
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // 52 becomes "52.0", while "1e-05" is left alone because ".0" after an exponent would break
    // the number. The letters n and i catch "nan" and "inf".
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && !text.contains(QLatin1Char('n')) &&
        !text.contains(QLatin1Char('i')))
        text += QStringLiteral(".0");
    return text;
}

} // namespace detail

} // namespace nuvra_chat
