/*
 * Computes SHA-256 digests of plain bytes, or of a key text behind the fixed salt, and writes them
 * as hexadecimal. The hasher gathers input in a 64-byte block and folds each full block into eight
 * state words; finish() pads what is left and reads the digest from those words. Padding changes
 * the block and the state, so a hasher serves one message and each function makes its own.
 */
#include "codegen/key_digest.hpp"

#include <algorithm>

namespace {

constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie between 1 and 31, since a shift by 32 is undefined; the callers use 2 to 25.
inline std::uint32_t rotateRight(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Incremental SHA-256 (FIPS 180-4): 64-byte blocks, big-endian words, the
// message length in bits appended as a 64-bit big-endian integer.
class Sha256 {
public:
    void update(const std::uint8_t *data, size_t size) {
        totalBytes_ += size;
        while (size > 0) {
            // Input may arrive in pieces of any size. After the 17 salt bytes, a 60-byte text
            // first fills the remaining 47 bytes, the block is compressed, and 13 bytes wait in
            // the next one.
            size_t take = std::min(size, sizeof(block_) - blockFill_);
            std::memcpy(block_ + blockFill_, data, take);
            blockFill_ += take;
            data += take;
            size -= take;
            // A full block is compressed at once, so at most 63 bytes wait between calls and
            // finish() has room for its marker byte.
            if (blockFill_ == sizeof(block_)) {
                compress(block_);
                blockFill_ = 0;
            }
        }
    }

    std::array<std::uint8_t, 32> finish() {
        const std::uint64_t bitLength = totalBytes_ * 8;
        block_[blockFill_++] = 0x80;
        // The length needs the last 8 bytes of a block. With 55 bytes waiting, the marker makes 56
        // and all fits; with 56 it makes 57, so this block is filled with zeros and the length
        // goes into an extra one.
        if (blockFill_ > 56) {
            std::memset(block_ + blockFill_, 0, sizeof(block_) - blockFill_);
            compress(block_);
            blockFill_ = 0;
        }
        std::memset(block_ + blockFill_, 0, 56 - blockFill_);
        // Most significant byte first: a 3-byte message has 24 bits, so byte 63 is 24 and the
        // seven before it are 0.
        for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<std::uint8_t>(bitLength >> (56 - 8 * i));
        compress(block_);

        std::array<std::uint8_t, 32> out{};
        for (int i = 0; i < 8; ++i) {
            for (int b = 0; b < 4; ++b) out[static_cast<size_t>(4 * i + b)] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * b));
        }
        return out;
    }

private:
    void compress(const std::uint8_t *block) {
        std::uint32_t w[64];
        for (int t = 0; t < 16; ++t) {
            // The bytes are widened to unsigned before shifting; as plain int, a byte of 0x80 or
            // more shifted by 24 would reach the sign bit.
            w[t] = (std::uint32_t(block[4 * t]) << 24) | (std::uint32_t(block[4 * t + 1]) << 16)
                | (std::uint32_t(block[4 * t + 2]) << 8) | std::uint32_t(block[4 * t + 3]);
        }
        // Each word is built from words up to 16 places back, so the block's own 16 must be loaded
        // first.
        for (int t = 16; t < 64; ++t) {
            std::uint32_t s0 = rotateRight(w[t - 15], 7) ^ rotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
            std::uint32_t s1 = rotateRight(w[t - 2], 17) ^ rotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (int t = 0; t < 64; ++t) {
            std::uint32_t sum1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
            // Takes the bit of f where e has a 1 and the bit of g where it has a 0.
            std::uint32_t choose = (e & f) ^ (~e & g);
            std::uint32_t t1 = h + sum1 + choose + kRoundConstants[t] + w[t];
            std::uint32_t sum0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
            std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            std::uint32_t t2 = sum0 + majority;
            // The words move down one place, starting from h so that each is copied before it is
            // overwritten; t1 and t2 are already computed from the old values.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Added to the old state rather than replacing it, modulo 2^32, which chains each block to
        // those before it.
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
        state_[5] += f;
        state_[6] += g;
        state_[7] += h;
    }

    std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::uint8_t block_[64] = {};
    size_t blockFill_ = 0;
    std::uint64_t totalBytes_ = 0;
};

} // namespace

const char kKeyDigestSalt[18] = "Vm7qR2xK9pLs4TzW8";
static_assert(sizeof(kKeyDigestSalt) == 18, "the salt is 17 characters");

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    Sha256 hasher;
    hasher.update(reinterpret_cast<const std::uint8_t *>(data.data()), data.size());
    return hasher.finish();
}

KeyDigest keyDigest(const std::string &text) {
    Sha256 hasher;
    // The - 1 leaves out the terminating zero of the array; hashing it would change every key
    // digest.
    hasher.update(reinterpret_cast<const std::uint8_t *>(kKeyDigestSalt), sizeof(kKeyDigestSalt) - 1);
    hasher.update(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    return KeyDigest{hasher.finish()};
}

std::string keyDigestHex(const KeyDigest &digest) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t byte : digest.bytes) {
        // High half first, so 0x4a becomes "4a" and 32 bytes give 64 characters.
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    }
    return out;
}
