#pragma once

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_network_failure.h"
#include "model/ai/nuvra_chat_ai_usage.h"
#include "model/ai/nuvra_chat_table_proposal.h"
#include "model/nuvra_chat_chat_records.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuvra_chat
{

// The chat a request is about.
struct NuvraChatAiChatContext {
    QString chatId;
    QString title;
    bool isGroup = false;

    Json toJson() const;

    bool operator==(const NuvraChatAiChatContext &) const = default;
};

// One message as the AI sees it.
struct NuvraChatAiMessageContext {
    QString id;
    QString chatId;
    QString sender;
    QString direction;
    QString type;
    QString text;
    QString timestamp;      // UTC, ISO-8601 with "Z"
    QString localTimestamp; // local wall-clock time with its offset
    QString timezone;       // "CET (+01:00)" or the offset alone
    QString replyText;

    // Direction and sender given here win over the message's own.
    static NuvraChatAiMessageContext fromMessage(const NuvraChatMessage &message, const QString &direction = {},
                                                 const QString &sender = {});
    Json toJson() const;

    // The stored texts first; a context that only knows its UTC time renders
    // that time in local time.
    QString effectiveLocalTimestamp() const;
    QString effectiveTimezone() const;

    bool operator==(const NuvraChatAiMessageContext &) const = default;
};

struct NuvraChatAiTableColumnContext {
    QString columnKey;
    QString label;
    double position = 0; // for ordering only, never written

    bool operator==(const NuvraChatAiTableColumnContext &) const = default;
};

struct NuvraChatAiTableRowContext {
    QString rowKey;
    NuvraChatOrderedTextMap cells; // by column key

    bool operator==(const NuvraChatAiTableRowContext &) const = default;
};

// A maintained table given to the AI.
struct NuvraChatAiMaintainedTableContext {
    QString id;
    QString name;
    QString description;
    QList<NuvraChatAiTableColumnContext> columns;
    QList<NuvraChatAiTableRowContext> rows;

    bool isEmpty() const;
    Json toJson() const;
    // Only what tells the tables apart: id, name and description.
    Json toInventoryJson() const;

    bool operator==(const NuvraChatAiMaintainedTableContext &) const = default;
};

// One AI request, built from a window of a chat's messages.
struct NuvraChatAiRequest {
    QString task;
    QString scope;
    QString timeRange;
    QString outputFormat;
    QString tone;
    QString instruction;
    QString userPreference;
    QStringList columns;
    bool enableSearch = false;
    QString searchMode = QStringLiteral("adaptive");
    bool enableThinking = true;
    QString tableMode;
    NuvraChatAiMaintainedTableContext tableContext;
    QList<NuvraChatAiMaintainedTableContext> availableTables;
    Json draftTableProposal = Json::object();
    NuvraChatAiChatContext chat;
    QList<NuvraChatAiMessageContext> messages; // oldest first
    QList<NuvraChatAiMessageContext> styleSamples;

    Json toJson() const;

    bool operator==(const NuvraChatAiRequest &) const = default;
};

// A simple result table: labels and, per row, label to text.
struct NuvraChatAiTable {
    QStringList columns;
    QList<NuvraChatOrderedTextMap> rows;

    static NuvraChatAiTable fromJson(const Json &json);
    bool isEmpty() const { return columns.isEmpty() && rows.isEmpty(); }

    bool operator==(const NuvraChatAiTable &) const = default;
};

struct NuvraChatAiSource {
    QString id;
    QString label;

    static NuvraChatAiSource fromJson(const Json &json);

    bool operator==(const NuvraChatAiSource &) const = default;
};

// The parsed AI reply, also stored as the result of a workbench turn.
struct NuvraChatAiResult {
    QString provider;
    QString model;
    QString task;
    QString clientRequestId;
    QString usageCostEventId;
    std::optional<double> usagePercent;
    NuvraChatAiUsageSummary usageSummary;
    QString title;
    QString body;
    QString markdown;
    QString whyReplyTheContent;
    QString whyRephrase;
    NuvraChatAiTable table;
    NuvraChatAiTableProposalResult tableProposal;
    QList<NuvraChatAiSource> sources;
    QString rawJson;

    // Reads a reply object and the stored result alike. Text keys must hold
    // text (or be absent/null); everything else falls back to empty values.
    static NuvraChatAiResult fromJson(const Json &json);
    // The stored form, which fromJson reads back.
    Json toJson() const;

    bool operator==(const NuvraChatAiResult &) const = default;
};

// An AI failure; its message is what the user sees. A failure of the
// network or of the service's status carries its kind, which decides
// whether trying again later may help.
class NuvraChatAiException : public NuvraChatError
{
public:
    explicit NuvraChatAiException(const QString &message,
                                  NuvraChatNetworkFailure networkFailure = NuvraChatNetworkFailure::none)
        : NuvraChatError(message), m_networkFailure(networkFailure)
    {
    }
    NuvraChatNetworkFailure networkFailure() const { return m_networkFailure; }

private:
    NuvraChatNetworkFailure m_networkFailure;
};

enum class NuvraChatAiWorkbenchStatus {
    active,
    processing,
    created,
    applied,
    cancelled,
    replaced,
    failed,
    timedOut,
    interrupted
};
QString toWire(NuvraChatAiWorkbenchStatus status);
std::optional<NuvraChatAiWorkbenchStatus> aiWorkbenchStatusFromWire(const QString &text);

enum class NuvraChatAiArtifactKind { summary, reply, tableExplanation };
QString toWire(NuvraChatAiArtifactKind kind);
std::optional<NuvraChatAiArtifactKind> aiArtifactKindFromWire(const QString &text);

enum class NuvraChatAiUsagePullType { sheetOpen, periodic, resume, signIn };
// "sheetOpen", "periodic", "resume", "signIn": part of the usage sync's throttle key.
QString nameOf(NuvraChatAiUsagePullType type);

namespace detail
{

// The task a request asks for, with the accepted aliases; "" when unknown.
QString normalizeAITask(const QString &task);
// The request's table mode, else create for no table and update for one.
QString tableModeFor(const NuvraChatAiRequest &request);
// "+05:30" for a local time five and a half hours east of UTC.
QString zoneOffsetText(const QDateTime &localTime);
// "2024-05-01T09:05:03.007+05:30".
QString localTimestampText(const QDateTime &time);
// "CET (+01:00)", or the offset alone when the zone has no other name.
QString zoneLabelText(const QDateTime &time);

} // namespace detail

} // namespace nuvra_chat
