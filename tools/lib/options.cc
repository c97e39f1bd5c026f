#include "options.h"

#include <cstring>
#include <string_view>

namespace ombrix::cli {

namespace {

/* Digits at the start of `s` into `*v`; the rest in `*rest`. False without
 * a digit or past 2^64 - 1. */
bool leading_digits(std::string_view s, uint64_t *v, std::string_view *rest)
{
    size_t i = 0;
    uint64_t n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        const auto d = static_cast<uint64_t>(s[i] - '0');
        if (n > (UINT64_MAX - d) / 10) {
            return false;
        }
        n = n * 10 + d;
    }
    if (i == 0) {
        return false;
    }
    *v = n;
    *rest = s.substr(i);
    return true;
}

bool scaled(uint64_t v, uint64_t unit, uint64_t *out)
{
    if (unit != 0 && v > UINT64_MAX / unit) {
        return false;
    }
    *out = v * unit;
    return true;
}

std::string size_text(uint64_t bytes)
{
    static const struct {
        uint64_t unit;
        const char *suffix;
    } units[] = {{1ULL << 30, "g"}, {1ULL << 20, "m"}, {1ULL << 10, "k"}};
    for (const auto &u : units) {
        if (bytes != 0 && bytes % u.unit == 0) {
            return std::to_string(bytes / u.unit) + u.suffix;
        }
    }
    return std::to_string(bytes);
}

std::string range_what(const option &o)
{
    switch (o.kind) {
    case takes::number: return "a number from " + std::to_string(o.min) + " to " + std::to_string(o.max);
    case takes::size: return "a size in bytes (k, m, g allowed) from " + size_text(o.min) + " to " + size_text(o.max);
    case takes::duration: {
        std::string unit = o.bare_ms == 1000 ? "seconds" : o.bare_ms == 1 ? "milliseconds" : "units";
        return "a duration from " + duration_text(o.min) + " to " + duration_text(o.max) + " (ms, s, m, h, d; "
            + "a bare number is " + unit + ")";
    }
    default: return "a value";
    }
}

/* The value of `o` taken; false with `*why` set on a refusal. */
bool take_value(const option &o, const char *v, std::string *why)
{
    uint64_t n = 0;
    bool ok = true;
    switch (o.kind) {
    case takes::nothing: break;
    case takes::text: *o.text = v; return true;
    case takes::number: {
        std::string_view rest;
        ok = leading_digits(v, &n, &rest) && rest.empty();
        break;
    }
    case takes::size: ok = parse_size(v, &n); break;
    case takes::duration: ok = parse_duration(v, o.bare_ms, &n); break;
    case takes::custom: {
        if (o.take(v, why)) {
            return true;
        }
        if (why->empty()) {
            *why = std::string(o.name) + " needs " + (o.what.empty() ? "a value" : o.what);
        }
        return false;
    }
    }
    if (!ok || n < o.min || n > o.max) {
        *why = std::string(o.name) + ": '" + v + "' is not " + (o.what.empty() ? range_what(o) : o.what);
        return false;
    }
    *o.number = n;
    return true;
}

const option *find(const std::vector<option> &table, std::string_view name)
{
    for (const option &o : table) {
        if (name == o.name || (o.alias != nullptr && name == o.alias)) {
            return &o;
        }
    }
    return nullptr;
}

} // namespace

bool parse_size(const char *s, uint64_t *bytes)
{
    uint64_t v = 0;
    std::string_view rest;
    if (s == nullptr || !leading_digits(s, &v, &rest)) {
        return false;
    }
    if (rest.empty()) {
        *bytes = v;
        return true;
    }
    if (rest.size() != 1) {
        return false;
    }
    switch (rest[0]) {
    case 'k':
    case 'K': return scaled(v, 1ULL << 10, bytes);
    case 'm':
    case 'M': return scaled(v, 1ULL << 20, bytes);
    case 'g':
    case 'G': return scaled(v, 1ULL << 30, bytes);
    default: return false;
    }
}

bool parse_duration(const char *s, uint64_t bare_ms, uint64_t *ms)
{
    uint64_t v = 0;
    std::string_view rest;
    if (s == nullptr || !leading_digits(s, &v, &rest)) {
        return false;
    }
    static const struct {
        std::string_view unit;
        uint64_t ms;
    } units[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}, {"d", 86400000}};
    if (rest.empty()) {
        return scaled(v, bare_ms, ms);
    }
    for (const auto &u : units) {
        if (rest == u.unit) {
            return scaled(v, u.ms, ms);
        }
    }
    return false;
}

std::string duration_text(uint64_t ms)
{
    static const struct {
        uint64_t ms;
        const char *unit;
    } units[] = {{86400000, "d"}, {3600000, "h"}, {60000, "m"}, {1000, "s"}};
    if (ms == 0) {
        return "0";
    }
    for (const auto &u : units) {
        if (ms % u.ms == 0) {
            return std::to_string(ms / u.ms) + u.unit;
        }
    }
    return std::to_string(ms) + "ms";
}

parsed parse(int argc, char *const *argv, const std::vector<option> &table, parse_rules rules)
{
    parsed p;
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const bool looks_like_option =
            a[0] == '-' && a[1] != '\0' && !(rules.negative_numbers_are_operands && a[1] >= '0' && a[1] <= '9');
        if (options_end || !looks_like_option) {
            p.operands.push_back(a);
            continue;
        }
        if (std::strcmp(a, "--") == 0) {
            options_end = true;
            continue;
        }
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            p.state = parsed::help;
            return p;
        }
        std::string_view name(a);
        const char *inline_value = nullptr;
        if (name.size() > 2 && name[1] == '-') {
            if (size_t eq = name.find('='); eq != std::string_view::npos) {
                inline_value = a + eq + 1;
                name = name.substr(0, eq);
            }
        }
        const option *o = find(table, name);
        if (o == nullptr) {
            p.state = parsed::refused;
            p.error = "unknown option " + std::string(name);
            return p;
        }
        std::string why;
        if (o->refusal != nullptr) {
            p.state = parsed::refused;
            p.error = o->refusal;
            return p;
        }
        if (o->kind == takes::nothing) {
            if (inline_value != nullptr) {
                p.state = parsed::refused;
                p.error = std::string(o->name) + " takes no value";
                return p;
            }
            if (o->flag != nullptr) {
                *o->flag = true;
            }
            if (o->take && !o->take(nullptr, &why)) {
                p.state = parsed::refused;
                p.error = why.empty() ? std::string(o->name) + " is refused" : why;
                return p;
            }
            continue;
        }
        const char *v = inline_value;
        if (v == nullptr) {
            if (i + 1 >= argc) {
                p.state = parsed::refused;
                p.error = std::string(o->name) + " needs "
                    + (!o->what.empty() || o->kind == takes::text ? (o->what.empty() ? "a value" : o->what)
                                                                  : range_what(*o));
                return p;
            }
            v = argv[++i];
        }
        if (!take_value(*o, v, &why)) {
            p.state = parsed::refused;
            p.error = why;
            return p;
        }
    }
    return p;
}

option flag(const char *name, const char *alias, bool *to)
{
    option o;
    o.name = name;
    o.alias = alias;
    o.kind = takes::nothing;
    o.flag = to;
    return o;
}

option text(const char *name, const char *alias, std::string *to)
{
    option o;
    o.name = name;
    o.alias = alias;
    o.kind = takes::text;
    o.text = to;
    return o;
}

option number(const char *name, const char *alias, uint64_t *to, uint64_t min, uint64_t max)
{
    option o;
    o.name = name;
    o.alias = alias;
    o.kind = takes::number;
    o.number = to;
    o.min = min;
    o.max = max;
    return o;
}

option interval(uint64_t *ms, uint64_t bare_ms, const char *alias)
{
    option o;
    o.name = "--interval";
    o.alias = alias;
    o.kind = takes::duration;
    o.number = ms;
    o.min = 1;
    o.max = 86400000;
    o.bare_ms = bare_ms;
    return o;
}

option stall_timeout(uint64_t *ms, const char *alias)
{
    option o;
    o.name = "--stall-timeout";
    o.alias = alias;
    o.kind = takes::duration;
    o.number = ms;
    o.min = 0;
    o.max = 86400000;
    o.bare_ms = 1;
    return o;
}

option max_size(uint64_t *bytes, uint64_t smallest, const char *alias)
{
    option o;
    o.name = "--max-size";
    o.alias = alias;
    o.kind = takes::size;
    o.number = bytes;
    o.min = smallest;
    o.max = 1ULL << 62;
    return o;
}

option password_refused()
{
    option o;
    o.name = "--password";
    o.refusal = "no password on the command line (every user can read it there): use --password-file or "
                "OMBRIX_CLICKHOUSE_PASSWORD";
    return o;
}

} // namespace ombrix::cli
