/*
 * Checks the binary form of extraction_options. Record makes a valid blank record, which tests
 * alter at fixed offsets and pass to parse_extraction_options, directly or through ErrorOf, which
 * turns the exception into its text. The 1052 bytes hold the version at 0, the UUID at 4, the name
 * at 0x14 and five flags from 0x414.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "extractor/extraction_options.h"

namespace {

std::string Record(uint32_t version = 1) {
    std::string record(1052, '\0');
    // The version is stored low byte first, whatever the host's order.
    for (int i = 0; i < 4; ++i) record[size_t(i)] = char(version >> (8 * i));
    return record;
}

// An empty result means that the record was accepted.
std::string ErrorOf(const std::string& bytes, bool null = false) {
    extraction_options options;
    try {
        parse_extraction_options(null ? nullptr : bytes.data(), bytes.size(), options);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ExtractionOptions, FreshRecord) {
    extraction_options fresh;
    EXPECT_EQ(1u, fresh.version);
    EXPECT_EQ(1, fresh.launch);
    EXPECT_EQ(0, fresh.extract_beside_executable + fresh.remove_executable + fresh.replace_existing +
                     fresh.request_admin);
    EXPECT_EQ("", fresh.bundle_name());
}

TEST(ExtractionOptions, RefusedRecords) {
    // The size is valid here, so the null pointer alone causes the refusal.
    EXPECT_EQ("No extraction options", ErrorOf(Record(), true));
    EXPECT_EQ("Invalid extraction options size", ErrorOf(Record().substr(0, 1051)));
    EXPECT_EQ("Invalid extraction options size", ErrorOf(Record() + "x"));
    EXPECT_EQ("Invalid extraction options size", ErrorOf(Record(2) + "x"));  // size is checked first
    EXPECT_EQ("Invalid extraction options size", ErrorOf(""));
    EXPECT_EQ("Invalid extraction options version", ErrorOf(Record(2)));
    // Its bytes are 00 00 00 01, which would be version 1 if read high byte first.
    EXPECT_EQ("Invalid extraction options version", ErrorOf(Record(0x01000000)));
    EXPECT_EQ("", ErrorOf(Record()));
}

TEST(ExtractionOptions, FieldsAndFlags) {
    std::string record = Record();
    for (int i = 0; i < 16; ++i) record[4 + size_t(i)] = char(0xA0 + i);
    record.replace(0x14, 16, "VantrellPrepatch");
    // Any nonzero byte counts as true.
    const char flags[] = {0x01, 0x02, char(0xFF), 0x00, 0x7F};
    record.replace(0x414, 5, flags, 5);
    extraction_options options;
    options.launch = 1;
    parse_extraction_options(record.data(), record.size(), options);
    EXPECT_EQ("VantrellPrepatch", options.bundle_name());
    EXPECT_EQ(0xA0, options.uuid[0]);
    EXPECT_EQ(0xAF, options.uuid[15]);
    EXPECT_TRUE(options.extract_beside_executable && options.remove_executable && options.replace_existing &&
                options.request_admin);
    EXPECT_FALSE(options.launch);  // the stored record overrides the fresh one
    // The flag bytes come back unchanged, 0x02 and 0xFF included, so parsing must not reduce them
    // to 1.
    EXPECT_EQ(record, serialize_extraction_options(options));
}

TEST(ExtractionOptions, NameWithoutTerminator) {
    std::string record = Record();
    // The name fills all 1024 bytes, so only the field's size can end it.
    record.replace(0x14, 1024, std::string(1024, 'n'));
    record[0x414] = 1;  // the flag behind the name is not part of it
    extraction_options options;
    parse_extraction_options(record.data(), record.size(), options);
    EXPECT_EQ(std::string(1024, 'n'), options.bundle_name());
}

}  // namespace
