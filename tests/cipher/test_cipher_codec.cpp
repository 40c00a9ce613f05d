// Known answers for the key derivations and the page format, computed by an
// independent implementation (Python's hashlib and cryptography).

#include "database/cipher/nuvra_chat_cipher_codec.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace nuvra_chat::cipher
{
namespace
{

// Two lowercase digits per byte, high half first, so 0x2c gives "2c". The expected keys are
// compared as strings, so the case of the digits matters.
std::string hex(const std::uint8_t *bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Reads digits in pairs, so "07d1" gives 0x07 and 0xd1. An odd digit at the end is ignored.
std::vector<std::uint8_t> unhex(const std::string &text)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// A fixed salt of bytes 0, 1, 2 and so on. The known answers hold for this salt alone, so changing
// it means computing them again.
Salt countingSalt()
{
    Salt salt;
    for (int i = 0; i < kSaltSize; ++i)
        salt[i] = static_cast<std::uint8_t>(i);
    return salt;
}

constexpr char kPassphrase[] = "correct horse battery staple";

// One format and the two keys expected from kPassphrase and countingSalt, as lowercase hex.
struct DerivationCase {
    int compatibility;
    const char *encryptionKey;
    const char *hmacKey;
};

class KeyDerivation : public ::testing::TestWithParam<DerivationCase>
{
};

TEST_P(KeyDerivation, MatchesKnownAnswersWithRealIterationCounts)
{
    // Zero selects each format's real iteration count. The setting is global and outlasts a test,
    // and cipherParamsFor reads it, so it has to be set before the parameters are fetched.
    setKdfIterationsForTesting(0);
    const auto params = cipherParamsFor(GetParam().compatibility);
    ASSERT_TRUE(params);
    const auto keys = deriveKeyMaterial(kPassphrase, countingSalt(), *params);
    ASSERT_TRUE(keys);
    EXPECT_EQ(hex(keys->encryptionKey.data(), kKeySize), GetParam().encryptionKey);
    EXPECT_EQ(hex(keys->hmacKey.data(), kKeySize), GetParam().hmacKey);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, KeyDerivation,
    ::testing::Values(DerivationCase{4, "2c6ee106931bbdc6ea7e33497f04526ccbe4fb541379d36a506a65eabed0d8e2",
                                     "cb8c37560a8a82af03be930057ace6a4115e87b6df6385b1df6c1edabd4a1813"},
                      DerivationCase{3, "90f93b72dde5f6c5cc541e85952da81aa1e0e991a205b3917d1572a640b22fce",
                                     "f9b147e3dcee0724f732ec87862d2316af2637b83b85977868b86d44e286cf83"}));

// The compression-level PBKDF2 against the library's generic one, across
// the edges of HMAC's key handling (empty, one block, longer than a block),
// one and several iterations, and outputs of one, part of one and several
// digests.
TEST(Pbkdf2HmacSha512, AgreesWithTheLibrary)
{
    const std::vector<std::uint8_t> salt = unhex("000102030405060708090a0b0c0d0e0f");
    // SHA-512 works on blocks of 128 bytes: HMAC pads keys of up to 128 bytes with zeros, while
    // 129 and 300 are first hashed down to 64. That makes 127, 128 and 129 the sizes on either
    // side of the switch.
    for (const std::size_t passphraseSize : {0, 1, 28, 127, 128, 129, 300}) {
        std::string passphrase;
        for (std::size_t i = 0; i < passphraseSize; ++i)
            passphrase += static_cast<char>('a' + i % 26);
        for (const int iterations : {1, 2, 3, 1000}) {
            // One digest is 64 bytes, so 32 takes half of the first, 64 takes exactly one, and 100
            // takes one and 36 bytes of a second, which needs the block counter to advance.
            for (const std::size_t size : {32, 64, 100}) {
                SCOPED_TRACE(testing::Message() << passphraseSize << "-byte passphrase, " << iterations
                                                << " iterations, " << size << " bytes");
                std::vector<std::uint8_t> expected(size), actual(size);
                ASSERT_EQ(PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                                            static_cast<int>(salt.size()), iterations, EVP_sha512(),
                                            static_cast<int>(size), expected.data()),
                          1);
                ASSERT_TRUE(pbkdf2HmacSha512(passphrase, salt.data(), salt.size(), iterations, actual.data(), size));
                EXPECT_EQ(hex(actual.data(), size), hex(expected.data(), size));
            }
        }
    }
    std::uint8_t out[32];
    // A count of zero must be refused, not treated as one round.
    EXPECT_FALSE(pbkdf2HmacSha512("pw", salt.data(), salt.size(), 0, out, sizeof out));
}

TEST(CipherParams, DescribeBothFormats)
{
    setKdfIterationsForTesting(0);
    const auto v4 = cipherParamsFor(4);
    const auto v3 = cipherParamsFor(3);
    ASSERT_TRUE(v4 && v3);
    EXPECT_EQ(v4->pageSize, 4096);
    EXPECT_EQ(v4->kdfIterations, 256000);
    // 80 is a 16-byte IV and a 64-byte HMAC-SHA512.
    EXPECT_EQ(v4->reserve, 80);
    EXPECT_EQ(v3->pageSize, 1024);
    EXPECT_EQ(v3->kdfIterations, 64000);
    // 48 is a 16-byte IV and a 20-byte HMAC, 36 in all, rounded up to a whole number of 16-byte
    // AES blocks. The content, 1024 - 48 = 976 bytes, is then 61 whole blocks.
    EXPECT_EQ(v3->reserve, 48);
    // The numbers just outside the supported range give no parameters.
    EXPECT_FALSE(cipherParamsFor(2));
    EXPECT_FALSE(cipherParamsFor(5));
    setKdfIterationsForTesting(7);
    EXPECT_EQ(cipherParamsFor(4)->kdfIterations, 7);
    // Puts the real counts back, so later tests do not inherit the count of 7.
    setKdfIterationsForTesting(0);
}

// A page stored by the independent implementation: AES-256-CBC of the plain
// bytes i % 251 with an IV of 0xa5 bytes, followed by the IV and the HMAC
// over ciphertext, IV and the little-endian page number.
struct PageCase {
    int compatibility;
    std::uint32_t pgno;
    // Hex of the stored HMAC: 64 bytes for format 4, 20 for format 3.
    const char *hmac;
};

class KnownPage : public ::testing::TestWithParam<PageCase>
{
protected:
    // 251 has no factor in common with 16, so the 251 AES blocks in a format 4 page's 4016 content
    // bytes all differ. A block decrypted to the wrong place would show up in the comparison.
    static std::vector<std::uint8_t> plainPage(int pageSize)
    {
        std::vector<std::uint8_t> page(static_cast<std::size_t>(pageSize));
        for (int i = 0; i < pageSize; ++i)
            page[i] = static_cast<std::uint8_t>(i % 251);
        return page;
    }

    // Builds the stored page with OpenSSL directly and takes the HMAC from the test case, so a
    // mistake shared by PageCodec's encrypt and decrypt cannot hide itself. In format 4 the
    // ciphertext ends at 4016, the IV fills 4016 to 4031 and the HMAC 4032 to 4095. In format 3
    // these start at 976 and 992, and the HMAC ends at 1011.
    static std::vector<std::uint8_t> storedPage(const KeyMaterial &keys, std::uint32_t pgno, const std::string &hmac)
    {
        const CipherParams &params = keys.params;
        const auto plain = plainPage(params.pageSize);
        // Page 1 keeps the salt unencrypted at its start, so its ciphertext begins after it.
        const int offset = pgno == 1 ? kSaltSize : 0;
        const int end = params.pageSize - params.reserve;
        // The zeros remain in the last 12 bytes of a format 3 page, which its HMAC does not fill.
        std::vector<std::uint8_t> stored(static_cast<std::size_t>(params.pageSize), 0);
        std::vector<std::uint8_t> iv(kIvSize, 0xa5);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int written = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keys.encryptionKey.data(), iv.data());
        // The input is a whole number of blocks, so without padding EncryptUpdate writes the
        // complete ciphertext and no final call is needed. Padding would hold out for an extra
        // block that the page has no room for.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, stored.data() + offset, &written, plain.data() + offset, end - offset);
        EVP_CIPHER_CTX_free(ctx);
        std::memcpy(stored.data() + end, iv.data(), kIvSize);
        const auto mac = unhex(hmac);
        std::memcpy(stored.data() + end + kIvSize, mac.data(), mac.size());
        if (pgno == 1)
            std::memcpy(stored.data(), keys.salt.data(), kSaltSize);
        return stored;
    }
};

TEST_P(KnownPage, DecryptsAndAuthenticatesThePageOfTheIndependentImplementation)
{
    setKdfIterationsForTesting(0);
    const auto keys = deriveKeyMaterial(kPassphrase, countingSalt(), *cipherParamsFor(GetParam().compatibility));
    ASSERT_TRUE(keys);
    PageCodec codec(*keys);
    ASSERT_TRUE(codec.isValid());
    const int pageSize = keys->params.pageSize;
    const auto stored = storedPage(*keys, GetParam().pgno, GetParam().hmac);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(pageSize));
    ASSERT_TRUE(codec.decrypt(GetParam().pgno, stored.data(), out.data()));
    auto expected = plainPage(pageSize);
    // The salt takes the place of the first plain bytes on disk, and decrypt puts SQLite's file
    // header string there in memory, so the pattern is not expected back.
    if (GetParam().pgno == 1)
        std::memcpy(expected.data(), kSqliteMagic.data(), kSaltSize);
    // The comparison stops where the reserve begins; the IV and HMAC area is not page content.
    const int end = pageSize - keys->params.reserve;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + end, expected.begin()));
    // The same bytes under another page number fail: pages cannot be moved.
    EXPECT_FALSE(codec.decrypt(GetParam().pgno + 1, stored.data(), out.data()));
}

// Page 1 covers the layout with the salt, page 2 the ordinary one.
INSTANTIATE_TEST_SUITE_P(
    Formats, KnownPage,
    ::testing::Values(
        PageCase{4, 1,
                 "07d17e7a8bfe41a61a3bb5700c0a42376ee08df1d9d0a5941cbf8d44875aaf87db708e725dd70dbee6385b69c78"
                 "33510463b87a75ec245825540f3e131e2c956"},
        PageCase{4, 2,
                 "88ddd0393708da230101d92a39e2e061467a0daa3f65638d97c762d3ab8dd006aecde1d8ad19e061c7e1173a366"
                 "1461528ba2716af291da3a5e7101e65b0dc5a"},
        PageCase{3, 1, "7ad03be91c68a69adbf6f444ed6b35a0b60b70e4"},
        PageCase{3, 2, "956b3fc0ebae98101293598551efbf67d2c13728"}));

TEST(PageCodec, RoundTripsWithAFreshIvAndRejectsEveryFlippedRegion)
{
    // A tiny count keeps the derivation quick. This test needs a consistent key, not a known one.
    setKdfIterationsForTesting(3);
    const auto keys = deriveKeyMaterial("pw", countingSalt(), *cipherParamsFor(4));
    ASSERT_TRUE(keys);
    PageCodec codec(*keys);
    std::vector<std::uint8_t> plain(4096);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> first(4096), second(4096), back(4096);
    ASSERT_TRUE(codec.encrypt(5, plain.data(), first.data()));
    ASSERT_TRUE(codec.encrypt(5, plain.data(), second.data()));
    EXPECT_NE(first, second) << "the same page must not encrypt to the same bytes twice";
    ASSERT_TRUE(codec.decrypt(5, first.data(), back.data()));
    // 4016 is 4096 less the reserve of 80.
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 4016, plain.begin()));

    // Ciphertext, IV and HMAC are all covered.
    for (const std::size_t at : {std::size_t{0}, std::size_t{2000}, std::size_t{4015}, std::size_t{4016},
                                 std::size_t{4031}, std::size_t{4032}, std::size_t{4095}}) {
        // Each round starts from an intact copy, so a single bit differs. Offsets 0, 2000 and 4015
        // lie in the ciphertext, 4016 and 4031 are the ends of the IV, and 4032 and 4095 the ends
        // of the HMAC.
        auto tampered = first;
        tampered[at] ^= 0x01;
        EXPECT_FALSE(codec.decrypt(5, tampered.data(), back.data())) << "flipped byte " << at;
    }
    // Another key fails.
    const auto other = deriveKeyMaterial("other", countingSalt(), *cipherParamsFor(4));
    // Same salt, format and page number, so the passphrase alone causes the refusal.
    PageCodec otherCodec(*other);
    EXPECT_FALSE(otherCodec.decrypt(5, first.data(), back.data()));
    setKdfIterationsForTesting(0);
}

TEST(PageCodec, PageOneKeepsTheSaltOnDiskAndTheMagicInMemory)
{
    setKdfIterationsForTesting(3);
    const auto keys = deriveKeyMaterial("pw", countingSalt(), *cipherParamsFor(4));
    PageCodec codec(*keys);
    std::vector<std::uint8_t> plain(4096, 0x11), stored(4096), back(4096);
    std::memcpy(plain.data(), kSqliteMagic.data(), kSaltSize);
    ASSERT_TRUE(codec.encrypt(1, plain.data(), stored.data()));
    // A reader needs the salt before it can derive a key, so encrypt must write it in the clear
    // over the magic.
    EXPECT_TRUE(std::equal(keys->salt.begin(), keys->salt.end(), stored.begin()));
    ASSERT_TRUE(codec.decrypt(1, stored.data(), back.data()));
    EXPECT_EQ(std::memcmp(back.data(), kSqliteMagic.data(), kSaltSize), 0);
    // The bytes between the salt and the reserve must survive the round trip unchanged.
    EXPECT_TRUE(std::equal(back.begin() + kSaltSize, back.begin() + 4016, plain.begin() + kSaltSize));
    setKdfIterationsForTesting(0);
}

TEST(KeyMaterial, IsWipedWhenDestroyed)
{
    setKdfIterationsForTesting(3);
    // The object is built inside a byte array that outlives it, so its memory can still be
    // examined after the destructor has run. The array needs KeyMaterial's alignment for that.
    alignas(KeyMaterial) std::array<std::uint8_t, sizeof(KeyMaterial)> storage{};
    auto *keys = new (storage.data()) KeyMaterial(*deriveKeyMaterial("pw", countingSalt(), *cipherParamsFor(4)));
    // Worked out while the object is alive, because its members may not be used after destruction;
    // the later checks go through the array.
    const auto keyOffset = reinterpret_cast<const std::uint8_t *>(keys->encryptionKey.data()) - storage.data();
    const auto hmacOffset = reinterpret_cast<const std::uint8_t *>(keys->hmacKey.data()) - storage.data();
    // Shows that the key was not already all zeros, without which the check after destruction
    // would prove nothing.
    ASSERT_NE(std::count(storage.begin() + keyOffset, storage.begin() + keyOffset + kKeySize, 0), kKeySize);
    // Called by hand because the array owns the memory; delete would be wrong here.
    keys->~KeyMaterial();
    // As many zeros as the key has bytes means that the whole key was cleared.
    EXPECT_EQ(std::count(storage.begin() + keyOffset, storage.begin() + keyOffset + kKeySize, 0), kKeySize);
    EXPECT_EQ(std::count(storage.begin() + hmacOffset, storage.begin() + hmacOffset + kKeySize, 0), kKeySize);
    setKdfIterationsForTesting(0);
}

} // namespace
} // namespace nuvra_chat::cipher
