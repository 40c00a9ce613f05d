#pragma once

#include "core/nuvra_chat_json.h"

#include <QString>
#include <QStringList>

namespace nuvra_chat::fake_backend
{

// What the demo's AI answers are built from: the message lines of the
// prompt's context and, for table updates, the current table.
struct FakeAiContext {
    struct Line {
        QString sender; // "I" for the user's own messages
        QString text;
    };
    QList<Line> lines;
    QString draft; // the user's own words in front of the prompt

    QStringList senders() const; // in order of first appearance
    int countFrom(const QString &sender) const;
    QString lastTextFrom(const QString &sender) const;
};

FakeAiContext readFakeAiContext(const QString &prompt);

// The model's answer text ("content") for a task: deterministic, built from
// the request, in the JSON shapes the prompt asks for (free text for
// "general"). Table tasks create a participants table, and update it when
// the prompt carries it as the current table.
QString fakeAiContent(const QString &task, const QString &prompt);

// The current table of an update prompt, read back from its markdown:
// the header ("row_key" and the column keys) and the rows' cells.
struct FakeAiTable {
    QStringList columnKeys;
    QList<QStringList> rows; // row key first, then one cell per column key
};
FakeAiTable readFakeAiCurrentTable(const QString &prompt);

} // namespace nuvra_chat::fake_backend
