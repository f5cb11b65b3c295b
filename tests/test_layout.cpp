// The object layout that callers' subclasses are compiled against: the fields
// of the base, the writer and the reader in their documented order, each at
// the first offset its alignment allows after the one before, and the virtual
// slots of the three classes. The same source runs on the 64-bit host and on
// 32-bit ARM, where the offsets differ but the rules are the same.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "varkel.h"

namespace {

struct Field {
    const char *name;
    size_t offset;  // from the start of the object
    size_t size;
    size_t align;
};

using Fields = std::vector<Field>;

size_t offset_in(const void *object, const void *member) {
    return size_t(static_cast<const char *>(member) - static_cast<const char *>(object));
}

// Inside a probe's member function: the named field of *this.
#define LAYOUT_FIELD(x) \
    Field { #x, offset_in(self(), &this->x), sizeof(this->x), alignof(decltype(this->x)) }
#define LAYOUT_BASE_FIELDS                                                                           \
    LAYOUT_FIELD(key0), LAYOUT_FIELD(key1), LAYOUT_FIELD(key2), LAYOUT_FIELD(password), \
        LAYOUT_FIELD(bytes_written)

class BaseProbe : public varkel::Varkel {
public:
    const void *self() const { return static_cast<const varkel::Varkel *>(this); }
    Fields fields() const { return {LAYOUT_BASE_FIELDS}; }
};

class WriterProbe : public varkel::VarkelZip {
public:
    WriterProbe() : VarkelZip(nullptr) {}
    const void *self() const { return static_cast<const varkel::VarkelZip *>(this); }
    // files_tail follows, private.
    Fields fields() const { return {LAYOUT_BASE_FIELDS, LAYOUT_FIELD(fp), LAYOUT_FIELD(files)}; }
};

class ReaderProbe : public varkel::VarkelUnzip {
public:
    const void *self() const { return static_cast<const varkel::VarkelUnzip *>(this); }
    Fields fields() const {
        return {LAYOUT_BASE_FIELDS,         LAYOUT_FIELD(input_head), LAYOUT_FIELD(input_tail),
                LAYOUT_FIELD(state),        LAYOUT_FIELD(error),      LAYOUT_FIELD(local_header),
                LAYOUT_FIELD(filename),     LAYOUT_FIELD(crc),        LAYOUT_FIELD(remaining),
                LAYOUT_FIELD(compressed_size)};
    }
    int32_t file_begin(const char *, uint64_t) override { return 0; }
    int32_t file_data(const uint8_t *, uint32_t) override { return 0; }
    int32_t file_end(int32_t) override { return 0; }
};

size_t align_up(size_t offset, size_t align) { return (offset + align - 1) / align * align; }

std::string describe(const Fields &fields) {
    std::string out;
    for (const Field &f : fields)
        out += std::string(f.name) + "@" + std::to_string(f.offset) + "+" + std::to_string(f.size) + " ";
    return out;
}

// The first field directly after the virtual table pointer, every later one
// at the next offset its alignment allows: the declared order, nothing
// inserted between.
void expect_packed_in_order(const char *class_name, const Fields &fields) {
    SCOPED_TRACE(std::string(class_name) + ": " + describe(fields));
    size_t next = sizeof(void *);
    for (const Field &f : fields) {
        EXPECT_EQ(f.offset, align_up(next, f.align)) << f.name;
        next = f.offset + f.size;
    }
}

TEST(Layout, FieldsInDeclaredOrderAfterTheVtablePointer) {
    BaseProbe base;
    WriterProbe writer;
    ReaderProbe reader;
    expect_packed_in_order("Varkel", base.fields());
    expect_packed_in_order("VarkelZip", writer.fields());
    expect_packed_in_order("VarkelUnzip", reader.fields());

    // The base ends with bytes_written, and the derived fields come after it.
    Field last = base.fields().back();
    EXPECT_EQ(sizeof(varkel::Varkel), align_up(last.offset + last.size, alignof(varkel::Varkel)));
}

TEST(Layout, FieldWidths) {
    ReaderProbe reader;
    const struct {
        const char *name;
        size_t size;
    } expected[] = {
        {"key0", 4},          {"key1", 4},          {"key2", 4},       {"password", sizeof(void *)},
        {"bytes_written", 8}, {"input_head", sizeof(void *)},          {"input_tail", sizeof(void *)},
        {"state", 4},         {"error", 4},         {"local_header", 26},
        {"filename", sizeof(void *)},               {"crc", 4},        {"remaining", 8},
        {"compressed_size", 8},
    };
    Fields fields = reader.fields();
    ASSERT_EQ(fields.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < fields.size(); ++i) {
        EXPECT_STREQ(fields[i].name, expected[i].name);
        EXPECT_EQ(fields[i].size, expected[i].size) << fields[i].name;
    }
}

// The virtual slot a pointer to a virtual member function names. In the
// Itanium C++ ABI its first word is 1 + the slot's byte offset in the table;
// the ARM variants (32- and 64-bit) keep the plain byte offset there and flag
// "virtual" in the low bit of the adjustment word instead.
template <class Method>
size_t vtable_slot(Method method) {
    struct {
        uintptr_t ptr;
        ptrdiff_t adj;
    } rep;
    static_assert(sizeof rep == sizeof method, "two-word member function pointer");
    std::memcpy(&rep, &method, sizeof rep);
#if defined(__arm__) || defined(__aarch64__)
    EXPECT_EQ(rep.adj & 1, 1) << "not a virtual function";
    return rep.ptr / sizeof(void *);
#else
    EXPECT_EQ(rep.ptr & 1, 1u) << "not a virtual function";
    return (rep.ptr - 1) / sizeof(void *);
#endif
}

// A virtual function added by a subclass takes the first slot after its
// base's, so it shows how many slots the base has.
struct AfterBase : BaseProbe {
    virtual void added() {}
};
struct AfterWriter : WriterProbe {
    virtual void added() {}
};
struct AfterReader : ReaderProbe {
    virtual void added() {}
};

TEST(Layout, VirtualSlots) {
    // The complete-object and deleting destructors, and nothing else.
    EXPECT_EQ(vtable_slot(&AfterBase::added), 2u);
    EXPECT_EQ(vtable_slot(&AfterWriter::added), 2u);
    // The reader's callbacks follow its destructors.
    EXPECT_EQ(vtable_slot(&varkel::VarkelUnzip::file_begin), 2u);
    EXPECT_EQ(vtable_slot(&varkel::VarkelUnzip::file_data), 3u);
    EXPECT_EQ(vtable_slot(&varkel::VarkelUnzip::file_end), 4u);
    EXPECT_EQ(vtable_slot(&AfterReader::added), 5u);
}

TEST(Layout, DataModelOfThisBuild) {
    EXPECT_EQ(sizeof(void *), sizeof(size_t));
    EXPECT_EQ(sizeof(off_t), 8u);  // large-file interfaces on 32-bit targets too
#if defined(__arm__)
    EXPECT_EQ(sizeof(void *), 4u);
    EXPECT_EQ(alignof(uint64_t), 8u);  // the EABI aligns 64-bit fields to 8
#elif defined(__x86_64__) || defined(__aarch64__)
    EXPECT_EQ(sizeof(void *), 8u);
#endif
    uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    EXPECT_EQ(first, 1) << "the library is for little-endian targets";
}

}  // namespace
