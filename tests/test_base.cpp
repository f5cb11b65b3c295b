// The base object: password handling, the traditional-encryption key
// schedule and the byte-order helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "varkel.h"

namespace {

// Reaches the protected key schedule of the base.
class Keys : public varkel::Varkel {
public:
    using Varkel::decrypt_byte;
    using Varkel::init_keys;
    using Varkel::update_keys;
    uint32_t k0() const { return key0; }
    uint32_t k1() const { return key1; }
    uint32_t k2() const { return key2; }
    const char *held() const { return password; }
    uint64_t written() const { return bytes_written; }
    uint8_t encrypt(uint8_t plain) {
        uint8_t out = plain ^ decrypt_byte();
        update_keys(plain);
        return out;
    }
    uint8_t decrypt(uint8_t cipher) {
        uint8_t plain = cipher ^ decrypt_byte();
        update_keys(plain);
        return plain;
    }
};

// Records the bytes of every block as it is freed.
struct FreedBlocks {
    std::vector<std::vector<uint8_t>> blocks;
    FreedBlocks() {
        varkel_support::alloc_set_free_observer(
            [](const void *block, size_t size, void *ctx) {
                auto *self = static_cast<FreedBlocks *>(ctx);
                const uint8_t *p = static_cast<const uint8_t *>(block);
                self->blocks.emplace_back(p, p + size);
            },
            this);
    }
    ~FreedBlocks() { varkel_support::alloc_set_free_observer(nullptr, nullptr); }
};

bool all_zero(const std::vector<uint8_t> &bytes) {
    for (uint8_t b : bytes)
        if (b != 0) return false;
    return true;
}

TEST(Base, ConstructionLeavesEverythingEmpty) {
    Keys k;
    EXPECT_EQ(k.k0(), 0u);
    EXPECT_EQ(k.k1(), 0u);
    EXPECT_EQ(k.k2(), 0u);
    EXPECT_EQ(k.held(), nullptr);
    EXPECT_EQ(k.written(), 0u);
}

TEST(Password, SetReplaceRemove) {
    Keys k;
    EXPECT_EQ(k.set_password(nullptr), ZIP_OK);  // nothing held, nothing freed
    EXPECT_EQ(varkel_support::alloc_live_blocks(), 0);
    ASSERT_EQ(k.set_password("secret"), ZIP_OK);
    EXPECT_STREQ(k.held(), "secret");
    ASSERT_EQ(k.set_password(""), ZIP_OK);  // the empty string is a password
    ASSERT_NE(k.held(), nullptr);
    EXPECT_STREQ(k.held(), "");
    EXPECT_EQ(k.set_password(nullptr), ZIP_OK);
    EXPECT_EQ(k.held(), nullptr);
    EXPECT_EQ(varkel_support::alloc_live_blocks(), 0);
}

TEST(Password, OldCopyIsZeroedBeforeItIsFreed) {
    FreedBlocks freed;
    {
        Keys k;
        ASSERT_EQ(k.set_password("first-secret"), ZIP_OK);
        ASSERT_EQ(k.set_password("second"), ZIP_OK);  // replacing wipes the first
        ASSERT_EQ(freed.blocks.size(), 1u);
        EXPECT_EQ(freed.blocks[0].size(), std::strlen("first-secret") + 1);
        EXPECT_TRUE(all_zero(freed.blocks[0]));
    }  // the destructor wipes the second
    ASSERT_EQ(freed.blocks.size(), 2u);
    EXPECT_EQ(freed.blocks[1].size(), std::strlen("second") + 1);
    EXPECT_TRUE(all_zero(freed.blocks[1]));
}

TEST(Password, FailedCopyLeavesNoPasswordAndKeysAlone) {
    Keys k;
    ASSERT_EQ(k.set_password("old"), ZIP_OK);
    k.init_keys();
    uint32_t k0 = k.k0(), k1 = k.k1(), k2 = k.k2();
    varkel_support::alloc_fail_at(1);
    EXPECT_EQ(k.set_password("new"), ZIP_ERR_NOMEM);
    EXPECT_EQ(k.held(), nullptr);
    k.init_keys();  // without a password it does nothing
    EXPECT_EQ(k.k0(), k0);
    EXPECT_EQ(k.k1(), k1);
    EXPECT_EQ(k.k2(), k2);
}

TEST(Keys, EmptyPasswordLeavesTheInitialKeys) {
    Keys k;
    ASSERT_EQ(k.set_password(""), ZIP_OK);
    k.init_keys();
    EXPECT_EQ(k.k0(), 0x12345678u);
    EXPECT_EQ(k.k1(), 0x23456789u);
    EXPECT_EQ(k.k2(), 0x34567890u);
}

TEST(Keys, KnownScheduleAndKeystream) {
    // Worked by hand from the key update of the traditional cipher.
    Keys k;
    ASSERT_EQ(k.set_password(""), ZIP_OK);
    k.init_keys();
    k.update_keys('a');
    uint32_t key0 = 0x12345678;
    key0 = [] (uint32_t s, uint8_t c) {
        for (int i = 0; i < 8; ++i) {
            uint32_t bit = (s ^ c) & 1;
            s >>= 1;
            c >>= 1;
            if (bit) s ^= 0xEDB88320u;
        }
        return s;
    }(key0, 'a');
    uint32_t key1 = (0x23456789u + (key0 & 0xFF)) * 134775813u + 1;
    EXPECT_EQ(k.k0(), key0);
    EXPECT_EQ(k.k1(), key1);
    uint32_t t = (k.k2() & 0xFFFF) | 2;
    EXPECT_EQ(k.decrypt_byte(), uint8_t((t * (t ^ 1)) >> 8));
}

TEST(Keys, BytesEncryptedByOneObjectDecryptWithAnother) {
    Keys writer, reader;
    ASSERT_EQ(writer.set_password("pässwörd"), ZIP_OK);
    ASSERT_EQ(reader.set_password("pässwörd"), ZIP_OK);
    writer.init_keys();
    reader.init_keys();
    for (int i = 0; i < 1000; ++i) {
        uint8_t plain = uint8_t(i * 37 + 11);
        ASSERT_EQ(reader.decrypt(writer.encrypt(plain)), plain) << i;
    }
}

TEST(Keys, ByteEqualToItsKeystreamEncryptsToZeroAndStillAdvances) {
    Keys a, b;
    ASSERT_EQ(a.set_password("pw"), ZIP_OK);
    ASSERT_EQ(b.set_password("pw"), ZIP_OK);
    a.init_keys();
    b.init_keys();
    uint8_t plain = a.decrypt_byte();
    EXPECT_EQ(a.encrypt(plain), 0);
    b.update_keys(plain);  // advanced by the plain value, not by the 0
    EXPECT_EQ(a.k0(), b.k0());
    EXPECT_EQ(a.k1(), b.k1());
    EXPECT_EQ(a.k2(), b.k2());
}

TEST(Swap, ReversesByteOrder) {
    EXPECT_EQ(varkel::Varkel::swap16(0x2211), 0x1122);
    EXPECT_EQ(varkel::Varkel::swap32(0x11223344u), 0x44332211u);
    EXPECT_EQ(varkel::Varkel::swap64(0x1122334455667788ull), 0x8877665544332211ull);
    EXPECT_EQ(varkel::Varkel::swap32(varkel::Varkel::swap32(0xDEADBEEFu)), 0xDEADBEEFu);
}

}  // namespace

namespace {

// Every code the library defines has a text of its own; any other value the
// one text for no code.
TEST(ResultText, EveryCodeItsOwnText) {
    const std::string unknown = varkel_result_text(-11);
    EXPECT_EQ(unknown, "unknown result code");
    std::set<std::string> texts;
    for (int32_t code = ZIP_ERR_METHOD; code <= ZIP_MORE; ++code) {
        const char *text = varkel_result_text(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_NE(text, unknown) << code;
        EXPECT_TRUE(texts.insert(text).second) << code << ": " << text;
    }
    for (int32_t code : {2, INT32_MAX, INT32_MIN, ZIP_ERR_METHOD - 1}) EXPECT_EQ(varkel_result_text(code), unknown) << code;
    EXPECT_STREQ(varkel_result_text(ZIP_ERR_CRC), "CRC-32 mismatch");
}

}  // namespace
