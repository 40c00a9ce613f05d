#include "nuvra_chat_json.h"

#include "nuvra_chat_exceptions.h"
#include "nuvra_chat_strings.h"

#include <cmath>
#include <limits>

namespace nuvra_chat
{

namespace
{

const Json &nullJson()
{
    static const Json null;
    return null;
}

[[noreturn]] void throwKind(std::string_view key, const char *expected, const Json &value)
{
    throw JsonTypeError(QStringLiteral("Expected %1 for \"%2\" but found %3")
                            .arg(QLatin1String(expected), toQString(std::string(key)), jsonKindName(value)));
}

// Whether arrays and objects nest deeper than kMaxJsonDepth. A linear scan
// before parsing: brackets inside strings do not count, and a text whose
// brackets do not match is left for the parser to refuse.
bool nestsTooDeep(std::string_view text)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if ((c == '[' || c == '{') && ++depth > kMaxJsonDepth)
            return true;
        else if (c == ']' || c == '}')
            --depth;
    }
    return false;
}

// A real truncated toward zero, clamped to the 64-bit range; none when it
// is not finite.
std::optional<qint64> truncatedInt(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    const double whole = std::trunc(value);
    // 2^63 is exact as a double; the cast is defined only below it.
    constexpr double limit = 9223372036854775808.0;
    if (whole >= limit)
        return std::numeric_limits<qint64>::max();
    if (whole < -limit)
        return std::numeric_limits<qint64>::min();
    return qint64(whole);
}

std::optional<double> parseNumber(const QString &text)
{
    const QString trimmed = trimWs(text);
    if (trimmed.isEmpty())
        return std::nullopt;
    bool ok = false;
    const double value = trimmed.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

} // namespace

QString toQString(const std::string &utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

std::string toStd(const QString &text)
{
    return text.toStdString();
}

Json parseJson(std::string_view utf8)
{
    if (nestsTooDeep(utf8))
        throw FormatError(QStringLiteral("Invalid JSON: nested deeper than %1 levels").arg(kMaxJsonDepth));
    try {
        return Json::parse(utf8.begin(), utf8.end());
    } catch (const nlohmann::json::parse_error &e) {
        // The library's own text quotes the input it last read, which may be
        // part of a secret (a pairing code, a token): name the place only.
        throw FormatError(QStringLiteral("Invalid JSON at byte %1").arg(e.byte));
    } catch (const nlohmann::json::exception &) {
        throw FormatError(QStringLiteral("Invalid JSON"));
    }
}

Json parseJson(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return parseJson(std::string_view(utf8.constData(), size_t(utf8.size())));
}

std::optional<Json> tryParseJson(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    if (nestsTooDeep(std::string_view(utf8.constData(), std::size_t(utf8.size()))))
        return std::nullopt;
    Json value = Json::parse(utf8.constData(), utf8.constData() + utf8.size(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

bool isJsonText(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return !nestsTooDeep(std::string_view(utf8.constData(), std::size_t(utf8.size()))) &&
           Json::accept(utf8.constData(), utf8.constData() + utf8.size());
}

Json parseJsonObjectOrEmpty(const QString &text)
{
    auto value = tryParseJson(text);
    if (value && value->is_object())
        return std::move(*value);
    return Json::object();
}

QString writeJsonCompact(const Json &value)
{
    return toQString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

QString writeJsonIndented(const Json &value)
{
    return toQString(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

QString jsonKindName(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return QStringLiteral("null");
    case Json::value_t::object:
        return QStringLiteral("object");
    case Json::value_t::array:
        return QStringLiteral("array");
    case Json::value_t::string:
        return QStringLiteral("string");
    case Json::value_t::boolean:
        return QStringLiteral("bool");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return QStringLiteral("int");
    case Json::value_t::number_float:
        return QStringLiteral("double");
    default:
        return QStringLiteral("unknown");
    }
}

void requireJsonObject(const Json &value, const char *what)
{
    if (!value.is_object())
        throw JsonTypeError(
            QStringLiteral("Expected map for %1 but found %2").arg(QLatin1String(what), jsonKindName(value)));
}

const Json &member(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return nullJson();
    const auto it = object.find(key);
    return it == object.end() ? nullJson() : *it;
}

QString readString(const Json &object, std::string_view key, const QString &fallback)
{
    const Json &value = member(object, key);
    if (value.is_null())
        return fallback;
    if (!value.is_string())
        throwKind(key, "string", value);
    return toQString(value.get_ref<const std::string &>());
}

std::optional<QString> readOptionalString(const Json &object, std::string_view key)
{
    const Json &value = member(object, key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        throwKind(key, "string", value);
    return toQString(value.get_ref<const std::string &>());
}

bool readBool(const Json &object, std::string_view key, bool fallback)
{
    const Json &value = member(object, key);
    if (value.is_null())
        return fallback;
    if (!value.is_boolean())
        throwKind(key, "bool", value);
    return value.get<bool>();
}

qint64 readInt(const Json &object, std::string_view key, qint64 fallback)
{
    return readOptionalInt(object, key).value_or(fallback);
}

std::optional<qint64> readOptionalInt(const Json &object, std::string_view key)
{
    const Json &value = member(object, key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_number_integer())
        throwKind(key, "int", value);
    if (value.is_number_unsigned() && value.get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        throw JsonTypeError(QStringLiteral("Expected int for \"%1\" but found an int beyond the 64-bit range")
                                .arg(toQString(std::string(key))));
    return value.get<qint64>();
}

double readDouble(const Json &object, std::string_view key, double fallback)
{
    const Json &value = member(object, key);
    if (value.is_null())
        return fallback;
    if (!value.is_number())
        throwKind(key, "num", value);
    return value.get<double>();
}

Json readObject(const Json &object, std::string_view key)
{
    const Json &value = member(object, key);
    if (value.is_null())
        return Json::object();
    if (!value.is_object())
        throwKind(key, "map", value);
    return value;
}

Json readArray(const Json &object, std::string_view key)
{
    const Json &value = member(object, key);
    if (value.is_null())
        return Json::array();
    if (!value.is_array())
        throwKind(key, "list", value);
    return value;
}

QStringList readStringList(const Json &object, std::string_view key)
{
    QStringList out;
    for (const Json &item : readArray(object, key)) {
        if (!item.is_string())
            throwKind(key, "list of strings", item);
        out.append(toQString(item.get_ref<const std::string &>()));
    }
    return out;
}

QString lenientString(const Json &value, const QString &fallback)
{
    if (value.is_string())
        return toQString(value.get_ref<const std::string &>());
    if (value.is_number() || value.is_boolean())
        return toQString(value.dump());
    return fallback;
}

bool lenientBool(const Json &value, bool fallback)
{
    return lenientBoolOrNone(value).value_or(fallback);
}

std::optional<bool> lenientBoolOrNone(const Json &value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0;
    if (value.is_string()) {
        const QString text = trimWs(toQString(value.get_ref<const std::string &>())).toLower();
        if (text == QLatin1String("true") || text == QLatin1String("1"))
            return true;
        if (text == QLatin1String("false") || text == QLatin1String("0"))
            return false;
    }
    return std::nullopt;
}

std::optional<qint64> lenientInt(const Json &value)
{
    if (value.is_number_unsigned())
        return qint64(std::min(value.get<quint64>(), quint64(std::numeric_limits<qint64>::max())));
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float())
        return truncatedInt(value.get<double>());
    if (value.is_string()) {
        const QString text = trimWs(toQString(value.get_ref<const std::string &>()));
        bool ok = false;
        const qint64 whole = text.toLongLong(&ok);
        if (ok)
            return whole;
        if (auto d = parseNumber(text))
            return truncatedInt(*d);
    }
    return std::nullopt;
}

std::optional<double> lenientDouble(const Json &value)
{
    if (value.is_number())
        return value.get<double>();
    if (value.is_string())
        return parseNumber(toQString(value.get_ref<const std::string &>()));
    return std::nullopt;
}

} // namespace nuvra_chat
