#ifndef VELMORA_CODEGEN_KEY_DIGEST_HPP
#define VELMORA_CODEGEN_KEY_DIGEST_HPP

// Configuration keys, parameter-set names and enumeration value names are
// held by the generated parameter readers only as digests: SHA-256 over a
// fixed salt followed by the key text. The parser computes them with
// keyDigest() below; the build-time generator (generate_parameters.py)
// computes the same digests with Python's hashlib, reading the salt from
// key_digest.cpp so that the two cannot drift apart, and a test compares
// every generated digest with keyDigest().
//
// SHA-256 is computed here rather than by a cryptographic library: the digest
// only identifies keys, it protects nothing, and the library needs no extra
// dependency for it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

// 32 bytes of a SHA-256 digest in the standard byte order (each 32-bit word
// most significant byte first). An aggregate, so that generated code can
// write a digest as a constant: KeyDigest{{0x12, 0x34, ...}}.
struct KeyDigest {
    std::array<std::uint8_t, 32> bytes{};
};

inline bool operator==(const KeyDigest &a, const KeyDigest &b) { return a.bytes == b.bytes; }
inline bool operator!=(const KeyDigest &a, const KeyDigest &b) { return !(a == b); }

// The fixed salt put in front of every key text (17 ASCII letters and digits).
extern const char kKeyDigestSalt[18];

// Plain SHA-256 of a byte string.
std::array<std::uint8_t, 32> sha256(std::string_view data);

// SHA-256 of kKeyDigestSalt followed by the bytes of the text, with no
// separator and no terminator. The empty text gives the digest of the salt.
KeyDigest keyDigest(const std::string &text);

// Lower-case hexadecimal form (64 characters), for generated code and messages.
std::string keyDigestHex(const KeyDigest &digest);

namespace std {
// The digest is already uniformly distributed: its first 8 bytes, read as a
// little-endian integer, are the hash with no further mixing.
template <> struct hash<KeyDigest> {
    size_t operator()(const KeyDigest &digest) const noexcept {
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | digest.bytes[static_cast<size_t>(i)];
        return static_cast<size_t>(value);
    }
};
} // namespace std

#endif
