#include "meter/register_map.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::meter {
namespace {

TEST(RegisterMap, TheMeterMapReadsBackFromItsFile) {
    for (const MapNames names : {MapNames::Chinese, MapNames::English}) {
        const std::vector<RegisterSpec> map = MeterRegisterMap(names);
        ASSERT_EQ(map.size(), 6u);
        const std::string text = RegisterMapText(map);
        EXPECT_TRUE(
            text.starts_with("\xEF\xBB\xBF"
                             "name,function,register,type,order,count,scale,unit\n"));
        std::string error;
        const std::optional<RegisterMap> read = ReadRegisterMap(text, &error);
        ASSERT_TRUE(read) << error;
        EXPECT_TRUE(read->problems.empty());
        ASSERT_EQ(read->rows.size(), map.size());
        for (std::size_t i = 0; i < map.size(); ++i) {
            EXPECT_EQ(read->rows[i].desc, map[i]) << i;
            EXPECT_EQ(read->rows[i].line, i + 2);
        }
    }
    // With the values read: a value column, read back as written ("" for none).
    const std::vector<RegisterSpec> en = MeterRegisterMap(MapNames::English);
    const std::vector<std::string> values = {"9600", "2", "1", "3", "", "123.45"};
    const std::string valued = RegisterMapText(en, values);
    EXPECT_NE(valued.find(",unit,value\n"), std::string::npos);
    std::string error;
    const std::optional<RegisterMap> read = ReadRegisterMap(valued, &error);
    ASSERT_TRUE(read) << error;
    ASSERT_EQ(read->rows.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(read->rows[i].desc, en[i]) << i;
        EXPECT_EQ(read->rows[i].value, values[i]) << i;
    }
    EXPECT_EQ(en.back().name, "energy");
    EXPECT_EQ(en.back().function, FC_READ_INPUT);
    EXPECT_EQ(en.back().first, REG_ENERGY);
    EXPECT_EQ(en.back().unit, "kWh");
    EXPECT_EQ(MeterRegisterMap(MapNames::Chinese).back().name, "电量");
}

TEST(RegisterMap, ReadsWhatASpreadsheetWrites) {
    // Columns in another order, CRLF, a quoted name with a comma, cells left out, hex
    // numbers and names in any case.
    const std::string text =
        "Type,Register,Name,Order,Scale,Function,Unit,Count\r\n"
        "INT32,0x0020,\"L1, voltage\",cdab,0.1,input,V,\r\n"
        "uint16,16,,,,,,\r\n"
        "hex,0x30,serial,,,3,,4\r\n";
    std::string error;
    const std::optional<RegisterMap> map = ReadRegisterMap(text, &error);
    ASSERT_TRUE(map) << error;
    EXPECT_TRUE(map->problems.empty());
    ASSERT_EQ(map->rows.size(), 3u);
    const RegisterSpec& voltage = map->rows[0].desc;
    EXPECT_EQ(voltage.name, "L1, voltage");
    EXPECT_EQ(voltage.type, RegisterType::Int32);
    EXPECT_EQ(voltage.order, ByteOrder::CDAB);
    EXPECT_EQ(voltage.function, FC_READ_INPUT);
    EXPECT_EQ(voltage.first, 0x20);
    EXPECT_EQ(voltage.scale, 0.1);
    EXPECT_EQ(voltage.unit, "V");
    const RegisterSpec& plain = map->rows[1].desc;
    EXPECT_EQ(plain.function, FC_READ_HOLDING);
    EXPECT_EQ(plain.first, 16);
    EXPECT_EQ(plain.order, ByteOrder::ABCD);
    EXPECT_EQ(plain.scale, 1.0);
    EXPECT_EQ(map->rows[2].desc.Registers(), 4);
}

TEST(RegisterMap, NamesEachBadRowByItsLineAndKeepsTheOthers) {
    const std::string text =
        "name,register,type,order,count,scale,function\n"
        "good,1,uint16,,,,\n"
        "typo,2,flaot32,,,,\n"           // line 3
        "\n"                             // blank lines are skipped but counted
        "big,65536,uint16,,,,\n"         // line 5
        "order,3,int32,ABDC,,,\n"        // line 6
        "count,4,float32,,4,,\n"         // line 7
        "nohex,5,hex,,0,,\n"             // line 8
        "scale,6,uint16,,,zero,\n"       // line 9
        "end,0xFFFF,uint32,,,,\n"        // line 10: runs past 0xFFFF
        "write,7,uint16,,,,16\n"         // line 11
        "extra,8,uint16,,,,,surplus\n"   // line 12
        "\"multi\nline\",9,int16,,,,\n"  // lines 13-14
        "last,10,int16,,,,\n";
    std::string error;
    const std::optional<RegisterMap> map = ReadRegisterMap(text, &error);
    ASSERT_TRUE(map) << error;
    ASSERT_EQ(map->rows.size(), 3u);
    EXPECT_EQ(map->rows[0].desc.name, "good");
    EXPECT_EQ(map->rows[1].desc.name, "multi\nline");
    EXPECT_EQ(map->rows[1].line, 13u);
    EXPECT_EQ(map->rows[2].line, 15u);
    struct Expected {
        std::size_t line;
        const char* words;
    };
    const Expected expected[] = {
        {3, "line 3: type \"flaot32\" is not one of uint16, int16"},
        {5, "line 5: register \"65536\""},
        {6, "line 6: order \"ABDC\""},
        {7, "line 7: float32 takes 2 register(s), not 4"},
        {8, "line 8: hex shows 1 to 125 registers, not 0"},
        {9, "line 9: scale \"zero\""},
        {10, "line 10: the registers run past 0xFFFF"},
        {11, "line 11: function \"16\""},
        {12, "line 12: 8 cells, and the header names 7"},
    };
    ASSERT_EQ(map->problems.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(map->problems[i].line, expected[i].line);
        EXPECT_TRUE(map->problems[i].message.starts_with(expected[i].words))
            << map->problems[i].message;
    }
}

TEST(RegisterMap, AHeaderItCannotTrustStopsTheReading) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "no header"},
        {"\xEF\xBB\xBF", "no header"},
        {"name,register,type,sacle\n1,2,uint16,3\n", "line 1: column \"sacle\" is not one of"},
        {"register,type,Type\n", "line 1: column \"type\" is named twice"},
        {"name,type\nx,uint16\n", "the header has no register column"},
        {"name,register\nx,1\n", "the header has no type column"},
        {"register,type\n1,\"uint16\n", "never closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(ReadRegisterMap(c.text, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace korvane::meter
