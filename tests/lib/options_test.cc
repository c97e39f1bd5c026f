#include "tools/lib/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ombrix::cli::option;
using ombrix::cli::parsed;

struct tool {
    bool once = false;
    std::string url;
    uint64_t interval_ms = 5;
    uint64_t stall_ms = 7;
    uint64_t max_size = 9;
    uint64_t lines = 3;
    std::vector<option> table;

    tool(uint64_t bare_ms = 1)
    {
        table = {
            ombrix::cli::flag("--once", nullptr, &once),
            ombrix::cli::text("--url", "-u", &url),
            ombrix::cli::interval(&interval_ms, bare_ms, "-i"),
            ombrix::cli::stall_timeout(&stall_ms),
            ombrix::cli::max_size(&max_size, 4096),
            ombrix::cli::number("--batch-lines", nullptr, &lines, 1, 1000),
            ombrix::cli::password_refused(),
        };
    }

    parsed run(std::vector<const char *> args, ombrix::cli::parse_rules rules = {})
    {
        args.insert(args.begin(), "tool");
        return ombrix::cli::parse(static_cast<int>(args.size()), const_cast<char *const *>(args.data()), table, rules);
    }
};

TEST(CliOptions, ValuesInBothFormsAndOperandsInOrder)
{
    tool t;
    parsed p = t.run({"a", "--url", "http://x", "-i", "250", "b", "--stall-timeout=2s", "--max-size=1m", "--once", "--",
                      "--once", "-"});
    ASSERT_EQ(p.state, parsed::go_on) << p.error;
    EXPECT_TRUE(t.once);
    EXPECT_EQ(t.url, "http://x");
    EXPECT_EQ(t.interval_ms, 250u);
    EXPECT_EQ(t.stall_ms, 2000u);
    EXPECT_EQ(t.max_size, 1u << 20);
    ASSERT_EQ(p.operands.size(), 4u);
    EXPECT_STREQ(p.operands[0], "a");
    EXPECT_STREQ(p.operands[1], "b");
    EXPECT_STREQ(p.operands[2], "--once"); /* after "--": an operand */
    EXPECT_STREQ(p.operands[3], "-");
}

TEST(CliOptions, RefusalsSayWhatTheValueMustBe)
{
    static const struct {
        std::vector<const char *> args;
        const char *error;
    } cases[] = {
        {{"--nope"}, "unknown option --nope"},
        {{"--nope=1"}, "unknown option --nope"},
        {{"--url"}, "--url needs a value"},
        {{"--once=yes"}, "--once takes no value"},
        {{"--interval", "0"},
         "--interval: '0' is not a duration from 1ms to 1d (ms, s, m, h, d; a bare number is milliseconds)"},
        {{"--interval", "86400001"}, nullptr},
        {{"--interval", "2w"}, nullptr},
        {{"--interval", "-5"}, nullptr},
        {{"--interval", " 5"}, nullptr},
        {{"--interval", "5 "}, nullptr},
        {{"--interval", "18446744073709551616"}, nullptr},  /* 2^64 */
        {{"--interval", "18446744073709551615s"}, nullptr}, /* scaled past 2^64 */
        {{"-i"}, "--interval needs a duration from 1ms to 1d (ms, s, m, h, d; a bare number is milliseconds)"},
        {{"--stall-timeout", "2d"}, nullptr},
        {{"--max-size", "4095"}, "--max-size: '4095' is not a size in bytes (k, m, g allowed) from 4k to 4294967296g"},
        {{"--max-size", "1t"}, nullptr},
        {{"--max-size", "17179869184g"}, nullptr}, /* 2^64 */
        {{"--batch-lines", "0"}, "--batch-lines: '0' is not a number from 1 to 1000"},
        {{"--batch-lines", "+5"}, nullptr},
        {{"--batch-lines", ""}, nullptr},
        {{"--password", "s3cret"}, "no password on the command line"},
        {{"--password=s3cret"}, "no password on the command line"},
        {{"--password"}, "no password on the command line"},
    };
    for (const auto &c : cases) {
        tool t;
        parsed p = t.run(c.args);
        std::string shown;
        for (const char *a : c.args) {
            shown += std::string(a) + " ";
        }
        EXPECT_EQ(p.state, parsed::refused) << shown;
        if (c.error != nullptr) {
            EXPECT_EQ(p.error.rfind(c.error, 0), 0u) << shown << "-> " << p.error;
        } else {
            EXPECT_FALSE(p.error.empty()) << shown;
        }
        /* A refused value leaves the setting as it was. */
        EXPECT_EQ(t.interval_ms, 5u) << shown;
        EXPECT_EQ(t.stall_ms, 7u) << shown;
        EXPECT_EQ(t.max_size, 9u) << shown;
        EXPECT_EQ(t.lines, 3u) << shown;
    }
}

TEST(CliOptions, TheSameOptionTakesTheSameRangeInEveryUnit)
{
    /* A tool that counts its interval in seconds takes the same range as
     * one that counts milliseconds: 1 ms to one day. */
    static const struct {
        const char *value;
        uint64_t bare_ms;
        bool ok;
        uint64_t ms;
    } cases[] = {
        {"1", 1, true, 1},          {"1", 1000, true, 1000},         {"86400", 1000, true, 86400000},
        {"86401", 1000, false, 0},  {"86400000", 1, true, 86400000}, {"1ms", 1000, true, 1},
        {"500ms", 1000, true, 500}, {"2s", 1, true, 2000},           {"1d", 1000, true, 86400000},
        {"0ms", 1000, false, 0},    {"0", 1000, false, 0},           {"25h", 1, false, 0},
    };
    for (const auto &c : cases) {
        tool t(c.bare_ms);
        parsed p = t.run({"--interval", c.value});
        EXPECT_EQ(p.state == parsed::go_on, c.ok) << c.value << " bare " << c.bare_ms << ": " << p.error;
        if (c.ok) {
            EXPECT_EQ(t.interval_ms, c.ms) << c.value;
        }
    }
}

TEST(CliOptions, HelpStopsTheReadingAndNegativeNumbersMayBeOperands)
{
    tool t;
    EXPECT_EQ(t.run({"--once", "--help", "--nope"}).state, parsed::help);
    EXPECT_EQ(t.run({"-h"}).state, parsed::help);
    EXPECT_EQ(t.run({"-5"}).state, parsed::refused);
    parsed p = t.run({"enable", "-5"}, {.negative_numbers_are_operands = true});
    ASSERT_EQ(p.state, parsed::go_on) << p.error;
    ASSERT_EQ(p.operands.size(), 2u);
    EXPECT_STREQ(p.operands[1], "-5");
}

TEST(CliOptions, CustomValuesAndTheirMessages)
{
    std::string owner;
    option o;
    o.name = "--owner";
    o.alias = "-o";
    o.kind = ombrix::cli::takes::custom;
    o.what = "a user name or id";
    o.take = [&](const char *v, std::string *) {
        if (std::string(v) == "nobody") {
            owner = v;
            return true;
        }
        return false;
    };
    std::vector<option> table{o};
    const char *good[] = {"tool", "-o", "nobody"};
    EXPECT_EQ(ombrix::cli::parse(3, const_cast<char *const *>(good), table).state, parsed::go_on);
    EXPECT_EQ(owner, "nobody");
    const char *bad[] = {"tool", "--owner=ghost"};
    parsed p = ombrix::cli::parse(2, const_cast<char *const *>(bad), table);
    EXPECT_EQ(p.state, parsed::refused);
    EXPECT_EQ(p.error, "--owner needs a user name or id");
    const char *missing[] = {"tool", "--owner"};
    EXPECT_EQ(ombrix::cli::parse(2, const_cast<char *const *>(missing), table).error,
              "--owner needs a user name or id");
}

TEST(CliOptions, ValueGrammars)
{
    uint64_t v = 0;
    EXPECT_TRUE(ombrix::cli::parse_size("64K", &v));
    EXPECT_EQ(v, 65536u);
    EXPECT_TRUE(ombrix::cli::parse_size("2G", &v));
    EXPECT_EQ(v, 2ULL << 30);
    EXPECT_FALSE(ombrix::cli::parse_size("2kb", &v));
    EXPECT_FALSE(ombrix::cli::parse_size("k", &v));
    EXPECT_FALSE(ombrix::cli::parse_size(nullptr, &v));
    EXPECT_TRUE(ombrix::cli::parse_duration("90m", 1, &v));
    EXPECT_EQ(v, 5400000u);
    EXPECT_FALSE(ombrix::cli::parse_duration("1.5s", 1, &v));
    EXPECT_EQ(ombrix::cli::duration_text(90000), "90s");
    EXPECT_EQ(ombrix::cli::duration_text(1500), "1500ms");
    EXPECT_EQ(ombrix::cli::duration_text(7200000), "2h");
    EXPECT_EQ(ombrix::cli::duration_text(0), "0");
}

} // namespace
