#pragma once

#include "model/ai/nuvra_chat_ai_records.h"

#include <QString>

#include <utility>

namespace nuvra_chat
{

// Every AI request travels as a fixed system text and one user prompt of
// labelled sections built here. The same texts are shown back to the user,
// so the functions that take a stored prompt or user turn apart live here
// too. All of them are pure.

extern const QString kNuvraChatAiSystemText;
extern const QString kNuvraChatStyleSamplesHeader;

// The user prompt of a request; throws NuvraChatAiException for a task that
// does not normalize.
QString buildNuvraChatAiPrompt(const NuvraChatAiRequest &request);
// Everything of the prompt after the user's own words.
QString nuvraChatActionBlock(const NuvraChatAiRequest &request);
// The "Context:" body for the request's task as given (not normalized).
QString nuvraChatAiContextTranscript(const NuvraChatAiRequest &request);

// The "Action fired:" line of a non-table task (the create-table line for "table").
QString nuvraChatActionInstruction(const QString &task, const QString &tone, int contextMessageCount = 0,
                                   bool hasUserPreference = false, const QString &timeRange = {});
QString nuvraChatContextReferencePhrase(int contextMessageCount, const QString &timeRange);
QString nuvraChatContextDisplayLabel(int contextMessageCount, const QString &timeRange);

// The user turn as stored and shown: the user's words and the action line.
QString nuvraChatComposedUserMessage(const QString &tableMode, const QString &task, const QString &timeRange,
                                     const QString &tone, int contextMessageCount = 0, const QString &tableName = {},
                                     const QString &userInput = {}, const QString &userPreference = {});

// Readers of stored user turns.
bool nuvraChatIsActionInstructionLine(const QString &text, const QString &task);
QString nuvraChatUpdateTableNameFromInstructionLine(const QString &line);
// (user input, instruction line)
std::pair<QString, QString> nuvraChatComposedMessageParts(const QString &task, const QString &text);
QString nuvraChatRoutineInstructionFromComposedUserMessage(const QString &text, const QString &task);
// (text before, table name)
std::pair<QString, QString> nuvraChatUpdateTableUserMessageParts(const QString &text);
QString nuvraChatContextLabelFromInstructionLine(const QString &line);

// Readers of stored prompts.
QString nuvraChatPromptSection(const QString &prompt, const QString &header);
QString nuvraChatPromptPreferenceSection(const QString &prompt);
QString nuvraChatPromptContextSection(const QString &prompt);
QString nuvraChatPromptTableSection(const QString &prompt);
int nuvraChatPromptContextMessageCount(const QString &prompt);

namespace detail
{

// The label unless it is empty or looks like a phone number or a WhatsApp
// id, which never reach the prompt as names.
QString safePromptLabel(const QString &label, const QString &fallback);
QString tableActionInstruction(const QString &tableMode, int contextMessageCount, bool hasUserPreference,
                               const QString &timeRange, const QString &tableName = {});
// A markdown table; the first row is the header. "" for no rows.
QString markdownTable(const QList<QStringList> &rows);
bool isTableInstructionLine(const QString &text);

} // namespace detail

} // namespace nuvra_chat
