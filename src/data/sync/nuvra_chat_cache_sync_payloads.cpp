/*
 * Reads the JSON payloads of sidecar events into typed chats, contacts, read marks, ledger updates
 * and auth reports, and builds JSON from account records. The functions keep no state between
 * calls; the engine's handlers call them first and queue cache work from what they return. A
 * missing or misshapen outer object gives an empty result, which the handlers ignore. Inside it,
 * strictly read texts throw on a wrong kind, which makes onEvent drop the whole event, while
 * loosely read ones count as absent.
 */
#include "nuvra_chat_cache_sync_payloads.h"

#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "model/nuvra_chat_chat_identity.h"

namespace nuvra_chat::detail
{

namespace
{

// A member read loosely: its text when it is one, trimmed; empty otherwise.
QString looseText(const Json &object, std::string_view key)
{
    const Json &value = member(object, key);
    return value.is_string() ? trimWs(toQString(value.get_ref<const std::string &>())) : QString();
}

// A member that must be a text or nothing (a type error otherwise).
QString strictText(const Json &object, std::string_view key)
{
    return readOptionalString(object, key).value_or(QString());
}

// The one id fills both id and jid, and the contact goes to the default account, because the
// callers read no account from their entries.
NuvraChatContact defaultAccountContact(const QString &id)
{
    NuvraChatContact contact;
    contact.id = id;
    contact.jid = id;
    contact.accountId = QString(kNuvraChatDefaultAccountId);
    return contact;
}

std::optional<QDateTime> isoTime(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    return parseIso8601(text);
}

} // namespace

// Returns copies of the objects in the list and skips other elements: [{"id":"a"}, 3, null] gives
// one entry. A member that is not an array gives an empty list, so callers can loop without
// checking.
std::vector<Json> mapListField(const Json &object, std::string_view key)
{
    std::vector<Json> objects;
    const Json &list = member(object, key);
    if (!list.is_array())
        return objects;
    for (const Json &element : list) {
        if (element.is_object())
            objects.push_back(element);
    }
    return objects;
}

QList<NuvraChatContact> contactsFromIdentityMappings(const std::vector<Json> &mappings)
{
    QList<NuvraChatContact> contacts;
    for (const Json &mapping : mappings) {
        const QString lid = trimWs(strictText(mapping, "lid_jid"));
        const QString phoneJid = strictText(mapping, "phone_jid");
        // The lid becomes the contact's id, so a mapping with only a phone JID gives no contact.
        if (lid.isEmpty())
            continue;
        NuvraChatContact contact = defaultAccountContact(lid);
        contact.phoneJid = phoneJid;
        contacts.append(contact);
    }
    return contacts;
}

QList<NuvraChatContact> contactsFromHistoryConversations(const std::vector<Json> &conversations)
{
    // Only the id is lower-cased for the comparison below, so the server constant must itself be
    // lower case to match.
    const QString groupSuffix = QLatin1Char('@') + kNuvraChatGroupJidServer;
    QList<NuvraChatContact> contacts;
    for (const Json &conversation : conversations) {
        const QString lid = strictText(conversation, "lid_jid");
        const QString chatJid = strictText(conversation, "chat_jid");
        const QString phoneJid = strictText(conversation, "phone_jid");
        const QString displayName = strictText(conversation, "display_name");
        const QString name = strictText(conversation, "name");
        const QString username = strictText(conversation, "username");
        // lid_jid comes first, so a conversation that has both ids gets the same contact id as its
        // identity mapping. The group test then looks at this chosen id.
        const QString id = firstNonEmptyString({lid, chatJid});
        // Groups are conversations, not people.
        if (id.isEmpty() || id.toLower().endsWith(groupSuffix))
            continue;
        NuvraChatContact contact = defaultAccountContact(id);
        contact.phoneJid = phoneJid;
        contact.pushName = username;
        contact.fullName = firstNonEmptyString({displayName, name});
        contacts.append(contact);
    }
    return contacts;
}

std::optional<NuvraChatHistorySyncBatch> historySyncBatchFromPayload(const Json &payload)
{
    const Json &batch = member(payload, "history_sync_batch");
    if (!batch.is_object())
        return std::nullopt;
    NuvraChatHistorySyncBatch result;
    for (const Json &object : mapListField(batch, "chats")) {
        NuvraChatChat chat = NuvraChatChat::fromJson(object);
        if (!chat.id.isEmpty())
            result.chats.append(chat);
    }
    for (const Json &object : mapListField(batch, "contacts")) {
        NuvraChatContact contact = NuvraChatContact::fromJson(object);
        if (!contact.id.isEmpty())
            result.contacts.append(contact);
    }
    // One person can appear in all three sources, and duplicates are kept. The engine upserts in
    // list order, so conversations are written after mappings, and mappings after the plain
    // contacts.
    result.contacts += contactsFromIdentityMappings(mapListField(batch, "identity_mappings"));
    result.contacts += contactsFromHistoryConversations(mapListField(batch, "conversations"));
    return result;
}

std::optional<NuvraChatReadMark> readMarkFromReceipt(const Json &payload)
{
    const Json &receipt = member(payload, "receipt");
    if (!receipt.is_object())
        return std::nullopt;
    // These members are read before any check, so one of the wrong kind throws even for a receipt
    // that would have been ignored. A from_self that is missing or not a boolean counts as someone
    // else's receipt.
    const Json &fromSelf = member(receipt, "from_self");
    const QString receiptType = strictText(receipt, "receipt_type");
    const QString chatId = trimWs(strictText(receipt, "chat_jid"));
    const std::optional<QDateTime> time = isoTime(strictText(receipt, "timestamp"));
    // Only the user's own reading on another device marks a chat read here.
    if (!fromSelf.is_boolean() || !fromSelf.get<bool>())
        return std::nullopt;
    if (receiptType != QLatin1String("read") && receiptType != QLatin1String("read-self"))
        return std::nullopt;
    if (chatId.isEmpty() || !time)
        return std::nullopt;
    return NuvraChatReadMark{chatId, *time, true};
}

std::optional<NuvraChatReadMark> readMarkFromChatRead(const Json &payload)
{
    const Json &chatRead = member(payload, "chat_read");
    if (!chatRead.is_object())
        return std::nullopt;
    const QString chatId = trimWs(strictText(chatRead, "chat_jid"));
    const std::optional<QDateTime> time = isoTime(strictText(chatRead, "timestamp"));
    const bool isRead = readBool(chatRead, "read", true);
    if (chatId.isEmpty() || !time)
        return std::nullopt;
    return NuvraChatReadMark{chatId, *time, isRead};
}

std::optional<NuvraChatSendLedgerUpdate> sendLedgerUpdateFromEvent(const QString &type, const Json &payload)
{
    // A lasting empty object lets the conditional below yield a reference; a temporary there would
    // force a copy of the ledger.
    static const Json empty = Json::object();
    const Json &ledgerMember = member(payload, "ledger");
    const Json &ledger = ledgerMember.is_object() ? ledgerMember : empty;

    NuvraChatSendLedgerUpdate update;
    // The order matters: with payload {"id":"7"} and ledger {"id":"5"} the update gets "5", since
    // the payload's plain id is the last resort. Without any id there is no row to write and no
    // outcome to report.
    update.id =
        firstNonEmptyString({looseText(payload, "ledger_id"), looseText(ledger, "id"), looseText(payload, "id")});
    if (update.id.isEmpty())
        return std::nullopt;
    // The event type decides only when neither place gives a status. The engine takes its send
    // outcome from the type alone, so the two can differ.
    update.status =
        firstNonEmptyString({looseText(payload, "status"), looseText(ledger, "status"),
                             type == QLatin1String("send.sent") ? QStringLiteral("sent") : QStringLiteral("failed")});
    update.accountId = firstNonEmptyString(
        {looseText(payload, "account_id"), looseText(ledger, "account_id"), QString(kNuvraChatDefaultAccountId)});
    update.chatId = firstNonEmptyString({looseText(payload, "chat_id"), looseText(ledger, "chat_id")});
    update.ledgerText = firstNonEmptyString({looseText(payload, "text"), looseText(ledger, "text")});
    update.origin = firstNonEmptyString({looseText(payload, "origin"), looseText(ledger, "origin")});
    update.whatsAppMessageId =
        firstNonEmptyString({looseText(payload, "message_id"), looseText(payload, "whatsapp_message_id"),
                             looseText(ledger, "whatsapp_message_id")});
    update.lastError = firstNonEmptyString(
        {looseText(payload, "error"), looseText(payload, "last_error"), looseText(ledger, "last_error")});
    return update;
}

Json authSnapshotJson(const NuvraChatAuthSnapshot &snapshot)
{
    Json json{{"state", toStd(snapshot.state)},
              {"can_send", snapshot.canSend},
              {"requires_rescan", snapshot.requiresRescan},
              {"preserve_nuvra_chat_data", snapshot.preserveNuvraChatData}};
    if (!snapshot.qrCode.isEmpty())
        json["qr_code"] = toStd(snapshot.qrCode);
    if (!snapshot.reason.isEmpty())
        json["reason"] = toStd(snapshot.reason);
    return json;
}

Json accountStatePayload(const NuvraChatAccountState &state)
{
    // Starts as an array so that an account without JIDs gives [] and not null.
    Json ownJids = Json::array();
    for (const QString &jid : state.ownJids)
        ownJids.push_back(toStd(jid));
    return Json{{"auth", authSnapshotJson(state.authSnapshot)}, {"account", state.account}, {"own_jids", ownJids}};
}

std::optional<NuvraChatAuthStateReport> authStateReportOf(const Json &payload)
{
    const Json &auth = member(payload, "auth");
    if (!auth.is_object())
        return std::nullopt;
    NuvraChatAuthStateReport report;
    report.state = looseText(auth, "state");
    // Zero or less is left unset, so the engine keeps its last known generation: after 3, 0, 4 it
    // still compares 4 with 3 and sees a new session.
    const std::optional<qint64> generation = lenientInt(member(auth, "session_generation"));
    if (generation && *generation > 0)
        report.sessionGeneration = generation;
    return report;
}

} // namespace nuvra_chat::detail
