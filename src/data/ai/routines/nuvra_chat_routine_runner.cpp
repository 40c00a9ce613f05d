/*
 * Runs one routine from start to finish: it gathers the chat's messages, asks the AI and records
 * the outcome. runRoutine drives it all. It marks the routine as in flight, optionally checks that
 * the chat's data is fresh, creates the run's row, has requestForRoutine build the request, writes
 * a user turn and an assistant turn, and then fills in the assistant turn from the answer. A
 * failure after the run's row exists is settled at the end of runRoutine, where the turns are
 * either removed for a later retry or kept as failed. The in-flight counts are shared by the whole
 * process, and detail::routinesRunningHere exposes them so that reconciling can skip live runs.
 */
#include "nuvra_chat_routine_runner.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "data/ai/cache/nuvra_chat_local_ai_context_source.h"
#include "data/ai/cache/nuvra_chat_table_repository.h"
#include "model/ai/nuvra_chat_ai_prompt.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "model/nuvra_chat_nav_context_window.h"
#include "model/nuvra_chat_nav_enums.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "nuvra_chat_routine_repository.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <cstdlib>

namespace nuvra_chat
{

namespace
{

// A passing network failure is tried again this much later.
constexpr qint64 kRetryDelaySeconds = 900;

// Stands in wherever routineFailureDetail would otherwise have no text to show.
const QString kNotFinished = QStringLiteral("The AI request did not finish.");

// Routine id -> runs of it this process is executing.
QHash<QString, int> &routinesInFlight()
{
    // Created on first use and shared by all runners in the process. No lock guards it, so all
    // access has to come from one thread.
    static QHash<QString, int> counts;
    return counts;
}

// Marks a routine as being run by this process for as long as it lives; it
// is made before the run's row, so no reconcile can find the row unmarked.
class RoutineInFlight
{
public:
    // A count and not a flag, because runs of one routine may overlap: two make it 2, and when the
    // first ends it drops to 1, so the routine still counts as running.
    explicit RoutineInFlight(QString id) : m_id(std::move(id)) { ++routinesInFlight()[m_id]; }
    ~RoutineInFlight()
    {
        // The entry goes away at zero because routinesRunningHere reads the keys alone; a leftover
        // key with count 0 would look like a live run.
        if (--routinesInFlight()[m_id] <= 0)
            routinesInFlight().remove(m_id);
    }
    // A copy would decrement a second time for one increment and unmark a routine that is still
    // running.
    RoutineInFlight(const RoutineInFlight &) = delete;
    RoutineInFlight &operator=(const RoutineInFlight &) = delete;

private:
    QString m_id;
};

// The match is case-sensitive after trimming, and an empty or unknown mode falls back to general.
// runRoutine and requestForRoutine both go through here, so the stored turns and the request agree
// on the mode.
NuvraChatNavAiMode navModeForRoutine(const NuvraChatRoutineConfig &config)
{
    const QString mode = trimWs(config.sourceMode);
    if (mode == QLatin1String("summary"))
        return NuvraChatNavAiMode::summary;
    if (mode == QLatin1String("reply"))
        return NuvraChatNavAiMode::reply;
    if (mode == QLatin1String("table"))
        return NuvraChatNavAiMode::table;
    return NuvraChatNavAiMode::general;
}

// Accepts several spellings of the direction, ignoring case and outer spaces. It decides which
// messages serve as style samples in reply mode.
bool isOutgoing(const NuvraChatAiMessageContext &message)
{
    const QString direction = trimWs(message.direction).toLower();
    return direction == QLatin1String("outgoing") || direction == QLatin1String("from_me") ||
           direction == QLatin1String("from me");
}

// Copies the columns and rows in full, unlike the list of available tables, which carries just id,
// name and description.
NuvraChatAiMaintainedTableContext tableContextFor(const NuvraChatMaintainedTable &table)
{
    NuvraChatAiMaintainedTableContext context;
    context.id = table.id;
    context.name = table.name;
    context.description = table.description;
    for (const auto &column : table.columns)
        context.columns.append({column.key, column.label, column.position});
    for (const auto &row : table.rows)
        context.rows.append({row.rowKey, row.cells});
    return context;
}

// Picks the status of a failed assistant turn from the wording alone. It is given the raw error
// text, before routineFailureDetail rewrites parts of it.
QString failureStatus(const QString &errorText)
{
    const QString text = errorText.toLower();
    return text.contains(QLatin1String("timed out")) || text.contains(QLatin1String("timeout"))
               ? QStringLiteral("timed_out")
               : QStringLiteral("failed");
}

} // namespace

namespace detail
{

// A snapshot of the routines with at least one run in this process, in the form
// reconcileAbandonedRuns takes. It does not follow later changes, so take it right before use.
QSet<QString> routinesRunningHere()
{
    const QList<QString> ids = routinesInFlight().keys();
    return QSet<QString>(ids.begin(), ids.end());
}

// Turns an error into text that can be shown and stored, swapping service addresses, key names and
// model names for neutral words. The result is never empty.
QString routineFailureDetail(const QString &errorText)
{
    QString detail = trimWs(errorText);
    if (detail.isEmpty())
        return kNotFinished;
    const auto ignoreCase = QRegularExpression::CaseInsensitiveOption;
    // Applied top to bottom, each on the result of the one before. The address rule comes first,
    // since the last rule would otherwise replace just pieces of an address; the named key rule
    // precedes the bare one, which would leave the name standing. "model abc-4 timed out" becomes
    // "configuration abc-4 timed out" and then "configuration AI service timed out". The last rule
    // needs a leading letter, so a plain number such as 503 stays.
    static const std::pair<QRegularExpression, QString> rules[] = {
        {QRegularExpression(QStringLiteral(R"(https?:\/\/\S+)"), ignoreCase), QStringLiteral("AI service")},
        {QRegularExpression(QStringLiteral(R"(\b[A-Za-z][\w.-]*\s+API key\b)"), ignoreCase),
         QStringLiteral("AI service configuration")},
        {QRegularExpression(QStringLiteral(R"(\bAPI key\b)"), ignoreCase), QStringLiteral("configuration")},
        {QRegularExpression(QStringLiteral(R"(\bmodel\b)"), ignoreCase), QStringLiteral("configuration")},
        {QRegularExpression(QStringLiteral(R"(\b[A-Za-z][A-Za-z0-9.-]*\d[A-Za-z0-9.-]*\b)")),
         QStringLiteral("AI service")},
    };
    for (const auto &[pattern, replacement] : rules)
        detail.replace(pattern, replacement);
    detail = collapseWs(detail);
    return detail.isEmpty() ? kNotFinished : detail;
}

// Gives the wording used both for the request's tone and for the composed user message. Any
// unknown or empty style becomes "Like me".
QString routineReplyStyleLabel(const QString &style)
{
    const QString key = trimWs(style);
    if (key == QLatin1String("normal"))
        return QStringLiteral("Normal");
    if (key == QLatin1String("warm"))
        return QStringLiteral("Warm");
    if (key == QLatin1String("formal"))
        return QStringLiteral("Formal");
    if (key == QLatin1String("firm"))
        return QStringLiteral("Firm");
    if (key == QLatin1String("bilingual"))
        return QStringLiteral("Bilingual");
    return QStringLiteral("Like me");
}

// Carries the time twice: in UTC, which runRoutine parses back to find the latest message, and in
// local time with its zone.
NuvraChatAiMessageContext routineMessageContext(const CachedMessage &message)
{
    const QDateTime local = message.timestamp.toLocalTime();
    NuvraChatAiMessageContext context;
    context.id = message.id;
    context.chatId = message.chatId;
    // Falls back to the id and then to the direction when the sender has no display name.
    context.sender = firstNonEmptyString({message.senderDisplayName, message.senderJid, message.direction});
    context.direction = message.direction;
    context.type = message.type;
    context.text = message.messageText;
    context.timestamp = toIso8601(message.timestamp.toUTC());
    // Month, day, hour and minute are padded to two digits, as in 2024-03-07 09:05.
    context.localTimestamp = QStringLiteral("%1-%2-%3 %4:%5")
                                 .arg(local.date().year())
                                 .arg(local.date().month(), 2, 10, QLatin1Char('0'))
                                 .arg(local.date().day(), 2, 10, QLatin1Char('0'))
                                 .arg(local.time().hour(), 2, 10, QLatin1Char('0'))
                                 .arg(local.time().minute(), 2, 10, QLatin1Char('0'));
    // The sign is written separately and the digits come from the absolute value, otherwise an
    // offset of -30 minutes would lose its minus in the zero hour. For example, -210 minutes gives
    // 210 / 60 = 3 and 210 % 60 = 30, so "UTC-03:30".
    const int offsetMinutes = local.offsetFromUtc() / 60;
    context.timezone = QStringLiteral("%1 UTC%2%3:%4")
                           .arg(local.timeZoneAbbreviation())
                           .arg(offsetMinutes < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                           .arg(std::abs(offsetMinutes) / 60, 2, 10, QLatin1Char('0'))
                           .arg(std::abs(offsetMinutes) % 60, 2, 10, QLatin1Char('0'));
    context.replyText = message.replyToText;
    return context;
}

} // namespace detail

NuvraChatRoutineRunner::NuvraChatRoutineRunner(NuvraChatLocalDb &db, NuvraChatRoutineRepository &routines,
                                               NuvraChatTableRepository &tables, NuvraChatAiApi &ai,
                                               BeforeRunHook beforeRun)
    : m_db(db), m_routines(routines), m_tables(tables), m_ai(ai), m_beforeRun(std::move(beforeRun))
{
}

NuvraChatRoutineRunner::~NuvraChatRoutineRunner() = default;

// Created on first use and then kept for the life of the runner, as is the context source below.
NuvraChatNavRepository &NuvraChatRoutineRunner::navRepository()
{
    if (!m_navRepository)
        m_navRepository = std::make_unique<NuvraChatNavRepository>(m_db);
    return *m_navRepository;
}

NuvraChatLocalAiContextSource &NuvraChatRoutineRunner::contextSource()
{
    if (!m_contextSource)
        m_contextSource = std::make_unique<NuvraChatLocalAiContextSource>(m_db);
    return *m_contextSource;
}

// The counter keeps ids apart when two are made in the same microsecond, as the user and assistant
// ids of one run may be.
QString NuvraChatRoutineRunner::newMessageId()
{
    ++m_messageCounter;
    return QStringLiteral("routine-msg-%1-%2").arg(appClock().nowMicros()).arg(m_messageCounter);
}

// Reads everything the AI needs from the local database and writes nothing, so a failure here
// leaves no turns behind. The routine is taken by value because the coroutine may be suspended
// while the caller moves on.
QCoro::Task<NuvraChatRoutineRunner::RoutineRequest> NuvraChatRoutineRunner::requestForRoutine(NuvraChatRoutine routine)
{
    // Refers into the coroutine's own copy of the routine, so it stays valid across each co_await
    // below.
    const NuvraChatRoutineConfig &config = routine.config;
    const NuvraChatNavAiMode mode = navModeForRoutine(config);
    const NuvraChatNavAiContextWindow window = NuvraChatNavAiContextWindow::fromWire(config.contextWindow);

    RoutineRequest out;
    NuvraChatAiRequest &request = out.request;
    // Every argument of an awaited call is a named value: g++ 12 destroys a
    // temporary made inside a co_await expression twice.
    const QDateTime now = appClock().now();
    std::vector<CachedMessage> rows = co_await contextSource().messagesForChat(routine.chatId, window, now);
    // Reverses the order messagesForChat returned. The style samples below follow this order too,
    // while the search for the latest time in runRoutine does not depend on it.
    std::reverse(rows.begin(), rows.end());
    for (const auto &row : rows)
        request.messages.append(detail::routineMessageContext(row));

    const QString title = co_await m_routines.loadChatTitle(routine.chatId);
    auto chatQuery = sql::select(m_db.cacheChats).where(m_db.cacheChats.id.equals(routine.chatId));
    const auto chat = co_await m_db.getSingleOrNull(chatQuery);
    // A chat without a cached row still gets a context: the routine's chat id, the title from
    // loadChatTitle, and not a group.
    request.chat = chat ? NuvraChatAiChatContext{chat->id, title, chat->isGroup}
                        : NuvraChatAiChatContext{routine.chatId, title, false};

    const bool isTable = mode == NuvraChatNavAiMode::table;
    std::optional<NuvraChatMaintainedTable> table;
    // With a blank table id nothing is loaded, and the request asks for a new table, just as it
    // does when the configured one is not found.
    if (isTable && !trimWs(config.tableId).isEmpty())
        table = co_await m_tables.loadTable(config.tableId);
    if (isTable) {
        const std::vector<NuvraChatTableInventoryItem> inventory =
            co_await m_tables.loadTableInventoryForChat(routine.chatId);
        for (const auto &item : inventory) {
            NuvraChatAiMaintainedTableContext available;
            available.id = item.id;
            available.name = item.name;
            available.description = item.description;
            request.availableTables.append(available);
        }
    }
    // Tells runRoutine whether the configured table was there, so that the kind of proposal it
    // saves matches the tableMode the AI was asked for.
    out.tableFound = table.has_value();

    request.task = toWire(mode);
    request.scope = QStringLiteral("This chat");
    request.timeRange = window.label();
    request.outputFormat = mode == NuvraChatNavAiMode::summary ? QStringLiteral("markdown") : QString();
    request.tone = mode == NuvraChatNavAiMode::reply ? detail::routineReplyStyleLabel(config.replyStyle) : QString();
    request.instruction = config.instruction;
    request.userPreference = QString();
    request.enableSearch = false;
    request.searchMode = QStringLiteral("adaptive");
    request.enableThinking = true;
    // Left unset outside table mode. In table mode it depends on the table having been loaded, not
    // on an id being configured.
    if (isTable)
        request.tableMode = table ? QStringLiteral("update_table") : QStringLiteral("create_table");
    if (table)
        request.tableContext = tableContextFor(*table);
    request.draftTableProposal = Json::object();
    // The user's own messages serve as samples of their style for a reply. They also stay in
    // request.messages.
    if (mode == NuvraChatNavAiMode::reply) {
        for (const auto &message : request.messages) {
            if (isOutgoing(message))
                request.styleSamples.append(message);
        }
    }
    co_return out;
}

// Failures inside the try block come back as an unsuccessful result, not as an exception. Those of
// the hook, the freshness check, createRun and the bookkeeping after the catch do reach the
// caller.
QCoro::Task<NuvraChatRoutineRunResult> NuvraChatRoutineRunner::runRoutine(NuvraChatRoutine routine, bool checkFirst,
                                                                          QString trigger)
{
    // A local of the coroutine, so it lives through every suspension and is released on each
    // return or throw.
    const RoutineInFlight inFlight(routine.id);
    std::optional<NuvraChatRoutineFreshness> verdict;
    if (checkFirst) {
        // Has to come before checkFreshness, so that the verdict takes in whatever data the hook
        // brought up to date.
        if (m_beforeRun)
            co_await m_beforeRun(routine);
        verdict = co_await m_routines.checkFreshness(routine);
        if (!verdict->canRun && trimWs(trigger).toLower() == QLatin1String("background")) {
            // Run from a timer while the app is closed, the chat's data is
            // nearly always older than the limit. Moving the due time on
            // would take the slot from the app, which runs it at its next
            // start; so the routine stays due and nothing is recorded.
            co_return NuvraChatRoutineRunResult{AiRoutineRun{}, false, verdict->reason, /*leftDue=*/true};
        }
        // For other triggers the refusal is recorded as a run that needs attention. The AI is not
        // called and no turns are written.
        if (!verdict->canRun) {
            const AiRoutineRun run =
                co_await m_routines.createRun(routine, trigger, verdict, NuvraChatRoutineRunStatus::needsAttention);
            co_await m_routines.markRunNeedsAttention(*verdict, verdict->reason, run.id);
            co_return NuvraChatRoutineRunResult{run, false, verdict->reason};
        }
    }
    // The verdict is empty when checkFirst is false. The row starts as running and from here on
    // must be ended by completeRun or failRun.
    const AiRoutineRun run = co_await m_routines.createRun(routine, trigger, verdict);
    const NuvraChatRoutineConfig &config = routine.config;
    const auto &turns = m_db.aiWorkbenchMessages;

    QString assistantTurnId; // set once the run's turns are written
    // C++ forbids co_await inside a catch handler, so the exception is kept here and dealt with
    // after the block, where the database can be awaited.
    std::exception_ptr failure;
    try {
        RoutineRequest built = co_await requestForRoutine(routine);
        const NuvraChatAiRequest &request = built.request;
        const QString mode = toWire(navModeForRoutine(config));
        // The user turn stores both texts: the composed message and the full prompt. The AI call
        // itself is given the request, not this prompt.
        const QString composed = nuvraChatComposedUserMessage(
            request.tableMode, config.sourceMode, request.timeRange, detail::routineReplyStyleLabel(config.replyStyle),
            int(request.messages.size()), request.tableContext.name, config.instruction, request.userPreference);
        const QString prompt = buildNuvraChatAiPrompt(request);

        const QDateTime start = appClock().now();
        const QString userId = newMessageId();
        const QString assistantId = newMessageId();
        auto user = AiWorkbenchMessagesCompanion::insert(userId, routine.chatId, mode, QStringLiteral("user"));
        user.messageText = composed;
        user.prompt = prompt;
        user.routineId = std::optional<QString>(routine.id);
        user.routineRunId = std::optional<QString>(run.id);
        user.status = QStringLiteral("active");
        user.createdAt = start;
        user.updatedAt = start;
        auto assistant =
            AiWorkbenchMessagesCompanion::insert(assistantId, routine.chatId, mode, QStringLiteral("assistant"));
        // Links the answer to its question. Both turns also carry the run's id, which is how the
        // retry path finds them together.
        assistant.sourceAiMessageId = std::optional<QString>(userId);
        assistant.routineId = std::optional<QString>(routine.id);
        assistant.routineRunId = std::optional<QString>(run.id);
        assistant.status = QStringLiteral("processing");
        assistant.createdAt = start;
        assistant.updatedAt = start;
        const NuvraChatLocalDb *db = &m_db;
        // One transaction, so there is never a question without its pending answer. The lambda
        // copies both rows, and the task has a name of its own for the reason given in
        // requestForRoutine.
        auto writeTurns = m_db.transaction([db, user, assistant](NuvraChatDbSession &session) {
            session.insert(db->aiWorkbenchMessages, user);
            session.insert(db->aiWorkbenchMessages, assistant);
        });
        co_await std::move(writeTurns);
        // Set only once the transaction has gone through, so the failure path touches turns just
        // when they exist.
        assistantTurnId = assistantId;

        const NuvraChatAiResult result = co_await m_ai.generate(request);

        // Stored before the remaining steps, so the usage is kept even if saving the proposal or
        // completing the run fails.
        if (!result.usageSummary.isEmpty())
            co_await navRepository().upsertAiUsageSummary(result.usageSummary);
        std::optional<QString> proposalId;
        const Json &payload = result.tableProposal.proposal.payload;
        // An empty payload saves no proposal, and the run still completes with the answer alone.
        if (navModeForRoutine(config) == NuvraChatNavAiMode::table && !payload.empty()) {
            // A configured table that is gone gets a new table proposed; an
            // update of a deleted table could never be applied.
            const bool update = !trimWs(config.tableId).isEmpty() && built.tableFound;
            const NuvraChatTableProposalKind kind =
                update ? NuvraChatTableProposalKind::updateTable : NuvraChatTableProposalKind::createTable;
            const QString tableId = update ? config.tableId : QString();
            const NuvraChatTableProposal saved = co_await m_tables.saveProposal(routine.chatId, kind, payload, tableId);
            proposalId = saved.id;
        }

        const QDateTime end = appClock().now();
        AiWorkbenchMessagesCompanion answered;
        answered.resultJson = writeJsonCompact(result.toJson());
        answered.tableProposalId = proposalId;
        answered.status = QStringLiteral("active");
        answered.completedAt = std::optional<QDateTime>(end);
        answered.updatedAt = end;
        auto answer = sql::update(turns).where(turns.id.equals(assistantId));
        co_await m_db.write(answer, answered);

        // Finds the newest message the AI was given, skipping times that cannot be parsed: 10:00,
        // 10:05 and 10:02 give 10:05. Messages that arrived while the AI was working are not
        // counted as processed. With no messages it stays empty.
        std::optional<QDateTime> latest;
        for (const auto &message : request.messages) {
            if (const auto time = parseIso8601(message.timestamp); time && (!latest || *time > *latest))
                latest = time;
        }
        // Still inside the try block: if this throws, the answer just stored is removed or
        // overwritten as failed below.
        co_await m_routines.completeRun(latest, routine, run.id);
        co_return NuvraChatRoutineRunResult{run, true, QString()};
    } catch (...) {
        failure = std::current_exception();
    }

    // The raw text is kept next to the cleaned detail because failureStatus needs the original
    // wording, while the turn, the run and the result get the detail.
    const QString errorText = userFacingMessage(failure);
    const QString detail = detail::routineFailureDetail(errorText);
    std::optional<QDateTime> retryAt;
    // Only a passing network failure of a run that was not manual gets a retry time: one failing
    // at 09:00 is tried again from 09:15. A manual run keeps its failure in the log.
    if (trimWs(trigger).toLower() != QLatin1String("manual") && nuvraChatRoutineFailureIsTransient(failure))
        retryAt = appClock().now().addSecs(kRetryDelaySeconds);
    if (!assistantTurnId.isEmpty()) {
        if (retryAt) {
            // The retry will write its own turns; the log keeps no trace of
            // an attempt that is tried again.
            auto drop = sql::deleteFrom(turns).where(turns.routineRunId.equals(run.id));
            co_await m_db.go(drop);
        } else {
            const QDateTime now = appClock().now();
            // Only the assistant turn changes; the user turn stays as written. The result is reset
            // because an answer may already have been stored when a later step failed.
            AiWorkbenchMessagesCompanion failed;
            failed.messageText = detail;
            failed.resultJson = QStringLiteral("{}");
            failed.status = failureStatus(errorText);
            failed.completedAt = std::optional<QDateTime>(now);
            failed.updatedAt = now;
            auto update = sql::update(turns).where(turns.id.equals(assistantTurnId));
            co_await m_db.write(update, failed);
        }
    }
    // Also reached when the request could not be built and there are no turns, so the run is ended
    // in that case too. An empty retryAt means no retry was chosen.
    co_await m_routines.failRun(detail, routine, run.id, retryAt);
    co_return NuvraChatRoutineRunResult{run, false, detail};
}

} // namespace nuvra_chat
