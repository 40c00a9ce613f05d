#pragma once

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include <optional>
#include <string_view>

namespace nuvra_chat {

// Every wire and stored JSON keeps its key order, integer-vs-real and
// scalar documents: nlohmann's ordered_json does, QJsonObject does not.
using Json = nlohmann::ordered_json;

// Text conversions (JSON texts are UTF-8).
QString toQString(const std::string &utf8);
std::string toStd(const QString &text);

// Arrays and objects nested deeper than this are refused when parsing: no
// real document comes near it, and a value nested tens of thousands of
// levels deep would exhaust the stack when it is copied or compared.
inline constexpr int kMaxJsonDepth = 256;

// Parsing. parseJson throws FormatError on malformed input (or input nested
// deeper than kMaxJsonDepth); tryParseJson gives nullopt instead. Every JSON
// text from outside (sidecar, backend, AI replies, stored files) goes
// through one of them.
Json parseJson(const QString &text);
Json parseJson(std::string_view utf8);
std::optional<Json> tryParseJson(const QString &text);
// The parsed value when it is an object, else an empty object.
Json parseJsonObjectOrEmpty(const QString &text);
// Whether the text is JSON that parseJson takes, checked without building
// the value (no allocation per member): for text whose value is not needed.
bool isJsonText(const QString &text);

// Writers that keep insertion order: compact ("{"a":1}") and indented with
// two spaces.
QString writeJsonCompact(const Json &value);
QString writeJsonIndented(const Json &value);

// The JSON kind in words, for error texts ("string", "number", ...).
QString jsonKindName(const Json &value);

// Throws JsonTypeError ("Expected map for <what> but found <kind>") unless
// the value is an object; records call it before reading their members.
void requireJsonObject(const Json &value, const char *what);

// Strict readers: an absent key or a null value gives the default; a value of
// another kind (or, for readInt, an integer beyond the 64-bit signed range)
// throws JsonTypeError naming the key.
QString readString(const Json &object, std::string_view key, const QString &fallback = {});
bool readBool(const Json &object, std::string_view key, bool fallback = false);
qint64 readInt(const Json &object, std::string_view key, qint64 fallback = 0);
double readDouble(const Json &object, std::string_view key, double fallback = 0);
std::optional<QString> readOptionalString(const Json &object, std::string_view key);
std::optional<qint64> readOptionalInt(const Json &object, std::string_view key);
Json readObject(const Json &object, std::string_view key); // empty object when absent
Json readArray(const Json &object, std::string_view key);  // empty array when absent
QStringList readStringList(const Json &object, std::string_view key);

// Lenient readers of single values, for peers that send numbers as text and
// booleans as numbers.
// A text: a string as is, a number or bool in its JSON form, else the fallback.
QString lenientString(const Json &value, const QString &fallback = {});
// A bool: true/false, a number (non-zero), or the text "true" / "1"
// (case-insensitive, trimmed); anything else gives the fallback.
bool lenientBool(const Json &value, bool fallback = false);
// The same reading with none where lenientBool gives its fallback: texts
// other than "true", "1", "false" and "0", and values of other kinds.
std::optional<bool> lenientBoolOrNone(const Json &value);
// An integer: an integer, a finite real (truncated), or numeric text; a
// value beyond the 64-bit range is clamped to it.
std::optional<qint64> lenientInt(const Json &value);
// A real: any number, or numeric text.
std::optional<double> lenientDouble(const Json &value);

// Member access that never throws: the member, or null when absent or when
// the value is not an object.
const Json &member(const Json &object, std::string_view key);

} // namespace nuvra_chat
