// A writer that commits some rows (the last of them in a transaction that
// spilled), then stops in the middle of a large transaction (its changes
// spilled to the database file) and waits to be killed. Arguments: database
// path, journal mode, KDF iterations, and optionally the synchronous setting
// (the cache runs WAL with NORMAL; empty keeps SQLite's default) and where
// to wait instead: "after-spilled-commit" or "after-commit".

#include "database/cipher/nuvra_chat_cipher_vfs.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

void run(sqlite3 *db, const std::string &sql)
{
    char *error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), error ? error : "?");
        std::exit(2);
    }
}

// Says where it is, and waits there to be killed.
void waitHereIf(bool stop, const char *where)
{
    std::printf("%s\n", where);
    std::fflush(stdout);
    while (stop)
        ::pause();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 6)
        return 1;
    const std::string stopAt = argc == 6 ? argv[5] : "";
    nuvra_chat::nuvraChatCipherRegister(false);
    nuvra_chat::nuvraChatCipherSetKdfIterationsForTesting(std::atoi(argv[3]));
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nuvra_chat::kNuvraChatCipherVfsName) != SQLITE_OK)
        return 2;
    run(db, "PRAGMA key = 'crash key'");
    run(db, std::string("PRAGMA journal_mode = ") + argv[2]);
    if (argc >= 5 && *argv[4])
        run(db, std::string("PRAGMA synchronous = ") + argv[4]);
    run(db, "PRAGMA wal_autocheckpoint = 0");
    run(db, "PRAGMA temp_store = MEMORY");
    run(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
    run(db, "CREATE INDEX t_body ON t(body)");
    for (int batch = 0; batch < 5; ++batch)
        run(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                "INSERT INTO t(body) SELECT printf('committed %d %d with ordinary chat text', " +
                    std::to_string(batch) + ", i) FROM n");
    // A small cache spills the open transaction's pages to the file.
    run(db, "PRAGMA cache_size = 5");
    // A committed transaction that changed pages it had already spilled: in
    // a WAL their frames are changed in place and the log's checksums are
    // written again after the commit frame.
    run(db, "BEGIN");
    run(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO t(body) SELECT printf('spilled %d padding padding padding padding', i) FROM n");
    run(db, "UPDATE t SET body = printf('committed again %d', id) WHERE id > 500");
    run(db, "COMMIT");
    waitHereIf(stopAt == "after-spilled-commit", "spilled");
    run(db, "INSERT INTO t(body) VALUES ('the last commit')");
    waitHereIf(stopAt == "after-commit", "committed");
    run(db, "BEGIN");
    run(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO t(body) SELECT printf('uncommitted %d padding padding padding padding', i) FROM n");
    run(db, "UPDATE t SET body = 'overwritten' WHERE id <= 500");
    waitHereIf(true, "inflight");
}
