#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace nuvra_chat
{

class NuvraChatDbSession;
class NuvraChatLocalDb;

namespace detail
{

// The data repairs of the upgrade ladder, each called by the step that needs
// it, in the ladder's transaction. Each moves or rewrites data that an older
// build stored in another place or form.

// Carries each chat's most recently selected maintained table (the latest
// `selected_at`; among ties the greatest id) into its navigation state.
void seedNavSelectedTablesFromCompatibilityState(NuvraChatDbSession &session, const NuvraChatLocalDb &db);

// Version 5 kept the message filter and search per chat and the AI settings
// on the navigation row; they swap places, following the selected chat.
void migrateNavigationStateOwnership(NuvraChatDbSession &session, const NuvraChatLocalDb &db);

// The maintained tables of the old protocol cannot be read any more: they,
// their workbench turns, their explanations and every selection of them go.
void resetMaintainedTableProtocolState(NuvraChatDbSession &session, const NuvraChatLocalDb &db);

void resetLegacyAiModeToAll(NuvraChatDbSession &session);
void normalizeYardLayoutDefaults(NuvraChatDbSession &session);

// Rebuilds `nav_chat_states` with a nullable context window, where NULL
// means the chat follows the navigation-wide default.
void migrateAiContextWindowToChatOverride(NuvraChatDbSession &session, const NuvraChatLocalDb &db);

// A per-chat "like_me" becomes empty text: the chat follows the default.
void migrateReplyStyleToChatOverride(NuvraChatDbSession &session);

// The usage task "chat" is now called "general".
void normalizeAiUsageGeneralTaskLabels(NuvraChatDbSession &session);

// Each routine of the legacy `ai_routines` table becomes the workbench row
// it was made from, flagged as a routine and carrying its settings; whatever
// named the old routine id is pointed at that row.
void migrateAiRoutinesOntoMessages(NuvraChatDbSession &session);

// Group messages stored with the wrong sender get the participant of their
// key as sender, unless that participant is one of the account's own ids.
void repairLegacyGroupProtocolParticipantIdentity(NuvraChatDbSession &session);

// A stored JSON list of integers: numbers truncated toward zero, other
// elements dropped; none, blank text, anything but an array, or any failure
// gives an empty list.
std::vector<qint64> decodeIntListRaw(const std::optional<QString> &text);

} // namespace detail

} // namespace nuvra_chat
