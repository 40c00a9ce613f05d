/*
 * Turns plain database pages into encrypted, authenticated ones and back, and derives the keys for
 * that from a passphrase and the file's salt. Keys come from a process-wide list of weak
 * references, so they are stretched again only when no share of them is left. A codec copies the
 * keys and prepares its OpenSSL contexts once; after that, each page sets only a new IV. Writing
 * encrypts first and then computes the HMAC over ciphertext, IV and page number; normal reading
 * checks the HMAC before it decrypts. The contexts and the IV pool change with use, so calls on
 * one codec must not overlap.
 */
#include "nuvra_chat_cipher_codec.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace nuvra_chat::cipher
{

namespace
{

// Zero means no override. Only cipherParamsFor reads it, so parameter sets made earlier keep their
// own count.
std::atomic<int> testKdfIterations{0};
std::atomic<int> derivations{0};

// A digest of the passphrase with the salt finds the shared keys without
// keeping the passphrase itself.
using Fingerprint = std::array<std::uint8_t, 32>;

// The salt goes in first and has a fixed size, so the boundary between salt and passphrase is
// unambiguous.
std::optional<Fingerprint> fingerprintOf(std::string_view passphrase, const Salt &salt)
{
    Fingerprint digest{};
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned int size = 0;
    const bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, salt.data(), salt.size()) == 1 &&
                    EVP_DigestUpdate(context, passphrase.data(), passphrase.size()) == 1 &&
                    EVP_DigestFinal_ex(context, digest.data(), &size) == 1 && size == digest.size();
    EVP_MD_CTX_free(context);
    if (!ok)
        return std::nullopt;
    return digest;
}

// The reference is weak so that this list never keeps key material alive; the shares held
// elsewhere do.
struct SharedKeys {
    Fingerprint fingerprint{};
    CipherParams params;
    std::weak_ptr<const KeyMaterial> keys;
};

std::mutex sharedKeysMutex;
std::vector<SharedKeys> sharedKeys;

// Starts at 1, so the zero a LogPageMemo begins with matches no codec.
std::atomic<std::uint64_t> nextCodecId{1};

// Counts forks: a child must not use the IVs its parent drew (both would
// write them).
std::atomic<std::uint64_t> forkGeneration{0};

void countFork()
{
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t currentForkGeneration()
{
    // The static initialiser registers the handler once per process, on the first call. nextIv
    // calls this before it draws, so the handler is requested before there are any IVs a child
    // could inherit.
    static const bool registered = pthread_atfork(nullptr, nullptr, countFork) == 0;
    static_cast<void>(registered);
    return forkGeneration.load(std::memory_order_relaxed);
}

// Page 1 starts with the salt instead of the magic text, so its encrypted
// region begins after it.
int encryptedOffset(std::uint32_t pgno)
{
    // Both encrypted lengths stay whole cipher blocks: with 4096-byte pages and 80 reserved, page
    // 1 encrypts 4000 bytes and other pages 4016.
    return pgno == 1 ? kSaltSize : 0;
}

} // namespace

const EVP_MD *CipherParams::digest() const
{
    return sha512 ? EVP_sha512() : EVP_sha1();
}

std::optional<CipherParams> cipherParamsFor(int compatibility)
{
    // The member defaults are already the set for level 4, so that case changes nothing.
    CipherParams params;
    switch (compatibility) {
    case 4:
        break;
    case 3:
        params.compatibility = 3;
        params.pageSize = 1024;
        params.kdfIterations = 64000;
        params.hmacSize = 20;
        // IV and HMAC take 16 + 20 = 36 bytes; rounded up to whole 16-byte blocks that is 48,
        // which leaves 12 bytes of padding.
        params.reserve = 48;
        params.sha512 = false;
        break;
    default:
        return std::nullopt;
    }
    if (const int override = testKdfIterations.load(); override > 0)
        params.kdfIterations = override;
    return params;
}

void setKdfIterationsForTesting(int iterations)
{
    testKdfIterations.store(std::max(iterations, 0));
}

KeyMaterial::~KeyMaterial()
{
    // A plain memset before the object's end could be optimised away; OPENSSL_cleanse is not.
    // Every copy of the struct wipes itself here.
    OPENSSL_cleanse(encryptionKey.data(), encryptionKey.size());
    OPENSSL_cleanse(hmacKey.data(), hmacKey.size());
}

std::optional<KeyMaterial> deriveKeyMaterial(std::string_view passphrase, const Salt &salt, const CipherParams &params)
{
    derivations.fetch_add(1);
    KeyMaterial keys;
    keys.params = params;
    keys.salt = salt;
    const auto stretch = [&params](std::string_view secret, const Salt &with, int iterations, Key &out) {
        if (params.sha512)
            return pbkdf2HmacSha512(secret, with.data(), with.size(), iterations, out.data(), out.size());
        return PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), with.data(), kSaltSize, iterations,
                                 params.digest(), kKeySize, out.data()) == 1;
    };
    if (!stretch(passphrase, salt, params.kdfIterations, keys.encryptionKey))
        return std::nullopt;
    // A changed salt separates the two derivations: a salt byte 0x01 becomes 0x3b, for example.
    Salt hmacSalt = salt;
    for (auto &byte : hmacSalt)
        byte ^= 0x3a;
    const std::string_view encryptionKey(reinterpret_cast<const char *>(keys.encryptionKey.data()), kKeySize);
    // Two iterations are enough because the input is already a stretched 256-bit key, not a
    // guessable passphrase.
    if (!stretch(encryptionKey, hmacSalt, 2, keys.hmacKey))
        return std::nullopt;
    return keys;
}

std::shared_ptr<const KeyMaterial> sharedKeyMaterial(std::string_view passphrase, const Salt &salt,
                                                     const CipherParams &params)
{
    auto fingerprint = fingerprintOf(passphrase, salt);
    if (!fingerprint)
        return {};
    // Held while deriving: a second connection waits for the first one's
    // keys instead of stretching the passphrase beside it.
    std::lock_guard lock(sharedKeysMutex);
    // Dropping dead entries on each lookup keeps the list from growing with every file ever
    // opened.
    std::erase_if(sharedKeys, [](SharedKeys &entry) {
        if (!entry.keys.expired())
            return false;
        OPENSSL_cleanse(entry.fingerprint.data(), entry.fingerprint.size());
        return true;
    });
    std::shared_ptr<const KeyMaterial> found;
    for (const SharedKeys &entry : sharedKeys) {
        // The parameters are part of the match: one passphrase and salt under levels 3 and 4 give
        // different keys and need separate entries.
        if (entry.params == params &&
            CRYPTO_memcmp(entry.fingerprint.data(), fingerprint->data(), fingerprint->size()) == 0) {
            // Shares are released without taking this mutex, so an entry can still expire after
            // the sweep above; lock() then returns null and the keys are derived again.
            if (auto keys = entry.keys.lock(); keys && keys->salt == salt) {
                found = std::move(keys);
                break;
            }
        }
    }
    if (!found) {
        if (auto derived = deriveKeyMaterial(passphrase, salt, params)) {
            // This copies the keys into the shared object; the copy in the optional is wiped when
            // it goes out of scope.
            found = std::make_shared<const KeyMaterial>(*derived);
            sharedKeys.push_back({*fingerprint, params, found});
        }
    }
    OPENSSL_cleanse(fingerprint->data(), fingerprint->size());
    return found;
}

int keyDerivationsForTesting()
{
    return derivations.load();
}

std::optional<Salt> randomSalt()
{
    Salt salt;
    if (RAND_bytes(salt.data(), kSaltSize) != 1)
        return std::nullopt;
    return salt;
}

// The pointer must not be null, as it is dereferenced before the body runs; sharedKeyMaterial
// returns null on failure, so callers check first. The codec works from its own copy in m_keys,
// and m_share only keeps the list entry findable for later connections.
PageCodec::PageCodec(std::shared_ptr<const KeyMaterial> shared) : PageCodec(*shared)
{
    m_share = std::move(shared);
}

// Any early return leaves m_valid false, and the destructor frees whatever was created by then.
PageCodec::PageCodec(const KeyMaterial &keys) : m_keys(keys), m_id(nextCodecId.fetch_add(1))
{
    m_encrypt = EVP_CIPHER_CTX_new();
    m_decrypt = EVP_CIPHER_CTX_new();
    m_macAlgorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!m_encrypt || !m_decrypt || !m_macAlgorithm)
        return;
    m_mac = EVP_MAC_CTX_new(m_macAlgorithm);
    if (!m_mac)
        return;
    // The key schedules are set up once; each page only sets its IV.
    if (EVP_CipherInit_ex(m_encrypt, EVP_aes_256_cbc(), nullptr, m_keys.encryptionKey.data(), nullptr, 1) != 1 ||
        EVP_CipherInit_ex(m_decrypt, EVP_aes_256_cbc(), nullptr, m_keys.encryptionKey.data(), nullptr, 0) != 1)
        return;
    // Without padding the ciphertext is exactly as long as the plain text, which the fixed page
    // layout needs. The input must therefore be a multiple of 16 bytes.
    EVP_CIPHER_CTX_set_padding(m_encrypt, 0);
    EVP_CIPHER_CTX_set_padding(m_decrypt, 0);
    char digestName[16];
    std::strncpy(digestName, m_keys.params.sha512 ? "SHA512" : "SHA1", sizeof digestName);
    const OSSL_PARAM macParams[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                    OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(m_mac, m_keys.hmacKey.data(), kKeySize, macParams) != 1)
        return;
    m_valid = true;
}

PageCodec::~PageCodec()
{
    EVP_MAC_CTX_free(m_mac);
    EVP_MAC_free(m_macAlgorithm);
    EVP_CIPHER_CTX_free(m_encrypt);
    EVP_CIPHER_CTX_free(m_decrypt);
}

// The page number is hashed last, in little-endian order whatever the host (258 gives 02 01 00
// 00), so a valid page copied to another position fails its check. mac must have room for hmacSize
// bytes.
bool PageCodec::computeHmac(std::uint32_t pgno, const std::uint8_t *data, int size, std::uint8_t *mac)
{
    // Re-initialising without a key keeps the key set up in the constructor.
    const std::uint8_t pageNumber[4] = {static_cast<std::uint8_t>(pgno), static_cast<std::uint8_t>(pgno >> 8),
                                        static_cast<std::uint8_t>(pgno >> 16), static_cast<std::uint8_t>(pgno >> 24)};
    std::uint8_t full[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (EVP_MAC_init(m_mac, nullptr, 0, nullptr) != 1 || EVP_MAC_update(m_mac, data, static_cast<size_t>(size)) != 1 ||
        EVP_MAC_update(m_mac, pageNumber, sizeof pageNumber) != 1 ||
        EVP_MAC_final(m_mac, full, &length, sizeof full) != 1 || length != static_cast<size_t>(m_keys.params.hmacSize))
        return false;
    std::memcpy(mac, full, length);
    return true;
}

bool PageCodec::nextIv(std::uint8_t *iv)
{
    const std::uint64_t generation = currentForkGeneration();
    // The used count starts at the pool's full size, so the first call always draws. One draw of
    // 1024 bytes serves 64 pages, unless a fork makes the rest unusable.
    if (m_ivsUsed == m_ivs.size() || generation != m_ivsForkGeneration) {
        if (RAND_bytes(m_ivs.data(), static_cast<int>(m_ivs.size())) != 1) {
            // Marks the pool as spent, so that the next call draws again instead of handing out
            // what a failed draw left behind.
            m_ivsUsed = m_ivs.size();
            return false;
        }
        m_ivsUsed = 0;
        m_ivsForkGeneration = generation;
    }
    std::memcpy(iv, m_ivs.data() + m_ivsUsed, kIvSize);
    m_ivsUsed += kIvSize;
    return true;
}

bool PageCodec::encrypt(std::uint32_t pgno, const std::uint8_t *plain, std::uint8_t *out)
{
    // A fresh random IV on every write.
    std::array<std::uint8_t, kIvSize> iv{};
    return nextIv(iv.data()) && seal(pgno, plain, iv.data(), out);
}

bool PageCodec::encryptWithIvForTesting(std::uint32_t pgno, const std::uint8_t *plain, const std::uint8_t *iv,
                                        std::uint8_t *out)
{
    return seal(pgno, plain, iv, out);
}

// Lays out a stored page as ciphertext, IV, HMAC, padding. At level 4 the IV is at 4016 and the
// HMAC fills 4032 to 4096; at level 3 they are at 976 and 992, with padding from 1012 to 1024.
bool PageCodec::seal(std::uint32_t pgno, const std::uint8_t *plain, const std::uint8_t *iv, std::uint8_t *out)
{
    if (!m_valid)
        return false;
    const CipherParams &params = m_keys.params;
    const int offset = encryptedOffset(pgno);
    const int dataEnd = params.pageSize - params.reserve;
    std::uint8_t *storedIv = out + dataEnd;
    std::memcpy(storedIv, iv, kIvSize);
    // The padding after the HMAC (if the parameter set has any) is random,
    // so no byte of the reserved area repeats earlier contents.
    const int padding = params.reserve - kIvSize - params.hmacSize;
    if (padding > 0 && RAND_bytes(storedIv + kIvSize + params.hmacSize, padding) != 1)
        return false;
    int written = 0;
    int finalWritten = 0;
    // Null cipher and key arguments keep the prepared key schedule; passing the IV restarts the
    // CBC chain for this page.
    if (EVP_CipherInit_ex(m_encrypt, nullptr, nullptr, nullptr, storedIv, 1) != 1 ||
        EVP_CipherUpdate(m_encrypt, out + offset, &written, plain + offset, dataEnd - offset) != 1 ||
        EVP_CipherFinal_ex(m_encrypt, out + offset + written, &finalWritten) != 1 ||
        written + finalWritten != dataEnd - offset)
        return false;
    // The IV directly follows the ciphertext, so one contiguous range covers both. This has to
    // come after encryption, since it reads the finished bytes from out.
    if (!computeHmac(pgno, out + offset, dataEnd - offset + kIvSize, storedIv + kIvSize))
        return false;
    // The first 16 plain bytes were skipped, so the salt takes their place in clear: it must be
    // readable before any key exists.
    if (pgno == 1)
        std::memcpy(out, m_keys.salt.data(), kSaltSize);
    return true;
}

bool PageCodec::decrypt(std::uint32_t pgno, const std::uint8_t *stored, std::uint8_t *out)
{
    if (!m_valid)
        return false;
    const CipherParams &params = m_keys.params;
    const int offset = encryptedOffset(pgno);
    const int dataEnd = params.pageSize - params.reserve;
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    // The comparison takes the same time wherever the bytes differ. On a mismatch nothing has been
    // decrypted into out.
    if (!computeHmac(pgno, stored + offset, dataEnd - offset + kIvSize, mac) ||
        CRYPTO_memcmp(mac, stored + dataEnd + kIvSize, static_cast<size_t>(params.hmacSize)) != 0)
        return false;
    return decipher(pgno, stored, out);
}

bool PageCodec::decryptForComparison(std::uint32_t pgno, const std::uint8_t *stored, std::uint8_t *out)
{
    return m_valid && decipher(pgno, stored, out);
}

// Copies the tag from where the HMAC starts, offset 4032 at level 4 and 992 at level 3, without
// verifying it.
PageTag PageCodec::tagOf(const std::uint8_t *stored) const
{
    PageTag tag;
    std::memcpy(tag.data(), stored + m_keys.params.pageSize - m_keys.params.reserve + kIvSize, tag.size());
    return tag;
}

bool PageCodec::decipher(std::uint32_t pgno, const std::uint8_t *stored, std::uint8_t *out)
{
    const CipherParams &params = m_keys.params;
    const int offset = encryptedOffset(pgno);
    const int dataEnd = params.pageSize - params.reserve;
    int written = 0;
    int finalWritten = 0;
    if (EVP_CipherInit_ex(m_decrypt, nullptr, nullptr, nullptr, stored + dataEnd, 0) != 1 ||
        EVP_CipherUpdate(m_decrypt, out + offset, &written, stored + offset, dataEnd - offset) != 1 ||
        EVP_CipherFinal_ex(m_decrypt, out + offset + written, &finalWritten) != 1 ||
        written + finalWritten != dataEnd - offset)
        return false;
    // SQLite never writes the reserved bytes itself, so it must always get
    // them back the same: its WAL frame checksums cover the whole page as
    // it was handed over, and a page is read back through a fresh IV.
    std::memset(out + dataEnd, 0, static_cast<size_t>(params.reserve));
    // The salt occupies these bytes on disk, so the constant header text is put back for SQLite to
    // recognise the file.
    if (pgno == 1)
        std::memcpy(out, kSqliteMagic.data(), kSaltSize);
    return true;
}

} // namespace nuvra_chat::cipher
