#pragma once

namespace nuvra_chat
{

class NuvraChatDbSession;

namespace detail
{

// The only place where the cache's indexes are defined; schema creation and
// the upgrade ladder share them. Every statement is CREATE INDEX IF NOT
// EXISTS, so a builder may run again without harm.
void createCoreCacheIndexes(NuvraChatDbSession &session);
void createAiTableIndexes(NuvraChatDbSession &session);
void createNavIndexes(NuvraChatDbSession &session);
void createAiWorkbenchIndexes(NuvraChatDbSession &session);
void createLegacyRoutineRunIndexes(NuvraChatDbSession &session);
void createRoutineDueIndex(NuvraChatDbSession &session);
void createAiUsageIndexes(NuvraChatDbSession &session);
// Every builder above, as a new file gets them.
void createAllCacheIndexes(NuvraChatDbSession &session);

} // namespace detail

} // namespace nuvra_chat
