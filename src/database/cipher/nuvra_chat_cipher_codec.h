#pragma once

// Page encryption for SQLite database files: key derivation and the
// per-page transform. Pure computation over buffers; the VFS decides which
// bytes of which file are pages.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace nuvra_chat::cipher
{

inline constexpr int kSaltSize = 16;
inline constexpr int kKeySize = 32;
inline constexpr int kIvSize = 16;
inline constexpr int kBlockSize = 16;
inline constexpr int kDefaultCompatibility = 4;

using Salt = std::array<std::uint8_t, kSaltSize>;
using Key = std::array<std::uint8_t, kKeySize>;
// The first 16 bytes of a stored page's HMAC: different for every write.
using PageTag = std::array<std::uint8_t, 16>;

// One parameter set of the page format. Compatibility 4 is the default;
// 3 is the older set (smaller pages, SHA-1) kept for reading and writing
// files made by older tools.
struct CipherParams {
    int compatibility = kDefaultCompatibility;
    int pageSize = 4096;
    int kdfIterations = 256000;
    int hmacSize = 64;
    // IV plus HMAC, rounded up to the cipher block.
    int reserve = 80;
    bool sha512 = true;

    const EVP_MD *digest() const;
    bool operator==(const CipherParams &) const = default;
};

// The parameter set for a compatibility level (3 or 4); none for others.
// The KDF iteration count honours the test override below.
std::optional<CipherParams> cipherParamsFor(int compatibility);

// Test-only: a positive count replaces the text-key KDF iteration count of
// every parameter set made afterwards (0 restores the real counts). Keeps
// test suites fast; never set in the app.
void setKdfIterationsForTesting(int iterations);

// Derived key material of one database file. The destructor wipes it.
struct KeyMaterial {
    CipherParams params;
    Salt salt{};
    Key encryptionKey{};
    Key hmacKey{};

    KeyMaterial() = default;
    KeyMaterial(const KeyMaterial &) = default;
    KeyMaterial &operator=(const KeyMaterial &) = default;
    ~KeyMaterial();
};

// PBKDF2-HMAC-SHA512 (RFC 8018) of a passphrase into outSize bytes; false
// when the crypto library fails or iterations is below 1.
bool pbkdf2HmacSha512(std::string_view passphrase, const std::uint8_t *salt, std::size_t saltSize, int iterations,
                      std::uint8_t *out, std::size_t outSize);

// Stretches a text passphrase with the file's salt: PBKDF2 over the
// parameter set's digest gives the encryption key; the HMAC key is PBKDF2
// (2 iterations) of the encryption key with the salt XOR 0x3a. None when
// the crypto library fails.
std::optional<KeyMaterial> deriveKeyMaterial(std::string_view passphrase, const Salt &salt, const CipherParams &params);

// The keys for a passphrase and a file's salt, shared by every open file of
// this process that uses the same ones: a second connection to the cache
// does not stretch the passphrase again. They live as long as a share of
// them does; the last share to go wipes them. Null when the crypto library
// fails.
std::shared_ptr<const KeyMaterial> sharedKeyMaterial(std::string_view passphrase, const Salt &salt,
                                                     const CipherParams &params);

// Test-only: how many times this process has stretched a passphrase.
int keyDerivationsForTesting();

// A fresh random salt; none when the random generator fails.
std::optional<Salt> randomSalt();

// Encrypts and authenticates whole pages with one file's keys. Not
// thread-safe: one codec per open file.
class PageCodec
{
public:
    explicit PageCodec(const KeyMaterial &keys);
    // Keeps a share of the keys for as long as the codec lives.
    explicit PageCodec(std::shared_ptr<const KeyMaterial> shared);
    ~PageCodec();
    PageCodec(const PageCodec &) = delete;
    PageCodec &operator=(const PageCodec &) = delete;

    bool isValid() const { return m_valid; }
    // Different for every codec this process makes: a stored page kept for
    // reuse names the codec that authenticated it.
    std::uint64_t id() const { return m_id; }
    const KeyMaterial &keys() const { return m_keys; }
    int pageSize() const { return m_keys.params.pageSize; }

    // plain and out are pageSize() bytes and may not overlap. Page 1 keeps
    // the salt in its first 16 bytes, where the plain header has its magic
    // text. False when the crypto library fails.
    bool encrypt(std::uint32_t pgno, const std::uint8_t *plain, std::uint8_t *out);
    // As encrypt, with the IV given (kIvSize bytes): for tests that forge a
    // stored page with chosen ciphertext. Never for pages written to a file
    // by the app, which must never repeat an IV.
    bool encryptWithIvForTesting(std::uint32_t pgno, const std::uint8_t *plain, const std::uint8_t *iv,
                                 std::uint8_t *out);
    // The reserved bytes read back as zeros. False when the HMAC does not
    // match (wrong key, tampered or torn page); out is then unspecified.
    bool decrypt(std::uint32_t pgno, const std::uint8_t *stored, std::uint8_t *out);
    // Decrypts without checking the HMAC: only for comparing a stored page
    // whose tag was authenticated before with a known plain page, never for
    // data handed to SQLite.
    bool decryptForComparison(std::uint32_t pgno, const std::uint8_t *stored, std::uint8_t *out);
    PageTag tagOf(const std::uint8_t *stored) const;

private:
    bool seal(std::uint32_t pgno, const std::uint8_t *plain, const std::uint8_t *iv, std::uint8_t *out);
    bool decipher(std::uint32_t pgno, const std::uint8_t *stored, std::uint8_t *out);
    bool computeHmac(std::uint32_t pgno, const std::uint8_t *data, int size, std::uint8_t *mac);
    bool nextIv(std::uint8_t *iv);

    KeyMaterial m_keys;
    std::uint64_t m_id = 0;
    // Fresh IVs drawn from the random generator many at a time: a draw
    // costs about as much for 16 bytes as for a kilobyte, a tenth of a
    // page's encryption. Each is used once; a forked child drops them.
    std::array<std::uint8_t, 64 * kIvSize> m_ivs{};
    std::size_t m_ivsUsed = 64 * kIvSize;
    std::uint64_t m_ivsForkGeneration = 0;
    std::shared_ptr<const KeyMaterial> m_share;
    EVP_CIPHER_CTX *m_encrypt = nullptr;
    EVP_CIPHER_CTX *m_decrypt = nullptr;
    EVP_MAC *m_macAlgorithm = nullptr;
    EVP_MAC_CTX *m_mac = nullptr;
    bool m_valid = false;
};

// The first 16 bytes of every plain SQLite database file.
inline constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};

} // namespace nuvra_chat::cipher
