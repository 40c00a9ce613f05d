#pragma once

#include "database/sqlite/nuvra_chat_db_client.h"
#include "nuvra_chat_cache_ai_tables.h"
#include "nuvra_chat_cache_chat_tables.h"
#include "nuvra_chat_cache_nav_tables.h"
#include "nuvra_chat_cache_queries.h"

#include <memory>
#include <vector>

namespace nuvra_chat
{

// The cache database: the 17 table objects, the schema version with its
// create and upgrade steps, and the cache's queries. A client of the one
// database server of its file; the schema steps run on the server's
// connection when it first opens the file, before any other statement.
class NuvraChatLocalDb : public NuvraChatDbClient
{
public:
    static constexpr qint64 schemaVersion = 42;

    explicit NuvraChatLocalDb(std::shared_ptr<NuvraChatDbServer> server);
    ~NuvraChatLocalDb() override;

    const CacheAccountsTable cacheAccounts{this};
    const CacheChatsTable cacheChats{this};
    const CacheMessagesTable cacheMessages{this};
    const CacheContactsTable cacheContacts{this};
    const CacheCursorsTable cacheCursors{this};
    const CacheSendLedgerTable cacheSendLedger{this};
    const AiTablesTable aiTables{this};
    const AiTableColumnsTable aiTableColumns{this};
    const AiTableRowsTable aiTableRows{this};
    const AiTableProposalsTable aiTableProposals{this};
    const AiWorkbenchMessagesTable aiWorkbenchMessages{this};
    const AiRoutineRunsTable aiRoutineRuns{this};
    const AiUsageMonthlySummariesTable aiUsageMonthlySummaries{this};
    const NavsTable navs{this};
    const NavChatStatesTable navChatStates{this};
    const NavContextChatsTable navContextChats{this};
    const AiArtifactsTable aiArtifacts{this};

    // The 17 tables in creation order; no indexes or triggers.
    std::vector<const TableBase *> allSchemaEntities() const;

    // The navigation seed row "main" (insert-or-ignore).
    void ensureMainNavRow(NuvraChatDbSession &session) const;

    // One-shot message reads over a set of conversations. Chat ids are
    // normalised first; none left gives an empty answer without a statement.
    // Newest first; limit 0 or less: no limit.
    QCoro::Task<std::vector<CachedMessage>> getAiContextMessages(QStringList chatIds, std::optional<QDateTime> since,
                                                                 std::optional<QDateTime> until, qint64 limit);
    QCoro::Task<qint64> countMessagesForChatIds(QStringList chatIds, std::optional<QDateTime> since,
                                                std::optional<QDateTime> until);
    // One page of images and videos, oldest first; both bounds exclusive.
    QCoro::Task<std::vector<CachedMessage>> getChatMediaMessagesPage(QStringList chatIds,
                                                                     std::optional<QDateTime> since,
                                                                     std::optional<QDateTime> until, qint64 limit);
    // Moves the read mark of every chat whose id or JID is the given one,
    // never backwards.
    QCoro::Task<> applyChatReadMark(QString chatId, QDateTime markTime, bool isRead = true);
    QCoro::Task<> writeLastEventId();

    // Watched queries: a value now and after every committed write to the
    // tables each reads.
    Stream<std::vector<CachedChat>> watchChats(qint64 limit);
    Stream<std::optional<CachedAccount>> watchPrimaryAccount();
    Stream<std::vector<CachedContact>> watchContacts();
    Stream<CachedUnreadCounts> watchUnreadCounts();
    Stream<qint64> watchMessageCountForChatIds(QStringList chatIds);
    Stream<bool> watchMessageHeadStaleForChatIds(QStringList chatIds);
    Stream<std::vector<CachedMessageTypeCount>> watchMessageTypeCountsForChatIds(QStringList chatIds, QString search);
    Stream<QStringList> watchLinkedChatIdsForChat(QString chatId);
    // The newest messages of a conversation with the reactions in force on
    // them, narrowed by search text and type filter.
    Stream<std::vector<CachedMessage>> watchChatMessagesHeadForChatIds(QStringList chatIds, qint64 limit,
                                                                       QString search, QString typeFilter);

private:
    Stream<std::vector<CachedMessage>> watchMessagesHeadWithReactionsForChatIds(const QStringList &ids, qint64 limit,
                                                                                const QString &search);
    Stream<std::vector<CachedMessage>> watchTypedMessagesHeadForChatIds(const QStringList &ids, qint64 limit,
                                                                        const QString &search,
                                                                        const QString &typeFilter);
    Stream<std::vector<CachedMessage>> watchReactedMessagesHeadForChatIds(const QStringList &ids, qint64 limit,
                                                                          const QString &search);
    // withReactions: the statement reads detail::reactionRowsSql.
    Stream<std::vector<CachedMessage>> watchMessageRows(const QString &sql, const std::vector<SqlValue> &variables,
                                                        bool withReactions);

    // Runs when the server first opens the file: the create step for a new
    // file (user_version 0), the upgrade step for an older one.
    void migrate(NuvraChatDbSession &session) const;
    void createStep(NuvraChatDbSession &session) const;
    void upgradeStep(NuvraChatDbSession &session, qint64 from, qint64 to) const;
};

} // namespace nuvra_chat
