/*
 * Turns stored workbench rows into conversation turns, orders and filters them for display, and
 * words their status, failures and durations. Small mapping functions convert modes, scopes, tones
 * and statuses between stored text, navigation enums and labels; unknown stored text falls back to
 * a default instead of failing. aiConversationMessageFromRow builds one turn from a row, and
 * conversationTurns merges the per-mode lists into one list sorted by aiConversationMessageLess.
 * The functions keep no state between calls apart from constant lookup tables, so the current time
 * and the sets of live runs come from the caller, except where an in-memory answer without a time
 * reads the app clock.
 */
#include "nuvra_chat_ai_conversation.h"

#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"

#include <QRegularExpression>

#include <algorithm>

namespace nuvra_chat
{

// These texts are also what workbenchModeFromWire compares against, so changing one makes rows
// stored with the old text read back as general. The switch has no default branch, which lets the
// compiler warn when a new mode is not handled.
QString toWire(AiWorkbenchMode mode)
{
    switch (mode) {
    case AiWorkbenchMode::summary:
        return QStringLiteral("summary");
    case AiWorkbenchMode::rephrase:
        return QStringLiteral("rephrase");
    case AiWorkbenchMode::reply:
        return QStringLiteral("reply");
    case AiWorkbenchMode::table:
        return QStringLiteral("table");
    case AiWorkbenchMode::general:
        break;
    }
    return QStringLiteral("general");
}

// Searches with toWire itself, so writing and reading share one spelling. A new mode must also be
// listed in kAiWorkbenchModes, or its stored text will come back as general.
AiWorkbenchMode workbenchModeFromWire(const QString &text)
{
    const QString wire = trimWs(text);
    for (const AiWorkbenchMode mode : kAiWorkbenchModes) {
        if (toWire(mode) == wire)
            return mode;
    }
    return AiWorkbenchMode::general;
}

NuvraChatNavAiMode toNavMode(AiWorkbenchMode mode)
{
    switch (mode) {
    case AiWorkbenchMode::summary:
        return NuvraChatNavAiMode::summary;
    case AiWorkbenchMode::rephrase:
        return NuvraChatNavAiMode::rephrase;
    case AiWorkbenchMode::reply:
        return NuvraChatNavAiMode::reply;
    case AiWorkbenchMode::table:
        return NuvraChatNavAiMode::table;
    case AiWorkbenchMode::general:
        break;
    }
    return NuvraChatNavAiMode::general;
}

// The inverse of toNavMode for the five shared modes. Mind what none means to the next function:
// conversationTurns takes a missing filter as every mode, while emptyStateLeadFor takes it as the
// routine view.
std::optional<AiWorkbenchMode> workbenchModeFromNav(NuvraChatNavAiMode mode)
{
    switch (mode) {
    case NuvraChatNavAiMode::general:
        return AiWorkbenchMode::general;
    case NuvraChatNavAiMode::summary:
        return AiWorkbenchMode::summary;
    case NuvraChatNavAiMode::rephrase:
        return AiWorkbenchMode::rephrase;
    case NuvraChatNavAiMode::reply:
        return AiWorkbenchMode::reply;
    case NuvraChatNavAiMode::table:
        return AiWorkbenchMode::table;
    case NuvraChatNavAiMode::all:
    case NuvraChatNavAiMode::routine:
        break;
    }
    return std::nullopt;
}

AiScope aiScopeFromNav(NuvraChatNavAiScope scope)
{
    return scope == NuvraChatNavAiScope::thisChat ? AiScope::thisChat : AiScope::moreChats;
}

QString aiScopeLabel(AiScope scope)
{
    return scope == AiScope::moreChats ? QStringLiteral("More chats") : QStringLiteral("This chat");
}

// The cast checks nothing, so adding or moving a tone in just one of the two enumerations would
// silently shift the others. For example, value 2 is warm here and has to be warm there.
AiTone aiToneFromReplyStyle(NuvraChatNavReplyStyle style)
{
    // Both enumerations list the same tones in the same order.
    return AiTone(int(style));
}

// The reverse cast of aiToneFromReplyStyle, resting on the same shared order.
NuvraChatNavReplyStyle toReplyStyle(AiTone tone)
{
    return NuvraChatNavReplyStyle(int(tone));
}

QString aiToneLabel(AiTone tone)
{
    switch (tone) {
    case AiTone::normal:
        return QStringLiteral("Normal");
    case AiTone::warm:
        return QStringLiteral("Warm");
    case AiTone::formal:
        return QStringLiteral("Formal");
    case AiTone::firm:
        return QStringLiteral("Firm");
    case AiTone::bilingual:
        return QStringLiteral("Bilingual");
    case AiTone::likeMe:
        break;
    }
    return QStringLiteral("Like me");
}

QString aiToneName(AiTone tone)
{
    switch (tone) {
    case AiTone::normal:
        return QStringLiteral("normal");
    case AiTone::warm:
        return QStringLiteral("warm");
    case AiTone::formal:
        return QStringLiteral("formal");
    case AiTone::firm:
        return QStringLiteral("firm");
    case AiTone::bilingual:
        return QStringLiteral("bilingual");
    case AiTone::likeMe:
        break;
    }
    return QStringLiteral("likeMe");
}

// A linear search through a small fixed table. The stored spelling of timedOut is "timed_out"; the
// text "timedOut" is not in the table and gives active. Since "processing" gives active as well, a
// caller that needs to tell the two apart must look at the raw text first, as
// aiConversationMessageFromRow does.
AiConversationStatus conversationStatusFromWire(const QString &text)
{
    static const std::pair<QLatin1String, AiConversationStatus> known[] = {
        {QLatin1String("created"), AiConversationStatus::created},
        {QLatin1String("applied"), AiConversationStatus::applied},
        {QLatin1String("cancelled"), AiConversationStatus::cancelled},
        {QLatin1String("replaced"), AiConversationStatus::replaced},
        {QLatin1String("failed"), AiConversationStatus::failed},
        {QLatin1String("timed_out"), AiConversationStatus::timedOut},
        {QLatin1String("interrupted"), AiConversationStatus::interrupted},
    };
    const QString wire = trimWs(text);
    for (const auto &[name, status] : known) {
        if (wire == name)
            return status;
    }
    return AiConversationStatus::active;
}

NuvraChatAiWorkbenchStatus toWorkbenchStatus(AiConversationStatus status)
{
    switch (status) {
    case AiConversationStatus::created:
        return NuvraChatAiWorkbenchStatus::created;
    case AiConversationStatus::applied:
        return NuvraChatAiWorkbenchStatus::applied;
    case AiConversationStatus::cancelled:
        return NuvraChatAiWorkbenchStatus::cancelled;
    case AiConversationStatus::replaced:
        return NuvraChatAiWorkbenchStatus::replaced;
    case AiConversationStatus::failed:
        return NuvraChatAiWorkbenchStatus::failed;
    case AiConversationStatus::timedOut:
        return NuvraChatAiWorkbenchStatus::timedOut;
    case AiConversationStatus::interrupted:
        return NuvraChatAiWorkbenchStatus::interrupted;
    case AiConversationStatus::active:
        break;
    }
    return NuvraChatAiWorkbenchStatus::active;
}

// Shares no status with isReviewStatus; active belongs to neither group.
bool isTerminalFailure(AiConversationStatus status)
{
    return status == AiConversationStatus::failed || status == AiConversationStatus::timedOut ||
           status == AiConversationStatus::interrupted;
}

bool isReviewStatus(AiConversationStatus status)
{
    return status == AiConversationStatus::created || status == AiConversationStatus::applied ||
           status == AiConversationStatus::cancelled || status == AiConversationStatus::replaced;
}

QString aiResultToPersistedJson(const NuvraChatAiResult &result)
{
    return writeJsonCompact(result.toJson());
}

Json objectMapFromJson(const QString &text)
{
    if (isBlank(text))
        return Json::object();
    return parseJsonObjectOrEmpty(text);
}

// Blank text, unparsable text and "{}" all arrive here as an empty map and give none, so a turn
// never carries a result made from nothing.
std::optional<NuvraChatAiResult> aiResultFromPersistedJson(const QString &text)
{
    const Json map = objectMapFromJson(text);
    if (map.empty())
        return std::nullopt;
    return NuvraChatAiResult::fromJson(map);
}

QString aiSuggestedText(const NuvraChatAiResult &result)
{
    // Trimming comes before the test, so a body of spaces alone counts as empty and the markdown
    // is used.
    const QString body = trimWs(result.body);
    return body.isEmpty() ? trimWs(result.markdown) : body;
}

NuvraChatAiResult artifactToAiResult(const AiArtifact &artifact, const QString &task)
{
    NuvraChatAiResult result;
    result.task = task;
    result.title = artifact.title;
    result.body = artifact.body;
    result.markdown = artifact.markdown;
    result.rawJson = artifact.rawJson;
    return result;
}

// The id stays empty, so aiConversationRowKey has to build a key for this turn. Creation and
// completion are the same moment, which makes aiHeaderDurationLabel give "0s".
AiConversationMessage assistantConversationMessageFor(AiWorkbenchMode mode, const NuvraChatAiResult &result,
                                                      const std::optional<QDateTime> &time)
{
    AiConversationMessage turn;
    turn.role = AiConversationRole::assistant;
    turn.mode = mode;
    turn.createdAt = time.value_or(appClock().now());
    turn.completedAt = turn.createdAt;
    turn.result = result;
    return turn;
}

AiConversationMessage aiConversationMessageFromRow(const AiWorkbenchMessage &row, const QSet<QString> &liveTurnIds,
                                                   const QSet<QString> &runningRoutineRunIds)
{
    AiConversationMessage turn;
    turn.id = row.id;
    // An exact match without trimming: any other role text makes a user turn, which gets neither a
    // completion time nor a result below.
    turn.role = row.role == QLatin1String("assistant") ? AiConversationRole::assistant : AiConversationRole::user;
    turn.mode = workbenchModeFromWire(row.mode);
    turn.text = row.messageText;
    turn.prompt = row.prompt;
    turn.createdAt = row.createdAt;
    turn.sourceAiMessageId = row.sourceAiMessageId.value_or(QString());
    turn.routineId = row.routineId.value_or(QString());
    turn.routineRunId = row.routineRunId.value_or(QString());
    turn.tableProposalId = row.tableProposalId.value_or(QString());

    const bool storedProcessing = row.status == QLatin1String("processing");
    // Needs the run id copied above. A turn counts as running when either its own id is live or
    // its routine run is.
    if (storedProcessing)
        turn.processing = liveTurnIds.contains(row.id) || runningRoutineRunIds.contains(turn.routineRunId);
    // A "processing" row that is still owned passes through conversationStatusFromWire and becomes
    // active, with the processing flag telling it apart from a finished one. Without an owner it
    // becomes interrupted, so it does not seem to run forever.
    turn.status = storedProcessing && !turn.processing ? AiConversationStatus::interrupted
                                                       : conversationStatusFromWire(row.status);
    if (turn.isAssistant()) {
        // An assistant row without a completion time takes its last update instead, so its
        // duration can still be shown.
        turn.completedAt = row.completedAt.value_or(row.updatedAt);
        // For the review outcomes the last update is taken as the moment of that outcome; other
        // statuses leave the time unset.
        if (isReviewStatus(turn.status))
            turn.statusUpdatedAt = row.updatedAt;
        turn.result = aiResultFromPersistedJson(row.resultJson);
    }
    return turn;
}

// Compares at millisecond precision. A request and its answer can share a millisecond, and the
// role test then keeps the request first; the id settles what remains, so the order does not
// depend on how the rows were loaded.
bool aiConversationMessageLess(const AiConversationMessage &a, const AiConversationMessage &b)
{
    const qint64 aTime = a.createdAt.toMSecsSinceEpoch();
    const qint64 bTime = b.createdAt.toMSecsSinceEpoch();
    if (aTime != bTime)
        return aTime < bTime;
    if (a.role != b.role)
        return a.role == AiConversationRole::user;
    return a.id < b.id;
}

QString aiConversationRowKey(const AiConversationMessage &turn, int index)
{
    const QString id = trimWs(turn.id);
    if (!id.isEmpty())
        return id;
    // Milliseconds are scaled to microseconds, so 1700000000123 becomes 1700000000123000. The
    // index keeps two turns without ids apart even when role, mode and time agree, but it also
    // means such a key changes when the turn moves in the list.
    return QStringList{turn.isAssistant() ? QStringLiteral("assistant") : QStringLiteral("user"), toWire(turn.mode),
                       QString::number(turn.createdAt.toMSecsSinceEpoch() * 1000), QString::number(index)}
        .join(QLatin1Char('-'));
}

QList<AiConversationMessage> conversationTurns(const AiConversationTurnsInput &input)
{
    QList<AiConversationMessage> turns;
    const auto wanted = [&](AiWorkbenchMode mode) { return !input.filter || *input.filter == mode; };
    const auto listOf = [&](AiWorkbenchMode mode) -> QList<AiConversationMessage> {
        return input.byMode ? (*input.byMode)[mode] : QList<AiConversationMessage>();
    };
    for (const AiWorkbenchMode mode : kAiWorkbenchModes) {
        if (!wanted(mode))
            continue;
        for (const auto &turn : listOf(mode)) {
            // A turn stays in the routine view when the set holds either its own id or the routine
            // id it refers to.
            if (input.routineOnly && !input.routineIds.contains(turn.id) && !input.routineIds.contains(turn.routineId))
                continue;
            turns.append(turn);
        }
    }
    if (input.routineOnly) {
        std::stable_sort(turns.begin(), turns.end(), aiConversationMessageLess);
        return turns;
    }
    const auto addStandIn = [&](AiWorkbenchMode mode, const std::optional<NuvraChatAiResult> &result,
                                const std::optional<QDateTime> &time) {
        if (wanted(mode) && listOf(mode).isEmpty() && result)
            turns.append(assistantConversationMessageFor(mode, *result, time));
    };
    addStandIn(AiWorkbenchMode::summary, input.summary, input.summaryTime);
    addStandIn(AiWorkbenchMode::reply, input.reply, input.replyTime);
    addStandIn(AiWorkbenchMode::table, input.table, input.tableTime);
    std::stable_sort(turns.begin(), turns.end(), aiConversationMessageLess);
    // Runs on the sorted list, because finding the latest request of a series and what follows it
    // depends on the order.
    if (input.collapseRoutineSeries)
        return input.collapseRoutineSeries(std::move(turns));
    return turns;
}

// Works from the wording alone: "Request Timed Out" is lowered and gives timedOut, and text with
// neither phrase gives failed. It never gives interrupted, which comes from stored rows.
AiConversationStatus generationFailureStatus(const QString &errorText)
{
    const QString lower = errorText.toLower();
    if (lower.contains(QLatin1String("timed out")) || lower.contains(QLatin1String("timeout")))
        return AiConversationStatus::timedOut;
    return AiConversationStatus::failed;
}

QString aiProviderNeutralFailureDetail(const QString &text)
{
    // The product's own name must survive the rewrite (a word before
    // "request" would otherwise be taken for a provider's), so it travels
    // through the rules as one placeholder word.
    static const QRegularExpression brand(QStringLiteral(R"(\b(NuvraChat|Nuvra Chat)\b)"));
    static const QString placeholder = QStringLiteral("chatthreebrandtoken");
    QString out = trimWs(text);
    if (out.isEmpty())
        return out;
    out.replace(brand, placeholder);
    out = detail::aiProviderNeutralErrorDetail(out);
    // Both spellings of the name were replaced by the same placeholder, so "NuvraChat" comes back
    // as "Nuvra Chat".
    return out.replace(placeholder, QStringLiteral("Nuvra Chat"));
}

QString generationFailureDetail(const QString &errorText)
{
    const QString detail = aiProviderNeutralFailureDetail(errorText);
    return detail.isEmpty() ? QStringLiteral("The AI request did not finish.") : detail;
}

// Any status other than timedOut and interrupted reads as failed, so call this for terminal
// failures. For example, reply with timedOut gives "Reply generation timed out".
QString generationFailureTitle(AiWorkbenchMode mode, AiConversationStatus status)
{
    QString base;
    switch (mode) {
    case AiWorkbenchMode::summary:
        base = QStringLiteral("Summary generation");
        break;
    case AiWorkbenchMode::rephrase:
        base = QStringLiteral("Rephrase");
        break;
    case AiWorkbenchMode::reply:
        base = QStringLiteral("Reply generation");
        break;
    case AiWorkbenchMode::table:
        base = QStringLiteral("Table generation");
        break;
    case AiWorkbenchMode::general:
        base = QStringLiteral("AI response");
        break;
    }
    if (status == AiConversationStatus::timedOut)
        return base + QStringLiteral(" timed out");
    if (status == AiConversationStatus::interrupted)
        return base + QStringLiteral(" interrupted");
    return base + QStringLiteral(" failed");
}

// tableCreates matters for the table mode alone.
QString generationProgressLabel(AiWorkbenchMode mode, bool tableCreates)
{
    switch (mode) {
    case AiWorkbenchMode::summary:
        return QStringLiteral("Generating summary");
    case AiWorkbenchMode::rephrase:
        return QStringLiteral("Rephrasing");
    case AiWorkbenchMode::reply:
        return QStringLiteral("Generating reply");
    case AiWorkbenchMode::table:
        return tableCreates ? QStringLiteral("Generating table") : QStringLiteral("Updating table");
    case AiWorkbenchMode::general:
        break;
    }
    return QStringLiteral("Thinking");
}

// Shows at most two units and drops the rest without rounding. For 3725 seconds, m is 62 and r is
// 5; then h is 1 and q is 2, giving "1h 2m" without the 5 seconds. Negative input counts as zero.
QString formatElapsedDuration(qint64 seconds)
{
    const qint64 s = qMax<qint64>(0, seconds);
    if (s < 60)
        return QStringLiteral("%1s").arg(s);
    const qint64 m = s / 60;
    const qint64 r = s % 60;
    if (m < 60)
        return r == 0 ? QStringLiteral("%1m").arg(m) : QStringLiteral("%1m %2s").arg(m).arg(r);
    const qint64 h = m / 60;
    const qint64 q = m % 60;
    return q == 0 ? QStringLiteral("%1h").arg(h) : QStringLiteral("%1h %2m").arg(h).arg(q);
}

// Whole seconds, cut off: 59999 ms gives 59. A clock set back after creation would give a negative
// span, which is raised to zero.
qint64 aiMessageElapsedSeconds(const AiConversationMessage &turn, const QDateTime &now)
{
    const QDateTime end = turn.completedAt.value_or(now);
    return qMax<qint64>(0, turn.createdAt.msecsTo(end) / 1000);
}

QString terminalStatusElapsedLabel(const AiConversationMessage &turn, const QDateTime &now)
{
    QString lead = QStringLiteral("Failed after ");
    if (turn.status == AiConversationStatus::timedOut)
        lead = QStringLiteral("Timed out after ");
    else if (turn.status == AiConversationStatus::interrupted)
        lead = QStringLiteral("Interrupted after ");
    return lead + formatElapsedDuration(aiMessageElapsedSeconds(turn, now));
}

// Uses the turn's stored text after the provider-neutral rewrite. The fallback is chosen when
// nothing is left, with its own sentence for an interrupted turn, whose run had no chance to store
// a reason.
QString terminalStatusDetail(const AiConversationMessage &turn)
{
    const QString detail = aiProviderNeutralFailureDetail(turn.text);
    if (!detail.isEmpty())
        return detail;
    return turn.status == AiConversationStatus::interrupted
               ? QStringLiteral("The app stopped before this request finished.")
               : QStringLiteral("The AI request did not finish.");
}

// Unlike aiMessageElapsedSeconds, this does not fall back to the current time, so a turn without a
// completion time gets no label instead of a growing one.
QString aiHeaderDurationLabel(const AiConversationMessage &turn)
{
    if (!turn.completedAt)
        return {};
    return formatElapsedDuration(qMax<qint64>(0, turn.createdAt.msecsTo(*turn.completedAt) / 1000));
}

QString emptyStateLeadFor(std::optional<AiWorkbenchMode> mode)
{
    if (!mode)
        return QStringLiteral("Run a routine about");
    switch (*mode) {
    case AiWorkbenchMode::summary:
        return QStringLiteral("Summarize the conversations with");
    case AiWorkbenchMode::rephrase:
        return QStringLiteral("Rephrase a draft for");
    case AiWorkbenchMode::reply:
        return QStringLiteral("Suggest a message about");
    case AiWorkbenchMode::table:
        return QStringLiteral("Create and maintain a table about");
    case AiWorkbenchMode::general:
        break;
    }
    return QStringLiteral("Ask AI About");
}

} // namespace nuvra_chat
