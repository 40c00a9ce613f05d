/*
 * Converts four enumerations to and from their stored texts, and to a text form made of type and
 * value name. One table per enumeration serves both directions of the stored form: wireOf()
 * searches it by value and valueOf() by text, and both fall back to the first row. The text form
 * uses separate name lists, indexed by the enumeration's number. The nullable readers sort out
 * absent and blank texts before they hand over to the plain readers, because those turn a blank
 * text into a default.
 */
#include "nuvra_chat_nav_enums.h"

#include "core/nuvra_chat_strings.h"
#include "nuvra_chat_nav_context_window.h"

#include <array>
#include <utility>

namespace nuvra_chat
{

namespace
{

// N is written out for each table: too many rows do not compile, but too few would leave trailing
// rows with a null text.
template <typename E, std::size_t N> using WireTable = std::array<std::pair<E, const char *>, N>;

// The first row is what an unknown text reads as, so it has to stay the default; the order of the
// other rows does not matter to the searches.
constexpr WireTable<NuvraChatNavAiMode, 7> aiModeWires{{
    {NuvraChatNavAiMode::all, "all"},
    {NuvraChatNavAiMode::routine, "routine"},
    {NuvraChatNavAiMode::general, "general"},
    {NuvraChatNavAiMode::summary, "summary"},
    {NuvraChatNavAiMode::rephrase, "rephrase"},
    {NuvraChatNavAiMode::reply, "reply"},
    {NuvraChatNavAiMode::table, "table"},
}};

constexpr WireTable<NuvraChatNavAiScope, 2> aiScopeWires{{
    {NuvraChatNavAiScope::thisChat, "this_chat"},
    {NuvraChatNavAiScope::moreChats, "more_chats"},
}};

constexpr WireTable<NuvraChatNavReplyStyle, 6> replyStyleWires{{
    {NuvraChatNavReplyStyle::likeMe, "like_me"},
    {NuvraChatNavReplyStyle::normal, "normal"},
    {NuvraChatNavReplyStyle::warm, "warm"},
    {NuvraChatNavReplyStyle::formal, "formal"},
    {NuvraChatNavReplyStyle::firm, "firm"},
    {NuvraChatNavReplyStyle::bilingual, "bilingual"},
}};

constexpr WireTable<NuvraChatNavYardLayoutMode, 3> yardLayoutWires{{
    {NuvraChatNavYardLayoutMode::both, "both"},
    {NuvraChatNavYardLayoutMode::chatOnly, "chat_only"},
    {NuvraChatNavYardLayoutMode::aiOnly, "ai_only"},
}};

// The value names of the text form, in declaration order.
constexpr std::array<const char *, 7> aiModeNames{"all", "routine", "general", "summary", "rephrase", "reply", "table"};
// These lists are indexed by position, so reordering an enumeration means reordering its list as
// well, unlike the wire tables.
constexpr std::array<const char *, 2> aiScopeNames{"thisChat", "moreChats"};
constexpr std::array<const char *, 6> replyStyleNames{"likeMe", "normal", "warm", "formal", "firm", "bilingual"};
constexpr std::array<const char *, 3> yardLayoutNames{"both", "chatOnly", "aiOnly"};

template <typename E, std::size_t N> QString wireOf(const WireTable<E, N> &table, E value)
{
    for (const auto &[candidate, wire] : table) {
        if (candidate == value)
            return QString::fromLatin1(wire);
    }
    // Reached for a number outside the enumeration, such as one made by a cast; it is written as
    // the default's text.
    return QString::fromLatin1(table.front().second);
}

// The first value is each enumeration's default.
template <typename E, std::size_t N> E valueOf(const WireTable<E, N> &table, const QString &text)
{
    const QString trimmed = trimWs(text);
    for (const auto &[value, wire] : table) {
        // Case counts: " warm " reads as warm after trimming, but "Warm" is not found and reads as
        // likeMe.
        if (trimmed == QLatin1String(wire))
            return value;
    }
    return table.front().first;
}

template <std::size_t N> QString textForm(const char *enumName, const std::array<const char *, N> &names, int index)
{
    // A negative index becomes a very large unsigned number, so this one test covers both ends: -1
    // and 9 both give the first name.
    const auto i = static_cast<std::size_t>(index) < N ? static_cast<std::size_t>(index) : 0;
    return QString::fromLatin1(enumName) + QLatin1Char('.') + QString::fromLatin1(names[i]);
}

bool isNullOrBlank(const std::optional<QString> &text)
{
    // The null test comes first, since the text may be read only when there is one.
    return !text || isBlank(*text);
}

} // namespace

QString toWire(NuvraChatNavAiMode value)
{
    return wireOf(aiModeWires, value);
}
QString toWire(NuvraChatNavAiScope value)
{
    return wireOf(aiScopeWires, value);
}
QString toWire(NuvraChatNavReplyStyle value)
{
    return wireOf(replyStyleWires, value);
}
QString toWire(NuvraChatNavYardLayoutMode value)
{
    return wireOf(yardLayoutWires, value);
}

QString toString(NuvraChatNavAiMode value)
{
    return textForm("NuvraChatNavAiMode", aiModeNames, static_cast<int>(value));
}
QString toString(NuvraChatNavAiScope value)
{
    return textForm("NuvraChatNavAiScope", aiScopeNames, static_cast<int>(value));
}
QString toString(NuvraChatNavReplyStyle value)
{
    return textForm("NuvraChatNavReplyStyle", replyStyleNames, static_cast<int>(value));
}
QString toString(NuvraChatNavYardLayoutMode value)
{
    return textForm("NuvraChatNavYardLayoutMode", yardLayoutNames, static_cast<int>(value));
}

namespace detail
{

NuvraChatNavAiMode aiModeFromWire(const QString &text)
{
    // An older name of the "all" filter.
    if (trimWs(text) == QLatin1String("all_ai_chat"))
        return NuvraChatNavAiMode::all;
    // Reached for current names too; they are trimmed again inside valueOf().
    return valueOf(aiModeWires, text);
}

NuvraChatNavAiScope aiScopeFromWire(const QString &text)
{
    return valueOf(aiScopeWires, text);
}

NuvraChatNavReplyStyle replyStyleFromWire(const QString &text)
{
    return valueOf(replyStyleWires, text);
}

NuvraChatNavYardLayoutMode yardLayoutModeFromWire(const QString &text)
{
    return valueOf(yardLayoutWires, text);
}

std::optional<NuvraChatNavReplyStyle> nullableReplyStyleFromWire(const std::optional<QString> &text)
{
    // Must come before the reader: a blank text would otherwise become likeMe and count as an
    // override for this chat.
    if (isNullOrBlank(text))
        return std::nullopt;
    return replyStyleFromWire(*text);
}

std::optional<NuvraChatNavYardLayoutMode> nullableYardLayoutModeFromWire(const std::optional<QString> &text)
{
    if (isNullOrBlank(text))
        return std::nullopt;
    return yardLayoutModeFromWire(*text);
}

std::optional<NuvraChatNavAiContextWindow> nullableAiContextWindowFromWire(const std::optional<QString> &text)
{
    if (isNullOrBlank(text))
        return std::nullopt;
    // A text that is present but unreadable still gives a value, the default window, and not "no
    // override".
    return NuvraChatNavAiContextWindow::fromWire(*text);
}

} // namespace detail

} // namespace nuvra_chat
