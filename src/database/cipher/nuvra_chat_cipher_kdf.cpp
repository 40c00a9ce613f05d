// PBKDF2-HMAC-SHA512 at the cost of its compressions.
//
// The library's generic PBKDF2 runs every iteration through a full HMAC
// object (context copies, provider dispatch, padding), which costs about
// 1.6 times the two SHA-512 compressions an iteration needs. Stretching the
// cache key is most of a start, so the loop below keeps the keyed inner and
// outer states and feeds each one the single prepared block that follows
// them. The result is PBKDF2 as RFC 8018 defines it; tests hold it to the
// library's own function.

#include "nuvra_chat_cipher_codec.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

// The block function and the context's state words are the only way to a
// bare compression; OpenSSL 3 marks them deprecated but keeps them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace nuvra_chat::cipher
{

namespace
{

constexpr std::size_t kBlock = SHA512_CBLOCK;         // 128
constexpr std::size_t kDigest = SHA512_DIGEST_LENGTH; // 64

// Wipes what it guards when it goes, however the function is left.
template <typename T> struct Wiped {
    T value{};
    ~Wiped() { OPENSSL_cleanse(&value, sizeof value); }
};

void storeBigEndian(const SHA512_CTX &state, std::uint8_t *out)
{
    for (std::size_t word = 0; word < 8; ++word) {
        const std::uint64_t value = state.h[word];
        for (std::size_t byte = 0; byte < 8; ++byte)
            out[word * 8 + byte] = static_cast<std::uint8_t>(value >> (56 - 8 * byte));
    }
}

} // namespace

bool pbkdf2HmacSha512(std::string_view passphrase, const std::uint8_t *salt, std::size_t saltSize, int iterations,
                      std::uint8_t *out, std::size_t outSize)
{
    if (iterations < 1)
        return false;
    // HMAC's key: a key longer than a block is replaced by its digest.
    Wiped<std::array<std::uint8_t, kBlock>> key;
    if (passphrase.size() > kBlock) {
        if (!SHA512(reinterpret_cast<const unsigned char *>(passphrase.data()), passphrase.size(), key.value.data()))
            return false;
    } else {
        std::copy(passphrase.begin(), passphrase.end(), key.value.begin());
    }
    Wiped<std::array<std::uint8_t, kBlock>> pad;
    Wiped<SHA512_CTX> inner;
    Wiped<SHA512_CTX> outer;
    for (std::size_t i = 0; i < kBlock; ++i)
        pad.value[i] = key.value[i] ^ 0x36;
    SHA512_Init(&inner.value);
    SHA512_Update(&inner.value, pad.value.data(), kBlock);
    for (std::size_t i = 0; i < kBlock; ++i)
        pad.value[i] = key.value[i] ^ 0x5c;
    SHA512_Init(&outer.value);
    SHA512_Update(&outer.value, pad.value.data(), kBlock);

    // After a keyed state every later message is one digest: it, the padding
    // and the total length (one pad block and one digest, in bits) fill
    // exactly one block, which only the digest part changes.
    Wiped<std::array<std::uint8_t, kBlock>> block;
    block.value[kDigest] = 0x80;
    constexpr std::uint32_t bits = (kBlock + kDigest) * 8;
    block.value[kBlock - 2] = static_cast<std::uint8_t>(bits >> 8);
    block.value[kBlock - 1] = static_cast<std::uint8_t>(bits);

    Wiped<std::array<std::uint8_t, kDigest>> sum;
    Wiped<SHA512_CTX> state;
    for (std::uint32_t index = 1; outSize > 0; ++index) {
        // U1 = HMAC(passphrase, salt || INT(index)).
        const std::uint8_t counter[4] = {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
                                         static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
        state.value = inner.value;
        SHA512_Update(&state.value, salt, saltSize);
        SHA512_Update(&state.value, counter, sizeof counter);
        SHA512_Final(block.value.data(), &state.value);
        state.value = outer.value;
        SHA512_Update(&state.value, block.value.data(), kDigest);
        SHA512_Final(block.value.data(), &state.value);
        std::copy_n(block.value.begin(), kDigest, sum.value.begin());
        // U2 .. Uc, each the HMAC of the one before, XORed into the sum.
        for (int round = 1; round < iterations; ++round) {
            state.value = inner.value;
            SHA512_Transform(&state.value, block.value.data());
            storeBigEndian(state.value, block.value.data());
            state.value = outer.value;
            SHA512_Transform(&state.value, block.value.data());
            storeBigEndian(state.value, block.value.data());
            for (std::size_t i = 0; i < kDigest; ++i)
                sum.value[i] ^= block.value[i];
        }
        const std::size_t taken = std::min(outSize, kDigest);
        std::copy_n(sum.value.begin(), taken, out);
        out += taken;
        outSize -= taken;
    }
    return true;
}

} // namespace nuvra_chat::cipher

#pragma GCC diagnostic pop
