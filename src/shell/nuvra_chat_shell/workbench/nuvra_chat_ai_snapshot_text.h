#pragma once

#include "model/ai/nuvra_chat_ai_records.h"
#include "nuvra_chat_ai_conversation.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuvra_chat
{

// A user turn keeps the prompt that was sent; these read it back for the
// snapshot dialogs and turn the turn's instruction line into text with
// tappable references to those snapshots. All pure.

// What a tappable part of a line opens.
enum class AiSnapshotTarget { none, table, context, preferences };

struct AiInlineSegment {
    QString text;
    AiSnapshotTarget target = AiSnapshotTarget::none;
    bool semiBold = false;
    char32_t icon = 0;

    bool operator==(const AiInlineSegment &) const = default;
};

// The instruction line as shown: "the table: " dropped in front of a table
// name, the preference reference added when the prompt has preferences,
// and the references to the table, the context and the preferences.
QList<AiInlineSegment> instructionLineSegments(const AiConversationMessage &turn, const QString &instructionLine);
// For a turn without an instruction line: "Using <context> and user
// preferences." or a part of it; none when the prompt has neither.
std::optional<QList<AiInlineSegment>> snapshotReferenceLineSegments(const AiConversationMessage &turn);
// A table turn whose prompt holds a table and whose text names none.
bool hasTableSnapshotToken(const AiConversationMessage &turn);
QString instructionLineWithPreferenceReference(const QString &line);
// "Context", "Context · 1 message", "Context · <n> messages".
QString contextSnapshotLabel(int messageCount);

// The table kept in a prompt's "Current table:" section.
struct AiTableSnapshotRecord {
    QStringList columns; // column keys
    QString description;
    QString id;
    QString name;
    QList<NuvraChatOrderedTextMap> rows;

    bool operator==(const AiTableSnapshotRecord &) const = default;
};
std::optional<AiTableSnapshotRecord> parseTableSnapshotSection(const QString &section);
// labels: column key to its current label; other keys are humanised.
QString tableSnapshotDisplayMarkdown(const AiTableSnapshotRecord &record, const QHash<QString, QString> &labels);

} // namespace nuvra_chat
