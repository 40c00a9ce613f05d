/*
 * Turns raw message-type counts and AI-mode counts into the options of the two filter sheets, and
 * a stored filter into the name shown for it. Type strings are trimmed and lower-cased before they
 * are compared, so the counting, ordering and labelling helpers agree on what counts as the same
 * type. The message options combine two fixed entries with the ordered per-type list, while the AI
 * options read a map keyed by mode. The functions keep no state between calls beyond constant
 * tables.
 */
#include "nuvra_chat_filter_options.h"

#include "core/nuvra_chat_strings.h"

#include <algorithm>

namespace nuvra_chat
{

namespace
{

QString normalizedType(const QString &type)
{
    return trimWs(type).toLower();
}

FilterOption countedOption(const QVariant &value, const QString &label, qint64 count)
{
    return FilterOption{value, label, std::nullopt, QString::number(count), true};
}

} // namespace

bool isFromMeMessageType(const QString &type)
{
    const QString t = normalizedType(type);
    return t == QLatin1String("from me") || t == QLatin1String("from_me") || t == QLatin1String("from-me");
}

// The first matching row wins and later spellings are not added: "from me" 3 followed by "from_me"
// 5 gives 3. No such row gives 0.
qint64 fromMeMessageTypeCount(const QList<NuvraChatMessageTypeCount> &counts)
{
    for (const NuvraChatMessageTypeCount &entry : counts) {
        if (isFromMeMessageType(entry.type))
            return entry.count;
    }
    return 0;
}

qint64 totalMessageTypeCount(const QList<NuvraChatMessageTypeCount> &counts)
{
    qint64 total = 0;
    for (const NuvraChatMessageTypeCount &entry : counts) {
        // With text 5, image 2, from_me 3 and reaction 1 the total is 7, since the last two rows
        // are left out.
        if (isFromMeMessageType(entry.type) || normalizedType(entry.type) == QLatin1String("reaction"))
            continue;
        total += entry.count;
    }
    return total;
}

QList<NuvraChatMessageTypeCount> orderedMessageTypeCounts(const QList<NuvraChatMessageTypeCount> &counts)
{
    QList<NuvraChatMessageTypeCount> unique;
    for (const NuvraChatMessageTypeCount &entry : counts) {
        const QString type = normalizedType(entry.type);
        // Rows without messages are dropped before the duplicate check, so a later zero row does
        // not wipe out an earlier count for its type.
        if (entry.count <= 0 || type.isEmpty() || isFromMeMessageType(type))
            continue;
        const auto same = std::find_if(unique.begin(), unique.end(),
                                       [&](const NuvraChatMessageTypeCount &kept) { return kept.type == type; });
        // A repeated type keeps its first position but takes the newest count: "Text" 5 then
        // "text" 2 leaves one entry, text 2.
        if (same != unique.end())
            same->count = entry.count;
        else
            unique.append({type, entry.count});
    }

    static const QStringList fixedOrder = {
        QStringLiteral("text"),  QStringLiteral("reaction"), QStringLiteral("image"),   QStringLiteral("document"),
        QStringLiteral("audio"), QStringLiteral("video"),    QStringLiteral("sticker"),
    };
    QList<NuvraChatMessageTypeCount> ordered;
    for (const QString &fixed : fixedOrder) {
        const auto it = std::find_if(unique.begin(), unique.end(),
                                     [&](const NuvraChatMessageTypeCount &entry) { return entry.type == fixed; });
        if (it != unique.end()) {
            // The copy must come before the erase, which invalidates the iterator. Removing the
            // entry leaves only the non-fixed types in the list for the sort below.
            ordered.append(*it);
            unique.erase(it);
        }
    }
    std::stable_sort(unique.begin(), unique.end(),
                     [](const NuvraChatMessageTypeCount &a, const NuvraChatMessageTypeCount &b) {
                         if (a.count != b.count)
                             return a.count > b.count;
                         // Types are unique by now, so this tie-break makes the order independent
                         // of the input order.
                         return a.type < b.type;
                     });
    ordered.append(unique);
    return ordered;
}

QString messageTypeFilterMenuLabel(const QString &type)
{
    const QString t = normalizedType(type);
    if (isFromMeMessageType(t))
        return QStringLiteral("From me");
    static const QList<std::pair<QString, QString>> labels = {
        {QStringLiteral("text"), QStringLiteral("Text")},
        {QStringLiteral("image"), QStringLiteral("Images")},
        {QStringLiteral("document"), QStringLiteral("Files")},
        {QStringLiteral("audio"), QStringLiteral("Voice")},
        {QStringLiteral("video"), QStringLiteral("Videos")},
        {QStringLiteral("sticker"), QStringLiteral("Stickers")},
        {QStringLiteral("reaction"), QStringLiteral("Reacted")},
        {QStringLiteral("unknown"), QStringLiteral("Unsupported")},
    };
    for (const auto &[key, label] : labels) {
        if (t == key)
            return label;
    }
    // An unlisted type keeps its own spelling apart from the first letter: " pollVote " becomes
    // "PollVote", but "Pollvote" when the caller passes it already lower-cased.
    const QString trimmed = trimWs(type);
    if (trimmed.isEmpty())
        return QStringLiteral("Unknown");
    return trimmed.left(1).toUpper() + trimmed.mid(1);
}

// An empty or blank filter means no filter here, whereas the menu label would call it "Unknown".
QString messageTypeFilterLabel(const QString &filter)
{
    const QString t = normalizedType(filter);
    return t.isEmpty() ? QStringLiteral("All") : messageTypeFilterMenuLabel(t);
}

QList<FilterOption> messageFilterOptions(const QList<NuvraChatMessageTypeCount> &counts)
{
    // These two entries are present even at a count of 0. The empty value of the first is what the
    // filter label reads back as "All".
    QList<FilterOption> options = {
        countedOption(QString(), QStringLiteral("All"), totalMessageTypeCount(counts)),
        countedOption(QStringLiteral("from_me"), QStringLiteral("From me"), fromMeMessageTypeCount(counts)),
    };
    for (const NuvraChatMessageTypeCount &entry : orderedMessageTypeCounts(counts))
        options.append(countedOption(entry.type, messageTypeFilterMenuLabel(entry.type), entry.count));
    return options;
}

QString aiModeLabel(NuvraChatNavAiMode mode)
{
    switch (mode) {
    case NuvraChatNavAiMode::all:
        return QStringLiteral("All");
    case NuvraChatNavAiMode::routine:
        return QStringLiteral("Routine");
    case NuvraChatNavAiMode::general:
        return QStringLiteral("General Chat");
    case NuvraChatNavAiMode::summary:
        return QStringLiteral("Summary");
    case NuvraChatNavAiMode::rephrase:
        return QStringLiteral("Rephrase");
    case NuvraChatNavAiMode::reply:
        return QStringLiteral("Reply");
    case NuvraChatNavAiMode::table:
        return QStringLiteral("Table");
    }
    // Reached only by a value outside the cases above, for example from a cast integer; the label
    // is then empty.
    return {};
}

QString aiChatFilterCount(const QMap<NuvraChatNavAiMode, qint64> &counts, NuvraChatNavAiMode mode)
{
    // A mode missing from the map shows "0".
    return QString::number(counts.value(mode, 0));
}

QList<FilterOption> aiChatFilterOptions(const QMap<NuvraChatNavAiMode, qint64> &counts)
{
    using Mode = NuvraChatNavAiMode;
    QList<FilterOption> options;
    for (const Mode mode :
         {Mode::all, Mode::routine, Mode::general, Mode::summary, Mode::reply, Mode::table, Mode::rephrase}) {
        // The value is stored as a plain int, so whoever receives the choice has to convert it
        // back to the mode. The "All" count comes from its own map entry and is not summed from
        // the others.
        options.append(FilterOption{QVariant::fromValue(int(mode)), aiModeLabel(mode), std::nullopt,
                                    aiChatFilterCount(counts, mode), true});
    }
    return options;
}

} // namespace nuvra_chat
