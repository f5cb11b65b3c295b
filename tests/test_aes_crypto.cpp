// The cryptography of AES entries: known answers for the support layer's
// PBKDF2-HMAC-SHA1, HMAC-SHA1 and little-endian AES-CTR, and the framing of
// one entry (the 0x9901 field, the keys, the verifier and the code).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support.h"
#include "test_util.h"
#include "zip_aes.h"

using vtest::Bytes;

namespace {

Bytes hex(const std::string &text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}
Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

#define REQUIRE_CRYPTO()                                                           \
    do {                                                                           \
        if (!crypto_available()) GTEST_SKIP() << "this build has no cryptography"; \
    } while (0)

// RFC 6070, all but the 16,777,216-round case, which would only take time.
TEST(AesCrypto, Pbkdf2HmacSha1KnownAnswers) {
    REQUIRE_CRYPTO();
    struct Case {
        std::string password, salt;
        uint32_t rounds;
        std::string expected;
    } cases[] = {
        {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Case &c : cases) {
        Bytes want = hex(c.expected), got(want.size());
        Bytes salt = bytes_of(c.salt);
        ASSERT_TRUE(crypto_pbkdf2_hmac_sha1(c.password.data(), c.password.size(), salt.data(), salt.size(),
                                            c.rounds, got.data(), got.size()));
        EXPECT_EQ(got, want) << c.password << " / " << c.rounds;
    }
}

// RFC 2202, fed whole and in pieces of every split.
TEST(AesCrypto, HmacSha1KnownAnswers) {
    REQUIRE_CRYPTO();
    struct Case {
        Bytes key;
        std::string data, expected;
    } cases[] = {
        {Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytes_of("Jefe"), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    };
    for (const Case &c : cases)
        for (size_t split = 0; split <= c.data.size(); ++split) {
            crypto_hmac_sha1 *mac = crypto_hmac_sha1_new(c.key.data(), c.key.size());
            ASSERT_NE(mac, nullptr);
            ASSERT_TRUE(crypto_hmac_sha1_update(mac, c.data.data(), split));
            ASSERT_TRUE(crypto_hmac_sha1_update(mac, c.data.data() + split, c.data.size() - split));
            Bytes got(CRYPTO_SHA1_LENGTH);
            ASSERT_TRUE(crypto_hmac_sha1_final(mac, got.data()));
            crypto_hmac_sha1_free(mac);
            EXPECT_EQ(got, hex(c.expected)) << c.data << " split at " << split;
        }
}

// The key stream of AES-256 under the key 00 01 .. 1f (whose block for
// 00112233.. is FIPS-197's 8ea2b7ca..): the blocks for the counter values 1
// and 2, little-endian, however the stream is asked for.
TEST(AesCrypto, AesCtrCountsLittleEndianFromOne) {
    REQUIRE_CRYPTO();
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
    const Bytes expected = hex("c7b519846a11411cd6ac07cb03f801a8"
                               "4ef4b88bebd54953c37ffaf66efaca7b");
    for (std::vector<size_t> pieces : {std::vector<size_t>{32}, {1, 31}, {15, 2, 15}, {16, 16}, {3, 5, 7, 17}}) {
        crypto_aes_ctr *ctr = crypto_aes_ctr_new(key.data(), key.size());
        ASSERT_NE(ctr, nullptr);
        Bytes stream(32, 0);
        size_t at = 0;
        for (size_t piece : pieces) {
            ASSERT_TRUE(crypto_aes_ctr_xor(ctr, stream.data() + at, piece));
            at += piece;
        }
        crypto_aes_ctr_free(ctr);
        EXPECT_EQ(stream, expected) << "in " << pieces.size() << " pieces";
    }
    EXPECT_EQ(crypto_aes_ctr_new(key.data(), 20), nullptr);
}

// A long stream made in one call and in uneven calls agrees across the
// backend's own batches.
TEST(AesCrypto, AesCtrStreamIsTheSameInAnyPieces) {
    REQUIRE_CRYPTO();
    Bytes key = vtest::pattern(16, 3);
    Bytes whole = vtest::pattern(70000, 4), pieces = whole;
    crypto_aes_ctr *a = crypto_aes_ctr_new(key.data(), key.size());
    crypto_aes_ctr *b = crypto_aes_ctr_new(key.data(), key.size());
    ASSERT_TRUE(crypto_aes_ctr_xor(a, whole.data(), whole.size()));
    for (size_t at = 0, step = 1; at < pieces.size(); at += step, step = step * 3 % 5000 + 1)
        ASSERT_TRUE(crypto_aes_ctr_xor(b, pieces.data() + at, std::min(step, pieces.size() - at)));
    crypto_aes_ctr_free(a);
    crypto_aes_ctr_free(b);
    EXPECT_EQ(whole, pieces);
    EXPECT_NE(whole, vtest::pattern(70000, 4));
}

TEST(AesField, ParsesWhatItWrites) {
    uint8_t field[varkel::aes::kFieldLength];
    varkel::aes::write_field(field);
    EXPECT_EQ(Bytes(field, field + sizeof field), hex("019907000200414503" "0000"));
    varkel::aes::Field parsed;
    ASSERT_EQ(varkel::aes::parse_field(field + 4, 7, &parsed), ZIP_OK);
    EXPECT_EQ(parsed.vendor_version, 2);
    EXPECT_EQ(parsed.strength, 3);
    EXPECT_EQ(parsed.method, 0);
}

TEST(AesField, RefusesWhatItDoesNotKnow) {
    struct Case {
        std::string data;
        int32_t expected;
    } cases[] = {
        {"01004145010000", ZIP_OK},          // AE-1, AES-128
        {"02004145020800", ZIP_OK},          // AE-2, AES-192, deflated inside
        {"030041450300", ZIP_ERR_EXTRA},     // 6 bytes
        {"0200414503000000", ZIP_ERR_EXTRA}, // 8 bytes
        {"03004145030000", ZIP_ERR_FORMAT},  // vendor version 3
        {"00004145030000", ZIP_ERR_FORMAT},  // vendor version 0
        {"02004146030000", ZIP_ERR_FORMAT},  // vendor "AF"
        {"02004145000000", ZIP_ERR_FORMAT},  // strength 0
        {"02004145040000", ZIP_ERR_FORMAT},  // strength 4
    };
    for (const Case &c : cases) {
        Bytes data = hex(c.data);
        varkel::aes::Field parsed;
        EXPECT_EQ(varkel::aes::parse_field(data.data(), data.size(), &parsed), c.expected) << c.data;
    }
}

// One entry's cipher: what begin_encrypt frames, begin_decrypt takes back
// with the password, in any pieces, and the code tells a changed byte.
TEST(AesStream, RoundTripAndTamperedData) {
    if (!varkel::aes::available()) GTEST_SKIP() << "this build has no AES";
    using varkel::aes::Stream;
    const Bytes plain = vtest::pattern(1000, 9);
    uint8_t prefix[varkel::aes::kMaxPrefixLength], code[varkel::aes::kCodeLength];
    Bytes cipher = plain;
    {
        Stream writer;
        ASSERT_EQ(writer.begin_encrypt("secret", prefix), ZIP_OK);
        ASSERT_EQ(writer.encrypt(cipher.data(), 10), ZIP_OK);
        ASSERT_EQ(writer.encrypt(cipher.data() + 10, cipher.size() - 10), ZIP_OK);
        ASSERT_EQ(writer.finish(code), ZIP_OK);
    }
    EXPECT_NE(cipher, plain);
    for (size_t flip : {size_t(0), size_t(999), SIZE_MAX}) {
        Bytes data = cipher;
        if (flip != SIZE_MAX) data[flip] ^= 0x01;
        Stream reader;
        ASSERT_EQ(reader.begin_decrypt("secret", varkel::aes::kStrength256, prefix), ZIP_OK);
        for (size_t at = 0; at < data.size(); at += 333)
            ASSERT_EQ(reader.decrypt(data.data() + at, std::min<size_t>(333, data.size() - at)), ZIP_OK);
        EXPECT_EQ(reader.code_matches(code), flip == SIZE_MAX) << "flipped byte " << flip;
        if (flip == SIZE_MAX) {
            EXPECT_EQ(data, plain);
        }
    }
    // Salts are drawn anew: the same data never encrypts the same way twice.
    uint8_t second[varkel::aes::kMaxPrefixLength];
    Stream again;
    ASSERT_EQ(again.begin_encrypt("secret", second), ZIP_OK);
    EXPECT_NE(std::memcmp(prefix, second, 16), 0);
}

// A wrong password fails at the verifier, or (one time in 65,536) at the code.
TEST(AesStream, WrongPassword) {
    if (!varkel::aes::available()) GTEST_SKIP() << "this build has no AES";
    using varkel::aes::Stream;
    uint8_t prefix[varkel::aes::kMaxPrefixLength], code[varkel::aes::kCodeLength];
    Bytes data = vtest::pattern(64, 1);
    Stream writer;
    ASSERT_EQ(writer.begin_encrypt("right", prefix), ZIP_OK);
    ASSERT_EQ(writer.encrypt(data.data(), data.size()), ZIP_OK);
    ASSERT_EQ(writer.finish(code), ZIP_OK);
    Stream reader;
    int32_t rc = reader.begin_decrypt("wrong", varkel::aes::kStrength256, prefix);
    if (rc == ZIP_OK) {
        ASSERT_EQ(reader.decrypt(data.data(), data.size()), ZIP_OK);
        EXPECT_FALSE(reader.code_matches(code));
    } else {
        EXPECT_EQ(rc, ZIP_ERR_PASSWORD);
    }
}

}  // namespace
