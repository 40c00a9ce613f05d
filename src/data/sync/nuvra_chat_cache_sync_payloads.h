#pragma once

#include "auth/nuvra_chat_account_state.h"
#include "core/nuvra_chat_json.h"
#include "model/nuvra_chat_chat_records.h"
#include "nuvra_chat_cache_sync_writer.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <string_view>
#include <vector>

// Readers of the sidecar's event payloads and account reply, as the sync
// engine takes them. A member that must be a text or nothing and holds
// another kind throws JsonTypeError, which drops the event it came with.

namespace nuvra_chat::detail
{

// The object elements of a member list, in order; other elements are
// skipped, and a missing member or one that is not a list gives none.
std::vector<Json> mapListField(const Json &object, std::string_view key);

// A linked-identity id tied to its phone-number id; mappings without a
// linked-identity id are skipped.
QList<NuvraChatContact> contactsFromIdentityMappings(const std::vector<Json> &mappings);
// The people of history-sync conversations; conversations without an id,
// and groups, are skipped.
QList<NuvraChatContact> contactsFromHistoryConversations(const std::vector<Json> &conversations);

// What a "history_sync_batch" event carries: its chats, then its contacts,
// identity mappings and conversations as contacts; entries without an id are
// dropped. None when the payload holds no batch object.
struct NuvraChatHistorySyncBatch {
    QList<NuvraChatChat> chats;
    QList<NuvraChatContact> contacts;
};
std::optional<NuvraChatHistorySyncBatch> historySyncBatchFromPayload(const Json &payload);

// A read mark to move forward.
struct NuvraChatReadMark {
    QString chatId;
    QDateTime time;
    bool isRead = true;

    bool operator==(const NuvraChatReadMark &) const = default;
};
// The user's own read receipt from another device; none for any other
// receipt, a blank chat id or a time that does not parse.
std::optional<NuvraChatReadMark> readMarkFromReceipt(const Json &payload);
// A chat's read state; none without a chat id or a time that parses.
std::optional<NuvraChatReadMark> readMarkFromChatRead(const Json &payload);

// The ledger row a "send.sent" or "send.failed" event reports; none without
// a ledger id.
std::optional<NuvraChatSendLedgerUpdate> sendLedgerUpdateFromEvent(const QString &type, const Json &payload);

// The auth snapshot in the form the account upsert reads: "qr_code" and
// "reason" only when they are not empty.
Json authSnapshotJson(const NuvraChatAuthSnapshot &snapshot);
// The account reply as an account payload: "auth", "account", "own_jids".
Json accountStatePayload(const NuvraChatAccountState &state);

// The link state and session generation of an "auth.state" event; none when
// its "auth" member is not an object. A generation the event does not give
// (or gives as 0 or less) is unknown.
struct NuvraChatAuthStateReport {
    QString state;
    std::optional<qint64> sessionGeneration;
};
std::optional<NuvraChatAuthStateReport> authStateReportOf(const Json &payload);

} // namespace nuvra_chat::detail
