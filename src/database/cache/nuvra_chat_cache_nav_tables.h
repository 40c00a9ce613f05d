/*
 * Declares the three navigation tables, with their columns written once as X-macro lists. An entry
 * gives the C++ field, the SQL name, the value type and the default, and the same list feeds both
 * the declaration here and the definition in the source file, so the two cannot drift apart. The
 * key columns that tell rows apart have no default, which is why the insert forms ask for them.
 * Some settings exist both in the navigation row and per chat: ai_context_window has the default
 * 'recent10' in the former and is nullable in the latter, where NULL means that the chat sets no
 * window of its own.
 */
#pragma once

#include "database/sqlite/nuvra_chat_typed_table.h"

// The persisted navigation state: the one navigation row, per-chat states
// and the AI context-chat lists.

#define NUVRA_CHAT_NAVS_COLUMNS(X)                                                                                     \
    X(id, "id", Text, none())                                                                                          \
    X(accountId, "account_id", Text, text(""))                                                                         \
    X(surface, "surface", Text, text("main"))                                                                          \
    X(selectedChatId, "selected_chat_id", OptText, none())                                                             \
    X(messageTypeFilter, "message_type_filter", Text, text(""))                                                        \
    X(messageSearchQuery, "message_search_query", Text, text(""))                                                      \
    X(aiMode, "ai_mode", Text, text("all"))                                                                            \
    X(aiScope, "ai_scope", Text, text("this_chat"))                                                                    \
    X(aiContextWindow, "ai_context_window", Text, text("recent10"))                                                    \
    X(replyStyle, "reply_style", Text, text("like_me"))                                                                \
    X(aiInstructionDraft, "ai_instruction_draft", Text, text(""))                                                      \
    X(aiUserPreference, "ai_user_preference", Text, text(""))                                                          \
    X(aiContextMarksEnabled, "ai_context_marks_enabled", Bool, boolean(false))                                         \
    X(voiceInputEnabled, "voice_input_enabled", Bool, boolean(true))                                                   \
    X(voiceAutoTranscribeEnabled, "voice_auto_transcribe_enabled", Bool, boolean(false))                               \
    X(voiceTranscriptionTerminalPunctuationEnabled, "voice_transcription_terminal_punctuation_enabled", Bool,          \
      boolean(false))                                                                                                  \
    X(defaultYardLayoutMode, "default_yard_layout_mode", Text, text("both"))                                           \
    X(messageTimeToggleCount, "message_time_toggle_count", Int, integer(0))                                            \
    X(createdAt, "created_at", Time, currentTime())                                                                    \
    X(updatedAt, "updated_at", Time, currentTime())

// `composer_unconfirmed_sends` (version 42) keeps, beside the chat's draft,
// the sends of that draft's text whose answer never came (a JSON array, ''
// for none): after a quit or a new sidecar the composer still says that the
// text may already have been sent. It is the last column, where an upgraded
// file has it too.
#define NUVRA_CHAT_NAV_CHAT_STATES_COLUMNS(X)                                                                          \
    X(navId, "nav_id", Text, none())                                                                                   \
    X(chatId, "chat_id", Text, none())                                                                                 \
    X(pinRank, "pin_rank", OptReal, none())                                                                            \
    X(messageTypeFilter, "message_type_filter", Text, text(""))                                                        \
    X(messageSearchQuery, "message_search_query", Text, text(""))                                                      \
    X(aiMode, "ai_mode", Text, text("all"))                                                                            \
    X(aiScope, "ai_scope", Text, text("this_chat"))                                                                    \
    X(aiContextWindow, "ai_context_window", OptText, none())                                                           \
    X(replyStyle, "reply_style", Text, text("like_me"))                                                                \
    X(aiInstructionDraft, "ai_instruction_draft", Text, text(""))                                                      \
    X(composerDraft, "composer_draft", Text, text(""))                                                                 \
    X(composerDraftRevision, "composer_draft_revision", Int, integer(0))                                               \
    X(yardLayoutMode, "yard_layout_mode", OptText, none())                                                             \
    X(selectedSummaryArtifactId, "selected_summary_artifact_id", OptText, none())                                      \
    X(selectedReplyArtifactId, "selected_reply_artifact_id", OptText, none())                                          \
    X(selectedTableId, "selected_table_id", OptText, none())                                                           \
    X(selectedTableProposalId, "selected_table_proposal_id", OptText, none())                                          \
    X(selectedTableExplanationArtifactId, "selected_table_explanation_artifact_id", OptText, none())                   \
    X(createdAt, "created_at", Time, currentTime())                                                                    \
    X(updatedAt, "updated_at", Time, currentTime())                                                                    \
    X(composerUnconfirmedSends, "composer_unconfirmed_sends", Text, text(""))

// The three ids together form the primary key, and position is not part of it. Two context chats
// of one owner may therefore share a position, for instance the default 0, and a read ordered by
// position alone leaves their order open. The index on nav_id, owner_chat_id and position matches
// a read of one owner's list in order.
#define NUVRA_CHAT_NAV_CONTEXT_CHATS_COLUMNS(X)                                                                        \
    X(navId, "nav_id", Text, none())                                                                                   \
    X(ownerChatId, "owner_chat_id", Text, none())                                                                      \
    X(contextChatId, "context_chat_id", Text, none())                                                                  \
    X(position, "position", Int, integer(0))                                                                           \
    X(createdAt, "created_at", Time, currentTime())                                                                    \
    X(updatedAt, "updated_at", Time, currentTime())

namespace nuvra_chat
{

// The last two macro arguments are extra members, first for the table class and then for the
// partial row. An empty argument means none, but its comma has to stay or the later arguments
// shift. The preprocessor respects parentheses but not angle brackets: the comma between the two
// parameters of an insert form is protected, while one inside a template argument list would split
// the argument. A key function returns pointers to the table's own column members, so its result
// must not outlive the table object.
NUVRA_CHAT_DECLARE_TABLE(NavsTable, Nav, NavsCompanion, NUVRA_CHAT_NAVS_COLUMNS, WITH_ROWID,
                         std::vector<std::vector<const ::nuvra_chat::ColumnBase *>> uniqueKeys() const override;
                         , static NavsCompanion insert(const QString &id);)

NUVRA_CHAT_DECLARE_TABLE(NavChatStatesTable, NavChatState, NavChatStatesCompanion, NUVRA_CHAT_NAV_CHAT_STATES_COLUMNS,
                         WITH_ROWID, ,
                         static NavChatStatesCompanion insert(const QString &navId, const QString &chatId);)

// The system never writes context-chat rows; the partial row exists only
// because every table of the layer has one, and it has no insert form.
NUVRA_CHAT_DECLARE_TABLE(NavContextChatsTable, NavContextChat, NavContextChatsCompanion,
                         NUVRA_CHAT_NAV_CONTEXT_CHATS_COLUMNS, WITH_ROWID, , )

} // namespace nuvra_chat
