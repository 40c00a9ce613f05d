/*
 * Keeps routines as flagged rows of the workbench turns table, with the schedule as JSON and the
 * next due time beside it. The turn that carries the flag is the father of a series, and other
 * turns join the series by naming it in routineId. Saving resolves the father first, then writes
 * it, tags its answer and reads it back in one transaction; unsetting detaches the series but
 * leaves the config in place, so a dormant routine can still be loaded. Reads map rows through
 * routineFromRow, and the repair moves routines that ended up on run-generated turns back to their
 * father. Work runs on a database session through lambdas that capture the database pointer and
 * copies of their arguments.
 */
#include "nuvra_chat_routine_repository.h"

#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "data/ai/cache/nuvra_chat_local_ai_context_source.h"
#include "model/ai/nuvra_chat_table_proposal.h"
#include "data/controller/nuvra_chat_cache_hooks.h"
#include "model/nuvra_chat_chat_identity.h"
#include "model/nuvra_chat_chat_title.h"
#include "database/cache/nuvra_chat_cache_database.h"

#include <QSet>

namespace nuvra_chat
{

namespace
{

const QString kUserRole = QStringLiteral("user");
const QString kAssistantRole = QStringLiteral("assistant");

// The same order however many turns share a second (the stored precision).
const OrderingTerm kInsertionOrder{QStringLiteral("rowid")};

std::optional<AiWorkbenchMessage> workbenchRow(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                               const QString &id)
{
    const auto &turns = db.aiWorkbenchMessages;
    return session.getSingleOrNull(sql::select(turns).where(turns.id.equals(id)));
}

std::vector<NuvraChatRoutine> routinesOf(const std::vector<AiWorkbenchMessage> &rows)
{
    std::vector<NuvraChatRoutine> routines;
    routines.reserve(rows.size());
    for (const auto &row : rows)
        routines.push_back(detail::routineFromRow(row));
    return routines;
}

// Routines that are switched on and have a due time, soonest first, with the creation time and
// then the insertion order settling ties. Without a limit the whole list comes back.
std::vector<NuvraChatRoutine> scheduledRoutines(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                                std::optional<qint64> limit)
{
    const auto &turns = db.aiWorkbenchMessages;
    auto query = sql::select(turns)
                     .where(turns.isRoutine.equals(true) && turns.isScheduleOn.equals(true) &&
                            turns.routineNextDueAt.isNotNull())
                     .orderBy({turns.routineNextDueAt.asc(), turns.createdAt.asc(), kInsertionOrder});
    if (limit)
        query.limit(*limit);
    return routinesOf(session.get(query));
}

// The father of the series a turn belongs to: the turn itself unless it is
// a plain turn that names another routine.
QString resolveSeriesFather(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QString &seriesId)
{
    const QString id = trimWs(seriesId);
    // A blank id gives an empty father rather than a failure here; saveRoutine finds out when it
    // reads the turn back.
    if (id.isEmpty())
        return {};
    const auto row = workbenchRow(session, db, id);
    // One hop is enough because members name their father directly: for a plain turn B with
    // routineId A the answer is A. A turn that is itself a routine stays its own father, whatever
    // its routineId says. An unknown id is returned unchanged.
    if (row && !row->isRoutine) {
        const QString routineId = trimWs(row->routineId.value_or(QString()));
        if (!routineId.isEmpty())
            return routineId;
    }
    return id;
}

// Tags the assistant turn that answered the father's user turn as part of
// the series.
void tagPairedAssistant(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QString &fatherId,
                        const QDateTime &now)
{
    const auto father = workbenchRow(session, db, fatherId);
    // A father that is missing or was not written by the user has no answer to tag, so the save
    // goes on without one.
    if (!father || father->role != kUserRole)
        return;
    const auto &turns = db.aiWorkbenchMessages;
    // The answer is taken to be the first assistant turn of the same chat and mode that is not
    // older than the father. Equal times must count, since a question and its answer can share a
    // stored second; the id then makes the choice repeatable.
    const auto answers =
        session.get(sql::select(turns)
                        .where(turns.chatId.equals(father->chatId) && turns.mode.equals(father->mode) &&
                               turns.role.equals(kAssistantRole) && turns.createdAt.isBiggerOrEqual(father->createdAt))
                        .orderBy({turns.createdAt.asc(), turns.id.asc()})
                        .limit(1));
    if (answers.empty())
        return;
    AiWorkbenchMessagesCompanion tag;
    // The column can be null, hence the optional inside the member: a filled one stores the id,
    // while an empty one, as in unsetRoutine, stores null.
    tag.routineId = std::optional<QString>(fatherId);
    tag.updatedAt = now;
    session.write(sql::update(turns).where(turns.id.equals(answers.front().id)), tag);
}

// The genuine father of a run-generated turn: follow each turn's run to the
// routine it ran for until a turn that no run generated. A chain that loops
// or runs longer than 50 hops has none.
std::optional<QString> resolveGenuineFather(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                            AiWorkbenchMessage row)
{
    // The starting turn counts as visited, so a chain that leads back to it ends without a father.
    // Example: C came from run r2 of B, B from run r1 of A, and A has no run, so two hops lead
    // from C to A.
    QSet<QString> visited{row.id};
    for (int hops = 0; hops < 50; ++hops) {
        const QString runId = trimWs(row.routineRunId.value_or(QString()));
        if (runId.isEmpty())
            return row.id;
        const auto &runs = db.aiRoutineRuns;
        const auto run = session.getSingleOrNull(sql::select(runs).where(runs.id.equals(runId)));
        // A broken chain, with its run or its turn gone, gives no father; the repair then leaves
        // that routine as it is instead of guessing.
        if (!run)
            return std::nullopt;
        const QString routineId = trimWs(run->routineId);
        if (routineId.isEmpty() || routineId == row.id || visited.contains(routineId))
            return std::nullopt;
        visited.insert(routineId);
        const auto next = workbenchRow(session, db, routineId);
        if (!next)
            return std::nullopt;
        row = *next;
    }
    return std::nullopt;
}

// The user's own jids as one set without duplicates. A blank account id drops the filter and
// gathers them from all cached accounts, so callers that mean one account must pass its id.
QSet<QString> loadOwnJids(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QString &accountId)
{
    const QString id = trimWs(accountId);
    auto query = sql::select(db.cacheAccounts);
    if (!id.isEmpty())
        query.where(db.cacheAccounts.id.equals(id));
    QSet<QString> ids;
    for (const auto &account : session.get(query)) {
        const QString text = trimWs(account.ownJidsJson);
        if (text.isEmpty())
            continue;
        const auto decoded = tryParseJson(text);
        // A text that does not parse, or is no array, skips this account and keeps the ids of the
        // others; the title must not fail over one bad row.
        if (!decoded || !decoded->is_array())
            continue;
        for (const Json &element : *decoded) {
            if (element.is_null())
                continue;
            const QString jid = trimWs(detail::jsonText(element));
            if (!jid.isEmpty())
                ids.insert(jid);
        }
    }
    return ids;
}

// Contacts that may name the chat, found in two steps: those whose jid or phone jid matches the
// chat, then those listed under a phone jid the first step turned up. Example: a chat with jid X
// finds contact X with phone jid P, and the second query adds the contact whose jid is P.
NuvraChatContactsByJid loadContactsForChat(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                           const NuvraChatChat &chat)
{
    QStringList keys;
    // A chat may be stored under its raw or its canonical jid, so both forms of jid and id are
    // looked up. Repeats are dropped, as jid and id are often equal, for one in chats built by
    // chatTitleIn without a cached row.
    for (const QString &value :
         {trimWs(chat.jid), trimWs(chat.id), detail::canonicalJID(chat.jid), detail::canonicalJID(chat.id)}) {
        if (!value.isEmpty() && !keys.contains(value))
            keys << value;
    }
    if (keys.isEmpty())
        return {};
    const auto &contacts = db.cacheContacts;
    const auto first =
        session.get(sql::select(contacts).where(contacts.jid.isIn(keys) || contacts.phoneJid.isIn(keys)));
    QStringList phoneIds;
    for (const auto &contact : first) {
        const QString phone = trimWs(contact.phoneJid);
        // Phone jids already among the keys were covered by the first query; asking again would
        // add the same rows twice.
        if (!phone.isEmpty() && !keys.contains(phone) && !phoneIds.contains(phone))
            phoneIds << phone;
    }
    std::vector<CachedContact> all = first;
    if (!phoneIds.isEmpty()) {
        const auto second = session.get(sql::select(contacts).where(contacts.jid.isIn(phoneIds)));
        all.insert(all.end(), second.begin(), second.end());
    }
    NuvraChatContactsByJid byJid;
    for (const auto &row : all) {
        const NuvraChatContact contact = detail::cachedContactToModel(row);
        const QString jid = trimWs(row.jid);
        // The exact jid is entered without a check, whereas the canonical form fills a free place
        // and never displaces an entry made before it.
        if (!jid.isEmpty())
            byJid.insert(jid, contact);
        const QString canonical = detail::canonicalJID(row.jid);
        if (!canonical.isEmpty() && !byJid.contains(canonical))
            byJid.insert(canonical, contact);
    }
    return byJid;
}

// Works for chats the cache does not know too: a bare chat is then built from the id alone, and
// contacts can still supply its title. A blank id gives an empty title.
QString chatTitleIn(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QString &chatId)
{
    const QString id = trimWs(chatId);
    if (id.isEmpty())
        return {};
    const auto cached = session.getSingleOrNull(sql::select(db.cacheChats).where(db.cacheChats.id.equals(id)));
    NuvraChatChat chat;
    if (cached) {
        chat.id = cached->id;
        chat.accountId = cached->accountId;
        chat.jid = cached->jid;
        chat.name = cached->name;
        chat.displayName = cached->displayName;
        chat.isGroup = cached->isGroup;
        chat.lastMessageAt = cached->lastMessageAt.value_or(epochLocal());
    } else {
        chat.id = id;
        chat.jid = id;
        // Without a cached row the group flag has to come from the id itself, by its server part
        // after the @.
        chat.isGroup = id.endsWith(QString(QLatin1Char('@')) + kNuvraChatGroupJidServer);
        chat.lastMessageAt = epochLocal();
    }
    chat.readMarkRead = true;
    // A chat without a cached row has no account id, and loadOwnJids would read a blank one as all
    // accounts, so the lookup is skipped.
    const QSet<QString> ownIds = cached ? loadOwnJids(session, db, chat.accountId) : QSet<QString>();
    return resolveNuvraChatChatTitle(chat, loadContactsForChat(session, db, chat),
                                     QStringList(ownIds.cbegin(), ownIds.cend()));
}

// An empty text means the schedule is usable. Call it after the days are normalized, so that a
// list left empty by that step is caught as well.
QString scheduleWithoutDaysError(const NuvraChatRoutineConfig &config)
{
    if (config.scheduleKind == NuvraChatRoutineScheduleKind::weekly && config.scheduleWeekdays.isEmpty())
        return QStringLiteral("Choose at least one day of the week for a weekly routine.");
    if (config.scheduleKind == NuvraChatRoutineScheduleKind::monthly && config.scheduleMonthDays.isEmpty())
        return QStringLiteral("Choose at least one day of the month for a monthly routine.");
    return {};
}

} // namespace

namespace detail
{

// Does not check isRoutine: loadDormantRoutine relies on this to read the config of a turn that is
// no longer a routine.
NuvraChatRoutine routineFromRow(const AiWorkbenchMessage &row)
{
    return {row.id, row.chatId, row.isScheduleOn, NuvraChatRoutineConfig::fromJsonString(row.routineConfigJson),
            row.routineNextDueAt};
}

} // namespace detail

NuvraChatRoutineRepository::NuvraChatRoutineRepository(NuvraChatLocalDb &db) : m_db(db) {}

// Defined here because destroying the owned context source needs its complete type.
NuvraChatRoutineRepository::~NuvraChatRoutineRepository() = default;

// Built on the first call and reused afterwards. The repository owns it, so the reference is valid
// no longer than the repository.
NuvraChatLocalAiContextSource &NuvraChatRoutineRepository::contextSource()
{
    if (!m_contextSource)
        m_contextSource = std::make_unique<NuvraChatLocalAiContextSource>(m_db);
    return *m_contextSource;
}

QCoro::Task<NuvraChatRoutine> NuvraChatRoutineRepository::saveRoutine(NuvraChatRoutineDraft draft)
{
    NuvraChatRoutineConfig config = draft.config;
    config.scheduleWeekdays = detail::normalizeRoutineWeekdays(config.scheduleWeekdays);
    config.scheduleMonthDays = detail::normalizeRoutineMonthDays(config.scheduleMonthDays);
    // Such a routine would never be due; the user must hear why now.
    if (const QString error = scheduleWithoutDaysError(config); !error.isEmpty())
        throw StateError(error);

    // One clock reading serves both the due time and updatedAt, so the two agree.
    const QDateTime now = appClock().now();
    std::optional<QDateTime> nextDueAt;
    // With the schedule off the due time stays empty and is written as null below, which clears
    // the one from an earlier save.
    if (draft.scheduleOn)
        nextDueAt = nextDueAtFor(now, config.scheduleKind, config.scheduleMonthDays, config.skipDates,
                                 config.scheduleTimes, config.scheduleWeekdays);
    const NuvraChatLocalDb *db = &m_db;
    auto save = m_db.transaction([db, draft, config, nextDueAt, now](NuvraChatDbSession &session) {
        const QString fatherId = resolveSeriesFather(session, *db, draft.seriesId);
        const auto &turns = db->aiWorkbenchMessages;
        AiWorkbenchMessagesCompanion routine;
        routine.isRoutine = true;
        routine.isScheduleOn = draft.scheduleOn;
        routine.routineConfigJson = config.toJsonString();
        routine.routineNextDueAt = nextDueAt;
        // The father names itself, so a single match on routineId covers the whole series, father
        // included.
        routine.routineId = std::optional<QString>(fatherId);
        routine.updatedAt = now;
        session.write(sql::update(turns).where(turns.id.equals(fatherId)), routine);
        tagPairedAssistant(session, *db, fatherId, now);
        // An update that matches no row is not an error in SQL, so reading the turn back is what
        // reveals an unknown father id. It also returns the routine as stored rather than as
        // drafted.
        const auto saved = session.getSingleOrNull(
            sql::select(turns).where(turns.id.equals(fatherId) && turns.isRoutine.equals(true)));
        if (!saved)
            throw StateError(QStringLiteral("Routine was not saved: ") + fatherId);
        return detail::routineFromRow(*saved);
    });
    co_return co_await std::move(save);
}

// Turns a routine back into a plain turn and dissolves its series. The config is deliberately not
// in the update: loadDormantRoutine needs it later. A blank id does nothing.
QCoro::Task<> NuvraChatRoutineRepository::unsetRoutine(QString id)
{
    const QString routineId = trimWs(id);
    if (routineId.isEmpty())
        co_return;
    const QDateTime now = appClock().now();
    const NuvraChatLocalDb *db = &m_db;
    auto unset = m_db.transaction([db, routineId, now](NuvraChatDbSession &session) {
        const auto &turns = db->aiWorkbenchMessages;
        AiWorkbenchMessagesCompanion detached;
        // The empty optional writes null. The father carries its own id here after a save, so this
        // detaches it along with the members.
        detached.routineId = std::optional<QString>();
        session.write(sql::update(turns).where(turns.routineId.equals(routineId)), detached);
        AiWorkbenchMessagesCompanion dormant;
        dormant.isRoutine = false;
        dormant.isScheduleOn = false;
        dormant.routineNextDueAt = std::optional<QDateTime>();
        dormant.updatedAt = now;
        session.write(sql::update(turns).where(turns.id.equals(routineId)), dormant);
    });
    co_await std::move(unset);
}

QCoro::Task<std::optional<NuvraChatRoutine>> NuvraChatRoutineRepository::loadRoutine(QString id) const
{
    const QString routineId = trimWs(id);
    if (routineId.isEmpty())
        co_return std::nullopt;
    const auto &turns = m_db.aiWorkbenchMessages;
    auto query = sql::select(turns).where(turns.id.equals(routineId) && turns.isRoutine.equals(true)).limit(1);
    const auto rows = co_await m_db.get(query);
    if (rows.empty())
        co_return std::nullopt;
    co_return detail::routineFromRow(rows.front());
}

// Finds the turn whether or not it is still a routine. What counts is a stored config: a blank one
// or an empty object means there is nothing to restore, and the result is none.
QCoro::Task<std::optional<NuvraChatRoutine>> NuvraChatRoutineRepository::loadDormantRoutine(QString id) const
{
    const QString routineId = trimWs(id);
    if (routineId.isEmpty())
        co_return std::nullopt;
    const auto &turns = m_db.aiWorkbenchMessages;
    auto query = sql::select(turns).where(turns.id.equals(routineId)).limit(1);
    const auto rows = co_await m_db.get(query);
    if (rows.empty())
        co_return std::nullopt;
    const QString config = trimWs(rows.front().routineConfigJson);
    if (config.isEmpty() || config == QLatin1String("{}"))
        co_return std::nullopt;
    co_return detail::routineFromRow(rows.front());
}

QCoro::Task<std::vector<NuvraChatRoutine>> NuvraChatRoutineRepository::loadScheduledRoutines() const
{
    // This is no coroutine and may return before the query runs, so the lambda holds copies and no
    // reference to a local. The list stops at 100 routines, unlike the watched one.
    const NuvraChatLocalDb *db = &m_db;
    return m_db.run([db](NuvraChatDbSession &session) { return scheduledRoutines(session, *db, 100); });
}

Stream<std::vector<NuvraChatRoutine>> NuvraChatRoutineRepository::watchScheduledRoutines() const
{
    const NuvraChatLocalDb *db = &m_db;
    return m_db.watchQuery<std::vector<NuvraChatRoutine>>(
        {m_db.aiWorkbenchMessages.actualTableName()},
        [db](NuvraChatDbSession &session) { return scheduledRoutines(session, *db, std::nullopt); });
}

Stream<std::vector<NuvraChatRoutine>> NuvraChatRoutineRepository::watchRoutinesForChat(const QString &chatId) const
{
    const QString id = trimWs(chatId);
    // A blank chat id cannot match a chat, so the stream gives one empty list and no query is
    // watched.
    if (id.isEmpty())
        return NuvraChatDbClient::singleValue(std::vector<NuvraChatRoutine>());
    const NuvraChatLocalDb *db = &m_db;
    return m_db.watchQuery<std::vector<NuvraChatRoutine>>(
        {m_db.aiWorkbenchMessages.actualTableName()}, [db, id](NuvraChatDbSession &session) {
            const auto &turns = db->aiWorkbenchMessages;
            // Switched-on routines lead, because true sorts after false and the order is
            // descending; within each group the earliest due time comes first.
            return routinesOf(session.get(sql::select(turns)
                                              .where(turns.chatId.equals(id) && turns.isRoutine.equals(true))
                                              .orderBy({turns.isScheduleOn.desc(), turns.routineNextDueAt.asc(),
                                                        turns.createdAt.asc(), kInsertionOrder})));
        });
}

// Routines due now, the longest overdue first, up to the limit. A run still marked as running
// holds its routine back, so a pass must reconcile abandoned runs before it calls this, or a
// routine whose process died would stay out.
QCoro::Task<std::vector<NuvraChatRoutine>> NuvraChatRoutineRepository::loadDueRoutines(int limit) const
{
    const QDateTime now = appClock().now();
    const NuvraChatLocalDb *db = &m_db;
    return m_db.run([db, now, limit](NuvraChatDbSession &session) {
        // A routine whose run is still going is not due again, whichever
        // process (app or background pass) runs it.
        const QString sql = QStringLiteral("SELECT * FROM ai_workbench_messages "
                                           "WHERE is_routine = 1 AND is_schedule_on = 1 "
                                           "AND routine_next_due_at IS NOT NULL AND routine_next_due_at <= ? "
                                           "AND id NOT IN (SELECT routine_id FROM ai_routine_runs WHERE status = ?) "
                                           "ORDER BY routine_next_due_at ASC, rowid ASC LIMIT ?");
        // The values follow the order of the question marks: time, status, limit. Due times are
        // stored as Unix seconds and the bound is inclusive: at 1000 a routine due at 1000 is
        // taken, one due at 1001 is not.
        const auto rows =
            session.customSelect(sql, {SqlValue(toUnixSeconds(now)),
                                       SqlValue(toWire(NuvraChatRoutineRunStatus::running)), SqlValue(qint64(limit))});
        std::vector<NuvraChatRoutine> routines;
        for (const auto &row : rows)
            routines.push_back(detail::routineFromRow(db->aiWorkbenchMessages.map(row)));
        return routines;
    });
}

// Moves routines that sit on run-generated turns back to the turn that began the series, and
// returns how many were moved. Running it again finds nothing more to do for those, since they
// lose the routine flag.
QCoro::Task<int> NuvraChatRoutineRepository::repairForkedRoutines()
{
    const NuvraChatLocalDb *db = &m_db;
    auto repair = m_db.run([db](NuvraChatDbSession &session) {
        const auto &turns = db->aiWorkbenchMessages;
        // Oldest first matters: when two forks share a father that is no routine yet, the older
        // one passes on its schedule.
        const auto forked = session.get(sql::select(turns)
                                            .where(turns.isRoutine.equals(true) && turns.routineRunId.isNotNull())
                                            .orderBy({turns.createdAt.asc(), kInsertionOrder}));
        int repaired = 0;
        for (const auto &row : forked) {
            const auto fatherId = resolveGenuineFather(session, *db, row);
            // A run id that is blank but not null makes the turn its own father; there is nothing
            // to move then.
            if (!fatherId || *fatherId == row.id)
                continue;
            // Read anew for each fork, so that a father which took over a schedule earlier in this
            // loop is seen as a routine.
            const auto father = workbenchRow(session, *db, *fatherId);
            if (!father)
                continue;
            const QDateTime now = appClock().now();
            // Each fork moves in a transaction of its own, so its turns, runs and schedule change
            // together.
            session.transaction([&](NuvraChatDbSession &s) {
                AiWorkbenchMessagesCompanion series;
                series.routineId = std::optional<QString>(*fatherId);
                s.write(sql::update(turns).where(turns.routineId.equals(row.id)), series);

                const auto &runs = db->aiRoutineRuns;
                AiRoutineRunsCompanion run;
                run.routineId = *fatherId;
                run.updatedAt = now;
                // The runs follow the father, which keeps the history in one place and shortens
                // later chains: once B is folded into A, a fork C made by a run of B reaches A in
                // one hop.
                s.write(sql::update(runs).where(runs.routineId.equals(row.id)), run);

                // A father that is already a routine keeps its own config and due time; the fork's
                // schedule is dropped with its flags below.
                if (!father->isRoutine) {
                    AiWorkbenchMessagesCompanion takeOver;
                    takeOver.isRoutine = true;
                    takeOver.isScheduleOn = row.isScheduleOn;
                    takeOver.routineConfigJson = row.routineConfigJson;
                    takeOver.routineNextDueAt = row.routineNextDueAt;
                    takeOver.routineId = std::optional<QString>(*fatherId);
                    takeOver.updatedAt = now;
                    s.write(sql::update(turns).where(turns.id.equals(*fatherId)), takeOver);
                }

                AiWorkbenchMessagesCompanion plain;
                plain.isRoutine = false;
                plain.isScheduleOn = false;
                plain.routineNextDueAt = std::optional<QDateTime>();
                // The former fork stays in the series as a plain turn, so a later save on it is
                // led to the father by resolveSeriesFather and does not fork again.
                plain.routineId = std::optional<QString>(*fatherId);
                plain.updatedAt = now;
                s.write(sql::update(turns).where(turns.id.equals(row.id)), plain);
            });
            ++repaired;
        }
        return repaired;
    });
    co_return co_await std::move(repair);
}

QCoro::Task<QString> NuvraChatRoutineRepository::loadChatTitle(QString chatId) const
{
    const NuvraChatLocalDb *db = &m_db;
    return m_db.run([db, chatId](NuvraChatDbSession &session) { return chatTitleIn(session, *db, chatId); });
}

} // namespace nuvra_chat
