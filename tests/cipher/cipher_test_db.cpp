#include "cipher_test_db.h"

#include "database/cipher/nuvra_chat_cipher_vfs.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace nuvra_chat::cipher::testing
{

TestDb::TestDb(const std::filesystem::path &path, const std::string &vfs)
{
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
    m_db = nullptr;
}

int TestDb::exec(const std::string &sql)
{
    return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) & 0xff;
}

std::vector<std::string> TestDb::column(const std::string &sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(m_db));
    std::vector<std::string> values;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto *text = sqlite3_column_text(stmt, 0);
        values.emplace_back(text ? reinterpret_cast<const char *>(text) : "NULL");
    }
    sqlite3_finalize(stmt);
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
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::vector<std::uint8_t> readFileBytes(const std::filesystem::path &path)
{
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
        sqlite3_bind_text(stmt, 1, body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(stmt);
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

} // namespace nuvra_chat::cipher::testing
