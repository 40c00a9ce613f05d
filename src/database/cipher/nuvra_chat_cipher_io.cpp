#include "nuvra_chat_cipher_file.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace nuvra_chat::cipher::detail
{

namespace
{

constexpr int kWalHeaderSize = 32;
constexpr int kWalFrameHeaderSize = 24;
// The two salts of a log: in its header, and copied into each of its frames.
constexpr int kWalHeaderSaltOffset = 16;
constexpr int kWalFrameSaltOffset = 8;
constexpr std::size_t kWalSaltSize = 8;

DbCipherState *keyedState(CipherFile *file)
{
    CipherFile *owner = file->kind == FileKind::MainDb ? file : file->mainDb;
    if (!owner || !owner->state || !owner->state->isKeyed())
        return nullptr;
    return owner->state.get();
}

void ensureBuffers(CipherFile *file, int pageSize)
{
    if (file->scratch.size() != static_cast<std::size_t>(pageSize)) {
        file->scratch.assign(static_cast<std::size_t>(pageSize), 0);
        file->plain.assign(static_cast<std::size_t>(pageSize), 0);
    }
}

// The page size and the reserved bytes per page in a database header
// (bytes 16-17 hold the size over 256, with 65,536 as 1).
void putPageLayout(std::uint8_t *header, int pageSize, int reserve)
{
    header[16] = static_cast<std::uint8_t>((pageSize >> 8) & 0xff);
    header[17] = static_cast<std::uint8_t>((pageSize >> 16) & 0xff);
    header[20] = static_cast<std::uint8_t>(reserve);
}

// The header bytes up to the reserve.
constexpr int kHeaderLayoutEnd = 21;

bool isPlainHeader(const std::uint8_t *header)
{
    return std::memcmp(header, kSqliteMagic.data(), kSqliteMagic.size()) == 0;
}

// The first page of an empty database whose layout leaves the reserved
// bytes that every encrypted page needs.
void synthesizeEmptyPageOne(std::uint8_t *page, int pageSize, int reserve)
{
    std::memset(page, 0, static_cast<std::size_t>(pageSize));
    std::memcpy(page, kSqliteMagic.data(), kSqliteMagic.size());
    putPageLayout(page, pageSize, reserve);
    page[18] = 1;
    page[19] = 1;
    page[21] = 64;
    page[22] = 32;
    page[23] = 32;
    page[31] = 1; // database size in pages
    // An empty leaf table page: the schema table.
    const int usable = pageSize - reserve;
    page[100] = 0x0d;
    page[105] = static_cast<std::uint8_t>((usable >> 8) & 0xff);
    page[106] = static_cast<std::uint8_t>(usable & 0xff);
}

bool hasRoomForCipher(const std::uint8_t *pageOne, int pageSize, int reserve)
{
    const int headerPageSize = pageOne[16] << 8 | pageOne[17] << 16;
    return headerPageSize == pageSize && pageOne[20] >= reserve;
}

// Page number stored at offset in a journal or WAL (a record's or frame
// header's first four bytes), as the file holds it now.
std::optional<std::uint32_t> pageNumberOnDisk(CipherFile *file, sqlite3_int64 offset)
{
    std::uint8_t bytes[4];
    if (realRead(file, bytes, 4, offset) != SQLITE_OK)
        return std::nullopt;
    return readBigEndian32(bytes);
}

// The same, from the last one this connection wrote or read there. Only
// for what the connection alone writes: another connection may have
// written a WAL frame over it since.
std::optional<std::uint32_t> pageNumberAt(CipherFile *file, sqlite3_int64 offset)
{
    if (file->pgnoOffset == offset)
        return file->pgno;
    return pageNumberOnDisk(file, offset);
}

void rememberPageNumber(CipherFile *file, const void *bytes, sqlite3_int64 offset)
{
    file->pgnoOffset = offset;
    file->pgno = readBigEndian32(static_cast<const std::uint8_t *>(bytes));
}

bool isJournalPage(int amount, sqlite3_int64 offset, int pageSize)
{
    return amount == pageSize && offset % 8 == 4;
}

bool isWalFrameHeader(int amount, sqlite3_int64 offset, int pageSize)
{
    return amount == kWalFrameHeaderSize && offset >= kWalHeaderSize &&
           (offset - kWalHeaderSize) % (pageSize + kWalFrameHeaderSize) == 0;
}

bool isWalPage(int amount, sqlite3_int64 offset, int pageSize)
{
    constexpr int firstPage = kWalHeaderSize + kWalFrameHeaderSize;
    return amount == pageSize && offset >= firstPage && (offset - firstPage) % (pageSize + kWalFrameHeaderSize) == 0;
}

// Offset of the frame's page that a read lies wholly inside; none for a
// read that touches a header or more than one page.
std::optional<sqlite3_int64> walPageHolding(int amount, sqlite3_int64 offset, int pageSize)
{
    constexpr int firstPage = kWalHeaderSize + kWalFrameHeaderSize;
    if (offset < firstPage)
        return std::nullopt;
    const sqlite3_int64 frameSize = pageSize + kWalFrameHeaderSize;
    const sqlite3_int64 pageOffset = firstPage + (offset - firstPage) / frameSize * frameSize;
    if (offset + amount > pageOffset + pageSize)
        return std::nullopt;
    return pageOffset;
}

bool isWalFrame(int amount, sqlite3_int64 offset, int pageSize)
{
    return amount == pageSize + kWalFrameHeaderSize && offset >= kWalHeaderSize &&
           (offset - kWalHeaderSize) % (pageSize + kWalFrameHeaderSize) == 0;
}

} // namespace

// ---- main database file ----

int writeMainDb(CipherFile *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    DbCipherState *state = file->state.get();
    if (state->broken)
        return SQLITE_IOERR_WRITE;
    if (!state->isKeyed())
        return realWrite(file, buffer, amount, offset);
    const int pageSize = state->pageSize();
    // SQLite writes database pages whole; anything else cannot be encrypted.
    if (offset % pageSize != 0 || amount % pageSize != 0)
        return SQLITE_IOERR_WRITE;
    const auto *bytes = static_cast<const std::uint8_t *>(buffer);
    // The IV and HMAC go into the last bytes of each page; a layout that
    // does not leave them free (a plaintext file keyed instead of rekeyed)
    // would be destroyed by writing it.
    if (offset == 0 && !hasRoomForCipher(bytes, pageSize, state->reserve()))
        return SQLITE_IOERR_WRITE;
    if (const int rc = ensureKeys(file); rc != SQLITE_OK)
        return rc;
    ensureBuffers(file, pageSize);
    for (int done = 0; done < amount; done += pageSize) {
        const sqlite3_int64 pageOffset = offset + done;
        const auto pgno = static_cast<std::uint32_t>(pageOffset / pageSize + 1);
        const std::vector<std::uint8_t> *stored = state->logPage.take(state->codec->id(), pgno, bytes + done);
        if (!stored) {
            if (!state->codec->encrypt(pgno, bytes + done, file->scratch.data()))
                return SQLITE_IOERR_WRITE;
            stored = &file->scratch;
        }
        state->rememberTag(pgno, *stored);
        if (pgno == 1)
            state->pageOne.forget();
        if (const int rc = realWrite(file, stored->data(), pageSize, pageOffset); rc != SQLITE_OK)
            return rc;
    }
    state->knownNonEmpty = true;
    return SQLITE_OK;
}

int mainDbSize(CipherFile *file, sqlite3_int64 *size)
{
    DbCipherState *state = file->state.get();
    const int rc = realSize(file, size);
    if (rc != SQLITE_OK || !state->isKeyed() || !state->synthesizeEmpty)
        return rc;
    if (*size > 0)
        state->knownNonEmpty = true;
    else
        *size = state->pageSize();
    return rc;
}

namespace
{

// Page 1 as the file holds it now, decrypted with the keys into the file's
// buffers; the keys are derived again when another connection created the
// file with a salt of its own meanwhile.
int checkStoredPageOne(CipherFile *file, DbCipherState &state, int pageSize)
{
    if (const int rc = realRead(file, file->scratch.data(), pageSize, 0); rc != SQLITE_OK)
        return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_NOTADB : rc;
    if (state.codec->decrypt(1, file->scratch.data(), file->plain.data()))
        return SQLITE_OK;
    // Keys derived with a salt made for the then empty file, which another
    // connection created first with its own salt: derive again from the
    // salt now on disk.
    const bool otherSalt = std::memcmp(file->scratch.data(), state.codec->keys().salt.data(), kSaltSize) != 0;
    if (!state.passphrase || !otherSalt)
        return SQLITE_NOTADB;
    state.codec.reset();
    if (const int rc = ensureKeys(file); rc != SQLITE_OK)
        return rc;
    return state.codec->decrypt(1, file->scratch.data(), file->plain.data()) ? SQLITE_OK : SQLITE_NOTADB;
}

// Whether the log beside the file holds a page 1 that authenticates with
// the keys, which proves them as well as the file's own page 1 would. The
// connection has not opened the log yet, so it is read with plain calls;
// SQLite keeps no locks on the log file itself, so closing this descriptor
// cannot release one. Only frames of the current log count: they carry the
// salts of its header, and the current frames end at the first that does
// not. A log that started over keeps an earlier log's frames past its end,
// whose page 1 may be of another key (a rekeyed file) or long replaced.
bool logHoldsPageOne(CipherFile *file, DbCipherState &state, int pageSize)
{
    const char *walName = file->name ? sqlite3_filename_wal(file->name) : nullptr;
    if (!walName || !*walName)
        return false;
    const int fd = ::open(walName, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::uint8_t header[kWalHeaderSize];
    bool found = false;
    if (::pread(fd, header, sizeof header, 0) == ssize_t{sizeof header} &&
        readBigEndian32(header + 8) == static_cast<std::uint32_t>(pageSize)) {
        const off_t frameSize = pageSize + kWalFrameHeaderSize;
        std::uint8_t frameHeader[kWalFrameHeaderSize];
        for (off_t frame = kWalHeaderSize;
             !found && ::pread(fd, frameHeader, sizeof frameHeader, frame) == ssize_t{sizeof frameHeader} &&
             std::memcmp(frameHeader + kWalFrameSaltOffset, header + kWalHeaderSaltOffset, kWalSaltSize) == 0;
             frame += frameSize) {
            found = readBigEndian32(frameHeader) == 1 &&
                    ::pread(fd, file->scratch.data(), static_cast<std::size_t>(pageSize),
                            frame + kWalFrameHeaderSize) == pageSize &&
                    state.codec->decrypt(1, file->scratch.data(), file->plain.data());
        }
    }
    ::close(fd);
    return found;
}

// How often page 1 is read again before the file is refused, with a pause
// of 1, 2, 4 ms before each.
constexpr int kPageOneRereads = 3;

} // namespace

// Run when a connection starts to read the file: a plain connection must
// not read an encrypted file, and a keyed one must have the right key,
// before SQLite rolls back a hot journal or recovers a WAL with them
// (which would discard the journal or the WAL as damaged).
int checkOnFirstSharedLock(CipherFile *file)
{
    DbCipherState *state = file->state.get();
    if (state->broken)
        return SQLITE_IOERR;
    if (state->isKeyed() && state->verified)
        return SQLITE_OK;
    sqlite3_int64 size = 0;
    if (const int rc = realSize(file, &size); rc != SQLITE_OK)
        return rc;
    if (size == 0)
        return SQLITE_OK;
    if (!state->isKeyed()) {
        std::uint8_t magic[16];
        if (size < 16 || realRead(file, magic, 16, 0) != SQLITE_OK)
            return SQLITE_NOTADB;
        return isPlainHeader(magic) ? SQLITE_OK : SQLITE_NOTADB;
    }
    const int pageSize = state->pageSize();
    if (size < pageSize)
        return SQLITE_NOTADB;
    if (const int rc = ensureKeys(file); rc != SQLITE_OK)
        return rc;
    ensureBuffers(file, pageSize);
    // This reads the file outside SQLite's read lock on the log. A
    // checkpoint in another process may be writing page 1 meanwhile (SQLite
    // reads page 1 from the log then), and a crash in the middle of one
    // leaves it torn until the next checkpoint; either way page 1 is in the
    // log. So a page 1 that fails is looked for there, and read again,
    // before the file is refused.
    for (int attempt = 0;; ++attempt) {
        const int rc = checkStoredPageOne(file, *state, pageSize);
        if (rc == SQLITE_OK)
            break;
        if (rc != SQLITE_NOTADB || isPlainHeader(file->scratch.data()))
            return rc;
        if (logHoldsPageOne(file, *state, pageSize))
            break;
        if (attempt == kPageOneRereads)
            return rc;
        baseVfs()->xSleep(baseVfs(), 1000 << attempt);
    }
    // The key is proven; the passphrase is no longer needed.
    state->passphrase.reset();
    state->verified = true;
    state->knownNonEmpty = true;
    return SQLITE_OK;
}

// ---- rollback journal ----
// A record is a 4-byte page number, the page, a 4-byte checksum, written
// and read as three calls. Records follow sector-aligned headers, so a
// page always starts 4 bytes past a multiple of 8; headers never do.

namespace
{

// A record holds a page as it was before the transaction changed it, which
// is normally the page stored in the database file. When the stored bytes
// (left in the journal's scratch buffer) decrypt to exactly the record they
// are journalled as they are, which costs far less than encrypting. Stored
// bytes whose tag this connection authenticated or wrote need no second HMAC
// check: changed ciphertext or IV would not decrypt to the record, and a
// changed HMAC would not match the tag.
bool storedPageMatches(CipherFile *journal, DbCipherState &state, std::uint32_t pgno, const std::uint8_t *record)
{
    const int pageSize = state.pageSize();
    const sqlite3_int64 pageOffset = static_cast<sqlite3_int64>(pgno - 1) * pageSize;
    if (realRead(journal->mainDb, journal->scratch.data(), pageSize, pageOffset) != SQLITE_OK)
        return false;
    const bool known = state.knowsTag(pgno, journal->scratch);
    const bool decrypted = known
                               ? state.codec->decryptForComparison(pgno, journal->scratch.data(), journal->plain.data())
                               : state.codec->decrypt(pgno, journal->scratch.data(), journal->plain.data());
    if (!decrypted || std::memcmp(journal->plain.data(), record, static_cast<std::size_t>(pageSize)) != 0)
        return false;
    if (!known)
        state.rememberTag(pgno, journal->scratch);
    return true;
}

} // namespace

int readJournal(CipherFile *file, void *buffer, int amount, sqlite3_int64 offset)
{
    const int rc = realRead(file, buffer, amount, offset);
    DbCipherState *state = keyedState(file);
    if (rc != SQLITE_OK || !state)
        return rc;
    if (amount == 4) {
        rememberPageNumber(file, buffer, offset);
        return rc;
    }
    const int pageSize = state->pageSize();
    if (!isJournalPage(amount, offset, pageSize))
        return rc;
    const auto pgno = pageNumberAt(file, offset - 4);
    if (!pgno)
        return SQLITE_IOERR_READ;
    if (const int keyRc = ensureKeys(file->mainDb); keyRc != SQLITE_OK)
        return keyRc;
    ensureBuffers(file, pageSize);
    // A record that fails its HMAC was torn by a crash before the journal
    // was synced: hand back the stored bytes, which fail SQLite's record
    // checksum and so end the rollback at that record, as for a plain file.
    if (state->codec->decrypt(*pgno, static_cast<const std::uint8_t *>(buffer), file->plain.data()))
        std::memcpy(buffer, file->plain.data(), static_cast<std::size_t>(pageSize));
    return rc;
}

int writeJournal(CipherFile *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    DbCipherState *state = keyedState(file);
    if (!state)
        return realWrite(file, buffer, amount, offset);
    if (amount == 4)
        rememberPageNumber(file, buffer, offset);
    const int pageSize = state->pageSize();
    if (!isJournalPage(amount, offset, pageSize))
        return realWrite(file, buffer, amount, offset);
    const auto pgno = pageNumberAt(file, offset - 4);
    if (!pgno)
        return SQLITE_IOERR_WRITE;
    if (const int rc = ensureKeys(file->mainDb); rc != SQLITE_OK)
        return rc;
    ensureBuffers(file, pageSize);
    const auto *record = static_cast<const std::uint8_t *>(buffer);
    if (!storedPageMatches(file, *state, *pgno, record) && !state->codec->encrypt(*pgno, record, file->scratch.data()))
        return SQLITE_IOERR_WRITE;
    return realWrite(file, file->scratch.data(), pageSize, offset);
}

// ---- WAL ----
// A 32-byte header, then frames of a 24-byte header (page number first)
// and the page. SQLite writes a frame's header and page as two calls, reads
// whole frames during recovery and pages otherwise: whole, or only their
// start while its own page size is smaller than the log's (it took one
// from the file's header before the key was given, and learns the real one
// from page 1, read from the log in such a slice).

namespace
{

int readWalFrame(CipherFile *file, DbCipherState &state, std::uint8_t *frame, sqlite3_int64 offset)
{
    const int pageSize = state.pageSize();
    const int rc = realRead(file, frame, pageSize + kWalFrameHeaderSize, offset);
    if (rc != SQLITE_OK)
        return rc;
    if (const int keyRc = ensureKeys(file->mainDb); keyRc != SQLITE_OK)
        return keyRc;
    ensureBuffers(file, pageSize);
    // A torn frame left by a crash must fail SQLite's frame checksum and
    // end the log there, so it is handed back as stored.
    std::uint8_t *page = frame + kWalFrameHeaderSize;
    if (state.codec->decrypt(readBigEndian32(frame), page, file->plain.data()))
        std::memcpy(page, file->plain.data(), static_cast<std::size_t>(pageSize));
    return rc;
}

// A read inside one frame's page: the page is read and decrypted whole.
// Such a page is read only from a frame recovery accepted, so a page that
// does not decrypt, or ends past the file, is damage.
int readWalPageSlice(CipherFile *file, DbCipherState &state, std::uint8_t *out, int amount, sqlite3_int64 offset,
                     sqlite3_int64 pageOffset)
{
    const int pageSize = state.pageSize();
    ensureBuffers(file, pageSize);
    // The page with its frame's header, in one read. The log is shared: the
    // page number is read from the file, since a frame this connection
    // wrote at that place may have been written over by another one.
    file->frame.resize(static_cast<std::size_t>(pageSize + kWalFrameHeaderSize));
    if (const int rc =
            realRead(file, file->frame.data(), pageSize + kWalFrameHeaderSize, pageOffset - kWalFrameHeaderSize);
        rc != SQLITE_OK)
        return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_CORRUPT : rc;
    const std::uint32_t pgno = readBigEndian32(file->frame.data());
    std::memcpy(file->scratch.data(), file->frame.data() + kWalFrameHeaderSize, static_cast<std::size_t>(pageSize));
    if (const int rc = ensureKeys(file->mainDb); rc != SQLITE_OK)
        return rc;
    if (!state.codec->decrypt(pgno, file->scratch.data(), file->plain.data()))
        return SQLITE_CORRUPT;
    std::memcpy(out, file->plain.data() + (offset - pageOffset), static_cast<std::size_t>(amount));
    // A whole page is what a checkpoint reads before it writes it into
    // the file (see LogPageMemo).
    if (amount == pageSize)
        state.logPage.keep(state.codec->id(), pgno, file->scratch, file->plain);
    return SQLITE_OK;
}

} // namespace

int readWal(CipherFile *file, void *buffer, int amount, sqlite3_int64 offset)
{
    DbCipherState *state = keyedState(file);
    if (!state)
        return realRead(file, buffer, amount, offset);
    const int pageSize = state->pageSize();
    auto *bytes = static_cast<std::uint8_t *>(buffer);
    if (isWalFrame(amount, offset, pageSize))
        return readWalFrame(file, *state, bytes, offset);
    if (const auto pageOffset = walPageHolding(amount, offset, pageSize))
        return readWalPageSlice(file, *state, bytes, amount, offset, *pageOffset);
    return realRead(file, buffer, amount, offset);
}

int writeWal(CipherFile *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    DbCipherState *state = keyedState(file);
    if (!state)
        return realWrite(file, buffer, amount, offset);
    const int pageSize = state->pageSize();
    if (isWalFrameHeader(amount, offset, pageSize))
        rememberPageNumber(file, buffer, offset);
    if (!isWalPage(amount, offset, pageSize))
        return realWrite(file, buffer, amount, offset);
    const auto pgno = pageNumberAt(file, offset - kWalFrameHeaderSize);
    if (!pgno)
        return SQLITE_IOERR_WRITE;
    if (const int rc = ensureKeys(file->mainDb); rc != SQLITE_OK)
        return rc;
    ensureBuffers(file, pageSize);
    if (!state->codec->encrypt(*pgno, static_cast<const std::uint8_t *>(buffer), file->scratch.data()))
        return SQLITE_IOERR_WRITE;
    return realWrite(file, file->scratch.data(), pageSize, offset);
}

int ensureKeys(CipherFile *file)
{
    DbCipherState *state = file->state.get();
    if (state->codec)
        return SQLITE_OK;
    if (!state->passphrase)
        return SQLITE_MISUSE;
    const auto params = cipherParamsFor(state->compatibility);
    if (!params)
        return SQLITE_MISUSE;
    sqlite3_int64 size = 0;
    if (const int rc = realSize(file, &size); rc != SQLITE_OK)
        return rc;
    std::optional<Salt> salt;
    if (size == 0) {
        salt = randomSalt();
    } else if (size < kSaltSize) {
        return SQLITE_NOTADB;
    } else {
        salt.emplace();
        if (const int rc = realRead(file, salt->data(), kSaltSize, 0); rc != SQLITE_OK)
            return rc;
    }
    if (!salt)
        return SQLITE_IOERR;
    auto keys = sharedKeyMaterial(state->passphrase->view(), *salt, *params);
    if (!keys)
        return SQLITE_IOERR;
    auto codec = std::make_unique<PageCodec>(std::move(keys));
    if (!codec->isValid())
        return SQLITE_IOERR;
    state->codec = std::move(codec);
    return SQLITE_OK;
}

int readMainDb(CipherFile *file, void *buffer, int amount, sqlite3_int64 offset)
{
    DbCipherState *state = file->state.get();
    if (state->broken)
        return SQLITE_IOERR_READ;
    auto *out = static_cast<std::uint8_t *>(buffer);
    if (!state->isKeyed()) {
        const int rc = realRead(file, buffer, amount, offset);
        // SQLite reads the header when it opens the file, before any key is
        // given, and keeps the page size it finds there until it reads page
        // 1. In an encrypted file those bytes are ciphertext, different after
        // every write of page 1: the header of a file that is not plain
        // shows the cipher's page layout instead. A plain file reads as is.
        if (rc == SQLITE_OK && offset == 0 && amount >= kHeaderLayoutEnd && !isPlainHeader(out))
            putPageLayout(out, state->pageSize(), state->reserve());
        return rc;
    }
    const int pageSize = state->pageSize();
    ensureBuffers(file, pageSize);
    if (state->synthesizeEmpty && !state->knownNonEmpty) {
        sqlite3_int64 size = 0;
        if (const int rc = realSize(file, &size); rc != SQLITE_OK)
            return rc;
        if (size == 0) {
            synthesizeEmptyPageOne(file->plain.data(), pageSize, state->reserve());
            std::memset(out, 0, static_cast<std::size_t>(amount));
            if (offset < pageSize) {
                const auto count = std::min<sqlite3_int64>(amount, pageSize - offset);
                std::memcpy(out, file->plain.data() + offset, static_cast<std::size_t>(count));
            }
            return offset + amount <= pageSize ? SQLITE_OK : SQLITE_IOERR_SHORT_READ;
        }
        state->knownNonEmpty = true;
    }
    // Reads may be any slice (SQLite reads 100 and 16 bytes of page 1):
    // each page they touch is read and decrypted whole.
    bool shortRead = false;
    sqlite3_int64 position = offset;
    const sqlite3_int64 end = offset + amount;
    while (position < end) {
        const sqlite3_int64 pageIndex = position / pageSize;
        const sqlite3_int64 pageOffset = pageIndex * pageSize;
        const auto pgno = static_cast<std::uint32_t>(pageIndex + 1);
        const sqlite3_int64 inPage = position - pageOffset;
        const auto count = std::min<sqlite3_int64>(end - position, pageSize - inPage);
        std::uint8_t *target = out + (position - offset);
        int rc = realRead(file, file->scratch.data(), pageSize, pageOffset);
        if (rc == SQLITE_IOERR_SHORT_READ) {
            sqlite3_int64 size = 0;
            if (const int sizeRc = realSize(file, &size); sizeRc != SQLITE_OK)
                return sizeRc;
            // Wholly past the end reads as zeros, as SQLite expects; a
            // partial page cannot be authenticated.
            if (size > pageOffset)
                return pgno == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT;
            std::memset(target, 0, static_cast<std::size_t>(end - position));
            shortRead = true;
            break;
        }
        if (rc != SQLITE_OK)
            return rc;
        if (rc = ensureKeys(file); rc != SQLITE_OK)
            return rc;
        const std::uint8_t *page = file->plain.data();
        if (pgno == 1 && state->pageOne.holds(file->scratch)) {
            page = state->pageOne.plain.data();
        } else {
            if (!state->codec->decrypt(pgno, file->scratch.data(), file->plain.data()))
                return pgno == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT;
            state->rememberTag(pgno, file->scratch);
            if (pgno == 1)
                state->pageOne.remember(file->scratch, file->plain);
        }
        std::memcpy(target, page + inPage, static_cast<std::size_t>(count));
        position += count;
    }
    return shortRead ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

} // namespace nuvra_chat::cipher::detail
