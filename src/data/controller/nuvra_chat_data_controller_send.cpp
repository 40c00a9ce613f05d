// Sending, read receipts and the AI context of the selected conversation.

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "model/nuvra_chat_dual_upload.h"
#include "nuvra_chat_data_controller.h"
#include "nuvra_chat_data_controller_private.h"

#include <QPointer>

#include <algorithm>

namespace nuvra_chat
{

namespace
{

// Either sign is enough. Read receipts skip such messages, and an unconfirmed send can be settled
// only by one of them. The direction is compared exactly, including its case.
bool isOwnMessage(const NuvraChatMessage &message)
{
    return message.keyFromMe || message.direction == QLatin1String("outgoing");
}

// A window without a message count reads at most this many messages.
constexpr int defaultContextLimit = 1000;

// A window whose recentCount is 50 gives 50; a window by time, which has no count, gives 1000.
int contextLimitOf(const NuvraChatNavAiContextWindow &window)
{
    return window.recentCount().value_or(defaultContextLimit);
}

// Converts to UTC first, so one instant given in two time zones yields the same text and with it
// the same key in contextWindowCountKey. A missing bound becomes an empty part of that key.
QString isoOrEmpty(const std::optional<QDateTime> &time)
{
    return time ? toIso8601(time->toUTC()) : QString();
}

} // namespace

namespace detail
{

// Collects by chat the messages of others that are newer than the chat's baseline. With a baseline
// of 10:00, messages of 9:59 and 10:00 are left out and one of 10:01 is taken. A chat without any
// baseline has all its eligible messages taken. Chats appear in the order of their first target,
// and a chat without targets is not listed.
QList<std::pair<QString, QList<NuvraChatReadReceiptTarget>>> readReceiptTargets(const QList<NuvraChatMessage> &messages,
                                                                                const QList<NuvraChatChat> &chats,
                                                                                const QStringList &conversationIds,
                                                                                const QString &fallbackChatId)
{
    QHash<QString, NuvraChatChat> chatsById;
    for (const auto &chat : chats)
        chatsById.insert(chat.id, chat);
    // A message without a chat id counts for the fallback chat. Both loops below need this same
    // rule, or the baselines would be filed under other ids than the targets.
    const auto chatOf = [&fallbackChatId](const NuvraChatMessage &message) {
        return message.chatId.isEmpty() ? fallbackChatId : message.chatId;
    };
    // Without a read mark the newest message the user sent marks how far
    // the user has read.
    QHash<QString, QDateTime> ownBaseline;
    for (const auto &message : messages) {
        if (!isOwnMessage(message))
            continue;
        // The index operator inserts an invalid time for a chat met for the first time, hence the
        // validity test on the next line.
        auto &latest = ownBaseline[chatOf(message)];
        if (!latest.isValid() || message.timestamp > latest)
            latest = message.timestamp;
    }
    QList<std::pair<QString, QList<NuvraChatReadReceiptTarget>>> targets;
    for (const auto &message : messages) {
        const QString chatId = chatOf(message);
        // Skipped are own messages, messages without an id that a receipt could name, stubs, and
        // chats outside the shown conversation.
        if (isOwnMessage(message) || message.id.isEmpty() || !message.stubType.isEmpty() ||
            !conversationIds.contains(chatId))
            continue;
        // The baseline is the first one available, not the latest: read mark, then history time,
        // then newest own message. A read mark older than the user's last message therefore still
        // decides.
        std::optional<QDateTime> baseline;
        if (const auto chat = chatsById.constFind(chatId); chat != chatsById.cend())
            baseline = chat->readMarkAt ? chat->readMarkAt : chat->historyConversationAt;
        if (!baseline && ownBaseline.contains(chatId))
            baseline = ownBaseline.value(chatId);
        // A message stamped exactly at the baseline counts as read.
        if (baseline && *baseline >= message.timestamp)
            continue;
        auto entry = std::find_if(targets.begin(), targets.end(), [&](const auto &e) { return e.first == chatId; });
        if (entry == targets.end()) {
            targets.append({chatId, {}});
            // The append may move the list's storage, so the iterator is taken anew; the new entry
            // is the last one.
            entry = targets.end() - 1;
        }
        entry->second.append(NuvraChatReadReceiptTarget{message.id, message.senderJid, message.timestamp});
    }
    return targets;
}

namespace
{

const QLatin1StringView ledgerSentStatus{"sent"};
const QLatin1StringView ledgerFailedStatus{"failed"};

// The sidecar's report of this send: by its ledger id when the send's
// answer gave one, else by its chat and text, reported after it began.
bool isLedgerReportOf(const NuvraChatDataController::UnconfirmedSend &send, const CachedSendLedger &report)
{
    // Once the ledger id is known it alone decides: a report with another id is no match, even
    // with the same chat and text.
    if (!send.ledgerId.isEmpty())
        return report.id == send.ledgerId;
    // A report stamped at the very time of the send still matches. An earlier one belongs to a
    // former send of the same text.
    return report.chatId == send.chatId && trimWs(report.ledgerText) == send.text && !(report.updatedAt < send.sentAt);
}

} // namespace

// Writes what unconfirmedSendsFromJson reads back. Media sends, empty texts and sends without a
// valid time are left out, so these are not restored after a restart. The chat id is not part of
// the text, so the reader has to be given it. With nothing to write the result is an empty string
// and not an empty array.
QString unconfirmedSendsJson(const QList<NuvraChatDataController::UnconfirmedSend> &sends)
{
    Json list = Json::array();
    for (const auto &send : sends) {
        if (send.kind != QLatin1String("text") || send.text.isEmpty() || !send.sentAt.isValid())
            continue;
        // A QSet has no dependable order; sorting makes equal sets give equal text.
        QStringList shown(send.shownBefore.cbegin(), send.shownBefore.cend());
        shown.sort();
        Json ids = Json::array();
        for (const QString &id : std::as_const(shown))
            ids.push_back(toStd(id));
        Json entry{{"text", toStd(send.text)}, {"sent_at_ms", send.sentAt.toMSecsSinceEpoch()}, {"shown_before", ids}};
        if (!send.messageId.isEmpty())
            entry["message_id"] = toStd(send.messageId);
        if (!send.ledgerId.isEmpty())
            entry["ledger_id"] = toStd(send.ledgerId);
        list.push_back(std::move(entry));
    }
    return list.empty() ? QString() : writeJsonCompact(list);
}

// Blank or broken JSON, a value that is no array or a blank chat id gives an empty list. An entry
// that is no object, or lacks its text or time, is skipped and the others are still read. The kind
// is set to text because the writer stores no other.
QList<NuvraChatDataController::UnconfirmedSend> unconfirmedSendsFromJson(const QString &chatId, const QString &json)
{
    QList<NuvraChatDataController::UnconfirmedSend> sends;
    const std::optional<Json> list = isBlank(json) ? std::nullopt : tryParseJson(json);
    if (!list || !list->is_array() || trimWs(chatId).isEmpty())
        return sends;
    for (const Json &entry : *list) {
        if (!entry.is_object())
            continue;
        const QString text = trimWs(readString(entry, "text"));
        const std::optional<qint64> sentAt = readOptionalInt(entry, "sent_at_ms");
        if (text.isEmpty() || !sentAt)
            continue;
        NuvraChatDataController::UnconfirmedSend send;
        send.chatId = trimWs(chatId);
        send.text = text;
        send.kind = QStringLiteral("text");
        send.sentAt = QDateTime::fromMSecsSinceEpoch(*sentAt, Qt::UTC);
        for (const QString &id : readStringList(entry, "shown_before"))
            send.shownBefore.insert(id);
        send.messageId = trimWs(readString(entry, "message_id"));
        send.ledgerId = trimWs(readString(entry, "ledger_id"));
        sends.append(std::move(send));
    }
    return sends;
}

// True if the text is the whole draft or its last line, both trimmed. A draft with the lines "Hi"
// and "See you" holds "See you" but not "Hi". A text of several lines matches only as the whole
// draft, and an empty text is not held by any draft.
bool draftHoldsText(const QString &draft, const QString &text)
{
    const QString held = trimWs(draft);
    const QString wanted = trimWs(text);
    return !wanted.isEmpty() && (held == wanted || trimWs(held.section(QLatin1Char('\n'), -1)) == wanted);
}

// Works out how a send kept from an earlier run ended. A matching own message settles it as sent.
// A sent report whose message is not there yet leaves it unknown and hands the message id on. A
// failed report decides only if no such sent report stands against it, whichever of the two comes
// first in the list.
KeptSendFate keptSendFate(const NuvraChatDataController::UnconfirmedSend &send,
                          const std::vector<CachedSendLedger> &reports, const QSet<QString> &ownMessageIds)
{
    using Kind = KeptSendFate::Kind;
    // The message id from the send's own answer needs no report to back it.
    if (!send.messageId.isEmpty() && ownMessageIds.contains(send.messageId))
        return {Kind::sent, {}, {}};
    KeptSendFate fate;
    for (const CachedSendLedger &report : reports) {
        if (!isLedgerReportOf(send, report))
            continue;
        const QString messageId = trimWs(report.whatsAppMessageId);
        if (report.status == ledgerSentStatus) {
            // A report that names no message, or one that was on screen before the send began,
            // proves nothing about this send.
            if (messageId.isEmpty() || send.shownBefore.contains(messageId))
                continue;
            if (ownMessageIds.contains(messageId))
                return {Kind::sent, {}, {}};
            fate.reportedMessageIds << messageId;
        } else if (report.status == ledgerFailedStatus && fate.kind == Kind::unknown) {
            // The first failed report gives the reason; for later ones the kind is no longer
            // unknown.
            fate.kind = Kind::failed;
            fate.reason = trimWs(report.lastError);
        }
    }
    // Reported sent as well: it may yet show, and then it went.
    if (!fate.reportedMessageIds.isEmpty())
        fate.kind = Kind::unknown;
    return fate;
}

} // namespace detail

// Sending -------------------------------------------------------------------

QCoro::Task<NuvraChatSendResult>
NuvraChatDataController::sendTextMessage(QString text, std::optional<NuvraChatReplyReference> replyTo)
{
    // Chat and text are taken once at the start. A selection that changes while the request runs
    // does not redirect the message.
    const QString chatId = trimmedSelectedChatId();
    const QString body = trimWs(text);
    if (m_disposed || chatId.isEmpty() || body.isEmpty())
        throw NuvraChatDataException(QStringLiteral("No selected chat or message text"));
    // Copied into a local so that the lambda needs no access to the controller.
    NuvraChatFullHistoryDataApi *api = m_dataApi;
    auto send = runSend(body, [api, chatId, body, replyTo] { return api->sendTextMessage(chatId, body, replyTo); });
    co_return co_await keepUnconfirmed(std::move(send), chatId, body, QStringLiteral("text"));
}

// Waits for the send and sorts how it ends. An answer is noted as confirmed. A lost answer makes
// the send an unconfirmed one and is thrown on, unless its message shows already; then an empty
// result is returned. Any other exception passes to the caller and leaves no record.
QCoro::Task<NuvraChatSendResult> NuvraChatDataController::keepUnconfirmed(QCoro::Task<NuvraChatSendResult> send,
                                                                          QString chatId, QString text, QString kind)
{
    QPointer<NuvraChatDataController> self(this);
    // The sidecar's times are whole seconds: a message of this send may be
    // stamped up to a second before this.
    const QDateTime sentAt = appClock().now().addSecs(-1);
    // A send noted at 12:00:05.7 is kept with 12:00:04.7, so its message stamped 12:00:05 is not
    // too old to match. The ids already on screen from that time on are kept as well, so that an
    // equal text shown before is not taken for this message.
    UnconfirmedSend kept{chatId, text, kind, sentAt, shownMessageIds(chatId, sentAt), {}, {}};
    bool lost = false;
    NuvraChatSendResult result;
    try {
        result = co_await std::move(send);
    } catch (const NuvraChatSendNotConfirmed &) {
        lost = true;
    }
    // A controller that is gone or disposed keeps no record, but the caller still learns how the
    // send ended.
    if (!self || m_disposed) {
        if (lost)
            throw NuvraChatSendNotConfirmed();
        co_return result;
    }
    if (!lost) {
        noteConfirmedSend(kept, result);
        co_return result;
    }
    // Its message may have come already, ahead of the answer that never did:
    // then the send has ended as a confirmed one does, and its text goes.
    if (noteUnconfirmedSend(std::move(kept)))
        throw NuvraChatSendNotConfirmed();
    co_return NuvraChatSendResult{};
}

bool NuvraChatDataController::hasUnconfirmedSend(const QString &chatId) const
{
    return std::any_of(m_unconfirmedSends.cbegin(), m_unconfirmedSends.cend(),
                       [&chatId](const UnconfirmedSend &send) { return send.chatId == chatId; });
}

// Chat, kind and trimmed text identify an unconfirmed send, as they do in noteUnconfirmedSend. The
// time plays no part, so the same text lost twice in a chat is one entry.
bool NuvraChatDataController::isUnconfirmed(const QString &chatId, const QString &text, const QString &kind) const
{
    const QString trimmed = trimWs(text);
    return std::any_of(m_unconfirmedSends.cbegin(), m_unconfirmedSends.cend(), [&](const UnconfirmedSend &send) {
        return send.chatId == chatId && send.kind == kind && send.text == trimmed;
    });
}

// Adds the sends that are not known yet, notifies once and stores each chat concerned once. A send
// given twice in the list is added once, because the test sees the entries already appended. With
// nothing new there is neither a notification nor a write.
void NuvraChatDataController::adoptUnconfirmedSends(const QList<UnconfirmedSend> &sends)
{
    if (m_disposed)
        return;
    QStringList chats;
    for (const UnconfirmedSend &send : sends) {
        if (isUnconfirmed(send.chatId, send.text, send.kind))
            continue;
        m_unconfirmedSends.append(send);
        if (!chats.contains(send.chatId))
            chats << send.chatId;
    }
    if (chats.isEmpty())
        return;
    notify();
    for (const QString &chatId : std::as_const(chats))
        storeUnconfirmedSends(chatId);
}

QSet<QString> NuvraChatDataController::shownMessageIds(const QString &chatId, const QDateTime &since) const
{
    // An older message is no send's of now anyway: those few are all that
    // is kept, also beside the draft.
    QSet<QString> ids;
    // The loaded messages are those of the selected chat, so for another chat nothing can be said.
    if (chatId != trimmedSelectedChatId())
        return ids;
    for (const NuvraChatMessage &message : *m_messages) {
        // Written as "not earlier", so a message stamped exactly at since is included.
        if (!(message.timestamp < since))
            ids.insert(message.id);
    }
    return ids;
}

namespace
{

// A few are plenty: what is kept of a send matters for moments, or until the
// sync engine's tries for its message end.
constexpr qsizetype keptSendRecords = 32;

// Appends and drops the oldest entries over the limit: the 33rd value pushes out the first.
template <typename T> void appendBounded(QList<T> &list, T value)
{
    list.append(std::move(value));
    while (list.size() > keptSendRecords)
        list.removeFirst();
}

} // namespace

// Remembers the message id so that isShownMessageOf does not take this message for a lost send
// with the same text. Where the sync engine reports outcomes, the send also waits for its report
// in applySendOutcome. Earlier unconfirmed sends of the same chat are dropped, whatever their
// text.
void NuvraChatDataController::noteConfirmedSend(const UnconfirmedSend &send, const NuvraChatSendResult &result)
{
    const QString messageId = trimWs(result.messageId.value_or(QString()));
    const QString ledgerId = trimWs(result.ledgerId.value_or(QString()));
    if (!messageId.isEmpty())
        appendBounded(m_confirmedSendMessageIds, messageId);
    // A send with neither id could not be matched to a report, so it is not put on the waiting
    // list.
    if (m_hook && m_hook->watchSendOutcomes && (!messageId.isEmpty() || !ledgerId.isEmpty()))
        appendBounded(m_awaitedSends, AwaitedSend{send, ledgerId, messageId});
    if (m_unconfirmedSends.removeIf([&send](const UnconfirmedSend &earlier) { return earlier.chatId == send.chatId; }) >
        0) {
        notify();
        storeUnconfirmedSends(send.chatId);
    }
}

// Looks for the report's send among the answered ones that still wait, and for a failure also
// among those whose answer was lost. Sent notes the message id and settles what shows. Not seen
// gives the text back as one that may have gone. Any other kind is handled as a failure with its
// error.
void NuvraChatDataController::applySendOutcome(const NuvraChatSendOutcome &outcome)
{
    if (m_disposed)
        return;
    using Kind = NuvraChatSendOutcome::Kind;
    // Empty ids take no part in the comparison; otherwise two missing ids would match each other
    // and pick the wrong send.
    const auto awaited = std::find_if(m_awaitedSends.begin(), m_awaitedSends.end(), [&outcome](const AwaitedSend &a) {
        return (!outcome.ledgerId.isEmpty() && a.ledgerId == outcome.ledgerId) ||
               (!outcome.messageId.isEmpty() && a.messageId == outcome.messageId);
    });
    std::optional<UnconfirmedSend> send;
    if (awaited != m_awaitedSends.end()) {
        // Kept with its ids should it come back as one that may have gone:
        // a page that lists its message then settles it without a report.
        send = awaited->send;
        send->messageId = awaited->messageId;
        send->ledgerId = awaited->ledgerId;
        // The fields are copied out above because the erase invalidates the iterator. With the
        // entry gone, a second report for the same send finds nothing waiting.
        m_awaitedSends.erase(awaited);
    }
    if (outcome.kind == Kind::sent) {
        // Noted before settling, because isShownMessageOf requires the reported id where the sync
        // engine delivers outcomes.
        if (!outcome.messageId.isEmpty())
            appendBounded(m_reportedSentMessageIds, outcome.messageId);
        settleUnconfirmedSends();
        return;
    }
    // Without a waiting send there is nothing to give back, and the sends already kept as
    // unconfirmed stay as they are.
    if (outcome.kind == Kind::notSeen) {
        if (send)
            returnSend(*send, QString(), true);
        return;
    }
    if (send) {
        returnSend(*send, outcome.error, false);
        return;
    }
    // A send whose answer was lost, reported failed: its text is in the
    // composer already, and now known not to have gone.
    const QString text = trimWs(outcome.text);
    const auto lost = std::find_if(m_unconfirmedSends.cbegin(), m_unconfirmedSends.cend(), [&](const auto &kept) {
        return (kept.chatId == outcome.chatId && kept.text == text) ||
               (!kept.ledgerId.isEmpty() && kept.ledgerId == outcome.ledgerId);
    });
    if (lost == m_unconfirmedSends.cend())
        return;
    // Copied first, since removeIf changes the list that lost points into and the values are still
    // needed below.
    const UnconfirmedSend failed = *lost;
    m_unconfirmedSends.removeIf([&failed](const UnconfirmedSend &kept) { return kept == failed; });
    notify();
    storeUnconfirmedSends(failed.chatId);
    // The text goes out empty, so the composer is not given a second copy of what it holds.
    emit sendReturned(ReturnedSend{failed.chatId, QString(), outcome.error, false});
}

// Offers the text to whoever listens to sendReturned. If nobody claims it during the signal, it
// goes to the stored draft, so a text is not lost because its composer is closed. A send that may
// have gone is first kept as unconfirmed.
void NuvraChatDataController::returnSend(const UnconfirmedSend &send, const QString &reason, bool mayHaveGone)
{
    // A message that has shown after all needs nothing back.
    if (mayHaveGone && !noteUnconfirmedSend(send))
        return;
    // Lowered first so that an earlier claim does not count for this text. The flag is read right
    // after the signal, so a listener has to claim within the signal itself; a queued connection
    // would come too late.
    m_returnedSendClaimed = false;
    emit sendReturned(ReturnedSend{send.chatId, send.text, reason, mayHaveGone});
    const bool claimed = std::exchange(m_returnedSendClaimed, false);
    if (!claimed && !send.text.isEmpty() && m_storeReturnedText)
        detach(m_storeReturnedText(send.chatId, send.text), QStringLiteral("Returning a text to its draft"));
}

// Returns false and keeps nothing if the message shows already, which callers treat as delivered.
// Otherwise the send replaces an earlier one with the same chat, kind and text, so the newest time
// and the newest set of shown ids apply.
bool NuvraChatDataController::noteUnconfirmedSend(UnconfirmedSend send)
{
    if (isShownMessageOf(send))
        return false;
    m_unconfirmedSends.removeIf([&send](const UnconfirmedSend &earlier) {
        return earlier.chatId == send.chatId && earlier.kind == send.kind && earlier.text == send.text;
    });
    // Taken before the send is moved into the list, because the write below still needs it.
    const QString chatId = send.chatId;
    m_unconfirmedSends.append(std::move(send));
    notify();
    storeUnconfirmedSends(chatId);
    return true;
}

// Matches in two ways: by the message id from the send's answer, or by text among the own
// messages. The second way is weaker and so carries the tests on time, ids and reports.
bool NuvraChatDataController::isShownMessageOf(const UnconfirmedSend &send) const
{
    // The conversation shown is the selected chat's: its messages tell only
    // of sends to that chat.
    if (send.chatId != trimmedSelectedChatId())
        return false;
    const bool isText = send.kind == QLatin1String("text");
    return std::any_of(m_messages->cbegin(), m_messages->cend(), [&](const NuvraChatMessage &message) {
        if (!isOwnMessage(message))
            return false;
        // The sidecar named it in the send's answer: a page that lists it
        // (its report missed, or never sent) settles the send as well.
        if (!send.messageId.isEmpty() && message.id == send.messageId)
            return true;
        // Each test rules out a look-alike: an older message, one on screen before the send, one
        // that belongs to a confirmed send, or another text. If "OK" is sent twice and the second
        // answer is lost, the first message has its id among the confirmed ones and cannot settle
        // the second.
        if (message.timestamp < send.sentAt || send.shownBefore.contains(message.id) ||
            m_confirmedSendMessageIds.contains(message.id) || trimWs(message.text) != send.text)
            return false;
        // Where the sidecar's reports reach the app, a message it did not
        // report sent came from elsewhere (the phone).
        if (m_hook && m_hook->watchSendOutcomes && !m_reportedSentMessageIds.contains(message.id))
            return false;
        // For text the equal wording is enough. A media caption may be empty and would then match
        // too easily, so the message must also have the same type or carry media.
        return isText || message.normalizedType() == send.kind || !message.media().empty();
    });
}

// Takes the sends whose message now shows out of the list, then notifies, stores and emits in that
// order. A listener that asks isUnconfirmed during the signal thus already sees the settled state.
void NuvraChatDataController::settleUnconfirmedSends()
{
    if (m_unconfirmedSends.isEmpty())
        return;
    QList<UnconfirmedSend> delivered;
    m_unconfirmedSends.removeIf([&](const UnconfirmedSend &send) {
        const bool arrived = isShownMessageOf(send);
        if (arrived)
            delivered.append(send);
        return arrived;
    });
    if (delivered.isEmpty())
        return;
    notify();
    QStringList chats;
    for (const UnconfirmedSend &send : std::as_const(delivered)) {
        if (!chats.contains(send.chatId))
            chats << send.chatId;
    }
    for (const QString &chatId : std::as_const(chats))
        storeUnconfirmedSends(chatId);
    // A listener may dispose or destroy the controller, hence the test after each signal. The loop
    // runs over a local list, so changes a listener makes to m_unconfirmedSends do not disturb it.
    QPointer<NuvraChatDataController> self(this);
    for (const UnconfirmedSend &send : std::as_const(delivered)) {
        emit unconfirmedSendDelivered(send.chatId, send.text, send.kind);
        if (!self || m_disposed)
            return;
        takeDeliveredTextFromDraft(send);
    }
}

void NuvraChatDataController::takeDeliveredTextFromDraft(const UnconfirmedSend &send)
{
    // The chat's composer may not be there to hear of it (at a start, the
    // window shows none until the account is linked): the stored draft lets
    // the text go too.
    if (m_hook && m_hook->takeSentTextFromDraft && send.kind == QLatin1String("text"))
        detach(m_hook->takeSentTextFromDraft(send.chatId, send.text),
               QStringLiteral("Taking a sent text from its draft"));
}

// Hands over the chat's whole set and not a single change, so m_unconfirmedSends must be up to
// date before the call. When no text send is left, the hook gets an empty string. The write is
// detached and callers do not wait for it.
void NuvraChatDataController::storeUnconfirmedSends(const QString &chatId)
{
    if (m_disposed || !m_hook || !m_hook->storeUnconfirmedSends)
        return;
    QList<UnconfirmedSend> ofChat;
    for (const UnconfirmedSend &send : std::as_const(m_unconfirmedSends)) {
        if (send.chatId == chatId)
            ofChat.append(send);
    }
    detach(m_hook->storeUnconfirmedSends(chatId, detail::unconfirmedSendsJson(ofChat)),
           QStringLiteral("Keeping the unconfirmed sends of a draft"));
}

// Sorts the sends stored by an earlier run into delivered, failed and still open. The list and the
// store are brought up to date first and the signals follow, so listeners find the final state. If
// reading fails, this is logged and nothing changes.
QCoro::Task<> NuvraChatDataController::restoreUnconfirmedSends()
{
    if (m_disposed || !m_hook || !m_hook->loadUnconfirmedSends)
        co_return;
    QPointer<NuvraChatDataController> self(this);
    std::vector<NuvraChatKeptSends> stored;
    try {
        auto load = m_hook->loadUnconfirmedSends();
        stored = co_await std::move(load);
    } catch (const std::exception &error) {
        qCWarning(logDataController).noquote()
            << QStringLiteral("Reading the unconfirmed sends failed: %1").arg(userFacingMessage(error));
        co_return;
    }
    if (!self || m_disposed)
        co_return;
    using Kind = detail::KeptSendFate::Kind;
    QList<UnconfirmedSend> sent;
    QList<std::pair<UnconfirmedSend, QString>> failed;
    QStringList changedChats;
    for (const NuvraChatKeptSends &chat : stored) {
        for (UnconfirmedSend &send : detail::unconfirmedSendsFromJson(chat.chatId, chat.sends)) {
            const detail::KeptSendFate fate = detail::keptSendFate(send, chat.reports, chat.ownMessageIds);
            // A text the user cleared or changed since is no send of theirs
            // to warn about any more; one sent again meanwhile is kept live.
            if (isUnconfirmed(send.chatId, send.text, send.kind) || !detail::draftHoldsText(chat.draft, send.text)) {
                // Listing the chat as changed is enough to drop this send: its stored set is
                // written again from m_unconfirmedSends, to which the send is not added.
                changedChats << chat.chatId;
            } else if (fate.kind == Kind::sent) {
                changedChats << chat.chatId;
                sent.append(send);
            } else if (fate.kind == Kind::failed) {
                changedChats << chat.chatId;
                failed.append({send, fate.reason});
            } else {
                // Reports that came before the quit count as if they came
                // now: the message they name settles the send once shown.
                for (const QString &id : fate.reportedMessageIds) {
                    // Ids already known are skipped, so repeated reports do not push others out of
                    // the bounded list.
                    if (!m_reportedSentMessageIds.contains(id))
                        appendBounded(m_reportedSentMessageIds, id);
                }
                m_unconfirmedSends.append(std::move(send));
            }
        }
    }
    // A chat with several ended sends is written once. The writes wait until the loop is over,
    // because an earlier one could leave out open sends of the same chat that had not been added
    // yet.
    changedChats.removeDuplicates();
    for (const QString &chatId : std::as_const(changedChats))
        storeUnconfirmedSends(chatId);
    notify();
    // As after a send that ends: the text goes, or a failure is said and
    // the text stays a plain draft.
    for (const UnconfirmedSend &send : std::as_const(sent)) {
        emit unconfirmedSendDelivered(send.chatId, send.text, send.kind);
        if (!self || m_disposed)
            co_return;
        takeDeliveredTextFromDraft(send);
    }
    for (const auto &[send, reason] : std::as_const(failed)) {
        emit sendReturned(ReturnedSend{send.chatId, QString(), reason, false});
        if (!self || m_disposed)
            co_return;
    }
    // Messages may have been on screen before the restored sends joined the list, so the two are
    // compared once here.
    settleUnconfirmedSends();
}

// Takes the same way as a text, with the trimmed caption as the text of the record. The caption
// may be empty, the file may not: a length of 0 or less is refused before a request is made.
QCoro::Task<NuvraChatSendResult>
NuvraChatDataController::sendMediaMessage(QString caption, NuvraChatUploadFile file, QString kind,
                                          NuvraChatUploadProgress onProgress,
                                          std::optional<NuvraChatReplyReference> replyTo)
{
    const QString chatId = trimmedSelectedChatId();
    if (m_disposed || chatId.isEmpty())
        throw NuvraChatDataException(QStringLiteral("No selected chat"));
    if (file.length <= 0)
        throw NuvraChatDataException(QStringLiteral("Selected file is empty"));
    NuvraChatFullHistoryDataApi *api = m_dataApi;
    // The API gets the caption as given. The record gets it trimmed, because isShownMessageOf
    // compares it with the trimmed text of a message.
    auto send = runSend(trimWs(caption), [api, caption, chatId, file, kind, onProgress, replyTo] {
        return api->sendMediaMessage(caption, chatId, file, kind, onProgress, replyTo);
    });
    co_return co_await keepUnconfirmed(std::move(send), chatId, trimWs(caption), kind);
}

// The common frame of text and media sends. The request comes as a function and not as a running
// task, so a send that is refused does not begin at all. The sending flag goes down on success and
// on failure alike.
QCoro::Task<NuvraChatSendResult>
NuvraChatDataController::runSend(QString text, std::function<QCoro::Task<NuvraChatSendResult>()> send)
{
    // One send at a time; a second one is refused with a reason instead of
    // being queued or dropped.
    if (m_isSending)
        throw NuvraChatDataException(QStringLiteral("A message is already sending"));
    QPointer<NuvraChatDataController> self(this);
    const QString chatId = trimmedSelectedChatId();
    m_isSending = true;
    notify();
    // Its message is not older than this (see noteMessageSent).
    const QDateTime sentAt = QDateTime::currentDateTimeUtc();
    // The exception is held so that the flag is lowered in one place for both outcomes. Rethrowing
    // it keeps its type, by which keepUnconfirmed tells a lost answer from other errors.
    std::exception_ptr failure;
    NuvraChatSendResult result;
    try {
        auto request = send();
        result = co_await std::move(request);
        // The cache's writer makes sure the message shows soon, even while
        // the sidecar's event of it waits behind others or does not come.
        if (self && m_hook && m_hook->noteMessageSent && !m_disposed)
            m_hook->noteMessageSent(chatId, result, text, sentAt);
        // Without a cache nothing shows the sent message but a reload, and
        // nothing moves its chat to the top of the list but this.
        if (self && !m_hook && m_remoteEnabled && !m_disposed) {
            bumpChatAfterRemoteSend(trimmedSelectedChatId());
            // Detached, so the send ends without waiting for the conversation to load again.
            detach(reloadSelectedMessages(), QStringLiteral("Reloading the conversation"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        m_isSending = false;
        notify();
        // Comes after the flag is down, so a listener can start the next send at once. The chat is
        // the one selected when the send began, even if the selection has changed.
        if (!failure && !m_disposed)
            emit messageSent(chatId);
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

// Moves the chat to the front in a copy and then swaps the copy in, because the shared list is
// const. A chat that is not listed changes nothing.
void NuvraChatDataController::bumpChatAfterRemoteSend(const QString &chatId)
{
    if (chatId.isEmpty() || !m_chats)
        return;
    QList<NuvraChatChat> chats = *m_chats;
    const auto found =
        std::find_if(chats.begin(), chats.end(), [&chatId](const NuvraChatChat &chat) { return chat.id == chatId; });
    if (found == chats.end())
        return;
    // Copied before the erase, which invalidates the iterator.
    NuvraChatChat chat = *found;
    chats.erase(found);
    const QDateTime now = appClock().now();
    // The time only moves forward: a chat stamped later than this clock keeps its stamp.
    if (chat.lastMessageAt < now)
        chat.lastMessageAt = now;
    // The list is newest first, as the sidecar gives it.
    chats.prepend(std::move(chat));
    m_chats = std::make_shared<const QList<NuvraChatChat>>(std::move(chats));
    notify();
}

// Read receipts -------------------------------------------------------------

void NuvraChatDataController::setAppForeground(bool foreground)
{
    if (foreground == m_appForeground)
        return;
    m_appForeground = foreground;
    // Catches up on messages that came in the background, where maybeMarkSelectedChatRead does
    // nothing.
    if (foreground)
        detach(maybeMarkSelectedChatRead(), QStringLiteral("Marking the conversation read"));
}

// Marks only what is loaded for the selected conversation, and only with the app in the
// foreground. Which messages still need a receipt is left to readReceiptTargets.
QCoro::Task<> NuvraChatDataController::maybeMarkSelectedChatRead()
{
    const QStringList ids = selectedMessageChatIds();
    if (m_disposed || !m_appForeground || trimmedSelectedChatId().isEmpty() || m_messages->isEmpty() || ids.isEmpty())
        co_return;
    auto targets = detail::readReceiptTargets(*m_messages, *m_chats, ids, trimmedSelectedChatId());
    auto mark = markChatsRead(std::move(targets));
    co_await std::move(mark);
}

// Handles one chat after another; a failure is logged and the next chat still gets its turn. A
// chat whose call is already running is skipped and not queued, so two overlapping calls do not
// send its receipts twice.
QCoro::Task<>
NuvraChatDataController::markChatsRead(QList<std::pair<QString, QList<NuvraChatReadReceiptTarget>>> targets)
{
    QPointer<NuvraChatDataController> self(this);
    // The loop refers into targets across the waits. That holds because targets is taken by value
    // and lives as long as the coroutine.
    for (const auto &[chatId, messages] : targets) {
        if (!self || m_markReadInFlight.contains(chatId))
            continue;
        m_markReadInFlight.insert(chatId);
        try {
            auto call = m_dataApi->markChatRead(chatId, messages);
            co_await std::move(call);
        } catch (const std::exception &error) {
            qCDebug(logDataController).noquote() << QStringLiteral("NuvraChat markChatRead failed for %1: %2")
                                                        .arg(chatId, redactUrl(userFacingMessage(error)));
        }
        if (self)
            m_markReadInFlight.remove(chatId);
    }
}

// AI context ----------------------------------------------------------------

QCoro::Task<QList<NuvraChatMessage>> NuvraChatDataController::loadAiContextMessages(NuvraChatNavAiContextWindow window)
{
    // Both ways below return the messages oldest first. The cache query is preferred because it is
    // not tied to what is on screen; if it is missing or throws, the shown messages serve instead.
    const QStringList ids = selectedMessageChatIds();
    if (ids.isEmpty())
        co_return QList<NuvraChatMessage>();
    const QDateTime now = appClock().now();
    QPointer<NuvraChatDataController> self(this);
    if (m_queries.loadAiContextRange) {
        try {
            const auto range = window.timeRange(now);
            auto load = m_queries.loadAiContextRange(ids, range.start, range.end, contextLimitOf(window));
            const auto newestFirst = co_await std::move(load);
            if (!self)
                co_return QList<NuvraChatMessage>();
            QList<NuvraChatMessage> messages = publishableMessages(newestFirst);
            // The query answers newest first, while callers get the oldest first.
            std::reverse(messages.begin(), messages.end());
            co_return messages;
        } catch (const std::exception &) {
            // Falls back to the messages on screen.
        }
        if (!self)
            co_return QList<NuvraChatMessage>();
    }
    QList<NuvraChatMessage> shown;
    for (const auto &message : *m_messages) {
        // Reactions go before the counting, so a window of 20 gives 20 other messages if that many
        // are shown.
        if (message.normalizedType() != QLatin1String("reaction"))
            shown.append(message);
    }
    std::stable_sort(shown.begin(), shown.end(),
                     [](const NuvraChatMessage &a, const NuvraChatMessage &b) { return a.timestamp > b.timestamp; });
    QList<NuvraChatMessage> picked;
    if (const auto count = window.recentCount()) {
        // The list is newest first here, so this takes the latest messages. A count above the size
        // is harmless: 5 asked of 3 gives 3.
        picked = shown.mid(0, *count);
    } else {
        for (const auto &message : shown) {
            if (window.includesTimestamp(message.timestamp, now))
                picked.append(message);
        }
    }
    std::reverse(picked.begin(), picked.end());
    co_return picked;
}

// Gets enough messages loaded for the window. Without a cache it widens the message window; with
// one it has the sync engine fetch the wanted number, once for each combination of chats and
// amount.
QCoro::Task<> NuvraChatDataController::ensureAiContextHydrated(NuvraChatNavAiContextWindow window)
{
    if (m_disposed || !m_remoteEnabled)
        co_return;
    const int wanted = contextLimitOf(window);
    if (!m_hook) {
        auto grow = ensureMessageWindowLimit(wanted);
        co_await std::move(grow);
        co_return;
    }
    const QStringList ids = selectedMessageChatIds();
    // The message window already holds that many.
    if (ids.isEmpty() || wanted <= messageWindowStep)
        co_return;
    // The amount is part of the key, so a larger window for the same chats is fetched again and
    // not taken as done.
    const QString key = ids.join(QLatin1Char(',')) + QStringLiteral(":aictx:") + QString::number(wanted);
    // A finished key needs no second fetch, and a key under way must not start another.
    if (m_aiContextHydratedKeys.contains(key) || m_aiContextHydratingKeys.contains(key) || !m_hook->reconcileChats)
        co_return;
    QPointer<NuvraChatDataController> self(this);
    m_aiContextHydratingKeys.insert(key);
    try {
        auto fetch = m_hook->reconcileChats(ids, wanted);
        co_await std::move(fetch);
        if (self)
            m_aiContextHydratedKeys.insert(key);
    } catch (const std::exception &) {
        // Tried again on the next call.
    }
    // Removed after success and failure alike. A key left behind would block later attempts for
    // the same window.
    if (self)
        m_aiContextHydratingKeys.remove(key);
}

namespace
{

// The bounds are part of the key, so a window whose range moves with the time gets a new count.
// The method that counts and the one that reads both build their key here; a count is found only
// if both were given times that lead to the same range.
QString contextWindowCountKey(const QStringList &ids, const NuvraChatNavAiContextWindow &window,
                              const NuvraChatNavAiContextTimeRange &range)
{
    return ids.join(QLatin1Char(',')) + QLatin1Char('|') + window.wire() + QLatin1Char('|') + isoOrEmpty(range.start) +
           QLatin1Char('|') + isoOrEmpty(range.end);
}

} // namespace

// Counts the messages of a time window and files the number for
// selectedChatContextWindowMessageCount, which just reads it. Windows by message count, the window
// over everything and windows without bounds are skipped, as the other method answers those from
// m_messageCount.
QCoro::Task<> NuvraChatDataController::ensureSelectedChatContextWindowMessageCount(NuvraChatNavAiContextWindow window,
                                                                                   QDateTime now)
{
    const QStringList ids = selectedMessageChatIds();
    const auto range = window.timeRange(now);
    if (m_disposed || (!m_queries.countContextWindowMessages && !m_remoteEnabled) || window.recentCount() ||
        window.isAll() || (!range.start && !range.end) || ids.isEmpty())
        co_return;
    const QString key = contextWindowCountKey(ids, window, range);
    if (m_contextWindowMessageCounts.contains(key) || m_contextWindowCountsInFlight.contains(key))
        co_return;
    QPointer<NuvraChatDataController> self(this);
    const std::optional<QString> selectedId = m_selectedChatId;
    m_contextWindowCountsInFlight.insert(key);
    try {
        qint64 count = 0;
        if (m_queries.countContextWindowMessages) {
            auto query = m_queries.countContextWindowMessages(ids, range.start, range.end);
            count = co_await std::move(query);
        } else {
            // Does not pass m_messageSearchQuery, so an active search does not narrow the count.
            auto fetch = fetchTotalMessageTypeCountsForChatIds(ids, range.end, QString(), range.start);
            count = detail::messageCountFromTypeCounts(co_await std::move(fetch));
        }
        // After a change of the chat or its sources the number belongs to a conversation no longer
        // shown, so it is dropped.
        if (self && !m_disposed && m_selectedChatId == selectedId && ids == selectedMessageChatIds()) {
            m_contextWindowMessageCounts.insert(key, count);
            notify();
        }
    } catch (const std::exception &) {
        // The picker shows no count.
    }
    if (self)
        m_contextWindowCountsInFlight.remove(key);
}

// Fetches nothing. An empty result means the number is not known yet, which differs from a count
// of 0.
std::optional<qint64>
NuvraChatDataController::selectedChatContextWindowMessageCount(const NuvraChatNavAiContextWindow &window,
                                                               const QDateTime &now) const
{
    if (const auto recent = window.recentCount()) {
        if (!m_messageCount)
            return std::nullopt;
        // The last 50 messages of a conversation that has 12 are 12.
        return std::min<qint64>(*recent, *m_messageCount);
    }
    const auto range = window.timeRange(now);
    // A window without bounds covers the whole conversation, so the known total answers it.
    if (window.isAll() || (!range.start && !range.end))
        return m_messageCount;
    const QStringList ids = selectedMessageChatIds();
    if (ids.isEmpty())
        return std::nullopt;
    const auto found = m_contextWindowMessageCounts.constFind(contextWindowCountKey(ids, window, range));
    return found != m_contextWindowMessageCounts.cend() ? std::optional(found.value()) : std::nullopt;
}

} // namespace nuvra_chat
