#include "src/core/levels.h"

#include <strings.h>

#include <cstring>

#include "src/core/record.h"

extern "C" uint8_t ombrix_level_for_duration(const ombrix_level_rules_t *rules, uint64_t duration_ns,
                                             uint16_t response_code)
{
    if (response_code >= 500 && rules->always_trace_errors) {
        return OMBRIX_LEVEL_FULL;
    }
    double ms = static_cast<double>(duration_ns) / 1000000.0;
    if (ms >= static_cast<double>(rules->alert_ms)) {
        return OMBRIX_LEVEL_ALERT;
    }
    if (ms >= static_cast<double>(rules->full_ms)) {
        return OMBRIX_LEVEL_FULL;
    }
    if (ms >= static_cast<double>(rules->normal_ms)) {
        return OMBRIX_LEVEL_NORMAL;
    }
    return OMBRIX_LEVEL_SUMMARY;
}

extern "C" uint8_t ombrix_level_for_request(const ombrix_level_rules_t *rules, int tracing_mode, uint64_t duration_ns,
                                            uint16_t response_code, uint16_t error_count)
{
    switch (tracing_mode) {
    case OMBRIX_MODE_ALL: return OMBRIX_LEVEL_FULL;
    case OMBRIX_MODE_MANUAL: return OMBRIX_LEVEL_NORMAL;
    default: break;
    }
    uint8_t level = ombrix_level_for_duration(rules, duration_ns, response_code);
    if (level == OMBRIX_LEVEL_SUMMARY && error_count != 0) {
        level = OMBRIX_LEVEL_NORMAL;
    }
    return level;
}

extern "C" int ombrix_mode_from_text(const char *mode)
{
    if (mode != nullptr) {
        if (std::strcmp(mode, "all") == 0) {
            return OMBRIX_MODE_ALL;
        }
        if (std::strcmp(mode, "manual") == 0) {
            return OMBRIX_MODE_MANUAL;
        }
    }
    return OMBRIX_MODE_SMART;
}

extern "C" int ombrix_parse_output_mode(const char *mode)
{
    if (mode != nullptr) {
        if (std::strcmp(mode, "shm") == 0) {
            return OMBRIX_OUTPUT_SHM;
        }
        if (std::strcmp(mode, "both") == 0) {
            return OMBRIX_OUTPUT_BOTH;
        }
    }
    return OMBRIX_OUTPUT_FILE;
}

namespace {

/* The levels' names, by level, as the trace lines write them. */
struct level_word {
    const char *text;
    size_t len;
};
constexpr level_word kLevelNames[] = {{"summary", 7}, {"normal", 6}, {"full", 4}, {"alert", 5}};
static_assert(sizeof kLevelNames / sizeof kLevelNames[0] == OMBRIX_LEVEL_ALERT + 1);

} // namespace

extern "C" const char *ombrix_level_name(unsigned level)
{
    return level <= OMBRIX_LEVEL_ALERT ? kLevelNames[level].text : kLevelNames[OMBRIX_LEVEL_SUMMARY].text;
}

extern "C" int ombrix_level_from_name(const char *name, size_t len)
{
    for (int i = 0; i <= OMBRIX_LEVEL_ALERT; i++) {
        if (kLevelNames[i].len == len && std::memcmp(kLevelNames[i].text, name, len) == 0) {
            return i;
        }
    }
    return -1;
}

extern "C" const char *ombrix_app_name(uint8_t app)
{
    static const char *const names[] = {"-", "wordpress", "prestashop", "laravel", "magento", "symfony"};
    return app < 6 ? names[app] : names[0];
}

extern "C" const char *ombrix_error_type_str(int type)
{
    switch (type) {
    case 1: return "E_ERROR";
    case 2: return "E_WARNING";
    case 4: return "E_PARSE";
    case 8: return "E_NOTICE";
    case 16: return "E_CORE_ERROR";
    case 32: return "E_CORE_WARNING";
    case 64: return "E_COMPILE_ERROR";
    case 128: return "E_COMPILE_WARNING";
    case 256: return "E_USER_ERROR";
    case 512: return "E_USER_WARNING";
    case 1024: return "E_USER_NOTICE";
    case 2048: return "E_STRICT";
    case 4096: return "E_RECOVERABLE_ERROR";
    case 8192: return "E_DEPRECATED";
    case 16384: return "E_USER_DEPRECATED";
    default: return "E_UNKNOWN";
    }
}

extern "C" int ombrix_profile_parse_mode(const char *value, size_t len)
{
    if (value == nullptr || len == 0) {
        return OMBRIX_PROFILE_OFF;
    }
    struct Word {
        const char *text;
        size_t len;
        int mode;
    };
    static const Word words[] = {
        {"sample", 6, OMBRIX_PROFILE_SAMPLE}, {"off", 3, OMBRIX_PROFILE_OFF},  {"all", 3, OMBRIX_PROFILE_ALL},
        {"url", 3, OMBRIX_PROFILE_URL},       {"none", 4, OMBRIX_PROFILE_OFF}, {"0", 1, OMBRIX_PROFILE_OFF},
        {"1", 1, OMBRIX_PROFILE_ALL},
    };
    for (const Word &w : words) {
        if (w.len == len && strncasecmp(value, w.text, len) == 0) {
            return w.mode;
        }
    }
    return -1;
}

extern "C" const char *ombrix_profile_mode_name(int mode)
{
    switch (mode) {
    case OMBRIX_PROFILE_OFF: return "off";
    case OMBRIX_PROFILE_SAMPLE: return "sample";
    case OMBRIX_PROFILE_URL: return "url";
    case OMBRIX_PROFILE_ALL: return "all";
    default: return "?";
    }
}
