/*
 * Turns configuration text into typed values by looking up a constant table that holds one row per
 * setting: its default, kind, range and wording. A caller finds the id from the full name, parses
 * the text into an ombrix_setting_value_t, then hands that value back with the same id to get it
 * as text or as a warning; the display function parses again for itself. When a text is refused,
 * the row's default goes through the same parser, so both take one path. The only shared state is
 * the read-only table, so nothing has to be initialised first.
 */
#include "src/core/settings.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "src/core/defaults.h"
#include "src/core/levels.h"
#include "src/core/record.h"

namespace {

// A list of these ends with a null text, which is where parse_word stops; a list without that
// entry would be read past its end.
struct word_t {
    const char *text;
    int id;
};

constexpr word_t kTracingModes[] = {
    {"smart", OMBRIX_MODE_SMART}, {"all", OMBRIX_MODE_ALL}, {"manual", OMBRIX_MODE_MANUAL}, {nullptr, 0}};
constexpr word_t kOutputModes[] = {
    {"file", OMBRIX_OUTPUT_FILE}, {"shm", OMBRIX_OUTPUT_SHM}, {"both", OMBRIX_OUTPUT_BOTH}, {nullptr, 0}};

/* How the empty text of a path setting is taken. */
enum { EMPTY_REFUSED = 0, EMPTY_MEANS_DEFAULT, EMPTY_MEANS_NONE };

// One row of the table. The kind decides which fields count: the range is read for numbers, words
// for word settings and empty for paths, so the macros below fill the rest with zeros.
struct rule_t {
    const char *name;
    // Must parse under its own row: parse_default feeds it back to ombrix_setting_parse, and a
    // default that was refused there would make the two call each other without end.
    const char *def;
    int kind;
    /* number: the accepted range, and what is used below and above it */
    long long min, max, below, above;
    bool size; /* number: k, m and g suffixes accepted */
    /* word: the accepted words (case-sensitive), or the profiling modes'
     * own parser when null */
    const word_t *words;
    int empty;        /* path: EMPTY_* */
    const char *what; /* "is not <what>" */
};

constexpr long long kMax = LLONG_MAX;

/* Numbers whose range ends nowhere: `above` is never used. */
#define NUM(name, def, lo, below, what)                                                  \
    {                                                                                    \
        name, def, OMBRIX_SETTING_NUMBER, lo, kMax, below, kMax, false, nullptr, 0, what \
    }
// The nearest bound replaces a number outside the range: "150" becomes 100 with the verdict ABOVE,
// "-5" becomes 0 with BELOW.
#define PCT(name, def)                                                                                    \
    {                                                                                                     \
        name, def, OMBRIX_SETTING_NUMBER, 0, 100, 0, 100, false, nullptr, 0, "a percentage from 0 to 100" \
    }
#define SWITCH(name, def)                                                            \
    {                                                                                \
        name, def, OMBRIX_SETTING_SWITCH, 0, 1, 0, 1, false, nullptr, 0, "on or off" \
    }
#define PATH(name, def, empty)                                                                \
    {                                                                                         \
        name, def, OMBRIX_SETTING_PATH, 0, 0, 0, 0, false, nullptr, empty, "an absolute path" \
    }
// The last field can stay empty because parsing accepts every text of this kind, so no warning is
// built from it.
#define TEXT(name, def)                                                   \
    {                                                                     \
        name, def, OMBRIX_SETTING_TEXT, 0, 0, 0, 0, false, nullptr, 0, "" \
    }

// Indexed directly by the OMBRIX_SET_* ids, so the rows must keep the enum's order. A setting
// added to the enum without its row would shift later meanings or leave a null name, which
// ombrix_setting_find passes to strlen.
const rule_t kRules[OMBRIX_SET_COUNT] = {
    SWITCH("master_switch", OMBRIX_SETDEF_MASTER_SWITCH),
    SWITCH("enabled", OMBRIX_SETDEF_ENABLED),
    {"mode", OMBRIX_SETDEF_MODE, OMBRIX_SETTING_WORD, 0, 0, 0, 0, false, kTracingModes, 0,
     "a tracing mode (smart, all, manual)"},
    NUM("smart_threshold_normal", OMBRIX_SETDEF_THRESHOLD_NORMAL, 0, 0, "a time in ms of 0 or more"),
    NUM("smart_threshold_full", OMBRIX_SETDEF_THRESHOLD_FULL, 0, 0, "a time in ms of 0 or more"),
    NUM("smart_threshold_alert", OMBRIX_SETDEF_THRESHOLD_ALERT, 0, 0, "a time in ms of 0 or more"),
    PCT("manual_sample_rate", OMBRIX_SETDEF_MANUAL_SAMPLE_RATE),
    SWITCH("always_trace_errors", OMBRIX_SETDEF_ALWAYS_TRACE_ERRORS),
    PATH("output_path", OMBRIX_SETDEF_OUTPUT_PATH, EMPTY_REFUSED),
    TEXT("ignore_uris", OMBRIX_SETDEF_IGNORE_URIS),
    SWITCH("trace_cli", OMBRIX_SETDEF_TRACE_CLI),
    SWITCH("emit_header", OMBRIX_SETDEF_EMIT_HEADER),
    SWITCH("capture_errors", OMBRIX_SETDEF_CAPTURE_ERRORS),
    PATH("shm_path", OMBRIX_SETDEF_SHM_PATH, EMPTY_REFUSED),
    /* Below the smallest ring the extension can make, the default size:
     * negative numbers too. */
    {"shm_size", OMBRIX_SETDEF_SHM_SIZE, OMBRIX_SETTING_NUMBER, 65728, kMax, 33554432, kMax, true, nullptr, 0,
     "a ring size of 65728 bytes or more"},
    {"output_mode", OMBRIX_SETDEF_OUTPUT_MODE, OMBRIX_SETTING_WORD, 0, 0, 0, 0, false, kOutputModes, 0,
     "an output mode (file, shm, both)"},
    SWITCH("profile_functions", OMBRIX_SETDEF_PROFILE_FUNCTIONS),
    {"profile_mode", OMBRIX_SETDEF_PROFILE_MODE, OMBRIX_SETTING_WORD, 0, 0, 0, 0, false, nullptr, 0,
     "a profiling mode (off, sample, url, all)"},
    PCT("profile_sample_rate", OMBRIX_SETDEF_PROFILE_SAMPLE_RATE),
    TEXT("profile_url", OMBRIX_SETDEF_PROFILE_URL),
    {"profile_max_components", OMBRIX_SETDEF_PROFILE_MAX_COMPONENTS, OMBRIX_SETTING_NUMBER, 2, 1024, 2, 1024, false,
     nullptr, 0, "a component count from 2 to 1024"},
    PATH("control_path", OMBRIX_SETDEF_CONTROL_PATH, EMPTY_MEANS_NONE),
    PATH("health_path", OMBRIX_SETDEF_HEALTH_PATH, EMPTY_MEANS_DEFAULT),
    /* The health file keeps the last 8 crash times, so 9 or more never
     * switches off (as documented); the handler compares 32 bits. */
    {"crash_threshold", OMBRIX_SETDEF_CRASH_THRESHOLD, OMBRIX_SETTING_NUMBER, 1, 4294967295LL, 3, 4294967295LL, false,
     nullptr, 0, "a crash count from 1 to 4294967295"},
    NUM("crash_window", OMBRIX_SETDEF_CRASH_WINDOW, 1, 60, "a time in seconds of 1 or more"),
};

#undef NUM
#undef PCT
#undef SWITCH
#undef PATH
#undef TEXT

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/* A whole decimal number with an optional sign (and, for a size, an
 * optional k/m/g), blanks around it; saturates at the ends of long long.
 * The empty text (blanks only) is 0. False for anything else. */
bool parse_number(const char *s, size_t len, bool size, long long *out)
{
    size_t i = 0;
    while (i < len && blank(s[i])) {
        i++;
    }
    while (len > i && blank(s[len - 1])) {
        len--;
    }
    if (i == len) {
        *out = 0;
        return true;
    }
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') {
        neg = s[i] == '-';
        i++;
    }
    // Requires a digit straight after the sign, so "-" alone and "- 5" are refused.
    if (i == len || s[i] < '0' || s[i] > '9') {
        return false;
    }
    unsigned long long v = 0;
    bool over = false;
    for (; i < len && s[i] >= '0' && s[i] <= '9'; i++) {
        unsigned d = static_cast<unsigned>(s[i] - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With v =
        // 1844674407370955161, a next digit 5 still fits exactly and 6 does not. The loop goes on
        // after an overflow so that the remaining digits are consumed and the text still counts as
        // a number.
        if (v > (ULLONG_MAX - d) / 10) {
            over = true;
        } else {
            v = v * 10 + d;
        }
    }
    // The suffix must touch the digits: "64m" gives 64 << 20 = 67108864, while "64 m" is refused
    // at the blank.
    if (i < len && size) {
        unsigned shift = 0;
        switch (s[i]) {
        case 'k':
        case 'K': shift = 10; break;
        case 'm':
        case 'M': shift = 20; break;
        case 'g':
        case 'G': shift = 30; break;
        default: return false;
        }
        i++;
        // Bits shifted out at the top would turn a huge size into a small one. For g the largest
        // count that fits is 2^34 - 1.
        if (v > (ULLONG_MAX >> shift)) {
            over = true;
        } else {
            v <<= shift;
        }
    }
    // Catches whatever is left over, such as "1.5", "10kb", or "64m" for a setting that takes no
    // suffix.
    if (i != len) {
        return false;
    }
    // The negative side reaches one further, to 2^63, so the limit depends on the sign. It also
    // catches values that fit unsigned long long but not long long.
    const unsigned long long lim =
        neg ? static_cast<unsigned long long>(LLONG_MAX) + 1 : static_cast<unsigned long long>(LLONG_MAX);
    if (over || v > lim) {
        v = lim;
    }
    // 2^63 has no positive long long, so LLONG_MIN is written directly instead of by negation.
    if (neg) {
        *out = v == static_cast<unsigned long long>(LLONG_MAX) + 1 ? LLONG_MIN : -static_cast<long long>(v);
    } else {
        *out = static_cast<long long>(v);
    }
    return true;
}

// Compares lengths first, so `s` needs no NUL and a mere prefix such as "o" does not match "on".
bool word_is(const char *s, size_t len, const char *w)
{
    return std::strlen(w) == len && strncasecmp(s, w, len) == 0;
}

/* A switch's text: 1, 0, or -1 when it is none. */
int parse_switch(const char *s, size_t len)
{
    static const char *const on[] = {"on", "yes", "true"};
    static const char *const off[] = {"off", "no", "false", "none"};
    for (const char *w : on) {
        if (word_is(s, len, w)) {
            return 1;
        }
    }
    for (const char *w : off) {
        if (word_is(s, len, w)) {
            return 0;
        }
    }
    // Numbers come after the words, so "2" and "-1" are on and the empty text is off. Blanks are
    // trimmed only here: " 1 " is on, but " on " is no switch text.
    long long n;
    if (parse_number(s, len, false, &n)) {
        return n != 0 ? 1 : 0;
    }
    return -1;
}

/* The id and static word of `s` among `words`, or false. */
bool parse_word(const rule_t &r, const char *s, size_t len, long long *id, const char **word)
{
    // This branch leaves the matching rules to the profiling parser; a negative result means no
    // match, and the word returned is the mode's name, not the caller's text.
    if (r.words == nullptr) {
        const int mode = ombrix_profile_parse_mode(s, len);
        if (mode < 0) {
            return false;
        }
        *id = mode;
        *word = ombrix_profile_mode_name(mode);
        return true;
    }
    for (const word_t *w = r.words; w->text != nullptr; w++) {
        if (std::strlen(w->text) == len && std::memcmp(w->text, s, len) == 0) {
            *id = w->id;
            *word = w->text;
            return true;
        }
    }
    return false;
}

// Overwrites all of `out`, verdict included, with the result for the default. A caller reporting a
// refused text must therefore set UNKNOWN after this call, not before.
void parse_default(int id, ombrix_setting_value_t *out)
{
    const char *def = kRules[id].def;
    ombrix_setting_parse(id, def, std::strlen(def), out);
}

} // namespace

extern "C" const char *ombrix_setting_name(int id)
{
    return id >= 0 && id < OMBRIX_SET_COUNT ? kRules[id].name : nullptr;
}

extern "C" const char *ombrix_setting_default(int id)
{
    return id >= 0 && id < OMBRIX_SET_COUNT ? kRules[id].def : nullptr;
}

extern "C" int ombrix_setting_kind(int id)
{
    return id >= 0 && id < OMBRIX_SET_COUNT ? kRules[id].kind : -1;
}

extern "C" int ombrix_setting_find(const char *full_name, size_t len)
{
    static const char prefix[] = "ombrix.";
    const size_t plen = sizeof prefix - 1;
    // Demanding more than the prefix rejects a bare "ombrix." and keeps len - plen below from
    // wrapping around.
    if (full_name == nullptr || len <= plen || std::memcmp(full_name, prefix, plen) != 0) {
        return -1;
    }
    for (int id = 0; id < OMBRIX_SET_COUNT; id++) {
        const char *n = kRules[id].name;
        if (std::strlen(n) == len - plen && std::memcmp(n, full_name + plen, len - plen) == 0) {
            return id;
        }
    }
    return -1;
}

// For a path or text setting, out->text may be the caller's own pointer, so the text must outlive
// the value. Its length is not stored, and ombrix_setting_value_text prints it as a C string, so
// it needs a NUL there. An unknown id leaves `out` untouched.
extern "C" int ombrix_setting_parse(int id, const char *text, size_t len, ombrix_setting_value_t *out)
{
    if (id < 0 || id >= OMBRIX_SET_COUNT) {
        return -1;
    }
    const rule_t &r = kRules[id];
    if (text == nullptr) {
        len = 0;
    }
    const char *s = text != nullptr ? text : "";
    out->verdict = OMBRIX_SETTING_OK;
    out->number = 0;
    out->text = nullptr;
    switch (r.kind) {
    case OMBRIX_SETTING_SWITCH: {
        const int b = parse_switch(s, len);
        if (b < 0) {
            parse_default(id, out);
            out->verdict = OMBRIX_SETTING_UNKNOWN;
        } else {
            out->number = b;
        }
        break;
    }
    case OMBRIX_SETTING_NUMBER: {
        long long n;
        if (!parse_number(s, len, r.size, &n)) {
            parse_default(id, out);
            out->verdict = OMBRIX_SETTING_UNKNOWN;
        } else if (n < r.min) {
            // The replacement need not be the bound: a shm_size of "1000" is under 65728 and gives
            // 33554432, and a crash_threshold of "0" gives 3.
            out->number = r.below;
            out->verdict = OMBRIX_SETTING_BELOW;
        } else if (n > r.max) {
            out->number = r.above;
            out->verdict = OMBRIX_SETTING_ABOVE;
        } else {
            out->number = n;
        }
        break;
    }
    case OMBRIX_SETTING_WORD:
        /* The profiling modes' parser takes the empty text as "off" (PHP's
         * ini parser writes off and none so); the others' default. */
        if (len == 0 && r.words != nullptr) {
            // The verdict stays OK here, so an empty word selects the default without a warning.
            parse_default(id, out);
        } else if (!parse_word(r, s, len, &out->number, &out->text)) {
            parse_default(id, out);
            out->verdict = OMBRIX_SETTING_UNKNOWN;
        }
        break;
    case OMBRIX_SETTING_PATH:
        // An empty control_path is kept as given, null included; an empty health_path becomes the
        // default with verdict OK; an empty output_path or shm_path becomes the default with
        // UNKNOWN.
        if (len == 0) {
            if (r.empty == EMPTY_MEANS_NONE) {
                out->text = text;
            } else {
                out->text = r.def;
                out->verdict = r.empty == EMPTY_MEANS_DEFAULT ? OMBRIX_SETTING_OK : OMBRIX_SETTING_UNKNOWN;
            }
        } else if (s[0] != '/') {
            // Only the leading slash is checked; whether the path exists is not looked at.
            out->text = r.def;
            out->verdict = OMBRIX_SETTING_UNKNOWN;
        } else {
            out->text = text;
        }
        break;
    default: out->text = text; break;
    }
    return out->verdict;
}

extern "C" size_t ombrix_setting_value_text(int id, const ombrix_setting_value_t *v, char *out, size_t n)
{
    if (n == 0) {
        return 0;
    }
    int w;
    switch (ombrix_setting_kind(id)) {
    case OMBRIX_SETTING_SWITCH: w = std::snprintf(out, n, "%s", v->number != 0 ? "on" : "off"); break;
    case OMBRIX_SETTING_NUMBER: w = std::snprintf(out, n, "%lld", v->number); break;
    default: w = std::snprintf(out, n, "%s", v->text != nullptr && v->text[0] != '\0' ? v->text : "(none)"); break;
    }
    if (w < 0) {
        out[0] = '\0';
        return 0;
    }
    // snprintf returns the length it wanted, not what it stored. With n = 3, "(none)" gives 6 but
    // two characters are stored, so 2 is returned.
    return static_cast<size_t>(w) < n ? static_cast<size_t>(w) : n - 1;
}

extern "C" size_t ombrix_setting_warning(int id, const char *text, size_t len, const ombrix_setting_value_t *v,
                                         char *out, size_t n)
{
    if (n == 0) {
        return 0;
    }
    out[0] = '\0';
    if (id < 0 || id >= OMBRIX_SET_COUNT || v->verdict == OMBRIX_SETTING_OK) {
        return 0;
    }
    // Holds 128 bytes of the text and a NUL; longer text is cut off without a mark.
    char quoted[129];
    size_t q = 0;
    for (size_t i = 0; text != nullptr && i < len && q < sizeof quoted - 1; i++) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test;
        // as unsigned they pass through, so UTF-8 text stays readable.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        quoted[q++] = (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    quoted[q] = '\0';
    char used[4096 + 16];
    ombrix_setting_value_text(id, v, used, sizeof used);
    const int w =
        std::snprintf(out, n, "ombrix.%s=%s is not %s: using %s", kRules[id].name, quoted, kRules[id].what, used);
    if (w < 0) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(w) < n ? static_cast<size_t>(w) : n - 1;
}

extern "C" size_t ombrix_setting_shown(int id, const char *text, size_t len, char *out, size_t n)
{
    if (n == 0) {
        return 0;
    }
    out[0] = '\0';
    ombrix_setting_value_t v;
    if (text == nullptr) {
        len = 0;
    }
    if (ombrix_setting_parse(id, text, len, &v) < 0) {
        return 0;
    }
    int w;
    if (v.verdict == OMBRIX_SETTING_OK) {
        if (ombrix_setting_kind(id) == OMBRIX_SETTING_SWITCH) {
            w = std::snprintf(out, n, "%s", v.number != 0 ? "On" : "Off");
        } else {
            // Shows the text rather than the parsed number, so a size written "64M" appears as
            // "64M". The precision bounds the read, so the text needs no NUL here.
            w = std::snprintf(out, n, "%.*s", static_cast<int>(len), text != nullptr ? text : "");
        }
    } else {
        char used[OMBRIX_SETTING_WARNING_MAX];
        ombrix_setting_value_text(id, &v, used, sizeof used);
        // Puts the value in force first, as in "33554432 (set: 1000)", and limits the refused text
        // to 128 bytes so that the value stays in view.
        w = std::snprintf(out, n, "%s (set: %.*s)", used, static_cast<int>(len > 128 ? 128 : len),
                          text != nullptr ? text : "");
    }
    if (w < 0) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(w) < n ? static_cast<size_t>(w) : n - 1;
}
