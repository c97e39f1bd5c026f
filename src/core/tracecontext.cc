#include "src/core/tracecontext.h"

#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "src/core/span_ids.h"

namespace {

/* Character classes of the two grammars, one table. */
enum : uint8_t {
    C_HEX = 0x01,     /* HEXDIGLC: 0-9 a-f */
    C_LCALPHA = 0x02, /* a-z */
    C_DIGIT = 0x04,   /* 0-9 */
    C_KEY = 0x08,     /* a key character after the first: lcalpha / DIGIT / "_" / "-" / "*" / "/" */
    C_VALUE = 0x10,   /* chr of a value: 0x20 - 0x7e but ',' and '=' */
    C_OWS = 0x20,     /* space, horizontal tab */
};

struct char_table {
    uint8_t cls[256];
    uint8_t hex[256]; /* value of a HEXDIGLC, 0x80 for any other byte */
};

constexpr char_table make_table()
{
    char_table t{};
    for (int c = 0; c < 256; c++) {
        uint8_t k = 0;
        const bool digit = c >= '0' && c <= '9';
        const bool lower = c >= 'a' && c <= 'z';
        if (digit || (c >= 'a' && c <= 'f')) {
            k |= C_HEX;
        }
        if (lower) {
            k |= C_LCALPHA;
        }
        if (digit) {
            k |= C_DIGIT;
        }
        if (digit || lower || c == '_' || c == '-' || c == '*' || c == '/') {
            k |= C_KEY;
        }
        if (c >= 0x20 && c <= 0x7e && c != ',' && c != '=') {
            k |= C_VALUE;
        }
        if (c == ' ' || c == '\t') {
            k |= C_OWS;
        }
        t.cls[c] = k;
        t.hex[c] = digit             ? static_cast<uint8_t>(c - '0')
            : (c >= 'a' && c <= 'f') ? static_cast<uint8_t>(c - 'a' + 10)
                                     : 0x80;
    }
    return t;
}

constexpr char_table k_chars = make_table();

inline uint8_t cls(char c)
{
    return k_chars.cls[static_cast<unsigned char>(c)];
}

/* Two lowercase hex characters into a byte; false when one is not. */
inline bool hex_byte(const char *hex, uint8_t *out)
{
    const uint8_t hi = k_chars.hex[static_cast<unsigned char>(hex[0])];
    const uint8_t lo = k_chars.hex[static_cast<unsigned char>(hex[1])];
    *out = static_cast<uint8_t>((hi << 4) | (lo & 0x0f));
    return ((hi | lo) & 0x80) == 0;
}

/* Copies `n` bytes (at most 512) where both sides have room: whole 16-byte
 * blocks, the last one overlapping, for the short members a list holds. */
inline void copy_member(char *dst, const char *src, size_t n)
{
#ifdef OMBRIX_TC_SSE2
    if (n >= 16) {
        size_t i = 0;
        for (; i + 16 < n; i += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n - 16),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n - 16)));
        return;
    }
#endif
    memcpy(dst, src, n);
}

inline bool is_ows(char c)
{
    return c == ' ' || c == '\t';
}

inline bool all_zero(const uint8_t *b, size_t n)
{
    uint64_t acc = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, b + i, 8);
        acc |= w;
    }
    for (; i < n; i++) {
        acc |= b[i];
    }
    return acc == 0;
}

/* Sixteen characters at a time where the target has SSE2 (every x86-64):
 * the hex digits of the ids, and runs of key and value characters. Other
 * targets take the table path. Signed byte compares: a byte of 0x80 or more
 * is negative, so it is in none of the ranges. */
#ifdef __SSE2__
#define OMBRIX_TC_SSE2 1

/* lo <= x <= hi as one signed compare: x - lo, biased by 128, below
 * hi - lo + 1, biased the same. */
inline __m128i between(__m128i x, char lo, char hi)
{
    const __m128i biased = _mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>(lo + 128)));
    return _mm_cmplt_epi8(biased, _mm_set1_epi8(static_cast<char>(hi - lo + 1 - 128)));
}

/* 16 lowercase hex characters into 8 bytes; false when one is not. */
inline bool hex16(const char *hex, uint8_t *out)
{
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hex));
    const __m128i digit = between(x, '0', '9');
    const __m128i letter = between(x, 'a', 'f');
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xffff) {
        return false;
    }
    const __m128i base =
        _mm_or_si128(_mm_and_si128(digit, _mm_set1_epi8('0')), _mm_and_si128(letter, _mm_set1_epi8('a' - 10)));
    const __m128i n = _mm_sub_epi8(x, base);
    /* each 16-bit lane holds two nibbles, first character low: make it one
     * byte (first << 4 | second), then pack the eight lanes to bytes */
    const __m128i pair =
        _mm_or_si128(_mm_slli_epi16(_mm_and_si128(n, _mm_set1_epi16(0x00ff)), 4), _mm_srli_epi16(n, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(pair, pair));
    return true;
}

/* 8 bytes into 16 lowercase hex characters. */
inline void hex_out8(const uint8_t *bytes, char *out)
{
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(bytes));
    const __m128i low4 = _mm_set1_epi8(0x0f);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), low4);
    const __m128i lo = _mm_and_si128(b, low4);
    const __m128i n = _mm_unpacklo_epi8(hi, lo);
    const __m128i over9 = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    const __m128i c = _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), over9);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), c);
}

/* Bit i set where byte i of the 16 at `p` is no key character. */
inline unsigned not_key16(const char *p)
{
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    /* '/' (0x2f) is next to the digits */
    __m128i ok = _mm_or_si128(between(x, 'a', 'z'), between(x, '/', '9'));
    ok = _mm_or_si128(ok, _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
    ok = _mm_or_si128(ok, _mm_cmpeq_epi8(x, _mm_set1_epi8('-')));
    ok = _mm_or_si128(ok, _mm_cmpeq_epi8(x, _mm_set1_epi8('*')));
    return ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xffffu;
}

/* Bit i set where byte i of the 16 at `p` is no value character. */
inline unsigned not_value16(const char *p)
{
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i ok = between(x, 0x20, 0x7e);
    ok = _mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(',')), ok);
    ok = _mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('=')), ok);
    return ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xffffu;
}
#endif

/* The value without the spaces and tabs around it (OWS, which the field
 * value does not include: RFC 9110, "Field Values"). */
inline void trim(const char *&p, size_t &n)
{
    while (n > 0 && is_ows(p[0])) {
        p++;
        n--;
    }
    while (n > 0 && is_ows(p[n - 1])) {
        n--;
    }
}

/* The index of the first byte from `i` on, in the `len` bytes at `v`,
 * whose bit is set in `bad16` (16 bytes at a time), or `len`. The last
 * fewer than 16 bytes are looked at in the 16 that end the buffer, so that
 * no byte outside it is read. */
template <unsigned (*bad16)(const char *), uint8_t cls_ok>
inline size_t run_end(const char *v, size_t len, size_t i)
{
#ifdef OMBRIX_TC_SSE2
    for (; i + 16 <= len; i += 16) {
        const unsigned bad = bad16(v + i);
        if (bad != 0) {
            return i + static_cast<size_t>(__builtin_ctz(bad));
        }
    }
    if (i < len && len >= 16) {
        const unsigned bad = bad16(v + len - 16) >> (16 - (len - i));
        return bad != 0 ? i + static_cast<size_t>(__builtin_ctz(bad)) : len;
    }
#endif
    while (i < len && (cls(v[i]) & cls_ok) != 0) {
        i++;
    }
    return i;
}

#ifndef OMBRIX_TC_SSE2
inline unsigned not_key16(const char *)
{
    return 0;
}
inline unsigned not_value16(const char *)
{
    return 0;
}
#endif

/* Where the run of key characters (C_KEY) from `i` ends. */
inline size_t key_end(const char *v, size_t len, size_t i)
{
    return run_end<not_key16, C_KEY>(v, len, i);
}

/* Where the run of value characters (C_VALUE) from `i` ends: at the comma
 * after the value, or at the first byte a value may not hold. */
inline size_t value_end(const char *v, size_t len, size_t i)
{
    return run_end<not_value16, C_VALUE>(v, len, i);
}

struct member {
    const char *at; /* in the value */
    uint16_t len;   /* key=value: at most 256 + 1 + 256 bytes */
    uint16_t key;   /* bytes of the key */
    uint8_t kept;
};

int ts_fail(ombrix_tracestate_t *out, int status)
{
    out->len = 0;
    out->members = 0;
    out->cut = 0;
    out->status = static_cast<uint8_t>(status);
    return status;
}

} // namespace

extern "C" void ombrix_hex_encode(const uint8_t *bytes, size_t n, char *out)
{
    static const char digits[] = "0123456789abcdef";
    size_t i = 0;
#ifdef OMBRIX_TC_SSE2
    for (; i + 8 <= n; i += 8) {
        hex_out8(bytes + i, out + 2 * i);
    }
#endif
    for (; i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
}

extern "C" int ombrix_hex_decode(const char *hex, size_t n, uint8_t *out)
{
    size_t i = 0;
#ifdef OMBRIX_TC_SSE2
    for (; i + 8 <= n; i += 8) {
        if (!hex16(hex + 2 * i, out + i)) {
            return 0;
        }
    }
#endif
    uint8_t bad = 0;
    for (; i < n; i++) {
        const uint8_t hi = k_chars.hex[static_cast<unsigned char>(hex[2 * i])];
        const uint8_t lo = k_chars.hex[static_cast<unsigned char>(hex[2 * i + 1])];
        bad |= hi | lo;
        out[i] = static_cast<uint8_t>((hi << 4) | (lo & 0x0f));
    }
    return (bad & 0x80) == 0;
}

extern "C" int ombrix_traceparent_parse(const char *value, size_t len, ombrix_traceparent_t *out)
{
    if (value == nullptr) {
        return OMBRIX_TP_MISSING;
    }
    const char *v = value;
    size_t n = len;
    trim(v, n);
    if (n == 0) {
        return OMBRIX_TP_MISSING;
    }
    /* A value other than 55 bytes is either a later version or several
     * header lines the server combined with ", " (RFC 9110, "Field Order").
     * traceparent is no list and none of its fields holds a comma, so a
     * comma means more than one traceparent: restart the trace. A value of
     * exactly 55 bytes with a comma fails the field checks below. */
    if (n != OMBRIX_TRACEPARENT_LEN && memchr(v, ',', n) != nullptr) {
        return OMBRIX_TP_REPEATED;
    }
    /* "Versioning of traceparent": a version prefix that is not 2 hex
     * characters and a dash restarts the trace */
    if (n < 3 || v[2] != '-' || !hex_byte(v, &out->version)) {
        return OMBRIX_TP_BAD_VERSION;
    }
    if (out->version == 0xff) {
        return OMBRIX_TP_VERSION_FF;
    }
    /* version 00 is exactly 55 bytes; a later version at least that ("If
     * the size of the header is shorter than 55 characters, ... restart
     * the trace") */
    if (n < OMBRIX_TRACEPARENT_LEN || (out->version == 0 && n != OMBRIX_TRACEPARENT_LEN)) {
        return OMBRIX_TP_BAD_LENGTH;
    }
    if (v[35] != '-' || !ombrix_hex_decode(v + 3, OMBRIX_TRACE_ID_SIZE, out->trace_id)) {
        return OMBRIX_TP_BAD_TRACE_ID;
    }
    if (all_zero(out->trace_id, OMBRIX_TRACE_ID_SIZE)) {
        return OMBRIX_TP_ZERO_TRACE_ID;
    }
    if (v[52] != '-' || !ombrix_hex_decode(v + 36, OMBRIX_SPAN_ID_SIZE, out->parent_id)) {
        return OMBRIX_TP_BAD_PARENT_ID;
    }
    if (all_zero(out->parent_id, OMBRIX_SPAN_ID_SIZE)) {
        return OMBRIX_TP_ZERO_PARENT_ID;
    }
    if (!hex_byte(v + 53, &out->flags)) {
        return OMBRIX_TP_BAD_FLAGS;
    }
    if (out->version != 0) {
        /* a future version: the flags are either the end or followed by a
         * dash, and nothing after them is read; of the flags only the bits
         * this side knows are taken */
        if (n > OMBRIX_TRACEPARENT_LEN && v[OMBRIX_TRACEPARENT_LEN] != '-') {
            return OMBRIX_TP_BAD_END;
        }
        out->flags &= OMBRIX_TC_FLAGS_KNOWN;
    }
    return OMBRIX_TP_OK;
}

extern "C" int ombrix_tracestate_normalize(const char *value, size_t len, ombrix_tracestate_t *out)
{
    if (value == nullptr || len == 0) {
        return ts_fail(out, OMBRIX_TS_EMPTY);
    }
    member m[OMBRIX_TRACESTATE_MAX_MEMBERS];
    unsigned count = 0;
    size_t total = 0;  /* the normalised list's length: members and the commas between them */
    bool as_is = true; /* the members are separated by single commas already */
    size_t i = 0;
    for (;;) {
        /* "list": OWS around a member is ignored, an empty member allowed */
        while (i < len && is_ows(value[i])) {
            i++;
        }
        if (i == len) {
            break;
        }
        if (value[i] == ',') {
            i++;
            continue;
        }
        if (count == OMBRIX_TRACESTATE_MAX_MEMBERS) {
            return ts_fail(out, OMBRIX_TS_TOO_MANY);
        }
        /* "Key": simple-key = lcalpha 0*255(keychar); multi-tenant-key =
         * tenant-id "@" system-id, tenant-id = (lcalpha / DIGIT)
         * 0*240(keychar), system-id = lcalpha 0*13(keychar). */
        const size_t start = i;
        const uint8_t first = cls(value[i]);
        size_t k = key_end(value, len, i + 1);
        bool key_ok = (first & (C_LCALPHA | C_DIGIT)) != 0;
        if (k < len && value[k] == '@') {
            key_ok = key_ok && k - start <= 241;
            const size_t sys = k + 1;
            key_ok = key_ok && sys < len && (cls(value[sys]) & C_LCALPHA) != 0;
            k = key_ok ? key_end(value, len, sys + 1) : sys;
            key_ok = key_ok && k - sys <= 14;
        } else {
            key_ok = key_ok && (first & C_LCALPHA) != 0 && k - start <= 256;
        }
        if (!key_ok || k == len || value[k] != '=') {
            /* a member with no '=' before its end is no key=value pair; one
             * with a '=' has a key outside the grammar */
            const void *comma = memchr(value + start, ',', len - start);
            const size_t end = comma != nullptr ? static_cast<size_t>(static_cast<const char *>(comma) - value) : len;
            return ts_fail(
                out, memchr(value + start, '=', end - start) == nullptr ? OMBRIX_TS_NO_EQUALS : OMBRIX_TS_BAD_KEY);
        }
        const size_t key = k - start;
        /* "Value": 1 to 256 characters of 0x20-0x7e but ',' and '=', the
         * last no space; trailing spaces and tabs are OWS */
        const size_t vstart = k + 1;
        size_t vend = value_end(value, len, vstart);
        i = vend;
        while (vend > vstart && value[vend - 1] == ' ') {
            vend--;
        }
        while (i < len && is_ows(value[i])) {
            i++;
        }
        if ((i < len && value[i] != ',') || vend == vstart || vend - vstart > 256) {
            return ts_fail(out, OMBRIX_TS_BAD_VALUE);
        }
        /* "Combined Header Value": one entry per key */
        for (unsigned j = 0; j < count; j++) {
            if (m[j].key == key && memcmp(m[j].at, value + start, key) == 0) {
                return ts_fail(out, OMBRIX_TS_DUPLICATE_KEY);
            }
        }
        if (count > 0 && m[count - 1].at + m[count - 1].len + 1 != value + start) {
            as_is = false;
        }
        m[count] = member{value + start, static_cast<uint16_t>(vend - start), static_cast<uint16_t>(key), 1};
        total += (vend - start) + (count > 0 ? 1 : 0);
        count++;
    }
    if (count == 0) {
        return ts_fail(out, OMBRIX_TS_EMPTY);
    }
    /* "tracestate Limits": cut whole members, the long ones first, then
     * from the end */
    unsigned kept = count;
    while (total > OMBRIX_TRACESTATE_MAX) {
        int drop = -1;
        for (int j = static_cast<int>(count) - 1; j >= 0 && drop < 0; j--) {
            if (m[j].kept && m[j].len > OMBRIX_TRACESTATE_LONG_MEMBER) {
                drop = j;
            }
        }
        for (int j = static_cast<int>(count) - 1; j >= 0 && drop < 0; j--) {
            if (m[j].kept) {
                drop = j;
            }
        }
        m[drop].kept = 0;
        kept--;
        total -= m[drop].len + (kept > 0 ? 1 : 0);
    }
    if (as_is && kept == count) {
        /* the common case: a list sent in its normal form, copied whole */
        memcpy(out->value, m[0].at, total);
    } else {
        size_t w = 0;
        for (unsigned j = 0; j < count; j++) {
            if (!m[j].kept) {
                continue;
            }
            if (w > 0) {
                out->value[w++] = ',';
            }
            copy_member(out->value + w, m[j].at, m[j].len);
            w += m[j].len;
        }
    }
    out->len = static_cast<uint16_t>(total);
    out->members = static_cast<uint8_t>(kept);
    out->cut = static_cast<uint8_t>(count - kept);
    out->status = kept > 0 ? OMBRIX_TS_OK : OMBRIX_TS_EMPTY;
    return out->status;
}

extern "C" size_t ombrix_traceparent_format(char out[OMBRIX_TRACEPARENT_SIZE],
                                            const uint8_t trace_id[OMBRIX_TRACE_ID_SIZE],
                                            const uint8_t span_id[OMBRIX_SPAN_ID_SIZE], uint8_t flags)
{
    /* "Versioning of traceparent": sent in the highest version known here,
     * 00; "Other Flags": the reserved bits as zero */
    const uint8_t known = flags & OMBRIX_TC_FLAGS_KNOWN;
    out[0] = '0';
    out[1] = '0';
    out[2] = '-';
    ombrix_hex_encode(trace_id, OMBRIX_TRACE_ID_SIZE, out + 3);
    out[35] = '-';
    ombrix_hex_encode(span_id, OMBRIX_SPAN_ID_SIZE, out + 36);
    out[52] = '-';
    ombrix_hex_encode(&known, 1, out + 53);
    out[OMBRIX_TRACEPARENT_LEN] = '\0';
    return OMBRIX_TRACEPARENT_LEN;
}

extern "C" int ombrix_trace_ids_begin(uint8_t trace_id[OMBRIX_TRACE_ID_SIZE], uint8_t span_id[OMBRIX_SPAN_ID_SIZE],
                                      uint8_t parent_id[OMBRIX_SPAN_ID_SIZE], uint8_t *flags, const char *traceparent,
                                      size_t traceparent_len, int sampled)
{
    ombrix_traceparent_t tp;
    const int status = ombrix_traceparent_parse(traceparent, traceparent_len, &tp);
    if (status == OMBRIX_TP_OK) {
        memcpy(trace_id, tp.trace_id, OMBRIX_TRACE_ID_SIZE);
        memcpy(parent_id, tp.parent_id, OMBRIX_SPAN_ID_SIZE);
        /* sampled and random as they came ("Mutating the traceparent
         * Field": the version downgraded to 00, the parent-id updated) */
        *flags = tp.flags & OMBRIX_TC_FLAGS_KNOWN;
    } else {
        /* a new trace */
        ombrix_trace_id_new(trace_id);
        memset(parent_id, 0, OMBRIX_SPAN_ID_SIZE);
        /* every byte of the new trace-id is random (Level 2, "Random
         * Trace ID Flag") */
        *flags = static_cast<uint8_t>(OMBRIX_TC_FLAG_RANDOM | (sampled ? OMBRIX_TC_FLAG_SAMPLED : 0));
    }
    ombrix_span_id_new(span_id);
    return status;
}

extern "C" void ombrix_trace_context_begin(ombrix_trace_context_t *ctx, const char *traceparent, size_t traceparent_len,
                                           const char *tracestate, size_t tracestate_len, int sampled)
{
    const int status = ombrix_trace_ids_begin(ctx->trace_id, ctx->span_id, ctx->parent_id, &ctx->flags, traceparent,
                                              traceparent_len, sampled);
    ctx->traceparent_status = static_cast<uint8_t>(status);
    ctx->has_parent = status == OMBRIX_TP_OK ? 1 : 0;
    if (status == OMBRIX_TP_OK) {
        /* a failed tracestate does not affect the traceparent ("Tracestate
         * Header"); it is only not passed on */
        ombrix_tracestate_normalize(tracestate, tracestate_len, &ctx->tracestate);
    } else {
        /* a tracestate without a valid traceparent is not parsed
         * ("Tracestate Header") but discarded ("No traceparent Received") */
        ts_fail(&ctx->tracestate, OMBRIX_TS_EMPTY);
    }
}
