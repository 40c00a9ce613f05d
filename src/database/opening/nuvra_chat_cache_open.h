#pragma once

#include <QCoro/QCoroTask>

#include <memory>

namespace nuvra_chat
{

class NuvraChatLocalDb;

// The application's way to its cache: the file in the application data
// folder, the key from the secure-key plug-in, a connection to the
// process's shared server for that file. Fails when any of them fails. The
// caller owns the result (never null) and closes it; closing releases only
// this connection.
QCoro::Task<std::unique_ptr<NuvraChatLocalDb>> openNuvraChatCacheDb();

// The same for a process that must not make a cache or a key (the
// background routine pass): fails, creating and changing nothing, when the
// cache file or the keychain's key is missing.
QCoro::Task<std::unique_ptr<NuvraChatLocalDb>> openExistingNuvraChatCacheDb();

} // namespace nuvra_chat
