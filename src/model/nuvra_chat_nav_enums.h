#pragma once

#include <QString>

#include <optional>

namespace nuvra_chat
{

// Which AI workbench turns the AI pane lists for a chat.
enum class NuvraChatNavAiMode { all, routine, general, summary, rephrase, reply, table };

// Whether an AI request of a chat takes the chat alone or its context-chat list.
enum class NuvraChatNavAiScope { thisChat, moreChats };

// The style of AI reply and rephrase suggestions.
enum class NuvraChatNavReplyStyle { likeMe, normal, warm, formal, firm, bilingual };

// The layout of the main area: chat and AI side by side, or one of them.
enum class NuvraChatNavYardLayoutMode { both, chatOnly, aiOnly };

// The stored texts (lower snake case).
QString toWire(NuvraChatNavAiMode value);
QString toWire(NuvraChatNavAiScope value);
QString toWire(NuvraChatNavReplyStyle value);
QString toWire(NuvraChatNavYardLayoutMode value);

// "NuvraChatNavAiMode.all" and so on.
QString toString(NuvraChatNavAiMode value);
QString toString(NuvraChatNavAiScope value);
QString toString(NuvraChatNavReplyStyle value);
QString toString(NuvraChatNavYardLayoutMode value);

class NuvraChatNavAiContextWindow;

namespace detail
{

// Readers of stored texts: the text is trimmed, and a text outside the list
// reads as the enumeration's default, so a stored value is never rejected.
NuvraChatNavAiMode aiModeFromWire(const QString &text);
NuvraChatNavAiScope aiScopeFromWire(const QString &text);
NuvraChatNavReplyStyle replyStyleFromWire(const QString &text);
NuvraChatNavYardLayoutMode yardLayoutModeFromWire(const QString &text);

// Readers of the per-chat override columns: NULL or a blank text means the
// chat follows the app-wide default (no value).
std::optional<NuvraChatNavReplyStyle> nullableReplyStyleFromWire(const std::optional<QString> &text);
std::optional<NuvraChatNavYardLayoutMode> nullableYardLayoutModeFromWire(const std::optional<QString> &text);
std::optional<NuvraChatNavAiContextWindow> nullableAiContextWindowFromWire(const std::optional<QString> &text);

} // namespace detail

} // namespace nuvra_chat
