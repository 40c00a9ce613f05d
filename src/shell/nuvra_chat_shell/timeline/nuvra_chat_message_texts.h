#pragma once

#include "model/nuvra_chat_chat_records.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_chat_messages_scope.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_rows.h"
#include "utils/nuvra_chat_chat_message_markdown.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace nuvra_chat
{

// The one-line texts of a bubble: its header, the quoted message of a reply
// and mentions shown as names. All of them are pure: the scope stands in for
// the conversation they belong to.

// A piece of text, either plain (in the enclosing style) or a mention.
struct RichTextSpan {
    QString text;
    bool mention = false;

    bool operator==(const RichTextSpan &) const = default;
};

// Each mention ("@" and 5 to 15 digits) becomes its own span, shown as "@"
// and the name when the map knows the number, and as typed otherwise.
QList<RichTextSpan> richTextSpans(const QString &text, const QHash<QString, QString> &phoneToName);
QString joinedRichText(const QList<RichTextSpan> &spans);

// A resolver over the scope's phone-to-name map.
ChatMentionResolver mentionResolverFor(const ChatMessagesScope &scope);
// The trimmed text with known mentions shown as names (markdown marks kept).
QString messageDisplayText(const ChatMessagesScope &scope, const QString &text);

// The header line above a bubble: the sender's title (on incoming messages
// that start a sender group, on own messages only while expanded), three
// spaces and the time of day, or the full time while expanded.
QString bubbleHeaderLabelText(const ChatMessagesScope &scope, const NuvraChatMessage &message, bool detailsExpanded,
                              bool showSenderName);

// The quoted text of a reply: the quoted text, its type's label, or "Message".
QString replyPreviewText(const NuvraChatMessage &message);
// Where the collapsed preview cuts a text: after its first 60 code points
// (the text's length when it has no more).
qsizetype replyPreviewCut(const QString &text);
// The quoted text cut there, and "…" after it when something was cut.
QString replyPreviewTextTruncated(const NuvraChatMessage &message);
// Sender and time joined by three spaces; either alone when the other is empty.
QString replyPreviewMetaLabel(const QString &sender, const QString &timeText);
// Whom a reply quotes, in the words the timeline uses for that person.
QString replySenderLabel(const ChatMessagesScope &scope, const NuvraChatMessage &message);

// The reaction pill under a bubble and its accessible label.
struct ReactionBadgeSummary {
    QString emojis;    // up to three, most frequent first, " +" when there are more
    QString countText; // the number of reactions when there are two or more
    QString label;     // "Ada, Bo and 3 reactions" / "Ada reacted with 👍"
    bool isEmpty() const { return emojis.isEmpty(); }
};
ReactionBadgeSummary reactionBadgeSummary(const ChatMessagesScope &scope, const MessagePointers &reactions);

// One line of the "Reactions" dialog.
struct ReactionDetailItem {
    QString title;
    QString avatarUrl;
    QString emoji;
    QDateTime time;

    bool operator==(const ReactionDetailItem &) const = default;
};
// The reactions still standing, newest first.
QList<ReactionDetailItem> reactionDetailItems(const ChatMessagesScope &scope, const MessagePointers &reactions);
// The dialog's list: 54 px rows with 1 px dividers, at least one row high and
// at most maxHeight.
int reactionDetailsListHeight(int itemCount, int maxHeight);
// What the screen leaves for that list once the dialog's own parts are placed.
int reactionDetailsMaxListHeight(int screenHeight, int topInset, int bottomGap);

} // namespace nuvra_chat
