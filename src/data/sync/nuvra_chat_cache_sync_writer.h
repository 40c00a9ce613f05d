#pragma once

#include "core/nuvra_chat_json.h"
#include "model/nuvra_chat_chat_records.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace nuvra_chat
{

class NuvraChatDbSession;
class NuvraChatLocalDb;
struct CachedMessage;
struct CacheMessagesCompanion;

namespace detail
{

// The account id of the one linked account; fills every id that arrives empty.
inline constexpr QLatin1StringView kNuvraChatDefaultAccountId{"default"};

// One send-ledger report; the texts are trimmed and the id is not empty.
struct NuvraChatSendLedgerUpdate {
    QString accountId;
    QString chatId;
    QString id;
    QString lastError;
    QString ledgerText;
    QString origin;
    QString status;
    QString whatsAppMessageId;

    bool operator==(const NuvraChatSendLedgerUpdate &) const = default;
};

// The merges through which every sidecar report reaches the chat tables. Each
// reads the stored row, merges it field by field with the report and writes
// the result with one upsert, so that a later report with empty fields never
// erases what a fuller one stored, a deleted message keeps its place, and
// read marks and last-message times only move forward. Runs on the database
// thread inside whatever transaction the caller opened; failures propagate.
class NuvraChatCacheSyncWriter
{
public:
    NuvraChatCacheSyncWriter(NuvraChatDbSession &session, const NuvraChatLocalDb &db);

    void upsertMessage(const NuvraChatMessage &message);
    // Writes the messages in order exactly as upsertMessage would one by one,
    // but reads their stored rows with a few statements instead of one each.
    void upsertMessages(const std::vector<const NuvraChatMessage *> &messages);
    // Status-feed and channel chats, and chats without an id, are not written.
    void upsertChat(const NuvraChatChat &chat);
    void bumpChatLastMessage(const QString &chatId, const QDateTime &time);
    // Moves each chat's last message forward to the newest of its times, one
    // write per chat, in the order the chats first appear; empty chat ids and
    // missing times are skipped.
    void bumpChatsToNewest(const std::vector<std::pair<QString, QDateTime>> &chatTimes);
    // A contact without a JID is not written.
    void upsertContact(const NuvraChatContact &contact);
    // The account row from an account reply or an account event; nothing is
    // written without a state or a JID. The state written, or empty.
    QString upsertAccountState(const Json &payload, std::optional<bool> fallbackCanSend = std::nullopt,
                               const QString &fallbackState = {});
    void upsertSendLedger(const NuvraChatSendLedgerUpdate &update);

    std::optional<QDateTime> latestMessageTimestampForChat(const QString &chatId);
    bool hasMessage(const QString &id);

private:
    // The message merged over its stored row (none for a new message).
    static CacheMessagesCompanion messageRow(const NuvraChatMessage &message, const CachedMessage *old);

    NuvraChatDbSession &m_session;
    const NuvraChatLocalDb &m_db;
};

// The later of two times; the other one when either is missing, the first
// one when both are the same instant.
std::optional<QDateTime> maxDateTime(const std::optional<QDateTime> &a, const std::optional<QDateTime> &b);
// The type, trimmed and lower-cased, is "deleted".
bool isDeletedMessageType(const QString &type);
// False for the epoch, which stands for a time the sidecar did not give, and
// for the other forms of a missing time.
bool hasUsableTime(const QDateTime &time);

} // namespace detail

} // namespace nuvra_chat
