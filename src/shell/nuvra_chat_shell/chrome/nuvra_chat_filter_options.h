#pragma once

#include "model/nuvra_chat_chat_records.h"
#include "model/nuvra_chat_nav_enums.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include <optional>

namespace nuvra_chat
{

// One option of a selection sheet. The value is what the sheet closes with.
struct FilterOption {
    QVariant value;
    QString label;
    std::optional<QString> description{};
    std::optional<QString> countText{};
    bool enabled = true;

    bool operator==(const FilterOption &) const = default;
};

// "Filter Messages": All, From me, then one option per message type.
QList<FilterOption> messageFilterOptions(const QList<NuvraChatMessageTypeCount> &counts);

// The types with messages, one entry per lower-cased type (a later entry of
// a type replaces the earlier one): the fixed types first in their fixed
// order, then the others by count, largest first, then by type.
QList<NuvraChatMessageTypeCount> orderedMessageTypeCounts(const QList<NuvraChatMessageTypeCount> &counts);
bool isFromMeMessageType(const QString &type);
qint64 fromMeMessageTypeCount(const QList<NuvraChatMessageTypeCount> &counts);
// Every message once: the own-messages and reaction rows overlap the others.
qint64 totalMessageTypeCount(const QList<NuvraChatMessageTypeCount> &counts);

// The filter's name on the bar's button ("All" for none).
QString messageTypeFilterLabel(const QString &filter);
// A type's name in the sheet.
QString messageTypeFilterMenuLabel(const QString &type);

// "Filter AI Chat": every AI mode with its count, Rephrase last.
QList<FilterOption> aiChatFilterOptions(const QMap<NuvraChatNavAiMode, qint64> &counts);
QString aiChatFilterCount(const QMap<NuvraChatNavAiMode, qint64> &counts, NuvraChatNavAiMode mode);
QString aiModeLabel(NuvraChatNavAiMode mode);

} // namespace nuvra_chat
