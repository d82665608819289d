/*
 * Checks a SHA-256 function against known digests, then the key digest built on it, which hashes a
 * fixed salt followed by the key's bytes. Later tests pin finished digests, compare the parser's
 * own entry points with the free functions, and cover the equality and hash that let digests serve
 * in unordered containers. Because the salt enters every key digest, changing it breaks the pinned
 * values even when the hashing itself is right.
 */
#include "codegen/key_digest.hpp"
#include "codegen/parameter_parser.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <unordered_set>

namespace test_key_digest {

namespace {

// Wraps the raw bytes in a KeyDigest to reuse its formatter, so a mismatch prints as readable
// text.
std::string hex(const std::array<std::uint8_t, 32> &bytes) { return keyDigestHex(KeyDigest{bytes}); }

// The name becomes part of the test's name, so it must be unique and free of spaces and
// punctuation.
struct Sha256Case {
    std::string name;
    std::string message;
    std::string expectedHex;
};

// The published FIPS 180-4 examples and messages around the padding limits
// (55 bytes still fit the length in one block, 56 do not).
std::vector<Sha256Case> sha256Cases() {
    // Bytes run 1, 8, 15 and so on. As 7 is coprime to 256, none repeats within 256 bytes, so a
    // misplaced byte changes the message.
    auto pattern = [](size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 1) % 256);
        return s;
    };
    // Padding needs at least 9 bytes, a marker and the length: 55 + 9 fills one 64-byte block.
    // Lengths 119 and 120 repeat that limit one block later.
    return {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448bit", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"millionA", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"bytes55", pattern(55), "16fa57a0a3423a715d594516339f36189d6b5f93754a9714fef202616a9fabfe"},
        {"bytes56", pattern(56), "c37b44e5f1b18554b36966f4f8e08bfbf3164c4b6c10374d12d89850892073c5"},
        {"bytes63", pattern(63), "bbba992d2c85af960fb2987a1fd05e0aa82a3db3c740dd8982a9e273b75e36a3"},
        {"bytes64", pattern(64), "66bd4633ed6f71c4ecfa4763bf7ba1c8ec7612de9aa6c0578a7b675207c71e0b"},
        {"bytes65", pattern(65), "9f7dc47107b750a1f3d35db5d9547f24ef40da5b731b9540d4f43710a154f6c9"},
        {"bytes119", pattern(119), "a3ed307b730fa77c07531300c6e4a282330011d4d4caf6bb7b63ae05950f4b66"},
        {"bytes120", pattern(120), "8e3b15d9fea7472655aa069620b7f8c2e55ee1499f763200a7515fe826e99d20"},
    };
}

class Sha256Vectors : public testing::TestWithParam<Sha256Case> {};

TEST_P(Sha256Vectors, MatchesPublishedDigest) {
    EXPECT_EQ(hex(sha256(GetParam().message)), GetParam().expectedHex);
}

INSTANTIATE_TEST_SUITE_P(KeyDigest, Sha256Vectors, testing::ValuesIn(sha256Cases()),
    [](const testing::TestParamInfo<Sha256Case> &info) { return info.param.name; });

TEST(KeyDigest, SaltIsSeventeenLettersAndDigits) {
    const std::string salt = kKeyDigestSalt;
    ASSERT_EQ(salt.size(), 17u);
    // The cast matters because isalnum is undefined for negative char values.
    for (char c : salt) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

TEST(KeyDigest, IsSha256OfSaltFollowedByKeyBytes) {
    const std::string salt = kKeyDigestSalt;
    // The explicit length 8 keeps the embedded zero byte; without it the string would end at
    // "with".
    for (const std::string &key : {std::string(), std::string("a"), std::string("maxSuccessfulVisualUpdates"),
             std::string("with\0nul", 8), std::string(200, 'k')}) {
        EXPECT_EQ(keyDigest(key).bytes, sha256(salt + key)) << key;
    }
}

// Generated readers hold digests written by the generator; a changed salt
// would silently make every declared key unknown. These values pin it.
TEST(KeyDigest, DigestsOfKnownTextsArePinned) {
    EXPECT_EQ(keyDigestHex(keyDigest("")), "5667a5bbdd1707f9d5980cf397bc5c778273c750b9f34f9aea93ca8344a9fc7c");
    EXPECT_EQ(keyDigestHex(keyDigest("maxSuccessfulVisualUpdates")),
        "165c59997a6d5312552b2f321bea1e195e18c0bd8894dccc2d450a2fdb504c3a");
    // The parser's static function must agree with the free one, or keys would be looked up under
    // a different digest.
    EXPECT_EQ(ParameterParser::keyDigest("maxSuccessfulVisualUpdates"), keyDigest("maxSuccessfulVisualUpdates"));
}

TEST(KeyDigest, EqualityComparesAllBytes) {
    KeyDigest a = keyDigest("x");
    KeyDigest b = a;
    EXPECT_EQ(a, b);
    // Flips one bit of the last byte, which a comparison of only a prefix would miss.
    b.bytes[31] ^= 1;
    EXPECT_NE(a, b);
    EXPECT_NE(keyDigest("x"), keyDigest("X"));
}

TEST(KeyDigest, HashIsFirstEightBytesLittleEndian) {
    KeyDigest digest{};
    for (size_t i = 0; i < 32; ++i) digest.bytes[i] = static_cast<std::uint8_t>(i + 1);
    // Byte 0, holding 1, lands in the lowest position and byte 7, holding 8, in the highest.
    EXPECT_EQ(std::hash<KeyDigest>()(digest), size_t(0x0807060504030201ull));

    std::unordered_set<KeyDigest> set{keyDigest("a"), keyDigest("b"), keyDigest("a")};
    // The repeated key collapses, which needs hash and equality to agree.
    EXPECT_EQ(set.size(), 2u);
}

TEST(KeyDigest, DigestMatchesComparesWithTextDigest) {
    const KeyDigest digest = keyDigest("RGB");
    EXPECT_TRUE(ParameterParser::digestMatches(digest, "RGB"));
    EXPECT_FALSE(ParameterParser::digestMatches(digest, "rgb"));
    EXPECT_FALSE(ParameterParser::digestMatches(digest, "RGB "));
}

// Stops compiling if KeyDigest ceases to be an aggregate, for example by gaining a constructor.
TEST(KeyDigest, GeneratedConstantFormCompiles) {
    // The form a generator writes: an aggregate of 32 byte literals.
    static const KeyDigest constant{{0x56, 0x67, 0xa5, 0xbb, 0xdd, 0x17, 0x07, 0xf9, 0xd5, 0x98, 0x0c, 0xf3, 0x97,
        0xbc, 0x5c, 0x77, 0x82, 0x73, 0xc7, 0x50, 0xb9, 0xf3, 0x4f, 0x9a, 0xea, 0x93, 0xca, 0x83, 0x44, 0xa9,
        0xfc, 0x7c}};
    EXPECT_EQ(constant, keyDigest(""));
}

} // namespace

} // namespace test_key_digest
