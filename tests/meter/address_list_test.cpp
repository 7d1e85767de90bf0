// Address lists as typed: what each accepted form comes to, and that every bad item is
// named in the refusal.
#include "meter/address_list.h"

#include <gtest/gtest.h>

namespace korvane::meter {
namespace {

TEST(AddressList, ListsAndRangesInTheOrderGiven) {
    struct Case {
        std::string_view text;
        std::uint8_t lowest;
        std::vector<std::uint8_t> addresses;
    };
    // Items keep their typed order and are not sorted, and both ends of a range belong to it:
    // "9,1,5:8" gives 9, 1, 5, 6, 7, 8. Address 0 is accepted only where lowest is 0.
    const Case cases[] = {
        {"1", 1, {1}},
        {"255", 1, {255}},
        {"0", 0, {0}},
        {"9,1,5:8", 1, {9, 1, 5, 6, 7, 8}},
        {"248:250", 1, {248, 249, 250}},
        {"7:7", 1, {7}},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto parsed = ParseAddressList(c.text, c.lowest, &error);
        ASSERT_TRUE(parsed) << c.text << ": " << error;
        EXPECT_EQ(*parsed, c.addresses) << c.text;
    }
    std::string error;
    // The range ends at the largest std::uint8_t, where an 8-bit loop counter would wrap to 0
    // instead of passing the end.
    const auto all = ParseAddressList("1:255", 1, &error);
    ASSERT_TRUE(all) << error;
    EXPECT_EQ(all->size(), 255u);
}

TEST(AddressList, BadItemsAreNamed) {
    struct Case {
        std::string_view text;
        std::uint8_t lowest;
        std::string_view says;
    };
    // A range is split at its first colon, so "5:6:7" complains about "6:7" and "5:" about an
    // empty text. Duplicates are found after ranges are expanded, as 4 within 3:5. With lowest 0,
    // address 0 may stand alone but not beside others.
    const Case cases[] = {
        {"256", 0, "\"256\" is not an address from 0 to 255"},
        {"0", 1, "\"0\" is not an address from 1 to 255"},
        {"", 1, "\"\" is not"},
        {"1,,2", 1, "\"\" is not"},
        {"1,", 1, "\"\" is not"},
        {"+5", 1, "\"+5\""},
        {" 5", 1, "\" 5\""},
        {"0005", 1, "\"0005\""},
        {"8:5", 1, "\"8:5\" is not a range from low to high"},
        {"5:", 1, "\"\" is not"},
        {"5:6:7", 1, "\"6:7\" is not"},
        {"1,3:5,4", 1, "address 4 is listed twice"},
        {"0,1", 0, "broadcast"},
        {"0:3", 0, "broadcast"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseAddressList(c.text, c.lowest, &error)) << c.text;
        // Looks for a part of the message, so the wording around it may change.
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
    }
}

}  // namespace
}  // namespace korvane::meter
