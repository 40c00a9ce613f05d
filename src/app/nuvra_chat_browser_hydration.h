#pragma once

#include "core/nuvra_chat_json.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "runtime/browser/nuvra_chat_browser_runtime.h"

#include <QCoro/QCoroTask>

namespace nuvra_chat
{

// Hands the newest cached chats (80), contacts (2000) and messages (1000) to
// a browser-hosted runtime, so it starts from what the app already knows.
QCoro::Task<NuvraChatBrowserRuntimeIngestSummary>
hydrateNuvraChatBrowserRuntimeSnapshotFromCache(NuvraChatLocalDb &db, NuvraChatBrowserRuntimeDataApi &dataApi);

namespace detail
{

// Cache rows as the row objects the page's runtime takes.
Json browserSnapshotChat(const CachedChat &row);
Json browserSnapshotContact(const CachedContact &row);
Json browserSnapshotMessage(const CachedMessage &row);

} // namespace detail

} // namespace nuvra_chat
