#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "src/core/span_ids.h"
#include "src/core/tracecontext.h"

namespace {

const std::string k_trace = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string k_parent = "00f067aa0ba902b7";

/* version-trace-parent-flags, with the fields of the example value unless
 * given. */
std::string tp(const std::string &version = "00", const std::string &flags = "01", const std::string &trace = k_trace,
               const std::string &parent = k_parent)
{
    return version + "-" + trace + "-" + parent + "-" + flags;
}

const std::string k_valid = tp();

std::string hex(const uint8_t *b, size_t n)
{
    std::string s(2 * n, '?');
    ombrix_hex_encode(b, n, s.data());
    return s;
}

struct TpCase {
    std::string value;
    int status;
    const char *why;
    int version = -1; /* for OMBRIX_TP_OK: the version and flags read */
    int flags = -1;
};

void check_traceparents(const std::vector<TpCase> &cases)
{
    for (const TpCase &c : cases) {
        ombrix_traceparent_t out;
        std::memset(&out, 0xaa, sizeof out);
        const int status = ombrix_traceparent_parse(c.value.data(), c.value.size(), &out);
        EXPECT_EQ(status, c.status) << c.why << ": [" << c.value << "]";
        if (status == OMBRIX_TP_OK && c.status == OMBRIX_TP_OK) {
            EXPECT_EQ(hex(out.trace_id, sizeof out.trace_id), k_trace) << c.why;
            EXPECT_EQ(hex(out.parent_id, sizeof out.parent_id), k_parent) << c.why;
            EXPECT_EQ(out.version, c.version) << c.why;
            EXPECT_EQ(out.flags, c.flags) << c.why;
        }
    }
}

/* "traceparent Header Field Values" and "Versioning of traceparent". */
TEST(Traceparent, ValidValues)
{
    const std::string future_tail = "-what-the-future-will-be-like";
    check_traceparents({
        {k_valid, OMBRIX_TP_OK, "the example value, sampled", 0x00, 0x01},
        {tp("00", "00"), OMBRIX_TP_OK, "not sampled", 0x00, 0x00},
        {tp("00", "02"), OMBRIX_TP_OK, "the random trace-id flag alone", 0x00, 0x02},
        {tp("00", "03"), OMBRIX_TP_OK, "sampled and random", 0x00, 0x03},
        {tp("00", "ff"), OMBRIX_TP_OK, "version 00 keeps all eight flag bits as received", 0x00, 0xff},
        {tp("00", "09"), OMBRIX_TP_OK, "a reserved bit beside sampled: a bit field, not a number", 0x00, 0x09},
        {" " + k_valid, OMBRIX_TP_OK, "a leading space is OWS", 0x00, 0x01},
        {"\t" + k_valid, OMBRIX_TP_OK, "a leading tab is OWS", 0x00, 0x01},
        {k_valid + " ", OMBRIX_TP_OK, "a trailing space is OWS", 0x00, 0x01},
        {k_valid + "\t", OMBRIX_TP_OK, "a trailing tab is OWS", 0x00, 0x01},
        {"\t " + k_valid + " \t", OMBRIX_TP_OK, "OWS on both sides", 0x00, 0x01},
        {tp("cc"), OMBRIX_TP_OK, "a future version of exactly 55 characters", 0xcc, 0x01},
        {tp("cc") + future_tail, OMBRIX_TP_OK, "a future version: what follows the flags and a dash is not read", 0xcc,
         0x01},
        {tp("01") + "-", OMBRIX_TP_OK, "a future version: the flags followed by a dash and nothing", 0x01, 0x01},
        {tp("fe", "ff") + "-00", OMBRIX_TP_OK, "a future version: only the flags this side knows are taken", 0xfe,
         0x03},
        {tp("01", "fc"), OMBRIX_TP_OK, "a future version: reserved flag bits are dropped", 0x01, 0x00},
    });
}

TEST(Traceparent, EveryWayOfBeingInvalid)
{
    std::string with_nul = k_valid;
    with_nul[10] = '\0';
    const std::string zero_trace(32, '0');
    const std::string zero_parent(16, '0');
    check_traceparents({
        {"", OMBRIX_TP_MISSING, "an empty value"},
        {" \t ", OMBRIX_TP_MISSING, "only OWS"},
        /* the version prefix */
        {".0" + k_valid.substr(2), OMBRIX_TP_BAD_VERSION, "a version character that is no hex digit"},
        {"0." + k_valid.substr(2), OMBRIX_TP_BAD_VERSION, "a version character that is no hex digit"},
        {"0A" + k_valid.substr(2), OMBRIX_TP_BAD_VERSION, "an uppercase hex digit in the version"},
        {"000" + k_valid.substr(2), OMBRIX_TP_BAD_VERSION, "a version of three characters"},
        {"0" + k_valid.substr(2), OMBRIX_TP_BAD_VERSION, "a version of one character"},
        {"00_" + k_valid.substr(3), OMBRIX_TP_BAD_VERSION, "no dash after the version"},
        {"00", OMBRIX_TP_BAD_VERSION, "a version and nothing else"},
        {"\n" + k_valid, OMBRIX_TP_BAD_VERSION, "a line feed is no OWS"},
        {"\r" + k_valid, OMBRIX_TP_BAD_VERSION, "a carriage return is no OWS"},
        {tp("ff"), OMBRIX_TP_VERSION_FF, "version ff is forbidden"},
        {tp("ff") + "-00", OMBRIX_TP_VERSION_FF, "version ff is forbidden, whatever follows"},
        /* lengths */
        {tp("00", "1"), OMBRIX_TP_BAD_LENGTH, "flags of one character (54 in all)"},
        {tp("00", "001"), OMBRIX_TP_BAD_LENGTH, "flags of three characters (56 in all)"},
        {tp("00", "01", k_trace.substr(1)), OMBRIX_TP_BAD_LENGTH, "a trace-id of 31 characters"},
        {tp("00", "01", k_trace + "3"), OMBRIX_TP_BAD_LENGTH, "version 00 with a trace-id of 33 characters"},
        {tp("00", "01", k_trace, k_parent.substr(1)), OMBRIX_TP_BAD_LENGTH, "a parent-id of 15 characters"},
        {tp("00", "01", k_trace, k_parent + "7"), OMBRIX_TP_BAD_LENGTH, "version 00 with a parent-id of 17"},
        {k_valid + ".", OMBRIX_TP_BAD_LENGTH, "version 00 with a character after the flags"},
        {k_valid + "-what-the-future-will-be-like", OMBRIX_TP_BAD_LENGTH, "version 00 with a further field"},
        {k_valid + "-", OMBRIX_TP_BAD_LENGTH, "version 00 with a dash after the flags"},
        {tp("cc", "1"), OMBRIX_TP_BAD_LENGTH, "a future version shorter than 55 characters"},
        {"00-" + k_trace, OMBRIX_TP_BAD_LENGTH, "a version and a trace-id only"},
        /* trace-id */
        {tp("00", "01", "." + k_trace.substr(1)), OMBRIX_TP_BAD_TRACE_ID, "a trace-id character that is no hex digit"},
        {tp("00", "01", k_trace.substr(0, 31) + "."), OMBRIX_TP_BAD_TRACE_ID, "its last character no hex digit"},
        {tp("00", "01", "4BF92F3577B34DA6A3CE929D0E0E4736"), OMBRIX_TP_BAD_TRACE_ID, "an uppercase trace-id"},
        {tp("00", "01", "4bf92f3577b34da6a3ce929d0e0e473g"), OMBRIX_TP_BAD_TRACE_ID, "a 'g' in the trace-id"},
        {tp("cc", "01", k_trace + "3"), OMBRIX_TP_BAD_TRACE_ID, "a future version: 33 characters before the dash"},
        {k_valid.substr(0, 35) + "_" + k_valid.substr(36), OMBRIX_TP_BAD_TRACE_ID, "no dash after the trace-id"},
        {with_nul, OMBRIX_TP_BAD_TRACE_ID, "a NUL byte inside the trace-id (the length counts, not the NUL)"},
        {tp("00", "01", zero_trace), OMBRIX_TP_ZERO_TRACE_ID, "an all-zero trace-id"},
        {tp("cc", "01", zero_trace), OMBRIX_TP_ZERO_TRACE_ID, "an all-zero trace-id in a future version"},
        /* parent-id */
        {tp("00", "01", k_trace, "." + k_parent.substr(1)), OMBRIX_TP_BAD_PARENT_ID, "a parent-id char no hex digit"},
        {tp("00", "01", k_trace, k_parent.substr(0, 15) + "."), OMBRIX_TP_BAD_PARENT_ID, "its last char no hex digit"},
        {tp("00", "01", k_trace, "00F067AA0BA902B7"), OMBRIX_TP_BAD_PARENT_ID, "an uppercase parent-id"},
        {k_valid.substr(0, 52) + "_" + k_valid.substr(53), OMBRIX_TP_BAD_PARENT_ID, "no dash after the parent-id"},
        {tp("00", "01", k_trace, zero_parent), OMBRIX_TP_ZERO_PARENT_ID, "an all-zero parent-id"},
        /* trace-flags */
        {tp("00", ".0"), OMBRIX_TP_BAD_FLAGS, "a flags character that is no hex digit"},
        {tp("00", "0."), OMBRIX_TP_BAD_FLAGS, "a flags character that is no hex digit"},
        {tp("00", "0F"), OMBRIX_TP_BAD_FLAGS, "uppercase flags"},
        {tp("cc", "0x") + "-00", OMBRIX_TP_BAD_FLAGS, "a future version's flags must be hex all the same"},
        /* what follows a future version's flags */
        {tp("cc") + ".what-the-future-will-be-like", OMBRIX_TP_BAD_END, "a future version: no dash after the flags"},
        {tp("cc") + "1", OMBRIX_TP_BAD_END, "a future version: three characters of flags"},
        /* several header lines combined by the web server (nginx 1.23 and later: ", ") */
        {k_valid + ", " + tp("00", "01", "12345678901234567890123456789012"), OMBRIX_TP_REPEATED,
         "two traceparent lines: the Recommendation's test harness expects a new trace"},
        {k_valid + ", " + k_valid, OMBRIX_TP_REPEATED, "the same line twice is still two lines"},
        {k_valid + "," + k_valid, OMBRIX_TP_REPEATED, "combined without the space"},
        {", " + k_valid, OMBRIX_TP_REPEATED, "an empty line, then the value"},
        {k_valid + ", ", OMBRIX_TP_REPEATED, "the value, then an empty line"},
        {tp("cc") + "-x, " + tp("cc"), OMBRIX_TP_REPEATED, "two future-version lines"},
    });
}

/* Only all zeroes is refused: one set bit anywhere makes an id. */
TEST(Traceparent, NearlyZeroIdsAreIds)
{
    for (int at = 0; at < 32; at++) {
        std::string trace(32, '0');
        trace[static_cast<size_t>(at)] = '1';
        const std::string v = tp("00", "01", trace);
        ombrix_traceparent_t out;
        EXPECT_EQ(ombrix_traceparent_parse(v.data(), v.size(), &out), OMBRIX_TP_OK) << v;
    }
    for (int at = 0; at < 16; at++) {
        std::string parent(16, '0');
        parent[static_cast<size_t>(at)] = '8';
        const std::string v = tp("00", "01", k_trace, parent);
        ombrix_traceparent_t out;
        EXPECT_EQ(ombrix_traceparent_parse(v.data(), v.size(), &out), OMBRIX_TP_OK) << v;
    }
}

TEST(Traceparent, NullMeansNoHeader)
{
    ombrix_traceparent_t out;
    EXPECT_EQ(ombrix_traceparent_parse(nullptr, 55, &out), OMBRIX_TP_MISSING);
}

/* A valid version 00 value is read within its 55 bytes: the parser stops at
 * the length, not at a NUL, and reads no byte past it. */
TEST(Traceparent, ReadsOnlyTheGivenBytes)
{
    const std::string longer = k_valid + "-garbage";
    ombrix_traceparent_t out;
    EXPECT_EQ(ombrix_traceparent_parse(longer.data(), OMBRIX_TRACEPARENT_LEN, &out), OMBRIX_TP_OK);
    EXPECT_EQ(ombrix_traceparent_parse(longer.data(), OMBRIX_TRACEPARENT_LEN - 1, &out), OMBRIX_TP_BAD_LENGTH);
}

struct TsCase {
    std::string value;
    int status;
    std::string out; /* what is passed on */
    const char *why;
    int cut;
};

std::string members(int n, const char *prefix, int width)
{
    std::string s;
    for (int i = 1; i <= n; i++) {
        std::string m = prefix + std::to_string(i) + "=";
        m += std::string(static_cast<size_t>(width) - m.size(), 'v');
        s += (i > 1 ? "," : "") + m;
    }
    return s;
}

void check_tracestates(const std::vector<TsCase> &cases)
{
    for (const TsCase &c : cases) {
        ombrix_tracestate_t out;
        std::memset(&out, 0xaa, sizeof out);
        const int status = ombrix_tracestate_normalize(c.value.data(), c.value.size(), &out);
        EXPECT_EQ(status, c.status) << c.why << ": [" << c.value << "]";
        EXPECT_EQ(out.status, status) << c.why;
        EXPECT_LE(out.len, OMBRIX_TRACESTATE_MAX) << c.why;
        EXPECT_EQ(std::string(out.value, out.len), c.out) << c.why << ": [" << c.value << "]";
        EXPECT_EQ(out.cut, c.cut) << c.why;
        if (status == OMBRIX_TS_OK) {
            size_t commas = 0;
            for (size_t i = 0; i < out.len; i++) {
                commas += out.value[i] == ',';
            }
            EXPECT_EQ(out.members, commas + 1) << c.why;
        } else {
            EXPECT_EQ(out.members, 0) << c.why;
        }
    }
}

/* "tracestate Header Field Values", "list", "Key", "Value". */
TEST(Tracestate, GrammarAndWhitespace)
{
    std::string all_value_chars;
    for (int c = 0x20; c <= 0x7e; c++) {
        if (c != ',' && c != '=') {
            all_value_chars += static_cast<char>(c);
        }
    }
    const std::string all_key_chars = "abcdefghijklmnopqrstuvwxyz0123456789_-*/";
    check_tracestates({
        {"congo=t61rcWkgMzE", OMBRIX_TS_OK, "congo=t61rcWkgMzE", "one member", 0},
        {"rojo=00f067aa0ba902b7,congo=t61rcWkgMzE", OMBRIX_TS_OK, "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE",
         "two members, order kept", 0},
        {"foo=1 \t , \t bar=2, \t baz=3", OMBRIX_TS_OK, "foo=1,bar=2,baz=3", "OWS around members dropped", 0},
        {"foo=1\t \t,\t \tbar=2,\t \tbaz=3", OMBRIX_TS_OK, "foo=1,bar=2,baz=3", "tabs and spaces mixed", 0},
        {" foo=1", OMBRIX_TS_OK, "foo=1", "a leading space", 0},
        {"\tfoo=1", OMBRIX_TS_OK, "foo=1", "a leading tab", 0},
        {"foo=1 ", OMBRIX_TS_OK, "foo=1", "a trailing space is OWS, not part of the value", 0},
        {"foo=1\t", OMBRIX_TS_OK, "foo=1", "a trailing tab", 0},
        {"\t foo=1 \t", OMBRIX_TS_OK, "foo=1", "both", 0},
        {"foo= 1", OMBRIX_TS_OK, "foo= 1", "a value's leading space belongs to the value", 0},
        {"foo=a b", OMBRIX_TS_OK, "foo=a b", "a space inside a value", 0},
        {"foo=1,,bar=2", OMBRIX_TS_OK, "foo=1,bar=2", "an empty member", 0},
        {",foo=1", OMBRIX_TS_OK, "foo=1", "an empty first member", 0},
        {"foo=1,", OMBRIX_TS_OK, "foo=1", "an empty last member", 0},
        {" , ,foo=1, \t,", OMBRIX_TS_OK, "foo=1", "whitespace-only members", 0},
        {"foo=1,bar=2, rojo=1,congo=2, baz=3", OMBRIX_TS_OK, "foo=1,bar=2,rojo=1,congo=2,baz=3",
         "three lines combined by the web server with \", \"", 0},
        {"foo=1, ", OMBRIX_TS_OK, "foo=1", "a line, then an empty line, combined", 0},
        {", foo=1", OMBRIX_TS_OK, "foo=1", "an empty line, then a line, combined", 0},
        {all_key_chars + "=" + all_value_chars, OMBRIX_TS_OK, all_key_chars + "=" + all_value_chars,
         "every key and value character", 0},
        {all_key_chars + "@a-z0-9_-*/=" + all_value_chars, OMBRIX_TS_OK,
         all_key_chars + "@a-z0-9_-*/=" + all_value_chars, "a multi-tenant key of every character", 0},
        {"1tenant@sys=1", OMBRIX_TS_OK, "1tenant@sys=1", "a tenant-id may start with a digit", 0},
        {std::string(256, 'z') + "=1", OMBRIX_TS_OK, std::string(256, 'z') + "=1", "a simple key of 256", 0},
        {std::string(241, 't') + "@" + std::string(14, 'v') + "=1", OMBRIX_TS_OK,
         std::string(241, 't') + "@" + std::string(14, 'v') + "=1", "tenant-id of 241, system-id of 14", 0},
        {"foo=" + std::string(256, 'v'), OMBRIX_TS_OK, "foo=" + std::string(256, 'v'), "a value of 256", 0},
        {"foo=1,foo1=2,1foo@x=3,oo=4", OMBRIX_TS_OK, "foo=1,foo1=2,1foo@x=3,oo=4", "similar keys are other keys", 0},
        {"a@x=1,b@x=2,a@y=3", OMBRIX_TS_OK, "a@x=1,b@x=2,a@y=3", "tenants of one system, systems of one tenant", 0},
    });
}

TEST(Tracestate, InvalidListsAreDroppedWhole)
{
    check_tracestates({
        {"", OMBRIX_TS_EMPTY, "", "an empty header: accepted, not passed on", 0},
        {" \t ", OMBRIX_TS_EMPTY, "", "only OWS", 0},
        {", ,\t,", OMBRIX_TS_EMPTY, "", "only empty members", 0},
        {"foo", OMBRIX_TS_NO_EQUALS, "", "a member without '='", 0},
        {"foo=1,bar", OMBRIX_TS_NO_EQUALS, "", "a later member without '=' drops the earlier ones too", 0},
        {"=1", OMBRIX_TS_BAD_KEY, "", "an empty key", 0},
        {"foo =1", OMBRIX_TS_BAD_KEY, "", "a space before '=' is part of the key", 0},
        {"FOO=1", OMBRIX_TS_BAD_KEY, "", "an uppercase key", 0},
        {"foo.bar=1", OMBRIX_TS_BAD_KEY, "", "a '.' in a key", 0},
        {"1foo=1", OMBRIX_TS_BAD_KEY, "", "a simple key starting with a digit", 0},
        {"_foo=1", OMBRIX_TS_BAD_KEY, "", "a key starting with '_'", 0},
        {std::string(257, 'z') + "=1", OMBRIX_TS_BAD_KEY, "", "a simple key of 257", 0},
        {"foo=1," + std::string(242, 't') + "@v=1", OMBRIX_TS_BAD_KEY, "", "a tenant-id of 242", 0},
        {"foo=1,t@" + std::string(15, 'v') + "=1", OMBRIX_TS_BAD_KEY, "", "a system-id of 15", 0},
        {"t@1sys=1", OMBRIX_TS_BAD_KEY, "", "a system-id starting with a digit", 0},
        {"foo@=1,bar=2", OMBRIX_TS_BAD_KEY, "", "an empty system-id", 0},
        {"@foo=1,bar=2", OMBRIX_TS_BAD_KEY, "", "an empty tenant-id", 0},
        {"foo@@bar=1,bar=2", OMBRIX_TS_BAD_KEY, "", "two '@' in a row", 0},
        {"foo@bar@baz=1,bar=2", OMBRIX_TS_BAD_KEY, "", "two '@'", 0},
        {"foo=", OMBRIX_TS_BAD_VALUE, "", "an empty value", 0},
        {"foo=   ", OMBRIX_TS_BAD_VALUE, "", "a value of spaces only is empty", 0},
        {"foo=,bar=3", OMBRIX_TS_BAD_VALUE, "", "an empty value drops the others too", 0},
        {"foo=bar=baz", OMBRIX_TS_BAD_VALUE, "", "'=' inside a value", 0},
        {"foo=a\tb", OMBRIX_TS_BAD_VALUE, "", "a tab inside a value", 0},
        {"foo=\x01", OMBRIX_TS_BAD_VALUE, "", "a control character", 0},
        {"foo=\x7f", OMBRIX_TS_BAD_VALUE, "", "DEL", 0},
        {"foo=caf\xc3\xa9", OMBRIX_TS_BAD_VALUE, "", "a byte above 0x7e (UTF-8)", 0},
        {std::string("foo=a\0b", 7), OMBRIX_TS_BAD_VALUE, "", "a NUL byte", 0},
        {"foo=" + std::string(257, 'v'), OMBRIX_TS_BAD_VALUE, "", "a value of 257", 0},
        {"foo=1,foo=1", OMBRIX_TS_DUPLICATE_KEY, "", "a key twice, same value", 0},
        {"foo=1,foo=2", OMBRIX_TS_DUPLICATE_KEY, "", "a key twice, other value", 0},
        {"foo=1, foo=2", OMBRIX_TS_DUPLICATE_KEY, "", "a key in each of two combined lines", 0},
        {"a@x=1,b@x=2,a@x=3", OMBRIX_TS_DUPLICATE_KEY, "", "a multi-tenant key twice", 0},
    });
}

/* A character a key or a value may not hold, at every place of a long
 * member and of a short one: the check is the same wherever it lands (the
 * scan takes 16 bytes at a time, and the last ones of the list apart). */
TEST(Tracestate, EveryBadCharacterAtEveryPlace)
{
    const char bad_in_value[] = {'=', '\t', '\x01', '\x1f', '\x7f', '\x80', '\xff', '\0'};
    const char bad_in_key[] = {'A', 'Z', '.', ' ', '\t', '+', '\x80', '\0'};
    for (size_t width : {5, 24, 40}) {
        for (size_t at = 0; at < width; at++) {
            for (char c : bad_in_value) {
                std::string value(width, 'v');
                value[at] = c;
                for (const std::string &list : {"k=" + value, "k=" + value + ",other=1", "a=1,k=" + value}) {
                    ombrix_tracestate_t out;
                    const int status = ombrix_tracestate_normalize(list.data(), list.size(), &out);
                    const bool trimmed = c == '\t' && at == width - 1; /* OWS before the comma or the end */
                    EXPECT_EQ(status, trimmed ? OMBRIX_TS_OK : OMBRIX_TS_BAD_VALUE)
                        << "byte " << int(static_cast<unsigned char>(c)) << " at " << at << " of [" << list << "]";
                }
            }
            for (char c : bad_in_key) {
                std::string key(width, 'k');
                key[at] = c;
                for (const std::string &list : {key + "=1", key + "=1,other=1", "a=1," + key + "=1"}) {
                    ombrix_tracestate_t out;
                    const int status = ombrix_tracestate_normalize(list.data(), list.size(), &out);
                    const bool ows_edge = (c == ' ' || c == '\t') && at == 0;
                    if (!ows_edge) {
                        EXPECT_EQ(status, OMBRIX_TS_BAD_KEY)
                            << "byte " << int(static_cast<unsigned char>(c)) << " at " << at << " of [" << list << "]";
                    }
                }
            }
        }
    }
}

/* "list": at most 32 members; empty members are not members that count
 * (they exist so that combined lines stay valid). */
TEST(Tracestate, MemberCount)
{
    const std::string m32 = members(32, "bar", 8);
    const std::string m33 = members(33, "bar", 8);
    std::string m32_with_empties;
    for (int i = 1; i <= 32; i++) {
        m32_with_empties += "k" + std::to_string(i) + "=1, ,";
    }
    std::string m32_out;
    for (int i = 1; i <= 32; i++) {
        m32_out += (i > 1 ? "," : "") + ("k" + std::to_string(i) + "=1");
    }
    check_tracestates({
        {m32, OMBRIX_TS_OK, m32, "32 members", 0},
        {m33, OMBRIX_TS_TOO_MANY, "", "33 members: the list is dropped", 0},
        {m32_with_empties, OMBRIX_TS_OK, m32_out, "32 members and 64 empty ones", 0},
        {m32 + ", " + "zzz=1", OMBRIX_TS_TOO_MANY, "", "32 in one line and one in the next", 0},
    });
}

/* "tracestate Limits": at most 512 bytes passed on, cut by whole members,
 * those over 128 bytes first, then from the end. */
TEST(Tracestate, CutToFiveHundredTwelveBytes)
{
    /* a member of `width` bytes: the key padded with 'k' where the value
     * alone (256 at most) cannot fill it */
    auto m = [](const char *key, size_t width) {
        std::string k = key;
        const size_t value = std::min<size_t>(256, width - k.size() - 1);
        k += std::string(width - 1 - value - k.size(), 'k');
        return k + "=" + std::string(value, 'v');
    };
    const std::string a200 = m("a", 200), b10 = m("b", 10), c300 = m("c", 300), d10 = m("d", 10);
    const std::string l150 = m("long", 150), l1 = m("l1", 300), l2 = m("l2", 300);
    const std::string s20 = members(20, "s", 20);                                 /* 20 * 20 + 19 = 419 bytes */
    const std::string s31 = members(31, "s", 20);                                 /* 31 * 20 + 30 = 650 bytes */
    const std::string s32 = members(32, "s", 20);                                 /* 32 * 20 + 31 = 671 bytes */
    const std::string s24 = members(24, "s", 20);                                 /* 503 bytes: the 24 that fit */
    const std::string exact = m("x", 256) + "," + m("y", 255);                    /* 512 */
    const std::string huge = std::string(256, 'k') + "=" + std::string(256, 'v'); /* 513 */
    check_tracestates({
        {exact, OMBRIX_TS_OK, exact, "exactly 512 bytes, long members and all: nothing cut", 0},
        {exact + "0", OMBRIX_TS_OK, m("x", 256), "513 bytes: the right-most long member goes", 1},
        {a200 + "," + b10 + "," + c300 + "," + d10, OMBRIX_TS_OK, a200 + "," + b10 + "," + d10,
         "523 bytes: the right-most long member goes, the short ones after it stay", 1},
        {l1 + "," + l2, OMBRIX_TS_OK, l1, "two long members: the right-most goes first", 1},
        {l150 + "," + s20, OMBRIX_TS_OK, s20, "a long member at the start goes before any short one", 1},
        {s32, OMBRIX_TS_OK, s24, "no long member: members go from the end until it fits", 8},
        {l150 + "," + s31, OMBRIX_TS_OK, s24, "the long one first, then from the end", 8},
        {huge, OMBRIX_TS_EMPTY, "", "one member of 513 bytes: nothing left to pass on", 1},
        {"  " + s32 + ",  ,", OMBRIX_TS_OK, s24, "the limit counts the list passed on, not OWS received", 8},
    });
}

TEST(Tracestate, NullMeansNoHeader)
{
    ombrix_tracestate_t out;
    EXPECT_EQ(ombrix_tracestate_normalize(nullptr, 10, &out), OMBRIX_TS_EMPTY);
    EXPECT_EQ(out.len, 0);
}

/* Version 00, the reserved flag bits cleared ("Other Flags"); the known
 * ones, sampled and random, kept. */
TEST(Traceparent, OutgoingValue)
{
    uint8_t trace[16], span[8];
    ASSERT_TRUE(ombrix_hex_decode(k_trace.data(), 16, trace));
    ASSERT_TRUE(ombrix_hex_decode("b7ad6b7169203331", 8, span));
    const struct {
        uint8_t flags;
        const char *tail;
    } cases[] = {{0x00, "-00"}, {0x01, "-01"}, {0x02, "-02"}, {0x03, "-03"},
                 {0x04, "-00"}, {0xff, "-03"}, {0xfd, "-01"}};
    for (const auto &c : cases) {
        char out[OMBRIX_TRACEPARENT_SIZE];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(ombrix_traceparent_format(out, trace, span, c.flags), static_cast<size_t>(OMBRIX_TRACEPARENT_LEN));
        EXPECT_STREQ(out, ("00-" + k_trace + "-b7ad6b7169203331" + c.tail).c_str()) << int(c.flags);
    }
}

/* Every id the generator gives and every flags byte: formatted, then
 * parsed, gives the same ids and the known flags. */
TEST(Traceparent, FormatThenParse)
{
    for (int flags = 0; flags < 256; flags++) {
        uint8_t trace[16], span[8];
        ombrix_trace_id_new(trace);
        ombrix_span_id_new(span);
        char out[OMBRIX_TRACEPARENT_SIZE];
        ombrix_traceparent_format(out, trace, span, static_cast<uint8_t>(flags));
        ombrix_traceparent_t back;
        ASSERT_EQ(ombrix_traceparent_parse(out, std::strlen(out), &back), OMBRIX_TP_OK) << out;
        EXPECT_EQ(0, std::memcmp(back.trace_id, trace, 16)) << out;
        EXPECT_EQ(0, std::memcmp(back.parent_id, span, 8)) << out;
        EXPECT_EQ(back.version, 0);
        EXPECT_EQ(back.flags, flags & OMBRIX_TC_FLAGS_KNOWN) << out;
    }
}

TEST(Hex, EveryByteAndCharacter)
{
    uint8_t all[256];
    for (int i = 0; i < 256; i++) {
        all[i] = static_cast<uint8_t>(i);
    }
    char text[512];
    ombrix_hex_encode(all, 256, text);
    EXPECT_EQ(std::string(text, 6), "000102");
    EXPECT_EQ(std::string(text + 2 * 0xab, 2), "ab");
    EXPECT_EQ(std::string(text + 510, 2), "ff");
    uint8_t back[256];
    ASSERT_TRUE(ombrix_hex_decode(text, 256, back));
    EXPECT_EQ(0, std::memcmp(all, back, 256));
    for (int c = 0; c < 256; c++) {
        const bool hexlc = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        for (int pos = 0; pos < 2; pos++) {
            char pair[2] = {'0', '0'};
            pair[pos] = static_cast<char>(c);
            uint8_t b;
            EXPECT_EQ(ombrix_hex_decode(pair, 1, &b) == 1, hexlc) << "char " << c << " at " << pos;
        }
    }
}

/* "A traceparent is Received" and "No traceparent Received". */
TEST(TraceContext, ValidHeaderMakesAChild)
{
    const std::string ts = "rojo=00f067aa0ba902b7, congo=t61rcWkgMzE";
    ombrix_trace_context_t ctx;
    std::memset(&ctx, 0xaa, sizeof ctx);
    ombrix_trace_context_begin(&ctx, k_valid.data(), k_valid.size(), ts.data(), ts.size(), 0);
    EXPECT_EQ(ctx.traceparent_status, OMBRIX_TP_OK);
    EXPECT_EQ(ctx.has_parent, 1);
    EXPECT_EQ(hex(ctx.trace_id, 16), k_trace);
    EXPECT_EQ(hex(ctx.parent_id, 8), k_parent);
    EXPECT_NE(hex(ctx.span_id, 8), k_parent) << "the request's own span id is new";
    EXPECT_NE(hex(ctx.span_id, 8), std::string(16, '0'));
    EXPECT_EQ(ctx.flags, OMBRIX_TC_FLAG_SAMPLED) << "sampled passed on as it came, whatever `sampled` says";
    EXPECT_EQ(std::string(ctx.tracestate.value, ctx.tracestate.len), "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
}

TEST(TraceContext, FutureVersionIsPassedOnAsVersion00)
{
    const std::string future = tp("cc", "ff") + "-what-the-future-will-be-like";
    ombrix_trace_context_t ctx;
    ombrix_trace_context_begin(&ctx, future.data(), future.size(), "a=1", 3, 1);
    ASSERT_EQ(ctx.has_parent, 1);
    EXPECT_EQ(ctx.flags, OMBRIX_TC_FLAGS_KNOWN) << "only the flags this side knows";
    char out[OMBRIX_TRACEPARENT_SIZE];
    ombrix_traceparent_format(out, ctx.trace_id, ctx.span_id, ctx.flags);
    EXPECT_EQ(std::string(out, 3), "00-");
    EXPECT_EQ(std::string(out + 3, 32), k_trace);
    EXPECT_EQ(std::string(out + 36, 16), hex(ctx.span_id, 8));
    EXPECT_EQ(std::string(out + 52), "-03");
}

TEST(TraceContext, RandomFlagComesThroughAsItCame)
{
    ombrix_trace_context_t ctx;
    const std::string random_only = tp("00", "02");
    ombrix_trace_context_begin(&ctx, random_only.data(), random_only.size(), nullptr, 0, 1);
    EXPECT_EQ(ctx.flags, OMBRIX_TC_FLAG_RANDOM);
    const std::string neither = tp("00", "04");
    ombrix_trace_context_begin(&ctx, neither.data(), neither.size(), nullptr, 0, 1);
    EXPECT_EQ(ctx.flags, 0) << "a caller's id without the random flag is not called random";
}

/* A missing or refused traceparent: a new trace, and the tracestate is not
 * read, whatever it holds; the request is no child. */
TEST(TraceContext, MissingOrInvalidHeaderStartsANewTrace)
{
    const std::string ts = "foo=1,bar=2";
    const std::string invalid[] = {tp("00", "01", std::string(32, '0')), tp("ff"), k_valid + ", " + k_valid, "garbage"};
    std::vector<std::string> seen;
    for (int sampled = 0; sampled < 2; sampled++) {
        for (size_t i = 0; i <= sizeof invalid / sizeof invalid[0]; i++) {
            const bool none = i == sizeof invalid / sizeof invalid[0];
            ombrix_trace_context_t ctx;
            std::memset(&ctx, 0xaa, sizeof ctx);
            ombrix_trace_context_begin(&ctx, none ? nullptr : invalid[i].data(), none ? 0 : invalid[i].size(),
                                       ts.data(), ts.size(), sampled);
            const std::string what = none ? "(no header)" : invalid[i];
            EXPECT_NE(ctx.traceparent_status, OMBRIX_TP_OK) << what;
            EXPECT_EQ(ctx.has_parent, 0) << what;
            EXPECT_EQ(hex(ctx.parent_id, 8), std::string(16, '0')) << what;
            EXPECT_NE(hex(ctx.trace_id, 16), k_trace) << what;
            EXPECT_NE(hex(ctx.trace_id, 16), std::string(32, '0')) << what;
            EXPECT_EQ(ctx.tracestate.len, 0) << what << ": the tracestate is discarded";
            EXPECT_EQ(ctx.flags, OMBRIX_TC_FLAG_RANDOM | (sampled ? OMBRIX_TC_FLAG_SAMPLED : 0)) << what;
            seen.push_back(hex(ctx.trace_id, 16));
            seen.push_back(hex(ctx.span_id, 8));
        }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "every new trace id and span id differs";
}

/* Failing to read the tracestate changes nothing of the traceparent. */
TEST(TraceContext, InvalidTracestateKeepsTheParent)
{
    const std::string ts = "foo=1,FOO=2";
    ombrix_trace_context_t ctx;
    ombrix_trace_context_begin(&ctx, k_valid.data(), k_valid.size(), ts.data(), ts.size(), 0);
    EXPECT_EQ(ctx.has_parent, 1);
    EXPECT_EQ(hex(ctx.trace_id, 16), k_trace);
    EXPECT_EQ(ctx.tracestate.len, 0);
    EXPECT_EQ(ctx.tracestate.status, OMBRIX_TS_BAD_KEY);
}

} // namespace
