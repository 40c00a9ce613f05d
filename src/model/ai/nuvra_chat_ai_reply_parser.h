#pragma once

#include "model/ai/nuvra_chat_ai_records.h"

#include <QString>

#include <optional>

namespace nuvra_chat::detail
{

// Turns the model's answer into a result. Never fails on malformed content:
// what cannot be read as a JSON object becomes the body. The general task is
// free chat and is taken as it stands. Only a decoded object whose text keys
// hold other kinds fails, with the result reader's type error.
NuvraChatAiResult parseAIWorkbenchContent(const QString &content, const QString &model, const QString &tableMode,
                                          const QString &task);

QString fallbackAITitle(const QString &task);

// The pieces of the parse, each tolerant of what models write around JSON.
QString stripThinking(const QString &content);
// The trimmed content of the last non-empty ```json fenced block, if any.
std::optional<QString> lastFencedBlock(const QString &text);
QString removeEnclosingFence(const QString &text);
QString removeTrailingCommas(const QString &text);
// An object from the text as is, without trailing commas, or between its
// first "{" and last "}"; none for anything else (a list or a scalar).
std::optional<Json> decodeJsonObject(const QString &text);
// "client_orders" -> "Client Orders"; "" for anything not machine-style.
QString humanizeMachineTableName(const QString &text);
QString createTableDisplayName(const QString &name, const QString &title);

} // namespace nuvra_chat::detail
