#pragma once

// The SQLite API as this library sees it: the linked library in the app,
// the host's routine table when built as a loadable extension.
#ifdef NUVRA_CHAT_CIPHER_EXTENSION
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT3
#else
#include <sqlite3.h>
#endif
