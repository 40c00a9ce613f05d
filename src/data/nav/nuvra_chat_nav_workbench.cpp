/*
 * Keeps the log of AI workbench turns, stores the artifacts that answers leave behind, and records
 * which artifact, table or proposal a chat has selected. The methods trim the ids of chats and
 * turns they are given, take the time and make new ids first, then pass copies to a job on the
 * database; where a blank id rules the work out, they return a ready result without a job. An
 * assistant turn can be appended as processing and is later finished through its id, which may
 * link an artifact or a table proposal. Selections live in the chat's state row, which has to
 * exist before it is updated, so the selecting paths ensure it first.
 */
#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "nuvra_chat_nav_repository.h"

namespace nuvra_chat
{

namespace
{

// These are the values stored in the role column. The SQL of watchRoutineSeriesTurnCounts spells
// 'user' out itself, so a change here has to be made there too.
const QString userRole = QStringLiteral("user");
const QString assistantRole = QStringLiteral("assistant");

// Blank covers whitespace as well as empty text. Other text passes through unchanged and is not
// checked for being JSON.
QString jsonOrEmptyObject(const QString &json)
{
    return isBlank(json) ? QStringLiteral("{}") : json;
}

// None, empty and whitespace-only text all become none, so a nullable column gets null instead of
// a blank string; " a1 " becomes "a1".
std::optional<QString> trimmedOrNone(const std::optional<QString> &text)
{
    if (!text || isBlank(*text))
        return std::nullopt;
    return trimWs(*text);
}

// Order and duplicates are kept, and an empty list gives an empty array, not null.
QString jsonArrayOf(const QStringList &texts)
{
    Json array = Json::array();
    for (const auto &text : texts)
        array.push_back(toStd(text));
    return writeJsonCompact(array);
}

// The stored time has whole seconds: turns written within one second keep
// the order in which they were written through the row id.
OrderingTerm writtenOrder(bool descending)
{
    // The direction must match that of createdAt beside it; otherwise turns of the same second
    // would come out in the reverse order of the rest.
    return {QStringLiteral("rowid"), descending};
}

std::optional<AiWorkbenchMessage> loadTurn(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QString &id)
{
    return session.getSingleOrNull(sql::select(db.aiWorkbenchMessages).where(db.aiWorkbenchMessages.id.equals(id)));
}

// Writes just the columns set in the partial row; the others keep their values. An id without a
// row matches nothing, so nothing is created.
void updateTurn(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QString &id,
                AiWorkbenchMessagesCompanion partial)
{
    session.write(sql::update(db.aiWorkbenchMessages).where(db.aiWorkbenchMessages.id.equals(id)), partial);
}

// Each kind has its own column. Only the one for this kind is set, so selecting a new summary
// leaves the chat's selected reply as it was.
NavChatStatesCompanion artifactSelection(NuvraChatAiArtifactKind kind, const QString &artifactId, const QDateTime &time)
{
    NavChatStatesCompanion partial;
    switch (kind) {
    case NuvraChatAiArtifactKind::summary:
        partial.selectedSummaryArtifactId = std::optional(artifactId);
        break;
    case NuvraChatAiArtifactKind::reply:
        partial.selectedReplyArtifactId = std::optional(artifactId);
        break;
    case NuvraChatAiArtifactKind::tableExplanation:
        partial.selectedTableExplanationArtifactId = std::optional(artifactId);
        break;
    }
    partial.updatedAt = time;
    return partial;
}

// This is a plain update: without a state row for the chat it changes nothing and reports nothing.
// Callers therefore ensure the row, or have just loaded it, in the same transaction.
void storeChatState(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QString &chatId,
                    const NavChatStatesCompanion &partial)
{
    session.write(
        sql::update(db.navChatStates)
            .where(db.navChatStates.navId.equals(detail::mainNavId) && db.navChatStates.chatId.equals(chatId)),
        partial);
}

// None stands for both a missing navigation row and a row without a selection. The id comes back
// as stored, so callers that need it trimmed do that themselves.
std::optional<QString> selectedChatIdOf(NuvraChatDbSession &session, const NuvraChatLocalDb &db)
{
    const auto nav = session.getSingleOrNull(sql::select(db.navs).where(db.navs.id.equals(detail::mainNavId)));
    return nav ? nav->selectedChatId : std::nullopt;
}

} // namespace

QCoro::Task<std::optional<AiWorkbenchMessage>>
NuvraChatNavRepository::appendAiWorkbenchUserMessage(QString chatId, NuvraChatNavAiMode mode, QString prompt,
                                                     QString messageText)
{
    const QString chat = trimWs(chatId);
    if (chat.isEmpty())
        return detail::readyTask<std::optional<AiWorkbenchMessage>>(std::nullopt);
    const QDateTime time = appClock().now();
    // The id is made here, before the job starts, so the counter behind newId is not touched from
    // the database thread.
    auto row = AiWorkbenchMessagesCompanion::insert(newId(QStringLiteral("ai-msg")), chat, toWire(mode), userRole);
    row.messageText = messageText;
    row.prompt = prompt;
    row.resultJson = QStringLiteral("{}");
    // An empty optional assigned to a nullable column is a value, null, and differs from leaving
    // the column unset.
    row.routineId = std::optional<QString>();
    row.routineRunId = std::optional<QString>();
    row.status = toWire(NuvraChatAiWorkbenchStatus::active);
    row.createdAt = time;
    row.updatedAt = time;
    const NuvraChatLocalDb *db = &m_db;
    return m_db.run([db, row](NuvraChatDbSession &session) {
        session.insert(db->aiWorkbenchMessages, row);
        // The row is read back instead of being rebuilt from the input, so the caller sees what
        // the cache holds, such as times in whole seconds.
        return loadTurn(session, *db, row.id.value());
    });
}

QCoro::Task<std::optional<AiWorkbenchMessage>>
NuvraChatNavRepository::appendPendingAiWorkbenchAssistant(QString chatId, std::optional<QString> id,
                                                          NuvraChatNavAiMode mode, std::optional<QString> sourceTurnId)
{
    const QString chat = trimWs(chatId);
    if (chat.isEmpty())
        return detail::readyTask<std::optional<AiWorkbenchMessage>>(std::nullopt);
    const QDateTime time = appClock().now();
    // A caller's own id is used trimmed, which lets it address the turn before this task is done;
    // a missing or blank one is replaced by a generated id.
    const QString turnId = trimmedOrNone(id).value_or(QString());
    auto row = AiWorkbenchMessagesCompanion::insert(turnId.isEmpty() ? newId(QStringLiteral("ai-msg")) : turnId, chat,
                                                    toWire(mode), assistantRole);
    row.resultJson = QStringLiteral("{}");
    row.sourceAiMessageId = trimmedOrNone(sourceTurnId);
    row.routineId = std::optional<QString>();
    row.routineRunId = std::optional<QString>();
    // The turn stays processing until completeAiWorkbenchAssistant or a status update changes it.
    // Until then markLatestActiveTableMessageStatus passes it over, as that looks for active
    // turns.
    row.status = toWire(NuvraChatAiWorkbenchStatus::processing);
    row.createdAt = time;
    row.updatedAt = time;
    const NuvraChatLocalDb *db = &m_db;
    // A plain insert: an id that is already taken fails the call.
    return m_db.run([db, row](NuvraChatDbSession &session) {
        session.insert(db->aiWorkbenchMessages, row);
        return loadTurn(session, *db, row.id.value());
    });
}

QCoro::Task<std::vector<AiWorkbenchMessage>>
NuvraChatNavRepository::appendAiWorkbenchTurn(QString chatId, QString resultJson, NuvraChatNavAiMode mode)
{
    const QString chat = trimWs(chatId);
    if (chat.isEmpty())
        return detail::readyTask(std::vector<AiWorkbenchMessage>());
    const QDateTime time = appClock().now();
    // Both ids are needed before either row is written, because the assistant row names the user
    // row as its source.
    const QString userId = newId(QStringLiteral("ai-msg"));
    const QString assistantId = newId(QStringLiteral("ai-msg"));

    auto user = AiWorkbenchMessagesCompanion::insert(userId, chat, toWire(mode), userRole);
    user.messageText = QStringLiteral("Polish this table schema.");
    user.resultJson = QStringLiteral("{}");
    user.status = toWire(NuvraChatAiWorkbenchStatus::active);
    user.createdAt = time;
    user.updatedAt = time;

    // The answer is stored with the question's time (the cache keeps whole
    // seconds); the write order keeps it after its question.
    const QDateTime &answered = time;
    auto assistant = AiWorkbenchMessagesCompanion::insert(assistantId, chat, toWire(mode), assistantRole);
    assistant.resultJson = jsonOrEmptyObject(resultJson);
    assistant.artifactId = std::optional<QString>();
    assistant.tableProposalId = std::optional<QString>();
    assistant.sourceAiMessageId = std::optional(userId);
    assistant.status = toWire(NuvraChatAiWorkbenchStatus::active);
    assistant.createdAt = answered;
    // The answer is already there, so the turn is stored as active and completed at once and skips
    // the processing state.
    assistant.completedAt = std::optional(answered);
    assistant.updatedAt = answered;

    const NuvraChatLocalDb *db = &m_db;
    return m_db.transaction([db, user, assistant](NuvraChatDbSession &session) {
        // The question has to go in first: both rows carry the same time, so the row id alone
        // decides which one is shown first. The transaction keeps a question from being stored
        // without its answer if the second insert fails.
        session.insert(db->aiWorkbenchMessages, user);
        session.insert(db->aiWorkbenchMessages, assistant);
        const auto &t = db->aiWorkbenchMessages;
        return session.get(sql::select(t)
                               .where(t.id.isIn(QStringList{user.id.value(), assistant.id.value()}))
                               .orderBy({t.createdAt.asc(), writtenOrder(false)}));
    });
}

// Finishes a turn by overwriting its result, links, status and completion time in one update. With
// the default completion the turn becomes active, both links become null and its message text is
// left alone.
QCoro::Task<> NuvraChatNavRepository::completeAiWorkbenchAssistant(QString turnId, QString resultJson,
                                                                   NuvraChatAiWorkbenchCompletion completion)
{
    const QDateTime time = appClock().now();
    AiWorkbenchMessagesCompanion partial;
    partial.resultJson = jsonOrEmptyObject(resultJson);
    // The two links are assigned without a check, so none reaches the column as null. The message
    // text below is assigned only when given, as an unset column is not written.
    partial.artifactId = completion.artifactId;
    partial.tableProposalId = completion.tableProposalId;
    if (completion.messageText)
        partial.messageText = *completion.messageText;
    partial.status = toWire(completion.status);
    partial.completedAt = std::optional(time);
    // Setting this here makes writeTurn keep it, so the completion and update times are the same
    // instant.
    partial.updatedAt = time;
    return writeTurn(turnId, partial);
}

// Only the status and updated_at change; a completion time or its absence stays as it was, even
// when the new status ends the turn.
QCoro::Task<> NuvraChatNavRepository::updateAiWorkbenchMessageStatus(QString turnId, NuvraChatAiWorkbenchStatus status)
{
    AiWorkbenchMessagesCompanion partial;
    partial.status = toWire(status);
    return writeTurn(turnId, partial);
}

// Replaces the whole stored result, with blank text stored as an empty object. The status and the
// links are not touched.
QCoro::Task<> NuvraChatNavRepository::updateAiWorkbenchMessageResultJson(QString turnId, QString resultJson)
{
    AiWorkbenchMessagesCompanion partial;
    partial.resultJson = jsonOrEmptyObject(resultJson);
    return writeTurn(turnId, partial);
}

QCoro::Task<> NuvraChatNavRepository::writeTurn(const QString &turnId, AiWorkbenchMessagesCompanion partial)
{
    const QString id = trimWs(turnId);
    if (id.isEmpty())
        return detail::readyTask();
    // A time the caller has set wins; the status and result updates leave it unset and get the
    // current time here.
    if (!partial.updatedAt.present())
        partial.updatedAt = appClock().now();
    const NuvraChatLocalDb *db = &m_db;
    // The job may run after this function has returned, so it holds its own copies of the id and
    // the partial row and not the turnId reference.
    return m_db.run([db, id, partial](NuvraChatDbSession &session) { updateTurn(session, *db, id, partial); });
}

// Finds the newest active assistant turn of mode table and changes it in the same transaction, so
// no other write can come between the choice and the update. If answers A and B are both active
// and B is newer, a call with a status other than active changes B, and the next such call reaches
// A.
QCoro::Task<std::optional<QString>>
NuvraChatNavRepository::markLatestActiveTableMessageStatus(QString chatId, NuvraChatAiWorkbenchStatus status)
{
    const QString chat = trimWs(chatId);
    if (chat.isEmpty())
        return detail::readyTask<std::optional<QString>>(std::nullopt);
    const QDateTime time = appClock().now();
    const NuvraChatLocalDb *db = &m_db;
    // The return type is spelled out because one path returns nullopt and the other a string, from
    // which the compiler could not deduce a common type.
    return m_db.transaction([db, chat, status, time](NuvraChatDbSession &session) -> std::optional<QString> {
        const auto &t = db->aiWorkbenchMessages;
        const auto rows = session.get(sql::select(t)
                                          .where(t.chatId.equals(chat) && t.mode.equals(QStringLiteral("table")) &&
                                                 t.role.equals(assistantRole) &&
                                                 t.status.equals(toWire(NuvraChatAiWorkbenchStatus::active)))
                                          .orderBy({t.createdAt.desc(), writtenOrder(true)})
                                          .limit(1));
        if (rows.empty())
            return std::nullopt;
        AiWorkbenchMessagesCompanion partial;
        partial.status = toWire(status);
        partial.updatedAt = time;
        updateTurn(session, *db, rows.front().id, partial);
        return rows.front().id;
    });
}

Stream<std::vector<AiWorkbenchMessage>> NuvraChatNavRepository::watchAiWorkbenchMessages(QString chatId, qint64 limit)
{
    const QString chat = trimWs(chatId);
    if (chat.isEmpty())
        return NuvraChatDbClient::singleValue(std::vector<AiWorkbenchMessage>());
    // The limit is raised to at least 1, so 0 and negative values still give the newest turn.
    const qint64 rows = std::max<qint64>(limit, 1);
    const NuvraChatLocalDb *db = &m_db;
    return m_db.watchQuery<std::vector<AiWorkbenchMessage>>(
        {db->aiWorkbenchMessages.actualTableName()}, [db, chat, rows](NuvraChatDbSession &session) {
            const auto &t = db->aiWorkbenchMessages;
            // The limit has to cut off the oldest turns, so the query runs newest first and the
            // result is turned round afterwards. Of turns 1 to 5 with a limit of 3, it fetches 5,
            // 4, 3 and delivers 3, 4, 5.
            auto newest = session.get(sql::select(t)
                                          .where(t.chatId.equals(chat))
                                          .orderBy({t.createdAt.desc(), writtenOrder(true)})
                                          .limit(rows));
            std::reverse(newest.begin(), newest.end());
            return newest;
        });
}

QCoro::Task<std::vector<AiWorkbenchMessage>>
NuvraChatNavRepository::loadAiWorkbenchMessagesForRoutine(QString chatId, QString routineId)
{
    const QString chat = trimWs(chatId);
    const QString routine = trimWs(routineId);
    if (chat.isEmpty() || routine.isEmpty())
        return detail::readyTask(std::vector<AiWorkbenchMessage>());
    const NuvraChatLocalDb *db = &m_db;
    return m_db.run([db, chat, routine](NuvraChatDbSession &session) {
        const auto &t = db->aiWorkbenchMessages;
        // The routine's own row is found by its id and its turns by the routine id they carry. The
        // chat condition applies to both, so a routine id of another chat gives an empty list.
        return session.get(sql::select(t)
                               .where(t.chatId.equals(chat) && (t.id.equals(routine) || t.routineId.equals(routine)))
                               .orderBy({t.createdAt.asc(), writtenOrder(false)}));
    });
}

QCoro::Task<QMap<NuvraChatNavAiMode, qint64>> NuvraChatNavRepository::loadAiWorkbenchMessageCounts(QString chatId)
{
    QMap<NuvraChatNavAiMode, qint64> counts;
    // Fills in zeros so that a mode without turns is present too. The loop relies on all being the
    // first and table the last value of the enum; a mode added outside that range would be left
    // out.
    for (int mode = int(NuvraChatNavAiMode::all); mode <= int(NuvraChatNavAiMode::table); ++mode)
        counts.insert(NuvraChatNavAiMode(mode), 0);
    const QString chat = trimWs(chatId);
    if (chat.isEmpty())
        return detail::readyTask(std::move(counts));
    // The lambda is mutable because it fills its own copy of the zeroed map.
    return m_db.run([chat, counts](NuvraChatDbSession &session) mutable {
        const std::vector<SqlValue> variables{SqlValue(chat)};
        qint64 total = 0;
        const auto groups = session.customSelect(
            QStringLiteral("SELECT mode, COUNT(*) AS message_count FROM ai_workbench_messages WHERE chat_id = ? "
                           "GROUP BY mode"),
            variables);
        for (const auto &row : groups) {
            const qint64 count = row.readInt(QStringLiteral("message_count"));
            total += count;
            // "all" and "routine" are no modes a turn is stored under; such
            // rows (and unknown modes) count toward all only.
            const QString mode = trimWs(row.readString(QStringLiteral("mode")));
            const auto parsed = detail::aiModeFromWire(mode);
            // The comparison with the wire text catches unknown modes, whatever value the parser
            // gives for them. With four rows under "table" and one under "x", table becomes 4 and
            // all becomes 5.
            if (parsed != NuvraChatNavAiMode::all && parsed != NuvraChatNavAiMode::routine && toWire(parsed) == mode)
                counts[parsed] = count;
        }
        // A turn counts here when it is marked as a routine itself or belongs to a row that is;
        // one that meets both conditions counts once. These turns are also counted under their
        // stored mode above, so the modes do not have to add up to all. A null routine id does not
        // match the inner list.
        const auto routine = session.customSelect(
            QStringLiteral("SELECT COUNT(*) AS message_count FROM ai_workbench_messages WHERE chat_id = ? AND "
                           "(is_routine = 1 OR routine_id IN (SELECT id FROM ai_workbench_messages "
                           "WHERE is_routine = 1))"),
            variables);
        // A COUNT without GROUP BY returns one row even when nothing matches, so front() has a row
        // to read for an empty chat.
        counts[NuvraChatNavAiMode::routine] = routine.front().readInt(QStringLiteral("message_count"));
        counts[NuvraChatNavAiMode::all] = total;
        return counts;
    });
}

Stream<QMap<QString, qint64>> NuvraChatNavRepository::watchRoutineSeriesTurnCounts(QString chatId)
{
    const QString chat = trimWs(chatId);
    if (chat.isEmpty())
        return NuvraChatDbClient::singleValue(QMap<QString, qint64>());
    // Answers are left out by the role, and turns outside a series by the routine id. A series
    // with two questions and two answers gives 2; a series without a user turn is missing from the
    // map, not present with zero.
    const QString sql =
        QStringLiteral("SELECT routine_id AS series_key, COUNT(*) AS turn_count FROM ai_workbench_messages "
                       "WHERE chat_id = ? AND role = 'user' AND routine_id IS NOT NULL AND routine_id <> '' "
                       "GROUP BY routine_id");
    return m_db.watchQuery<QMap<QString, qint64>>(
        {m_db.aiWorkbenchMessages.actualTableName()}, [sql, chat](NuvraChatDbSession &session) {
            QMap<QString, qint64> counts;
            for (const auto &row : session.customSelect(sql, {SqlValue(chat)}))
                counts.insert(row.readString(QStringLiteral("series_key")), row.readInt(QStringLiteral("turn_count")));
            return counts;
        });
}

QCoro::Task<AiArtifact> NuvraChatNavRepository::saveSummaryArtifactAndSelect(NuvraChatAiArtifactInput input)
{
    return saveArtifactAndMaybeSelect(std::move(input), NuvraChatAiArtifactKind::summary);
}

QCoro::Task<AiArtifact> NuvraChatNavRepository::saveReplyArtifactAndSelect(NuvraChatAiArtifactInput input)
{
    return saveArtifactAndMaybeSelect(std::move(input), NuvraChatAiArtifactKind::reply);
}

// Builds the row from the input, stores it and returns it as read back from the cache, whether or
// not it became the selected one.
QCoro::Task<AiArtifact> NuvraChatNavRepository::saveArtifactAndMaybeSelect(NuvraChatAiArtifactInput input,
                                                                           NuvraChatAiArtifactKind kind)
{
    const QDateTime time = appClock().now();
    auto row = AiArtifactsCompanion::insert(newId(QStringLiteral("artifact")), input.chatId, toWire(kind));
    row.title = input.title;
    row.markdown = input.markdown;
    row.body = input.body;
    row.rawJson = input.rawJson;
    row.promptJson = jsonOrEmptyObject(input.promptJson);
    row.modelName = input.modelName;
    row.sourceMessageIdsJson = jsonArrayOf(input.sourceMessageIds);
    row.contextChatIdsJson = jsonArrayOf(input.contextChatIds);
    row.createdAt = time;
    row.updatedAt = time;
    const NuvraChatLocalDb *db = &m_db;
    // The selection is decided in the same job that stores the artifact, so
    // a chat switch in between cannot select it for the wrong chat, and a
    // failed insert leaves nothing half-selected.
    return m_db.transaction([db, row, kind, time](NuvraChatDbSession &session) {
        const QString chatId = row.chatId.value();
        // Both sides are optionals, so a missing selection does not equal the artifact's chat id,
        // and the artifact is then stored without being selected.
        const bool select = selectedChatIdOf(session, *db) == std::optional(chatId);
        session.insert(db->aiArtifacts, row);
        if (select) {
            // The state row has to be there before the update below; without it the selection
            // would be lost with no error.
            detail::ensureChatState(session, *db, chatId, detail::mainNavId, time);
            storeChatState(session, *db, chatId, artifactSelection(kind, row.id.value(), time));
        }
        return session.getSingle(sql::select(db->aiArtifacts).where(db->aiArtifacts.id.equals(row.id.value())));
    });
}

// An id selects a table; none clears the chat's selection and its mark. The state row and the mark
// on the table change in one transaction, so the two are not seen apart.
QCoro::Task<> NuvraChatNavRepository::selectTable(std::optional<QString> tableId)
{
    const QDateTime time = appClock().now();
    const NuvraChatLocalDb *db = &m_db;
    return m_db.transaction([db, tableId, time](NuvraChatDbSession &session) {
        const QString chatId = trimWs(selectedChatIdOf(session, *db).value_or(QString()));
        if (chatId.isEmpty())
            return;
        std::optional<AiTable> table;
        if (tableId) {
            table = session.getSingleOrNull(sql::select(db->aiTables).where(db->aiTables.id.equals(*tableId)));
            // An unknown table or one of another chat ends the job before the first write, so the
            // previous selection and its mark stay.
            if (!table || table->chatId != chatId)
                return;
        }
        detail::ensureChatState(session, *db, chatId, detail::mainNavId, time);
        NavChatStatesCompanion state;
        state.selectedTableId = tableId;
        state.updatedAt = time;
        storeChatState(session, *db, chatId, state);
        // Only one table of a chat carries the mark; the others keep their
        // updated_at, as unmarking is no edit of theirs.
        AiTablesCompanion unmark;
        unmark.selectedAt = std::optional<QDateTime>();
        // Every table of the chat loses its mark, including the one about to be selected, so this
        // has to run before the marking below. Going from T1 to T2 clears both and then marks T2;
        // in the reverse order T2 would lose its new mark.
        session.write(sql::update(db->aiTables).where(db->aiTables.chatId.equals(chatId)), unmark);
        if (table) {
            AiTablesCompanion mark;
            mark.selectedAt = std::optional(time);
            mark.updatedAt = time;
            session.write(sql::update(db->aiTables).where(db->aiTables.id.equals(table->id)), mark);
        }
    });
}

// None skips the check and stores null, which clears the selection. Unlike a table, a proposal
// gets no mark on its own row; the selection is kept in the chat's state alone.
QCoro::Task<> NuvraChatNavRepository::selectTableProposal(std::optional<QString> proposalId)
{
    const QDateTime time = appClock().now();
    const NuvraChatLocalDb *db = &m_db;
    return m_db.transaction([db, proposalId, time](NuvraChatDbSession &session) {
        const QString chatId = trimWs(selectedChatIdOf(session, *db).value_or(QString()));
        if (chatId.isEmpty())
            return;
        if (proposalId) {
            const auto proposal = session.getSingleOrNull(
                sql::select(db->aiTableProposals).where(db->aiTableProposals.id.equals(*proposalId)));
            // The status is read in the job that stores the selection, so a proposal settled just
            // before it runs is not selected any more.
            if (!proposal || proposal->chatId != chatId || proposal->status != QLatin1String("pending"))
                return;
        }
        detail::ensureChatState(session, *db, chatId, detail::mainNavId, time);
        NavChatStatesCompanion state;
        state.selectedTableProposalId = proposalId;
        state.updatedAt = time;
        storeChatState(session, *db, chatId, state);
    });
}

QCoro::Task<> NuvraChatNavRepository::clearTableProposalSelectionForChat(QString chatId,
                                                                         std::optional<QString> proposalId)
{
    const QString id = trimWs(chatId);
    if (id.isEmpty())
        return detail::readyTask();
    const QDateTime time = appClock().now();
    const NuvraChatLocalDb *db = &m_db;
    return m_db.transaction([db, id, proposalId, time](NuvraChatDbSession &session) {
        // The row is loaded, not ensured: a chat without a state row has no selection to clear,
        // and none is created for it.
        const auto current = detail::loadChatState(session, *db, id);
        if (!current || !current->selectedTableProposalId)
            return;
        // If the chat has moved on to proposal p2 while the work on p1 was ending, the call for p1
        // stops here and p2 stays selected.
        if (proposalId && *current->selectedTableProposalId != *proposalId)
            return;
        NavChatStatesCompanion state;
        state.selectedTableProposalId = std::optional<QString>();
        state.updatedAt = time;
        storeChatState(session, *db, id, state);
    });
}

} // namespace nuvra_chat
