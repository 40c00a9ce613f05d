// Plain SQLite against the cipher VFS on the same work: 100,000
// message-sized rows inserted in transactions of 100, then indexed point
// reads and range reads. Both files use SQLite's defaults (rollback journal,
// synchronous FULL); the encrypted one the default parameter set with the
// real key derivation. The work runs twice: with SQLite's default page cache
// (2 MiB, far smaller than the file, so most reads decrypt a page) and with
// the page cache the application gives its cache connection
// (kNuvraChatCachePageCacheKib). The two files take turns batch
// by batch. Prints rows per second per phase, then the encrypted/plain time
// ratios.

#include "database/cipher/nuvra_chat_cipher_vfs.h"
#include "database/opening/nuvra_chat_encrypted_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// Must stay a multiple of kBatch: writeBatch() always writes a full batch, so a remainder would
// add rows beyond kRows. Here it makes 1,000 transactions.
constexpr int kRows = 100000;
constexpr int kBatch = 100;
// Gives 200 rows per chat, more than kRangeLimit, so a range read starting at row 24,500 or later
// returns its full 50 rows.
constexpr int kChats = 500;
constexpr int kPointReads = 50000;
constexpr int kRangeReads = 5000;
constexpr int kRangeLimit = 50;

using Clock = std::chrono::steady_clock;

// Stepping reports success as SQLITE_ROW or SQLITE_DONE, so these pass as well as SQLITE_OK. The
// message is the connection's latest error, so call this right after the call it checks.
void check(int rc, sqlite3 *db, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void exec(sqlite3 *db, const char *sql)
{
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

// Owns one prepared statement and must be destroyed before its connection is closed. If preparing
// fails, SQLite leaves the pointer null, so the throwing constructor leaves nothing to finalize.
class Statement
{
public:
    Statement(sqlite3 *db, const char *sql) : m_db(db)
    {
        check(sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr), db, sql);
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    sqlite3_stmt *get() const { return m_stmt; }
    // Returns SQLITE_ROW or SQLITE_DONE and throws on anything else. The caller resets the
    // statement before binding again.
    int step()
    {
        const int rc = sqlite3_step(m_stmt);
        check(rc, m_db, "step");
        return rc;
    }

private:
    sqlite3 *m_db;
    sqlite3_stmt *m_stmt = nullptr;
};

// Rebuilds the same id from a row number at any time, so reads need no stored list. The
// multiplication and modulo scatter the ids, so inserts do not arrive in key order: row 0 gives
// 3EB01000000007-0 and row 9 gives 3EB0103-9. The row suffix keeps ids unique, and the LL factor
// keeps the product from overflowing an int.
std::string messageId(int row)
{
    return "3EB0" + std::to_string(1000000007LL * (row + 1) % 9999999967LL) + "-" + std::to_string(row);
}

// Deals the rows out to the chats in turn: rows 0, 500 and 1000 all belong to chat-0.
std::string chatId(int row)
{
    return "chat-" + std::to_string(row % kChats) + "@s.whatsapp.example";
}

// Lengths run from 120 to 279 characters. The resize cuts the sentence for row 0 and pads it with
// dots for row 159.
std::string body(int row)
{
    std::string text = "Message " + std::to_string(row) +
                       ": are we still on for tomorrow? I can bring the slides and the notes from last week, "
                       "and maybe we can go through the open questions before the call.";
    text.resize(120 + row % 160, '.');
    return text;
}

// Seconds per phase, summed over all the batches of one side.
struct Timings {
    double write = 0;
    double point = 0;
    double range = 0;
};

// One database and its statements; the plain and the encrypted side take
// turns batch by batch, so that disk and machine noise falls on both alike.
class Side
{
public:
    Side(const std::filesystem::path &path, bool encrypted, int cacheKib)
    {
        check(sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              encrypted ? nuvra_chat::kNuvraChatCipherVfsName : nullptr),
              m_db, "open");
        // The key has to be given before the first statement that touches the file, here the
        // CREATE TABLE.
        if (encrypted)
            exec(m_db, "PRAGMA key = 'benchmark passphrase of forty-four characters'");
        // Keeps temporary tables and indices out of files on both sides.
        exec(m_db, "PRAGMA temp_store = MEMORY");
        // A negative cache_size is a size in KiB, a positive one a number of pages: 8192 would be
        // sent as -8192, meaning 8 MiB. Zero leaves SQLite's default.
        if (cacheKib > 0)
            exec(m_db, ("PRAGMA cache_size = -" + std::to_string(cacheKib)).c_str());
        // Also derives the key, outside the timed phases.
        exec(m_db, "CREATE TABLE messages(id TEXT PRIMARY KEY, chat_id TEXT NOT NULL, ts INTEGER NOT NULL, "
                   "sender TEXT, direction TEXT, body TEXT)");
        // Serves the range query: the chat is matched first, then its entries are walked backwards
        // by ts, with no sort.
        exec(m_db, "CREATE INDEX messages_chat_ts ON messages(chat_id, ts)");
        m_insert = std::make_unique<Statement>(m_db, "INSERT INTO messages VALUES (?, ?, ?, ?, ?, ?)");
        m_point = std::make_unique<Statement>(m_db, "SELECT body FROM messages WHERE id = ?");
        m_range = std::make_unique<Statement>(
            m_db, "SELECT id, body FROM messages WHERE chat_id = ? AND ts <= ? ORDER BY ts DESC LIMIT ?");
    }
    // The statements go first, because sqlite3_close() refuses to close a connection that still
    // has unfinalized ones. The members' own destruction would come only after this body.
    ~Side()
    {
        m_insert.reset();
        m_point.reset();
        m_range.reset();
        sqlite3_close(m_db);
    }

    // Writes kBatch rows from firstRow on in one transaction. Building the strings is timed too,
    // equally for both sides.
    void writeBatch(int firstRow)
    {
        const auto start = Clock::now();
        exec(m_db, "BEGIN");
        sqlite3_stmt *insert = m_insert->get();
        for (int row = firstRow; row < firstRow + kBatch; ++row) {
            const std::string id = messageId(row), chat = chatId(row), text = body(row);
            // SQLITE_TRANSIENT makes SQLite copy the text, since a binding outlives the reset
            // while these strings end with the loop turn. The direction below is a literal, so it
            // can be bound without a copy.
            sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, chat.c_str(), -1, SQLITE_TRANSIENT);
            // rangeReads() uses the same formula, so change both together. Row 10 gets 1700000070,
            // and neighbouring rows of one chat are 3,500 seconds apart.
            sqlite3_bind_int64(insert, 3, 1700000000LL + row * 7);
            sqlite3_bind_text(insert, 4, chat.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 5, row % 3 ? "incoming" : "outgoing", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 6, text.c_str(), -1, SQLITE_TRANSIENT);
            m_insert->step();
            // A stepped statement takes new bindings only after a reset.
            sqlite3_reset(insert);
        }
        // Inside the timed part, because the commit is where the journal and the file are synced.
        exec(m_db, "COMMIT");
        timings.write += seconds(start);
    }

    // Looks up rows[from] up to but not including rows[to]. All rows must have been written
    // before, as an id that is not found ends the benchmark.
    void pointReads(const std::vector<int> &rows, std::size_t from, std::size_t to)
    {
        const auto start = Clock::now();
        for (std::size_t i = from; i < to; ++i) {
            const std::string id = messageId(rows[i]);
            sqlite3_bind_text(m_point->get(), 1, id.c_str(), -1, SQLITE_TRANSIENT);
            if (m_point->step() != SQLITE_ROW)
                throw std::runtime_error("missing row");
            sqlite3_reset(m_point->get());
        }
        timings.point += seconds(start);
    }

    // Reads a chat backwards from the chosen row, which is itself included, so there is always a
    // result. Row 1200 asks for chat-200 up to 1700008400 and gets rows 1200, 700 and 200.
    void rangeReads(const std::vector<int> &rows, std::size_t from, std::size_t to)
    {
        const auto start = Clock::now();
        for (std::size_t i = from; i < to; ++i) {
            const std::string chat = chatId(rows[i]);
            sqlite3_bind_text(m_range->get(), 1, chat.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(m_range->get(), 2, 1700000000LL + rows[i] * 7);
            sqlite3_bind_int(m_range->get(), 3, kRangeLimit);
            // Stepping alone does the work to be timed; the values are not fetched.
            while (m_range->step() == SQLITE_ROW) {
            }
            sqlite3_reset(m_range->get());
        }
        timings.range += seconds(start);
    }

    Timings timings;

private:
    static double seconds(Clock::time_point start)
    {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    sqlite3 *m_db = nullptr;
    std::unique_ptr<Statement> m_insert;
    std::unique_ptr<Statement> m_point;
    std::unique_ptr<Statement> m_range;
};

// The fixed seed gives both sides and both configurations the same rows. A row can be drawn more
// than once, and both bounds of the distribution are included.
std::vector<int> randomRows(int count, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> anyRow(0, kRows - 1);
    std::vector<int> rows(static_cast<std::size_t>(count));
    for (auto &row : rows)
        row = anyRow(random);
    return rows;
}

// Runs the three phases on both sides in turns; returns {plain, encrypted}.
std::pair<Timings, Timings> runBoth(const std::filesystem::path &plainPath, const std::filesystem::path &cipherPath,
                                    int cacheKib)
{
    // Both connections stay open through all phases, so the reads start with the pages that the
    // writes left in the cache.
    Side plain(plainPath, false, cacheKib);
    Side encrypted(cipherPath, true, cacheKib);
    for (int row = 0; row < kRows; row += kBatch) {
        plain.writeBatch(row);
        encrypted.writeBatch(row);
    }
    constexpr std::size_t chunk = 500;
    const auto points = randomRows(kPointReads, 42);
    for (std::size_t from = 0; from < points.size(); from += chunk) {
        plain.pointReads(points, from, std::min(points.size(), from + chunk));
        encrypted.pointReads(points, from, std::min(points.size(), from + chunk));
    }
    const auto ranges = randomRows(kRangeReads, 7);
    // A range query returns up to 50 rows, so its turns are shorter: 50 queries instead of 500
    // lookups, which makes 100 turns in both read phases.
    for (std::size_t from = 0; from < ranges.size(); from += chunk / 10) {
        plain.rangeReads(ranges, from, std::min(ranges.size(), from + chunk / 10));
        encrypted.rangeReads(ranges, from, std::min(ranges.size(), from + chunk / 10));
    }
    // The timings are copied out before the two sides are destroyed and their files closed.
    return {plain.timings, encrypted.timings};
}

// One run of the work: the first two fields are set in main's table, the timings are filled in
// from runBoth().
struct Configuration {
    const char *name;
    int cacheKib;
    Timings plain;
    Timings encrypted;
};

// Turns seconds into rates: 100,000 rows in 2 seconds print as 50000. For range reads the rate
// counts queries, not the rows they return.
void printPhases(const Configuration &configuration)
{
    const Timings &plain = configuration.plain;
    const Timings &encrypted = configuration.encrypted;
    std::printf("\n%s\n", configuration.name);
    std::printf("%-12s %14s %14s\n", "phase", "plain/s", "encrypted/s");
    std::printf("%-12s %14.0f %14.0f   (rows inserted)\n", "write", kRows / plain.write, kRows / encrypted.write);
    std::printf("%-12s %14.0f %14.0f   (lookups)\n", "point read", kPointReads / plain.point,
                kPointReads / encrypted.point);
    std::printf("%-12s %14.0f %14.0f   (queries)\n", "range read", kRangeReads / plain.range,
                kRangeReads / encrypted.range);
}

} // namespace

int main(int argc, char **argv)
{
    // An optional first argument names the folder, and thereby the disk, to measure.
    const std::filesystem::path folder =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
    // Must come before the first encrypted open, which finds the VFS by its name.
    nuvra_chat::nuvraChatCipherRegister(false);
    // The process id keeps the files of two runs at the same time apart.
    const std::string tag = std::to_string(::getpid());
    const auto plainPath = folder / ("bench_cipher_plain_" + tag + ".db");
    const auto cipherPath = folder / ("bench_cipher_encrypted_" + tag + ".db");
    const auto removeFiles = [&] {
        for (const auto &path : {plainPath, cipherPath})
            std::filesystem::remove(path);
    };
    Configuration configurations[] = {{"SQLite's default page cache (2 MiB)", 0, {}, {}},
                                      {"the cache's own page cache", nuvra_chat::kNuvraChatCachePageCacheKib, {}, {}}};
    try {
        std::printf("rows %d, batches of %d, point reads %d, range reads %d (up to %d rows each)\n", kRows, kBatch,
                    kPointReads, kRangeReads, kRangeLimit);
        for (auto &configuration : configurations) {
            // Each configuration needs new files, since CREATE TABLE fails on one that already has
            // the table. Removing a file that does not exist is no error, so the first turn passes
            // too.
            removeFiles();
            std::tie(configuration.plain, configuration.encrypted) =
                runBoth(plainPath, cipherPath, configuration.cacheKib);
            // runBoth() has closed both databases by now, so the sizes are final.
            std::printf("file sizes: plain %ju bytes, encrypted %ju bytes\n",
                        static_cast<std::uintmax_t>(std::filesystem::file_size(plainPath)),
                        static_cast<std::uintmax_t>(std::filesystem::file_size(cipherPath)));
            printPhases(configuration);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_cipher: %s\n", error.what());
        removeFiles();
        return 1;
    }
    removeFiles();
    // These are times, not rates, so above 1 means the encrypted side is slower: 3 seconds against
    // 2 print as 1.50. The targets are only printed; missing them does not change the exit code.
    std::printf("\nencrypted/plain time ratios (targets: write <= 1.5, reads <= 1.3)\n");
    for (const auto &configuration : configurations) {
        const Timings &plain = configuration.plain;
        const Timings &encrypted = configuration.encrypted;
        std::printf("%-38s write %.2f  point read %.2f  range read %.2f\n", configuration.name,
                    encrypted.write / plain.write, encrypted.point / plain.point, encrypted.range / plain.range);
    }
    return 0;
}
