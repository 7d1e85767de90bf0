// The command line as korvane-cli reads it: what each accepted form means, and that every
// bad text is refused with a message that names it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/output/json_line.h"
#include "cli/output/printable.h"
#include "cli/subcommands.h"

namespace korvane::cli {
namespace {

using namespace korvane::meter;

// The vector is taken by value so that a test can pass a braced list of literals. The views only
// point at the text, so whatever they view has to stay alive during the call.
ParseResult Parse(std::vector<std::string_view> args) {
    return ParseArguments(args);
}

// What an invocation asks for: "help", "version" or the subcommand's name.
std::string_view Asked(const Invocation& invocation) {
    // Help is looked at first, so "read energy --help" answers "help" and not "read". Without this
    // order the last row of CommandsWithoutAPort would not hold.
    if (invocation.help)
        return "help";
    if (invocation.version)
        return "version";
    // An invocation with neither flag nor subcommand gives an empty name, which matches none of
    // the names the tests expect.
    return invocation.subcommand ? invocation.subcommand->name : "";
}

TEST(CliOptions, MeterCommandsMapToTheirTagsAndCheckedValues) {
    struct Case {
        std::vector<std::string_view> args;
        MeterCommand tag;
        std::string name;
        // The value as the parser hands it on, not as typed: "even" becomes "EVEN" and "O" becomes
        // "ODD", while numbers keep their digits. Commands that take no value expect an empty one.
        std::string value;
    };
    // The rows with --yes are commands that IrreversibleCommandsNeedYes shows refused without it.
    // "set number 0" is among them because of its value, while "set number 17" passes without it.
    const Case cases[] = {
        {{"read", "energy"}, MC_READ_ENERGY, "read energy", ""},
        {{"read", "number"}, MC_READ_METER_NUMBER, "read number", ""},
        {{"read", "baud"}, MC_READ_BAUD_RATE, "read baud", ""},
        {{"read", "parity"}, MC_READ_PARITY, "read parity", ""},
        {{"read", "cycle"}, MC_READ_CYCLE_TIME, "read cycle", ""},
        {{"set", "number", "17"}, MC_SET_METER_NUMBER, "set number", "17"},
        {{"set", "number", "0", "--yes"}, MC_SET_METER_NUMBER, "set number", "0"},
        {{"set", "baud", "2400"}, MC_SET_BAUD_RATE, "set baud", "2400"},
        {{"set", "parity", "even"}, MC_SET_PARITY, "set parity", "EVEN"},
        {{"set", "parity", "O"}, MC_SET_PARITY, "set parity", "ODD"},
        {{"set", "cycle", "255"}, MC_SET_CYCLE_TIME, "set cycle", "255"},
        {{"clear-energy", "--yes"}, MC_CLEAR_ENERGY, "clear-energy", ""},
        {{"relay", "trip", "--yes"}, MC_RELAY_TRIP, "relay trip", ""},
        {{"relay", "close"}, MC_RELAY_CLOSE, "relay close", ""},
        {{"init-meter", "--yes"}, MC_INIT_METER, "init-meter", ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string_view> args = {"--port", "/dev/ttyUSB0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ParseResult result = Parse(args);
        // A fatal check, because the lines below dereference the invocation. The message gives the
        // row and the parser's own error.
        ASSERT_TRUE(result.invocation) << c.name << ": " << result.error;
        // The subcommand is the first word of the full name: for "set number" find gives 3 and
        // substr gives "set". "clear-energy" has no space, so find gives npos and substr keeps the
        // whole name.
        EXPECT_EQ(Asked(*result.invocation), c.name.substr(0, c.name.find(' '))) << c.name;
        EXPECT_EQ(result.invocation->tag, c.tag) << c.name;
        EXPECT_EQ(result.invocation->name, c.name);
        EXPECT_EQ(result.invocation->value, c.value) << c.name;
    }
}

// Options are accepted after the subcommand as well as before it, with the value as the next
// argument or after "=". Both forms are mixed in one line so that neither can disturb the other.
TEST(CliOptions, OptionsInEitherFormAndPlace) {
    const ParseResult result =
        Parse({"read", "energy", "--port=/dev/pts/4", "--baud", "2400", "--parity=e", "--address",
               "1,5:6,250", "--timeout", "300", "--repeat", "0", "--interval=50", "--json"});
    ASSERT_TRUE(result.invocation) << result.error;
    const Options& o = result.invocation->options;
    EXPECT_EQ(o.port, "/dev/pts/4");
    EXPECT_EQ(o.baud, 2400u);
    EXPECT_EQ(o.parity, LineParity::Even);
    // Commas separate items and a colon makes a range with both ends included: "1,5:6,250" gives
    // 1, then 5 and 6, then 250.
    EXPECT_EQ(o.addresses, (std::vector<std::uint8_t>{1, 5, 6, 250}));
    EXPECT_EQ(o.timeout_ms, 300u);
    // Zero is a valid repeat count, unlike a baud rate of 0, which the bad-input test expects to
    // be refused.
    EXPECT_EQ(o.repeat, 0u);
    EXPECT_EQ(o.interval_ms, 50u);
    EXPECT_TRUE(o.json);

    const ParseResult defaults = Parse({"--port", "x", "read", "energy"});
    ASSERT_TRUE(defaults.invocation);
    EXPECT_EQ(defaults.invocation->options.baud, 9600u);
    EXPECT_EQ(defaults.invocation->options.parity, LineParity::None);
    EXPECT_TRUE(defaults.invocation->options.addresses.empty());
    // A timeout that was not given tests false, whereas baud and parity come back with a default
    // already filled in.
    EXPECT_FALSE(defaults.invocation->options.timeout_ms);
}

// The short forms mbpoll and tio share, with the value apart or joined on.
TEST(CliOptions, ShortOptionsStandForTheirLongOnes) {
    // The case of the letter matters: -p is the port and -P the parity. "-b2400" has its value
    // joined on, "-a 7" has it apart, and -t and -j take none.
    const ParseResult result =
        Parse({"-p", "/dev/pts/4", "-b2400", "-P", "e", "-a", "7", "-t", "-j", "read", "energy"});
    ASSERT_TRUE(result.invocation) << result.error;
    const Options& o = result.invocation->options;
    EXPECT_EQ(o.port, "/dev/pts/4");
    EXPECT_EQ(o.baud, 2400u);
    EXPECT_EQ(o.parity, LineParity::Even);
    EXPECT_EQ(o.addresses, std::vector<std::uint8_t>{7});
    EXPECT_TRUE(o.timestamps);
    EXPECT_TRUE(o.json);
    // A joined value starts right after the letter, so the leading slash of the path belongs to
    // the value.
    EXPECT_EQ(Parse({"-p/dev/ttyUSB0", "listen"}).invocation->options.port, "/dev/ttyUSB0");
    EXPECT_EQ(Asked(*Parse({"-V"}).invocation), "version");
    // Flags without a value cannot be bundled: "-tj" is refused although -t and -j are each valid
    // alone. A lone "-" is no option either.
    for (const std::string_view bad : {"-x", "-tj", "-Vv", "-"}) {
        // The bad text stands in a line that is otherwise complete, so it is the only ground for
        // the refusal.
        const ParseResult refused = Parse({"-p", "p", bad, "read", "energy"});
        EXPECT_FALSE(refused.invocation) << bad;
    }
}

// What cannot be undone needs --yes; without it nothing is sent (the program stops here).
// What cannot be undone, reaches every meter at once, or leaves the meter where no request
// can reach it, is refused without --yes, with the reason.
TEST(CliOptions, IrreversibleCommandsNeedYes) {
    struct Case {
        std::vector<std::string_view> args;
        std::string why;
    };
    // Three kinds of ground are covered. Some commands need --yes by themselves, such as "relay
    // trip". Others need it because of address 0: "relay close" passes for one meter but not with
    // "-a 0". The last ones need it because of the new value, a number of 0 or a baud rate too
    // high for a port.
    const Case cases[] = {
        {{"clear-energy"}, "energy to 0"},
        {{"relay", "trip"}, "cuts the power"},
        {{"init-meter"}, "start-up values"},
        {{"-a", "0", "set", "cycle", "5"}, "every meter"},
        {{"-a", "0", "relay", "close"}, "every meter"},
        {{"set", "number", "0"}, "broadcast address"},
        {{"set", "baud", "16777216"}, "no port can be set to"},
        {{"set", "baud", "5000000"}, "no port can be set to"},
    };
    for (const Case& c : cases) {
        std::vector<std::string_view> line = {"-p", "p"};
        line.insert(line.end(), c.args.begin(), c.args.end());
        const ParseResult refused = Parse(line);
        EXPECT_FALSE(refused.invocation) << c.why;
        // The message has to carry both the way on, --yes, and the row's own reason. A general
        // refusal would pass the first check and fail the second.
        EXPECT_NE(refused.error.find("--yes"), std::string::npos) << refused.error;
        EXPECT_NE(refused.error.find(c.why), std::string::npos) << refused.error;
        // The same line with only --yes added must pass, which proves that the missing
        // confirmation was the sole obstacle.
        line.push_back("--yes");
        EXPECT_TRUE(Parse(line).invocation) << c.why;
    }
    // The near misses that must not ask for --yes: closing the relay of one meter, reading through
    // address 0, and values just inside the limits. A baud rate of 4000000 passes where 5000000
    // above is refused, and number 255 passes where 0 is refused.
    for (const std::vector<std::string_view>& fine :
         {std::vector<std::string_view>{"-p", "p", "relay", "close"},
          {"-p", "p", "-a", "0", "read", "number"},
          {"-p", "p", "set", "baud", "4000000"},
          {"-p", "p", "set", "number", "255"}})
        EXPECT_TRUE(Parse(fine).invocation) << fine[2];
}

TEST(CliOptions, SendAddsTheCrcWhenAsked) {
    const ParseResult result = Parse({"-p", "p", "send", "--crc", "01 03 00 0A 00 02"});
    ASSERT_TRUE(result.invocation) << result.error;
    // The CRC goes on the end with its low byte first: the Modbus CRC-16 of these six bytes is
    // 0x09E4, so E4 comes before 09.
    EXPECT_EQ(result.invocation->bytes,
              (std::vector<std::uint8_t>{0x01, 0x03, 0x00, 0x0A, 0x00, 0x02, 0xE4, 0x09}));
    // The flag belongs to send alone. With a read it is refused by name and not silently ignored.
    const ParseResult elsewhere = Parse({"-p", "p", "--crc", "read", "energy"});
    EXPECT_FALSE(elsewhere.invocation);
    EXPECT_NE(elsewhere.error.find("--crc"), std::string::npos) << elsewhere.error;
}

TEST(CliOptions, ScanListsReplaceTheDefaults) {
    const ParseResult result =
        Parse({"scan", "--port", "p", "--bauds", "4800,19200", "--parities", "ODD", "--all"});
    ASSERT_TRUE(result.invocation) << result.error;
    EXPECT_EQ(Asked(*result.invocation), "scan");
    // The lists keep the order in which they were typed.
    EXPECT_EQ(result.invocation->options.scan_bauds, (std::vector<std::uint32_t>{4800, 19200}));
    EXPECT_EQ(result.invocation->options.scan_parities, std::vector{LineParity::Odd});
    EXPECT_TRUE(result.invocation->options.all);

    const ParseResult polled = Parse({"scan", "--port", "p", "--addresses", "1:3,250"});
    ASSERT_TRUE(polled.invocation) << polled.error;
    // The scan keeps its addresses in a list of its own, filled by --addresses, with the same
    // syntax as --address: "1:3,250" gives 1, 2, 3 and 250.
    EXPECT_EQ(polled.invocation->options.scan_addresses, (std::vector<std::uint8_t>{1, 2, 3, 250}));
    // The probe is on unless --no-probe is given, and waits follow the meter by explicit request
    // only, so both flags show their defaults here.
    EXPECT_TRUE(polled.invocation->options.scan_probe);
    EXPECT_FALSE(polled.invocation->options.timeout_auto);

    // Ports given apart and as a list; the probe off, the first meter the end, and waits
    // that follow the meter within a limit.
    const ParseResult several = Parse({"scan", "--port", "a,b", "--port", "c", "--no-probe",
                                       "--first", "--timeout", "auto", "--timeout", "250"});
    ASSERT_TRUE(several.invocation) << several.error;
    const Options& o = several.invocation->options;
    // Repeated --port options and comma lists flatten into one list in the order given, and the
    // single port field holds its first entry.
    EXPECT_EQ(o.ports, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(o.port, "a");
    EXPECT_FALSE(o.scan_probe);
    EXPECT_TRUE(o.scan_first);
    // The two --timeout options add up and do not override each other: "auto" sets the flag and
    // "250" sets the limit.
    EXPECT_TRUE(o.timeout_auto);
    EXPECT_EQ(o.timeout_ms, 250u);
}

TEST(CliOptions, BatchTakesAPlanAndAReportWithoutAPort) {
    const ParseResult result = Parse({"batch", "plan.csv", "--report", "out/report.csv"});
    ASSERT_TRUE(result.invocation) << result.error;
    EXPECT_EQ(Asked(*result.invocation), "batch");
    EXPECT_EQ(result.invocation->plan, "plan.csv");
    EXPECT_EQ(result.invocation->options.report, "out/report.csv");
}

TEST(CliOptions, SendTakesHexGroupsAcrossArguments) {
    // Spaces, colons and dashes all separate groups, and an argument's end does too. A group may
    // hold several bytes, so "0002-4418" gives 00 02 44 18, and lower-case digits are accepted.
    const ParseResult result = Parse({"--port", "p", "send", "01 03", "00:08", "0002-4418", "ab"});
    ASSERT_TRUE(result.invocation) << result.error;
    EXPECT_EQ(Asked(*result.invocation), "send");
    EXPECT_EQ(result.invocation->bytes,
              (std::vector<std::uint8_t>{0x01, 0x03, 0x00, 0x08, 0x00, 0x02, 0x44, 0x18, 0xAB}));
}

TEST(CliOptions, CommandsWithoutAPort) {
    // None of these lines has a port, and "read energy" alone would be refused for that. Asking
    // for help lifts the requirement.
    for (const auto& [args, action] :
         std::vector<std::pair<std::vector<std::string_view>, std::string_view>>{
             {{"--help"}, "help"},
             {{"-h"}, "help"},
             {{"--version"}, "version"},
             {{"ports"}, "ports"},
             {{"read", "energy", "--help"}, "help"},
         }) {
        const ParseResult result = Parse(args);
        ASSERT_TRUE(result.invocation) << args[0] << ": " << result.error;
        EXPECT_EQ(Asked(*result.invocation), action) << args[0];
    }
}

// Each bad text is refused, and the message names it.
TEST(CliOptions, BadInputIsAUsageErrorNamingTheText) {
    struct Case {
        std::vector<std::string_view> args;
        // Text the message must contain. Where it is typed text, the quotes are part of it, so
        // "\"0\"" matches only a quoted 0 and not a digit inside another number.
        std::string named;
    };
    // The message names the smallest part at fault. "1200,fast" names "fast", "01 0G" names the
    // one letter "G", and "0:5" names "0". Where the parts are fine but do not fit together, the
    // whole is named: "3:1" as a reversed range and "012" as a group with an odd number of digits.
    // "-1" after --address is taken as its value, not as an option.
    const Case cases[] = {
        {{"--address", "256", "read", "energy"}, "\"256\""},
        {{"--address", "0,1", "read", "energy"}, "broadcast"},
        {{"--address", "3:1", "read", "energy"}, "\"3:1\""},
        {{"--addresses", "0:5", "scan"}, "\"0\""},
        {{"batch", "plan.csv"}, "--report"},
        {{"batch", "--report", "r.csv"}, "plan"},
        {{"batch", "a.csv", "b.csv", "--report", "r.csv"}, "\"b.csv\""},
        {{"--port", "p", "batch", "a.csv", "--report", "r.csv"}, "--port"},
        {{"--address", "-1", "read", "energy"}, "\"-1\""},
        {{"--address", "1x", "read", "energy"}, "\"1x\""},
        {{"--address", "", "read", "energy"}, "\"\""},
        {{"--address", " 1", "read", "energy"}, "\" 1\""},
        {{"--baud", "96OO", "read", "energy"}, "\"96OO\""},
        {{"--baud", "0", "read", "energy"}, "\"0\""},
        {{"--parity", "MARK", "read", "energy"}, "\"MARK\""},
        {{"--timeout", "1.5", "read", "energy"}, "\"1.5\""},
        {{"--timeout", "soon", "scan"}, "\"soon\""},
        {{"--port", "a,,b", "scan"}, "\"a,,b\""},
        {{"--port", "a", "--port", "b,a", "scan"}, "\"a\""},
        {{"--timeout", "99999999999999999999", "read", "energy"}, "\"99999999999999999999\""},
        {{"--repeat", "many", "read", "energy"}, "\"many\""},
        {{"--interval", "-5", "read", "energy"}, "\"-5\""},
        {{"--bauds", "1200,,2400", "scan"}, "\"\""},
        {{"--bauds", "1200,fast", "scan"}, "\"fast\""},
        {{"--bauds", "1200,1200", "scan"}, "\"1200\""},
        {{"--parities", "NONE,SPACE", "scan"}, "\"SPACE\""},
        {{"set", "number", "256"}, "\"256\""},
        {{"set", "number", "7.5"}, "\"7.5\""},
        {{"set", "number", "abc"}, "\"abc\""},
        {{"set", "cycle", "-1"}, "\"-1\""},
        {{"set", "baud", "0"}, "\"0\""},
        {{"set", "baud", "9600.0"}, "\"9600.0\""},
        {{"set", "parity", "NONEE"}, "\"NONEE\""},
        {{"send", "01 0G"}, "\"G\""},
        {{"send", "0x01"}, "\"x\""},
        {{"send", "01;02"}, "\";\""},
        {{"send", "012"}, "\"012\""},
        {{"send", "1", "2"}, "\"1\""},
        {{"read", "power"}, "\"power\""},
        {{"relay", "open"}, "\"open\""},
        {{"frobnicate"}, "\"frobnicate\""},
        {{"read", "energy", "now"}, "\"now\""},
        {{"set", "cycle", "3", "4"}, "\"4\""},
        {{"listen", "all"}, "\"all\""},
        {{"ports", "usb"}, "\"usb\""},
        {{"--colour", "read", "energy"}, "--colour"},
        {{"--json=yes", "read", "energy"}, "--json"},
    };
    for (const Case& c : cases) {
        // The port is put before every row, so that a missing port is not the error found. "ports"
        // takes no port at all, so the row "ports usb" has two faults, and the message must still
        // name "usb".
        std::vector<std::string_view> args = {"--port", "p"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ParseResult result = Parse(args);
        EXPECT_FALSE(result.invocation) << c.named;
        EXPECT_NE(result.error.find(c.named), std::string::npos)
            << "\"" << result.error << "\" does not name " << c.named;
    }
}

// A message quotes what was typed with its control characters as escapes, so a newline
// cannot split it and an escape sequence never reaches the terminal.
TEST(CliOptions, BadInputIsQuotedWithEscapes) {
    struct Case {
        std::vector<std::string_view> args;
        std::string named;
    };
    // The escapes cover C0 controls, bytes that are not valid UTF-8, and C1 controls: c2 9b
    // encodes U+009B, which some terminals take as the start of a control sequence. Printable text
    // such as "奇" stays as it is. The literal after \x9b is split because a hex escape would
    // otherwise swallow the digits of "31m".
    const Case cases[] = {
        {{"read", "energy\nfake: ok"}, "\"energy\\nfake: ok\""},
        {{"frob\x1b[2J"}, "\"frob\\x1b[2J\""},
        {{"--colour\x07", "read", "energy"}, "\"--colour\\x07\""},
        {{"--baud", "96\r00", "read", "energy"}, "\"96\\r00\""},
        {{"set", "parity",
          "\xc2\x9b"
          "31m"},
         "\"\\xc2\\x9b31m\""},
        {{"set", "parity", "\xff"}, "\"\\xff\""},
        {{"set", "parity", "奇"}, "\"奇\""},
        {{"send", "01 0\x1b"}, "\"0\\x1b\""},
        {{"--address", "1,\x1b[2J", "read", "energy"}, "\"\\x1b[2J\""},
        {{"--address", "1:\n2", "read", "energy"}, "\"\\n2\""},
        {{"--addresses", "2,\x07", "scan"}, "\"\\x07\""},
        {{"batch", "p\x1b.csv", "x\ny", "--report", "r.csv"}, "\"x\\ny\""},
    };
    for (const Case& c : cases) {
        std::vector<std::string_view> args = {"--port", "p"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ParseResult result = Parse(args);
        ASSERT_FALSE(result.invocation) << c.named;
        EXPECT_NE(result.error.find(c.named), std::string::npos)
            << "\"" << result.error << "\" does not name " << c.named;
        // The whole message is searched, not just the quoted part, so a raw byte from another
        // argument, such as the plan name in the last row, is caught too. The cast matters where
        // char is signed: the bytes of "奇" would be negative there and count as below 0x20.
        for (const char ch : result.error)
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) << result.error;
    }
}

// Each subcommand takes only its own options: one meant for another is refused by name,
// where it would otherwise be read and do nothing.
TEST(CliOptions, AnOptionTheSubcommandDoesNotTakeIsAUsageError) {
    // Each option here is valid with some other subcommand or in another form. A second --port and
    // "--timeout auto" go with scan, for instance, but not with read. Each row is a full command
    // line, since the loop adds no port.
    const std::vector<std::vector<std::string_view>> cases = {
        {"--port", "p", "--crc", "read", "energy"},
        {"--port", "p", "read", "energy", "--bauds", "1200"},
        {"--port", "p", "read", "energy", "--yes"},
        {"--port", "p", "--address", "1", "send", "01"},
        {"--port", "p", "--baud", "2400", "scan"},
        {"--port", "p", "listen", "--timeout", "5"},
        {"--port", "p", "--port", "q", "read", "energy"},
        {"--port", "p", "read", "energy", "--timeout", "auto"},
        {"--port", "p", "listen", "--first"},
        {"--port", "p", "ports"},
        {"--json", "batch", "plan.csv", "--report", "r.csv"},
    };
    for (const auto& args : cases) {
        const ParseResult result = Parse(args);
        ASSERT_FALSE(result.invocation) << args[2] << " " << args[3];
        EXPECT_NE(result.error.find("does not go with"), std::string::npos) << result.error;
    }
    // ... and the help names the subcommands of the table.
    const std::string usage = UsageText(Subcommands());
    // The loop runs over the table itself, so a new subcommand is checked without an edit here.
    // The newline and two spaces require the synopsis to start its own line in the help.
    for (const Subcommand* command : Subcommands())
        EXPECT_NE(usage.find("\n  " + std::string(command->synopsis)), std::string::npos)
            << command->name;
}

// The one quoting of outside text: a NUL is shown, not an end that cuts the message.
TEST(CliOptions, QuotingShowsEveryByteOfTheText) {
    // The length is given because a view made from the bare literal would end at the NUL. The 15
    // bytes are "plan", NUL, ".csv", ESC, "[2J", a quote and a backslash. The last two gain a
    // backslash each, so the closing quote stays unambiguous.
    EXPECT_EQ(Quoted(std::string_view("plan\0.csv\x1b[2J\"\\", 15)),
              "\"plan\\x00.csv\\x1b[2J\\\"\\\\\"");
    EXPECT_EQ(Quoted("表号\xc2\x85"), "\"表号\\xc2\\x85\"");
}

TEST(CliOptions, IncompleteCommandLinesSayWhatIsMissing) {
    struct Case {
        std::vector<std::string_view> args;
        std::string says;
    };
    // Here the rows go to Parse unchanged, without a port added, because a missing port is itself
    // one of the cases. " : " holds nothing but separators and so counts as no bytes, the same as
    // giving none.
    const Case cases[] = {
        {{"read", "energy"}, "--port"},
        {{"--port", "p"}, "no command"},
        {{"--port", "p", "read"}, "energy|number|baud|parity|cycle"},
        {{"--port", "p", "set", "baud"}, "needs a value"},
        {{"--port", "p", "send"}, "no bytes"},
        {{"--port", "p", "send", " : "}, "no bytes"},
        {{"--port", "p", "init-meter"}, "--yes"},
        {{"--port"}, "--port needs a value"},
        {{"--port", "p", "read", "energy", "--timeout"}, "--timeout needs a value"},
    };
    for (const Case& c : cases) {
        const ParseResult result = Parse(c.args);
        EXPECT_FALSE(result.invocation) << c.says;
        EXPECT_NE(result.error.find(c.says), std::string::npos) << result.error;
    }
}

TEST(CliJson, StringsAreEscapedAndNumbersIgnoreTheLocale) {
    EXPECT_EQ(JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
    EXPECT_EQ(JsonString("成功"), "\"成功\"");
    // Each bad byte gets its own replacement character, so two bytes give two. This keeps the
    // output valid UTF-8 whatever a string holds.
    EXPECT_EQ(JsonString("\xE6\x88"), "\"\\ufffd\\ufffd\"");  // a cut sequence
    EXPECT_EQ(JsonString("\xC0\xAF"), "\"\\ufffd\\ufffd\"");  // an overlong '/'

    // The German locale writes a decimal comma, which would break the JSON if numbers were
    // formatted by the C locale's rules. If the host lacks that locale, setlocale changes nothing
    // and the expected text is the same.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    // Floats are written as the shortest text that fits, so 9600.0f gives 9600 and 123.45f does
    // not show its binary error. NaN has no form in JSON and becomes null. Milliseconds are
    // rounded to one decimal: 1234.56 gives 1234.6.
    const std::string line = JsonLine()
                                 .AddFloat("value", 123.45f)
                                 .AddFloat("big", 9600.0f)
                                 .AddFloat("nan", std::numeric_limits<float>::quiet_NaN())
                                 .AddMillis("ms", 1234.56)
                                 .Add("n", -3)
                                 .Text();
    // The locale belongs to the whole process, so it is put back for the tests that run after this
    // one.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(line, "{\"value\":123.45,\"big\":9600,\"nan\":null,\"ms\":1234.6,\"n\":-3}");
}

}  // namespace
}  // namespace korvane::cli
