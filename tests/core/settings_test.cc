#include "src/core/settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "src/core/levels.h"
#include "src/core/record.h"

namespace {

struct Case {
    int id;
    const char *text; /* null: the setting has no value */
    int verdict;
    const char *used; /* ombrix_setting_value_text of the value used */
};

std::string used_text(int id, const ombrix_setting_value_t &v)
{
    char buf[512];
    ombrix_setting_value_text(id, &v, buf, sizeof buf);
    return buf;
}

const Case kCases[] = {
    /* switches: PHP's words in any case, numbers, the empty text */
    {OMBRIX_SET_ENABLED, "1", OMBRIX_SETTING_OK, "on"},
    {OMBRIX_SET_ENABLED, "0", OMBRIX_SETTING_OK, "off"},
    {OMBRIX_SET_ENABLED, "On", OMBRIX_SETTING_OK, "on"},
    {OMBRIX_SET_ENABLED, "FALSE", OMBRIX_SETTING_OK, "off"},
    {OMBRIX_SET_ENABLED, "yes", OMBRIX_SETTING_OK, "on"},
    {OMBRIX_SET_ENABLED, "", OMBRIX_SETTING_OK, "off"},
    {OMBRIX_SET_ENABLED, nullptr, OMBRIX_SETTING_OK, "off"},
    {OMBRIX_SET_ENABLED, "2", OMBRIX_SETTING_OK, "on"},
    {OMBRIX_SET_ENABLED, "maybe", OMBRIX_SETTING_UNKNOWN, "on"},
    {OMBRIX_SET_TRACE_CLI, "maybe", OMBRIX_SETTING_UNKNOWN, "off"},
    /* words: exact, the empty text the default */
    {OMBRIX_SET_MODE, "smart", OMBRIX_SETTING_OK, "smart"},
    {OMBRIX_SET_MODE, "manual", OMBRIX_SETTING_OK, "manual"},
    {OMBRIX_SET_MODE, "", OMBRIX_SETTING_OK, "smart"},
    {OMBRIX_SET_MODE, "smrt", OMBRIX_SETTING_UNKNOWN, "smart"},
    {OMBRIX_SET_MODE, "ALL", OMBRIX_SETTING_UNKNOWN, "smart"},
    {OMBRIX_SET_OUTPUT_MODE, "both", OMBRIX_SETTING_OK, "both"},
    {OMBRIX_SET_OUTPUT_MODE, "sharedmem", OMBRIX_SETTING_UNKNOWN, "file"},
    {OMBRIX_SET_PROFILE_MODE, "URL", OMBRIX_SETTING_OK, "url"},
    {OMBRIX_SET_PROFILE_MODE, "1", OMBRIX_SETTING_OK, "all"},
    {OMBRIX_SET_PROFILE_MODE, "", OMBRIX_SETTING_OK, "off"},
    {OMBRIX_SET_PROFILE_MODE, "sometimes", OMBRIX_SETTING_UNKNOWN, "sample"},
    /* numbers: range ends are valid, beyond them the rule's value */
    {OMBRIX_SET_MANUAL_SAMPLE_RATE, "0", OMBRIX_SETTING_OK, "0"},
    {OMBRIX_SET_MANUAL_SAMPLE_RATE, "100", OMBRIX_SETTING_OK, "100"},
    {OMBRIX_SET_MANUAL_SAMPLE_RATE, "101", OMBRIX_SETTING_ABOVE, "100"},
    {OMBRIX_SET_MANUAL_SAMPLE_RATE, "-5", OMBRIX_SETTING_BELOW, "0"},
    {OMBRIX_SET_MANUAL_SAMPLE_RATE, " 25 ", OMBRIX_SETTING_OK, "25"},
    {OMBRIX_SET_MANUAL_SAMPLE_RATE, "ten", OMBRIX_SETTING_UNKNOWN, "10"},
    {OMBRIX_SET_MANUAL_SAMPLE_RATE, "10%", OMBRIX_SETTING_UNKNOWN, "10"},
    {OMBRIX_SET_PROFILE_SAMPLE_RATE, "300", OMBRIX_SETTING_ABOVE, "100"},
    {OMBRIX_SET_PROFILE_SAMPLE_RATE, "100", OMBRIX_SETTING_OK, "100"},
    {OMBRIX_SET_THRESHOLD_NORMAL, "0", OMBRIX_SETTING_OK, "0"},
    {OMBRIX_SET_THRESHOLD_NORMAL, "-1", OMBRIX_SETTING_BELOW, "0"},
    {OMBRIX_SET_THRESHOLD_ALERT, "9223372036854775807", OMBRIX_SETTING_OK, "9223372036854775807"},
    {OMBRIX_SET_THRESHOLD_ALERT, "99999999999999999999", OMBRIX_SETTING_OK, "9223372036854775807"},
    {OMBRIX_SET_THRESHOLD_FULL, "1k", OMBRIX_SETTING_UNKNOWN, "1000"},
    {OMBRIX_SET_SHM_SIZE, "65728", OMBRIX_SETTING_OK, "65728"},
    {OMBRIX_SET_SHM_SIZE, "65727", OMBRIX_SETTING_BELOW, "33554432"},
    {OMBRIX_SET_SHM_SIZE, "1000", OMBRIX_SETTING_BELOW, "33554432"},
    {OMBRIX_SET_SHM_SIZE, "-1", OMBRIX_SETTING_BELOW, "33554432"},
    {OMBRIX_SET_SHM_SIZE, "-9223372036854775808", OMBRIX_SETTING_BELOW, "33554432"},
    {OMBRIX_SET_SHM_SIZE, "64M", OMBRIX_SETTING_OK, "67108864"},
    {OMBRIX_SET_SHM_SIZE, "1g", OMBRIX_SETTING_OK, "1073741824"},
    {OMBRIX_SET_SHM_SIZE, "64MB", OMBRIX_SETTING_UNKNOWN, "33554432"},
    {OMBRIX_SET_SHM_SIZE, "", OMBRIX_SETTING_BELOW, "33554432"},
    {OMBRIX_SET_PROFILE_MAX_COMPONENTS, "2", OMBRIX_SETTING_OK, "2"},
    {OMBRIX_SET_PROFILE_MAX_COMPONENTS, "1", OMBRIX_SETTING_BELOW, "2"},
    {OMBRIX_SET_PROFILE_MAX_COMPONENTS, "1024", OMBRIX_SETTING_OK, "1024"},
    {OMBRIX_SET_PROFILE_MAX_COMPONENTS, "5000", OMBRIX_SETTING_ABOVE, "1024"},
    {OMBRIX_SET_CRASH_THRESHOLD, "1", OMBRIX_SETTING_OK, "1"},
    {OMBRIX_SET_CRASH_THRESHOLD, "8", OMBRIX_SETTING_OK, "8"},
    {OMBRIX_SET_CRASH_THRESHOLD, "0", OMBRIX_SETTING_BELOW, "3"},
    {OMBRIX_SET_CRASH_THRESHOLD, "9", OMBRIX_SETTING_OK, "9"},
    {OMBRIX_SET_CRASH_THRESHOLD, "4294967295", OMBRIX_SETTING_OK, "4294967295"},
    {OMBRIX_SET_CRASH_THRESHOLD, "4294967296", OMBRIX_SETTING_ABOVE, "4294967295"},
    {OMBRIX_SET_CRASH_WINDOW, "1", OMBRIX_SETTING_OK, "1"},
    {OMBRIX_SET_CRASH_WINDOW, "0", OMBRIX_SETTING_BELOW, "60"},
    {OMBRIX_SET_CRASH_WINDOW, "-60", OMBRIX_SETTING_BELOW, "60"},
    /* paths: absolute; empty only where it means something */
    {OMBRIX_SET_OUTPUT_PATH, "/var/log/t.jsonl", OMBRIX_SETTING_OK, "/var/log/t.jsonl"},
    {OMBRIX_SET_OUTPUT_PATH, "t.jsonl", OMBRIX_SETTING_UNKNOWN, "/tmp/ombrix.jsonl"},
    {OMBRIX_SET_OUTPUT_PATH, "", OMBRIX_SETTING_UNKNOWN, "/tmp/ombrix.jsonl"},
    {OMBRIX_SET_SHM_PATH, "/dev/shm/r-%u", OMBRIX_SETTING_OK, "/dev/shm/r-%u"},
    {OMBRIX_SET_CONTROL_PATH, "", OMBRIX_SETTING_OK, "(none)"},
    {OMBRIX_SET_HEALTH_PATH, "", OMBRIX_SETTING_OK, "/tmp/ombrix_health-%u"},
    {OMBRIX_SET_HEALTH_PATH, "health", OMBRIX_SETTING_UNKNOWN, "/tmp/ombrix_health-%u"},
    /* free text */
    {OMBRIX_SET_IGNORE_URIS, "/health, /ping", OMBRIX_SETTING_OK, "/health, /ping"},
};

TEST(Settings, EachTextGivesItsValueAndVerdict)
{
    for (const Case &c : kCases) {
        ombrix_setting_value_t v;
        const size_t len = c.text != nullptr ? std::strlen(c.text) : 0;
        EXPECT_EQ(ombrix_setting_parse(c.id, c.text, len, &v), c.verdict)
            << ombrix_setting_name(c.id) << "=" << (c.text ? c.text : "(null)");
        EXPECT_EQ(v.verdict, c.verdict);
        EXPECT_EQ(used_text(c.id, v), c.used) << ombrix_setting_name(c.id) << "=" << (c.text ? c.text : "(null)");
    }
}

TEST(Settings, EveryDefaultIsTakenAsWritten)
{
    for (int id = 0; id < OMBRIX_SET_COUNT; id++) {
        const char *def = ombrix_setting_default(id);
        ASSERT_NE(def, nullptr);
        ombrix_setting_value_t v;
        EXPECT_EQ(ombrix_setting_parse(id, def, std::strlen(def), &v), OMBRIX_SETTING_OK) << ombrix_setting_name(id);
        std::string full = std::string("ombrix.") + ombrix_setting_name(id);
        EXPECT_EQ(ombrix_setting_find(full.data(), full.size()), id);
    }
    EXPECT_EQ(ombrix_setting_find("ombrix.nope", 11), -1);
    EXPECT_EQ(ombrix_setting_find("mode", 4), -1);
    ombrix_setting_value_t v;
    EXPECT_EQ(ombrix_setting_parse(OMBRIX_SET_COUNT, "1", 1, &v), -1);
}

/* The words give the ids the run time compares with. */
TEST(Settings, WordsGiveTheRunTimeIds)
{
    ombrix_setting_value_t v;
    ombrix_setting_parse(OMBRIX_SET_MODE, "smrt", 4, &v);
    EXPECT_EQ(ombrix_mode_from_text(v.text), OMBRIX_MODE_SMART);
    ombrix_setting_parse(OMBRIX_SET_MODE, "manual", 6, &v);
    EXPECT_EQ(v.number, OMBRIX_MODE_MANUAL);
    EXPECT_EQ(ombrix_mode_from_text(v.text), OMBRIX_MODE_MANUAL);
    ombrix_setting_parse(OMBRIX_SET_OUTPUT_MODE, "shm", 3, &v);
    EXPECT_EQ(ombrix_parse_output_mode(v.text), OMBRIX_OUTPUT_SHM);
    ombrix_setting_parse(OMBRIX_SET_PROFILE_MODE, "ALL", 3, &v);
    EXPECT_EQ(v.number, OMBRIX_PROFILE_ALL);
    /* Only `len` bytes are read. */
    ombrix_setting_parse(OMBRIX_SET_OUTPUT_MODE, "bothx", 4, &v);
    EXPECT_EQ(v.verdict, OMBRIX_SETTING_OK);
    EXPECT_EQ(v.number, OMBRIX_OUTPUT_BOTH);
}

struct WarningCase {
    int id;
    const char *text;
    const char *warning;
};

TEST(Settings, WarningNamesSettingValueAndWhatIsUsed)
{
    const WarningCase cases[] = {
        {OMBRIX_SET_MODE, "smrt", "ombrix.mode=smrt is not a tracing mode (smart, all, manual): using smart"},
        {OMBRIX_SET_OUTPUT_MODE, "sharedmem",
         "ombrix.output_mode=sharedmem is not an output mode (file, shm, both): using file"},
        {OMBRIX_SET_PROFILE_SAMPLE_RATE, "300",
         "ombrix.profile_sample_rate=300 is not a percentage from 0 to 100: using 100"},
        {OMBRIX_SET_SHM_SIZE, "1000", "ombrix.shm_size=1000 is not a ring size of 65728 bytes or more: using 33554432"},
        {OMBRIX_SET_ENABLED, "maybe", "ombrix.enabled=maybe is not on or off: using on"},
        {OMBRIX_SET_OUTPUT_PATH, "t.jsonl",
         "ombrix.output_path=t.jsonl is not an absolute path: using /tmp/ombrix.jsonl"},
        {OMBRIX_SET_MODE, "a\nb", "ombrix.mode=a?b is not a tracing mode (smart, all, manual): using smart"},
    };
    for (const WarningCase &c : cases) {
        ombrix_setting_value_t v;
        ombrix_setting_parse(c.id, c.text, std::strlen(c.text), &v);
        char out[OMBRIX_SETTING_WARNING_MAX];
        const size_t n = ombrix_setting_warning(c.id, c.text, std::strlen(c.text), &v, out, sizeof out);
        EXPECT_STREQ(out, c.warning);
        EXPECT_EQ(n, std::strlen(c.warning));
    }
    ombrix_setting_value_t ok;
    ombrix_setting_parse(OMBRIX_SET_MODE, "all", 3, &ok);
    char out[64] = "x";
    EXPECT_EQ(ombrix_setting_warning(OMBRIX_SET_MODE, "all", 3, &ok, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
}

TEST(Settings, LongValuesAreCutAndOutputStaysTerminated)
{
    const std::string long_text(1000, 'x');
    ombrix_setting_value_t v;
    ombrix_setting_parse(OMBRIX_SET_MODE, long_text.data(), long_text.size(), &v);
    char out[OMBRIX_SETTING_WARNING_MAX];
    ombrix_setting_warning(OMBRIX_SET_MODE, long_text.data(), long_text.size(), &v, out, sizeof out);
    EXPECT_NE(std::strstr(out, ("=" + std::string(128, 'x') + " is not").c_str()), nullptr) << out;
    char small[16];
    const size_t n = ombrix_setting_warning(OMBRIX_SET_MODE, "smrt", 4, &v, small, sizeof small);
    EXPECT_EQ(n, sizeof small - 1);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

TEST(Settings, ShownValue)
{
    struct {
        int id;
        const char *text;
        const char *shown;
    } cases[] = {
        {OMBRIX_SET_MODE, "smrt", "smart (set: smrt)"},
        {OMBRIX_SET_MODE, "all", "all"},
        {OMBRIX_SET_ENABLED, "yes", "On"},
        {OMBRIX_SET_ENABLED, "", "Off"},
        {OMBRIX_SET_ENABLED, "maybe", "on (set: maybe)"},
        {OMBRIX_SET_SHM_SIZE, "1000", "33554432 (set: 1000)"},
        {OMBRIX_SET_SHM_SIZE, "64M", "64M"},
        {OMBRIX_SET_IGNORE_URIS, "", ""},
        {OMBRIX_SET_CONTROL_PATH, "", ""},
    };
    for (const auto &c : cases) {
        char out[OMBRIX_SETTING_WARNING_MAX];
        ombrix_setting_shown(c.id, c.text, std::strlen(c.text), out, sizeof out);
        EXPECT_STREQ(out, c.shown) << ombrix_setting_name(c.id) << "=" << c.text;
    }
}

} // namespace
