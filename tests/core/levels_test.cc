#include <gtest/gtest.h>

#include <cstring>

#include "src/core/levels.h"
#include "src/core/record.h"

namespace {

constexpr uint64_t kMs = 1000000;

TEST(TraceLevel, SmartModeTable)
{
    const ombrix_level_rules_t defaults = {200, 1000, 3000, 1};
    const ombrix_level_rules_t no_errors = {200, 1000, 3000, 0};
    const ombrix_level_rules_t reversed = {3000, 1000, 200, 1};
    struct Case {
        const char *name;
        const ombrix_level_rules_t *rules;
        uint64_t duration_ns;
        uint16_t status;
        uint16_t errors;
        uint8_t want;
    };
    const Case cases[] = {
        {"199.9 ms", &defaults, 199900000, 200, 0, 0},
        {"199.9 ms with an error", &defaults, 199900000, 200, 1, 1},
        {"exactly 200 ms", &defaults, 200 * kMs, 200, 0, 1},
        {"exactly 1000 ms", &defaults, 1000 * kMs, 200, 0, 2},
        {"exactly 3000 ms", &defaults, 3000 * kMs, 200, 0, 3},
        {"slow with errors keeps its level", &defaults, 1500 * kMs, 200, 3, 2},
        {"503 forces full", &defaults, 10 * kMs, 503, 0, 2},
        {"503 forces full even when slower than alert", &defaults, 5000 * kMs, 503, 0, 2},
        {"500 is a server error", &defaults, 0, 500, 0, 2},
        {"499 is not", &defaults, 0, 499, 0, 0},
        {"503 without always_trace_errors: duration decides", &no_errors, 5000 * kMs, 503, 0, 3},
        {"503 without always_trace_errors, fast", &no_errors, 1 * kMs, 503, 0, 0},
        {"thresholds out of order: alert test first", &reversed, 250 * kMs, 200, 0, 3},
        {"thresholds out of order, between", &reversed, 150 * kMs, 200, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ombrix_level_for_request(c.rules, OMBRIX_MODE_SMART, c.duration_ns, c.status, c.errors), c.want)
            << c.name;
    }
}

TEST(TraceLevel, AllAndManualIgnoreEverythingElse)
{
    const ombrix_level_rules_t r = {200, 1000, 3000, 1};
    for (uint64_t d : {uint64_t{0}, 5000 * kMs}) {
        for (uint16_t status : {200, 503}) {
            EXPECT_EQ(ombrix_level_for_request(&r, OMBRIX_MODE_ALL, d, status, 5), 2);
            EXPECT_EQ(ombrix_level_for_request(&r, OMBRIX_MODE_MANUAL, d, status, 5), 1);
        }
    }
}

TEST(Modes, TextsAreExactAndCaseSensitive)
{
    EXPECT_EQ(ombrix_mode_from_text("all"), OMBRIX_MODE_ALL);
    EXPECT_EQ(ombrix_mode_from_text("manual"), OMBRIX_MODE_MANUAL);
    EXPECT_EQ(ombrix_mode_from_text("smart"), OMBRIX_MODE_SMART);
    EXPECT_EQ(ombrix_mode_from_text("ALL"), OMBRIX_MODE_SMART);
    EXPECT_EQ(ombrix_mode_from_text("manual "), OMBRIX_MODE_SMART);
    EXPECT_EQ(ombrix_mode_from_text(nullptr), OMBRIX_MODE_SMART);

    EXPECT_EQ(ombrix_parse_output_mode("shm"), 1);
    EXPECT_EQ(ombrix_parse_output_mode("both"), 2);
    EXPECT_EQ(ombrix_parse_output_mode("file"), 0);
    EXPECT_EQ(ombrix_parse_output_mode("SHM"), 0);
    EXPECT_EQ(ombrix_parse_output_mode("BOTH"), 0);
    EXPECT_EQ(ombrix_parse_output_mode(""), 0);
    EXPECT_EQ(ombrix_parse_output_mode(nullptr), 0);
}

TEST(Modes, ProfileModes)
{
    struct Case {
        const char *text;
        size_t len;
        int want;
    };
    const Case cases[] = {
        {nullptr, 0, 0},    {"", 0, 0},       {"off", 3, 0},    {"OFF", 3, 0},     {"none", 4, 0}, {"0", 1, 0},
        {"sample", 6, 1},   {"SAMPLE", 6, 1}, {"Sample", 6, 1}, {"url", 3, 2},     {"all", 3, 3},  {"1", 1, 3},
        {"samples", 7, -1}, {"sampl", 5, -1}, {"2", 1, -1},     {"always", 6, -1}, {"allx", 3, 3}, // only `len`
                                                                                                   // characters are
                                                                                                   // looked at
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ombrix_profile_parse_mode(c.text, c.len), c.want) << (c.text ? c.text : "(null)");
    }
    EXPECT_STREQ(ombrix_profile_mode_name(0), "off");
    EXPECT_STREQ(ombrix_profile_mode_name(1), "sample");
    EXPECT_STREQ(ombrix_profile_mode_name(2), "url");
    EXPECT_STREQ(ombrix_profile_mode_name(3), "all");
    EXPECT_STREQ(ombrix_profile_mode_name(4), "?");
    EXPECT_STREQ(ombrix_profile_mode_name(-1), "?");
}

TEST(Names, ErrorTypesApplicationsLevels)
{
    const struct {
        int type;
        const char *name;
    } types[] = {{1, "E_ERROR"},
                 {2, "E_WARNING"},
                 {4, "E_PARSE"},
                 {8, "E_NOTICE"},
                 {16, "E_CORE_ERROR"},
                 {32, "E_CORE_WARNING"},
                 {64, "E_COMPILE_ERROR"},
                 {128, "E_COMPILE_WARNING"},
                 {256, "E_USER_ERROR"},
                 {512, "E_USER_WARNING"},
                 {1024, "E_USER_NOTICE"},
                 {2048, "E_STRICT"},
                 {4096, "E_RECOVERABLE_ERROR"},
                 {8192, "E_DEPRECATED"},
                 {16384, "E_USER_DEPRECATED"},
                 {0, "E_UNKNOWN"},
                 {3, "E_UNKNOWN"},
                 {2 | 0x10000, "E_UNKNOWN"},
                 {-1, "E_UNKNOWN"}};
    for (const auto &t : types) {
        EXPECT_STREQ(ombrix_error_type_str(t.type), t.name) << t.type;
    }
    const char *apps[] = {"-", "wordpress", "prestashop", "laravel", "magento", "symfony", "-"};
    for (uint8_t i = 0; i < 7; i++) {
        EXPECT_STREQ(ombrix_app_name(i), apps[i]);
    }
    EXPECT_STREQ(ombrix_app_name(255), "-");
    EXPECT_STREQ(ombrix_level_name(0), "summary");
    EXPECT_STREQ(ombrix_level_name(1), "normal");
    EXPECT_STREQ(ombrix_level_name(2), "full");
    EXPECT_STREQ(ombrix_level_name(3), "alert");
    EXPECT_STREQ(ombrix_level_name(4), "summary");
}

/* Every name read back gives its level; near misses give none. */
TEST(Levels, NamesReadBack)
{
    for (unsigned level = 0; level < 4; level++) {
        const char *name = ombrix_level_name(level);
        EXPECT_EQ(ombrix_level_from_name(name, std::strlen(name)), static_cast<int>(level)) << name;
    }
    const struct {
        const char *text;
        size_t len;
    } others[] = {{"", 0},        {"Summary", 7}, {"ALERT", 5},   {"ful", 3},      {"fulll", 5},
                  {"normal ", 7}, {" full", 5},   {"alert\0", 6}, {"summaryx", 8}, {"debug", 5}};
    for (const auto &o : others) {
        EXPECT_EQ(ombrix_level_from_name(o.text, o.len), -1) << o.text;
    }
    /* Only the `len` bytes count: "fullest" read as 4 bytes is "full". */
    EXPECT_EQ(ombrix_level_from_name("fullest", 4), 2);
}

} // namespace
