/*
 * Gives the cipher tests their SQLite connections, scratch folders, raw file access and a way to
 * interfere with SQLite's own reads and writes. A test calls registerCipherForTests first, because
 * TestDb finds the cipher VFS by its registered name, then fills a database and looks at the
 * file's bytes. The system call hook works one level lower, in the "unix" VFS. SQLite calls it
 * through plain function pointers that carry no context, so the callbacks and the functions it
 * replaced live in globals shared by the whole process.
 */
#include "cipher_test_db.h"

#include "database/cipher/nuvra_chat_cipher_vfs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra_chat::cipher::testing
{

TestDb::TestDb(const std::filesystem::path &path, const std::string &vfs)
{
    // The result is stored, not thrown, so a test can examine a failed open. SQLite usually hands
    // back a handle even then, and it still has to be closed.
    m_openResult = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                   vfs.empty() ? nullptr : vfs.c_str());
    if (m_db)
        sqlite3_exec(m_db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
}

TestDb::~TestDb()
{
    close();
}

void TestDb::close()
{
    if (m_db)
        sqlite3_close(m_db);
    // Makes a later close do nothing, such as the destructor's after an explicit one.
    m_db = nullptr;
}

int TestDb::exec(const std::string &sql)
{
    // The low byte is the primary code: SQLITE_IOERR_READ, 266, becomes SQLITE_IOERR, 10.
    return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) & 0xff;
}

std::vector<std::string> TestDb::column(const std::string &sql)
{
    sqlite3_stmt *stmt = nullptr;
    // A failed prepare leaves stmt null, so throwing here leaks no statement. Text after the first
    // statement is not run.
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(m_db));
    std::vector<std::string> values;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto *text = sqlite3_column_text(stmt, 0);
        // The text pointer lasts only until the next step, so it is copied. A row holding the text
        // 'NULL' looks the same as a null.
        values.emplace_back(text ? reinterpret_cast<const char *>(text) : "NULL");
    }
    sqlite3_finalize(stmt);
    // sqlite3_finalize reports the failed step's error again, so the message is still the right
    // one here. Rows read before the failure are dropped.
    if (rc != SQLITE_DONE)
        throw std::runtime_error(sqlite3_errmsg(m_db));
    return values;
}

std::string TestDb::value(const std::string &sql)
{
    const auto values = column(sql);
    if (values.empty())
        throw std::runtime_error("no row: " + sql);
    return values.front();
}

int TestDb::resultOf(const std::string &sql)
{
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        return rc & 0xff;
    // Rows are thrown away, but stepping to the end matters: an error may appear only after some
    // rows were returned.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc & 0xff;
}

std::string TestDb::lastError() const
{
    return sqlite3_errmsg(m_db);
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvra_chat_cipher_XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    // The overload taking an error code reports failure without throwing a filesystem error out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::vector<std::uint8_t> readFileBytes(const std::filesystem::path &path)
{
    // Opening at the end makes tellg the file size. A file that cannot be opened gives an empty
    // vector, the same as an empty file.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

void writeFileBytes(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool containsText(const std::vector<std::uint8_t> &bytes, const std::string &text)
{
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

void fillRows(TestDb &db, int rows, const std::string &marker)
{
    db.exec("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, body TEXT)");
    db.exec("CREATE INDEX IF NOT EXISTS t_body ON t(body)");
    db.exec("BEGIN");
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db.handle(), "INSERT INTO t(body) VALUES (?)", -1, &stmt, nullptr);
    for (int i = 0; i < rows; ++i) {
        const std::string body = marker + " message " + std::to_string(i) + " with some ordinary chat text";
        // SQLITE_TRANSIENT makes SQLite copy the text, since body is gone after this round.
        sqlite3_bind_text(stmt, 1, body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        // A statement that has been stepped refuses new bindings until it is reset.
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    db.exec("COMMIT");
}

void registerCipherForTests()
{
    nuvraChatCipherRegister(false);
    nuvraChatCipherSetKdfIterationsForTesting(kTestKdfIterations);
}

namespace
{

// SQLite's default VFS on this system reads and writes files with these
// two (its own table of system calls names them).
using Pread = ssize_t (*)(int, void *, size_t, off_t);
using Pwrite = ssize_t (*)(int, const void *, size_t, off_t);
constexpr char kPread[] = "pread64";
constexpr char kPwrite[] = "pwrite64";

// Also tells whether a hook is installed: non-null means one is.
Pread g_pread = nullptr;
Pwrite g_pwrite = nullptr;
SystemCallHook::OnRead g_onRead;
SystemCallHook::FailsWrite g_failsWrite;

sqlite3_vfs *unixVfs()
{
    sqlite3_vfs *vfs = sqlite3_vfs_find("unix");
    if (!vfs || !vfs->xSetSystemCall)
        throw std::runtime_error("SQLite's unix VFS cannot replace system calls");
    return vfs;
}

std::string pathOf(int fd)
{
    char path[PATH_MAX];
    const auto size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    // readlink adds no terminating zero, so the length it returns bounds the string. Failure gives
    // an empty path.
    return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string();
}

ssize_t hookedPread(int fd, void *buffer, size_t size, off_t offset)
{
    const ssize_t got = g_pread(fd, buffer, size, offset);
    // The callback gets the count really read, which may be short, and edits SQLite's own buffer
    // before SQLite sees it.
    if (got > 0 && g_onRead)
        g_onRead(pathOf(fd), static_cast<std::uint8_t *>(buffer), static_cast<std::size_t>(got), offset);
    return got;
}

bool extendsFile(int fd, size_t size, off_t offset)
{
    struct stat status {
    };
    // With a file of 8192 bytes, 4096 bytes at offset 4096 end at 8192 and do not extend it; at
    // offset 8192 they do. A failed fstat counts as extending.
    return ::fstat(fd, &status) != 0 || offset + off_t(size) > status.st_size;
}

ssize_t hookedPwrite(int fd, const void *buffer, size_t size, off_t offset)
{
    if (g_failsWrite && g_failsWrite(pathOf(fd), extendsFile(fd, size, offset))) {
        // SQLite's unix VFS turns ENOSPC into SQLITE_FULL, where other write errors become I/O
        // errors. Nothing has reached the file.
        errno = ENOSPC;
        return -1;
    }
    return g_pwrite(fd, buffer, size, offset);
}

} // namespace

SystemCallHook::SystemCallHook(OnRead onRead, FailsWrite failsWrite)
{
    if (g_pread)
        throw std::logic_error("one SystemCallHook at a time");
    sqlite3_vfs *vfs = unixVfs();
    // Fetched before the replacement below; afterwards the lookup would return the hooks, which
    // would then call themselves.
    g_pread = reinterpret_cast<Pread>(vfs->xGetSystemCall(vfs, kPread));
    g_pwrite = reinterpret_cast<Pwrite>(vfs->xGetSystemCall(vfs, kPwrite));
    if (!g_pread || !g_pwrite)
        throw std::runtime_error("SQLite's unix VFS does not use pread64 and pwrite64");
    g_onRead = std::move(onRead);
    g_failsWrite = std::move(failsWrite);
    vfs->xSetSystemCall(vfs, kPread, reinterpret_cast<sqlite3_syscall_ptr>(hookedPread));
    vfs->xSetSystemCall(vfs, kPwrite, reinterpret_cast<sqlite3_syscall_ptr>(hookedPwrite));
}

SystemCallHook::~SystemCallHook()
{
    sqlite3_vfs *vfs = unixVfs();
    // A null function puts the VFS's own back.
    vfs->xSetSystemCall(vfs, kPread, nullptr);
    vfs->xSetSystemCall(vfs, kPwrite, nullptr);
    // Cleared after the VFS has its own functions back, because a hooked call still needs these
    // pointers.
    g_onRead = nullptr;
    g_failsWrite = nullptr;
    g_pread = nullptr;
    g_pwrite = nullptr;
}

SystemCallHook SystemCallHook::diskFullFor(const std::string &suffix)
{
    // The suffix is captured by value since the hook outlives this call. With "-wal", for example,
    // the log cannot grow while the main database file still can.
    return SystemCallHook(
        nullptr, [suffix](const std::string &path, bool extends) { return extends && path.ends_with(suffix); });
}

} // namespace nuvra_chat::cipher::testing
