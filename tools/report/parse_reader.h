/*
 * The trace line reader behind line_parser: simdjson's on-demand API, one
 * pass over the members of a line in whatever order they come. Reads what
 * the report uses, or (All) every member the writers make, for the
 * shipper. A known member of the wrong type makes the line malformed; an
 * unknown member is counted and skipped, so lines from a newer writer
 * still count. Instantiated once per use, in the user's own translation
 * unit, so the report's hot loop is compiled for the report alone.
 */
#ifndef OMBRIX_REPORT_PARSE_READER_H
#define OMBRIX_REPORT_PARSE_READER_H

#include <simdjson.h>

#include <cstring>
#include <new>
#include <string>

#include "src/core/text_cut.h"
#include "tools/lib/lines.h"
#include "tools/lib/utf8.h"
#include "tools/report/report.h"

namespace ombrix::report::detail {
/* Internal to each file that includes it, like the file's own code: its
 * one use there is compiled and inlined for that use. */
namespace {

namespace od = simdjson::ondemand;

/* Reads one member value into the line. Returns false when the value has
 * the wrong type. */
template <bool All> /* read the members the report does not use, too */
struct reader {
    trace_line &t;
    parse_result bad = parse_result::ok;

    bool fail(parse_result r)
    {
        if (bad == parse_result::ok) {
            bad = r;
        }
        return false;
    }
    bool str(od::value v, std::string_view &out)
    {
        if (v.get_string().get(out) != simdjson::SUCCESS) {
            return fail(parse_result::wrong_type);
        }
        return true;
    }
    bool u64(od::value v, uint64_t &out)
    {
        if (v.get_uint64().get(out) != simdjson::SUCCESS) {
            return fail(parse_result::wrong_type);
        }
        return true;
    }
    bool u32(od::value v, uint32_t &out)
    {
        uint64_t x;
        if (!u64(v, x)) {
            return false;
        }
        if (x > UINT32_MAX) {
            return fail(parse_result::wrong_type);
        }
        out = static_cast<uint32_t>(x);
        return true;
    }
    bool num(od::value v, double &out)
    {
        if (v.get_double().get(out) != simdjson::SUCCESS || !(out >= 0)) {
            return fail(parse_result::wrong_type);
        }
        return true;
    }
    /* The iterator skips a value not read when it moves on to the next
     * member; a torn value shows up there. */
    bool skip(od::value) { return true; }

    /* Iterates an array of objects, calling member(key, value) for each
     * member of each object after begin(). */
    template <typename Begin, typename Member>
    bool objects(od::value v, Begin begin, Member member)
    {
        od::array arr;
        if (v.get_array().get(arr) != simdjson::SUCCESS) {
            return fail(parse_result::wrong_type);
        }
        for (auto &&elem : arr) {
            od::value ev;
            // NOLINTNEXTLINE(performance-move-const-arg): get() of a result is for rvalues only
            if (std::move(elem).get(ev) != simdjson::SUCCESS) {
                return fail(parse_result::not_json);
            }
            od::object obj;
            if (ev.get_object().get(obj) != simdjson::SUCCESS) {
                return fail(parse_result::wrong_type);
            }
            begin();
            for (auto &&result : obj) {
                od::field field;
                std::string_view key;
                if (std::move(result).get(field) != simdjson::SUCCESS
                    || field.unescaped_key().get(key) != simdjson::SUCCESS) {
                    return fail(parse_result::not_json);
                }
                if (!member(key, field.value())) {
                    return false;
                }
            }
        }
        return true;
    }

    bool unknown(od::value v)
    {
        t.unknown_fields++;
        return skip(v);
    }

    bool frame(std::string_view key, od::value v)
    {
        frame_entry &f = t.frames.back();
        if (key == "f") return str(v, f.file);
        if (key == "l") return u32(v, f.line);
        return unknown(v);
    }
    /* A backtrace: its frames go to t.frames, the caller's entry keeps
     * where they start and how many there are. */
    bool frames(od::value v, uint32_t &first, uint32_t &count)
    {
        first = static_cast<uint32_t>(t.frames.size());
        bool ok = objects(
            v, [&] { t.frames.emplace_back(); }, [&](std::string_view k, od::value x) { return frame(k, x); });
        count = static_cast<uint32_t>(t.frames.size()) - first;
        return ok;
    }
    bool query(std::string_view key, od::value v)
    {
        query_entry &q = t.queries.back();
        if (key == "sql") return str(v, q.sql);
        if (key == "ms") return num(v, q.ms);
        if (key == "t" || key == "rows" || key == "src" || key == "bt") {
            if constexpr (!All) return skip(v);
            if (key == "t") return num(v, q.t);
            if (key == "rows") return u64(v, q.rows);
            if (key == "src") return u32(v, q.src);
            return frames(v, q.bt_first, q.bt_count);
        }
        return unknown(v);
    }
    bool http(std::string_view key, od::value v)
    {
        http_entry &h = t.http_calls.back();
        if (key == "url") return str(v, h.url);
        if (key == "ms") return num(v, h.ms);
        if (key == "status") return u32(v, h.status);
        if (key == "t") return All ? num(v, h.t) : skip(v);
        if (key == "bt") return All ? frames(v, h.bt_first, h.bt_count) : skip(v);
        return unknown(v);
    }
    bool error(std::string_view key, od::value v)
    {
        error_entry &e = t.errors.back();
        if (key == "type") return str(v, e.type);
        if (key == "msg") return str(v, e.msg);
        if (key == "t") return All ? num(v, e.t) : skip(v);
        if (key == "file") return All ? str(v, e.file) : skip(v);
        if (key == "line") return All ? u32(v, e.line) : skip(v);
        return unknown(v);
    }
    bool mark(std::string_view key, od::value v)
    {
        mark_entry &m = t.marks.back();
        if (key == "n") return str(v, m.name);
        if (key == "t") return num(v, m.t);
        return unknown(v);
    }
    bool component(std::string_view key, od::value v)
    {
        component_entry &c = t.components.back();
        if (key == "name") return str(v, c.name);
        if (key == "incl_ns") return u64(v, c.incl_ns);
        if (key == "self_ns") return u64(v, c.self_ns);
        if (key == "calls") return u64(v, c.calls);
        if (key == "ms") return All ? num(v, c.ms) : skip(v);
        if (key == "pct") return All ? num(v, c.pct) : skip(v);
        return unknown(v);
    }

    bool exc_previous(std::string_view key, od::value v)
    {
        exc_previous_entry &p = t.exc_previous.back();
        if (key == "class") return str(v, p.cls);
        if (key == "msg") return str(v, p.msg);
        return unknown(v);
    }
    bool exc_frame(std::string_view key, od::value v)
    {
        frame_entry &f = t.frames.back();
        if (key == "fn") return str(v, f.fn);
        if (key == "f") return str(v, f.file);
        if (key == "l") return u32(v, f.line);
        return unknown(v);
    }
    bool exception_member(exception_entry &e, std::string_view key, od::value v)
    {
        if (key == "kind") return str(v, e.kind);
        if (key == "class") return str(v, e.cls);
        if (key == "msg") return str(v, e.msg);
        if (key == "file") return str(v, e.file);
        if (key == "line") return u32(v, e.line);
        if (key == "previous") {
            e.prev_first = static_cast<uint32_t>(t.exc_previous.size());
            bool ok = objects(
                v, [&] { t.exc_previous.emplace_back(); },
                [&](std::string_view k, od::value x) { return exc_previous(k, x); });
            e.prev_count = static_cast<uint32_t>(t.exc_previous.size()) - e.prev_first;
            return ok;
        }
        if (key == "frames") {
            e.frame_first = static_cast<uint32_t>(t.frames.size());
            bool ok = objects(
                v, [&] { t.frames.emplace_back(); }, [&](std::string_view k, od::value x) { return exc_frame(k, x); });
            e.frame_count = static_cast<uint32_t>(t.frames.size()) - e.frame_first;
            return ok;
        }
        return unknown(v);
    }
    /* The exception: one object, not an array. */
    bool list_exception(od::value v)
    {
        od::object obj;
        if (v.get_object().get(obj) != simdjson::SUCCESS) {
            return fail(parse_result::wrong_type);
        }
        t.exception.emplace_back();
        const size_t at = t.exception.size() - 1;
        for (auto &&result : obj) {
            od::field field;
            std::string_view key;
            // NOLINTNEXTLINE(performance-move-const-arg): get() of a result is for rvalues only
            if (std::move(result).get(field) != simdjson::SUCCESS
                || field.unescaped_key().get(key) != simdjson::SUCCESS) {
                return fail(parse_result::not_json);
            }
            if (!exception_member(t.exception[at], key, field.value())) {
                return false;
            }
        }
        return true;
    }

    /* The lists of the field list, read entry by entry. */
    bool list_marks(od::value v)
    {
        return objects(
            v, [&] { t.marks.emplace_back(); }, [&](std::string_view k, od::value x) { return mark(k, x); });
    }
    bool list_errors(od::value v)
    {
        return objects(
            v, [&] { t.errors.emplace_back(); }, [&](std::string_view k, od::value x) { return error(k, x); });
    }
    bool list_queries(od::value v)
    {
        return objects(
            v, [&] { t.queries.emplace_back(); }, [&](std::string_view k, od::value x) { return query(k, x); });
    }
    bool list_http_calls(od::value v)
    {
        return objects(
            v, [&] { t.http_calls.emplace_back(); }, [&](std::string_view k, od::value x) { return http(k, x); });
    }
    bool list_components(od::value v)
    {
        return objects(
            v, [&] { t.components.emplace_back(); }, [&](std::string_view k, od::value x) { return component(k, x); });
    }

    /* The numbers and texts of the field list, by their read column. */
    bool read_U64(od::value v, uint64_t &out) { return u64(v, out); }
    bool read_U32(od::value v, uint32_t &out) { return u32(v, out); }
    bool read_NUM(od::value v, double &out) { return num(v, out); }
    bool read_STR(od::value v, std::string_view &out) { return str(v, out); }
    bool read_BOOL(od::value v, bool &out)
    {
        uint64_t x;
        if (!u64(v, x)) return false;
        out = x != 0;
        return true;
    }
    bool read_LEVEL(od::value v, int &out)
    {
        std::string_view name;
        if (!str(v, name)) return false;
        int level = level_from_name(name);
        if (level < 0) return fail(parse_result::wrong_type);
        out = level;
        return true;
    }

    /* Members every line carries (use "need"): one bit each. */
    enum : unsigned {
#define OMBRIX_READ_INDEX(name, ...) FIELD_##name,
        OMBRIX_TRACE_FIELDS(OMBRIX_READ_INDEX, OMBRIX_READ_INDEX, OMBRIX_READ_INDEX)
#undef OMBRIX_READ_INDEX
            FIELD_COUNT
    };
    static_assert(FIELD_COUNT <= 64);
#define OMBRIX_READ_NEED_need true
#define OMBRIX_READ_NEED_report false
#define OMBRIX_READ_NEED_ship false
#define OMBRIX_READ_SHIP_need false
#define OMBRIX_READ_SHIP_report false
#define OMBRIX_READ_SHIP_ship true
    static constexpr uint64_t need_bit(bool need, unsigned i)
    {
        return need ? uint64_t{1} << i : 0;
    }
#define OMBRIX_READ_BIT_F(name, json, when, from_req, bin, read, use) | need_bit(OMBRIX_READ_NEED_##use, FIELD_##name)
#define OMBRIX_READ_BIT_T(name, json, from_req, span, use) | need_bit(OMBRIX_READ_NEED_##use, FIELD_##name)
    static constexpr uint64_t HAVE_ALL = 0 OMBRIX_TRACE_FIELDS(OMBRIX_READ_BIT_F, OMBRIX_READ_BIT_T, OMBRIX_TRACE_SKIP);
#undef OMBRIX_READ_BIT_F
#undef OMBRIX_READ_BIT_T
    uint64_t seen = 0;

    /* A member's key is looked for among the keys of its first letter
     * only (the others are left out when compiling); a member the report
     * does not use (use "ship") is checked only by the shipper's reader. */
    bool member(std::string_view key, od::value v)
    {
#define OMBRIX_READ_MEMBER(name, read, use)                             \
    if constexpr (#name[0] == letter) {                                 \
        if (key == #name) {                                             \
            if constexpr (OMBRIX_READ_SHIP_##use && !All) {             \
                return skip(v);                                         \
            } else {                                                    \
                seen |= need_bit(OMBRIX_READ_NEED_##use, FIELD_##name); \
                return read_##read(v, t.name);                          \
            }                                                           \
        }                                                               \
    }
#define OMBRIX_READ_F(name, json, when, from_req, bin, read, use) OMBRIX_READ_MEMBER(name, read, use)
#define OMBRIX_READ_T(name, json, from_req, span, use) OMBRIX_READ_MEMBER(name, STR, use)
#define OMBRIX_READ_L(name, use)                            \
    if constexpr (#name[0] == letter) {                     \
        if (key == #name) {                                 \
            if constexpr (OMBRIX_READ_SHIP_##use && !All) { \
                return skip(v);                             \
            } else {                                        \
                return list_##name(v);                      \
            }                                               \
        }                                                   \
    }
#define OMBRIX_READ_CASE(c)                                              \
    case c: {                                                            \
        constexpr char letter = c;                                       \
        OMBRIX_TRACE_FIELDS(OMBRIX_READ_F, OMBRIX_READ_T, OMBRIX_READ_L) \
        break;                                                           \
    }
        switch (key.size() > 0 ? key[0] : 0) {
            // clang-format off
            OMBRIX_READ_CASE('a') OMBRIX_READ_CASE('b') OMBRIX_READ_CASE('c') OMBRIX_READ_CASE('d')
            OMBRIX_READ_CASE('e') OMBRIX_READ_CASE('f') OMBRIX_READ_CASE('g') OMBRIX_READ_CASE('h')
            OMBRIX_READ_CASE('i') OMBRIX_READ_CASE('j') OMBRIX_READ_CASE('k') OMBRIX_READ_CASE('l')
            OMBRIX_READ_CASE('m') OMBRIX_READ_CASE('n') OMBRIX_READ_CASE('o') OMBRIX_READ_CASE('p')
            OMBRIX_READ_CASE('q') OMBRIX_READ_CASE('r') OMBRIX_READ_CASE('s') OMBRIX_READ_CASE('t')
            OMBRIX_READ_CASE('u') OMBRIX_READ_CASE('v') OMBRIX_READ_CASE('w') OMBRIX_READ_CASE('x')
            OMBRIX_READ_CASE('y') OMBRIX_READ_CASE('z')
            // clang-format on
        }
#undef OMBRIX_READ_CASE
#undef OMBRIX_READ_MEMBER
#undef OMBRIX_READ_F
#undef OMBRIX_READ_T
#undef OMBRIX_READ_L
        return unknown(v);
    }
};

template <bool All>
parse_result parse_once(od::parser &parser, const char *line, size_t len, size_t capacity, trace_line &out,
                        simdjson::error_code *first_error)
{
    out.clear();
    od::document doc;
    simdjson::error_code e = parser.iterate(line, len, capacity).get(doc);
    *first_error = e;
    if (e != simdjson::SUCCESS) {
        return parse_result::not_json;
    }
    od::object obj;
    e = doc.get_object().get(obj);
    if (e != simdjson::SUCCESS) {
        *first_error = e;
        return parse_result::not_json;
    }
    reader<All> r{out};
    for (auto &&result : obj) {
        od::field field;
        std::string_view key;
        if (std::move(result).get(field) != simdjson::SUCCESS || field.unescaped_key().get(key) != simdjson::SUCCESS) {
            return parse_result::not_json;
        }
        if (!r.member(key, field.value())) {
            return r.bad;
        }
    }
    // Nothing may follow the object.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
        return parse_result::not_json;
    }
    if ((r.seen & reader<All>::HAVE_ALL) != reader<All>::HAVE_ALL) {
        return parse_result::missing_field;
    }
    return parse_result::ok;
}

/* Parses one line; a line whose UTF-8 is broken is parsed again with the
 * bad bytes replaced by '?' (in `scratch`), counted in `repaired`. */
template <bool All>
parse_result parse_line(od::parser &parser, std::string &scratch, uint64_t &repaired, const char *line, size_t len,
                        size_t capacity, trace_line &out)
{
    simdjson::error_code first;
    parse_result r = parse_once<All>(parser, line, len, capacity, out, &first);
    if (first == simdjson::MEMALLOC) {
        // The parser allocates without throwing: its failure goes the way
        // of a failed new (the tool's handler ends with a message).
        if (std::new_handler h = std::get_new_handler()) {
            h();
        }
        return parse_result::not_json;
    }
    if (r == parse_result::ok || first != simdjson::UTF8_ERROR) {
        return r;
    }
    ombrix::tools::padded_copy(scratch, line, len, simdjson::SIMDJSON_PADDING);
    ombrix::tools::utf8_repair(scratch.data(), len); /* '?' for each byte that is not UTF-8 */
    r = parse_once<All>(parser, scratch.data(), len, scratch.size(), out, &first);
    if (r == parse_result::ok) {
        repaired++;
    }
    return r;
}

} // namespace
} // namespace ombrix::report::detail

#endif
