// Entry point of the loadable-extension build: loading it into any SQLite
// host (the sqlite3 shell, for one) makes the cipher VFS the default, so
// that files opened afterwards answer "PRAGMA key".

#include "nuvra_chat_cipher_sqlite.h"
#include "nuvra_chat_cipher_vfs.h"

const sqlite3_api_routines *sqlite3_api = nullptr;

extern "C" __attribute__((visibility("default"))) int sqlite3_nuvrachatcipher_init(sqlite3 *, char **,
                                                                                   const sqlite3_api_routines *api)
{
    SQLITE_EXTENSION_INIT2(api);
    const int rc = nuvra_chat::nuvraChatCipherRegister(true);
    // The VFS outlives the connection that loaded it.
    return rc == SQLITE_OK ? SQLITE_OK_LOAD_PERMANENTLY : rc;
}
