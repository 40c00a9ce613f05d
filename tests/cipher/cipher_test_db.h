#pragma once

// Small helpers for driving SQLite connections in the cipher tests.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nuvra_chat::cipher::testing
{

// The iteration count the tests use for passphrase keys.
inline constexpr int kTestKdfIterations = 2;

// The page size of the default cipher format.
inline constexpr int kPageSize = 4096;

// Text the tests write into rows and then look for in the file's bytes:
// found means the page was stored in the clear.
inline constexpr char kMarker[] = "SECRETMARKER";

// One connection; closes on destruction.
class TestDb
{
public:
    // Opens (creating) path through the cipher VFS, or through SQLite's
    // default VFS when vfs is empty.
    explicit TestDb(const std::filesystem::path &path, const std::string &vfs = "nuvra_chat_cipher");
    ~TestDb();
    TestDb(const TestDb &) = delete;
    TestDb &operator=(const TestDb &) = delete;

    sqlite3 *handle() const { return m_db; }
    int openResult() const { return m_openResult; }

    // Runs sql; returns the SQLite result code (the primary code).
    int exec(const std::string &sql);
    // The first column of every row, as text (NULL as "NULL"); throws
    // std::runtime_error with SQLite's message on failure.
    std::vector<std::string> column(const std::string &sql);
    std::string value(const std::string &sql);
    // The result code of running sql to completion.
    int resultOf(const std::string &sql);
    std::string lastError() const;
    void close();

private:
    sqlite3 *m_db = nullptr;
    int m_openResult = SQLITE_OK;
};

// A temporary folder removed with its contents.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return m_path; }
    std::filesystem::path file(const std::string &name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

std::vector<std::uint8_t> readFileBytes(const std::filesystem::path &path);
void writeFileBytes(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes);
bool containsText(const std::vector<std::uint8_t> &bytes, const std::string &text);

// Fills table t(id INTEGER PRIMARY KEY, body TEXT) with rows whose bodies
// contain marker, in one transaction, with an index over body.
void fillRows(TestDb &db, int rows, const std::string &marker);

// Registers the VFS (not as default) and sets the test iteration count.
void registerCipherForTests();

// Stands in for the system calls through which SQLite's default VFS reads
// and writes files (SQLite's own hook for them) while it lives: to play a
// full disk, or a read that meets another process's write half done. One
// at a time.
class SystemCallHook
{
public:
    // Called with the file's path after a read; may change the bytes read.
    using OnRead =
        std::function<void(const std::string &path, std::uint8_t *bytes, std::size_t size, std::int64_t offset)>;
    // Called with the file's path before a write, and whether the write
    // makes the file longer; true fails the write as a full disk would.
    using FailsWrite = std::function<bool(const std::string &path, bool extends)>;

    SystemCallHook(OnRead onRead, FailsWrite failsWrite);
    ~SystemCallHook();
    SystemCallHook(const SystemCallHook &) = delete;
    SystemCallHook &operator=(const SystemCallHook &) = delete;

    // A full disk for every file whose path ends in suffix: a write that
    // makes the file longer fails; one over bytes it has still succeeds.
    static SystemCallHook diskFullFor(const std::string &suffix);
};

} // namespace nuvra_chat::cipher::testing
