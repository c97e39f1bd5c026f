/* libFuzzer target: the incoming trace context on arbitrary bytes. The
 * input up to its first line feed is a traceparent value, the rest a
 * tracestate value; the whole input is read as a tracestate too. Any input
 * must give a status, never a read outside the input or a crash, and:
 *   - a traceparent taken re-formats to a version 00 value that parses
 *     back to the same ids and the known flags, and is the value itself
 *     (less OWS) when that was a version 00 value with known flags only;
 *   - a value holding a comma is never taken (several lines combined);
 *   - a tracestate passed on is at most 512 bytes, valid itself, and
 *     normalising it again changes nothing; one refused passes nothing on;
 *   - the request's context is a child exactly when the traceparent was
 *     taken, and never passes on a tracestate otherwise. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "src/core/tracecontext.h"

namespace {

void check_tracestate(const char *value, size_t len)
{
    ombrix_tracestate_t ts;
    const int status = ombrix_tracestate_normalize(value, len, &ts);
    if (status != ts.status || ts.len > OMBRIX_TRACESTATE_MAX) {
        std::abort();
    }
    if ((status == OMBRIX_TS_OK) != (ts.len > 0) || (status != OMBRIX_TS_OK && ts.members != 0)) {
        std::abort();
    }
    if (status != OMBRIX_TS_OK) {
        return;
    }
    /* the list passed on is valid and already in its normal form */
    auto *copy = static_cast<char *>(std::malloc(ts.len));
    std::memcpy(copy, ts.value, ts.len);
    ombrix_tracestate_t again;
    if (ombrix_tracestate_normalize(copy, ts.len, &again) != OMBRIX_TS_OK || again.len != ts.len
        || again.members != ts.members || again.cut != 0 || std::memcmp(again.value, ts.value, ts.len) != 0) {
        std::abort();
    }
    std::free(copy);
}

void check_traceparent(const char *value, size_t len)
{
    ombrix_traceparent_t tp;
    if (ombrix_traceparent_parse(value, len, &tp) != OMBRIX_TP_OK) {
        return;
    }
    size_t start = 0, end = len;
    while (start < end && (value[start] == ' ' || value[start] == '\t')) {
        start++;
    }
    while (end > start && (value[end - 1] == ' ' || value[end - 1] == '\t')) {
        end--;
    }
    if (std::memchr(value + start, ',', end - start) != nullptr || tp.version == 0xff) {
        std::abort();
    }
    char out[OMBRIX_TRACEPARENT_SIZE];
    if (ombrix_traceparent_format(out, tp.trace_id, tp.parent_id, tp.flags) != OMBRIX_TRACEPARENT_LEN
        || out[OMBRIX_TRACEPARENT_LEN] != '\0') {
        std::abort();
    }
    ombrix_traceparent_t back;
    if (ombrix_traceparent_parse(out, OMBRIX_TRACEPARENT_LEN, &back) != OMBRIX_TP_OK || back.version != 0
        || back.flags != (tp.flags & OMBRIX_TC_FLAGS_KNOWN) || std::memcmp(back.trace_id, tp.trace_id, 16) != 0
        || std::memcmp(back.parent_id, tp.parent_id, 8) != 0) {
        std::abort();
    }
    if (tp.version == 0 && (tp.flags & ~OMBRIX_TC_FLAGS_KNOWN) == 0
        && (end - start != OMBRIX_TRACEPARENT_LEN || std::memcmp(value + start, out, OMBRIX_TRACEPARENT_LEN) != 0)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* exact-size copies, so that the sanitizer sees any overrun */
    auto *all = static_cast<char *>(std::malloc(size == 0 ? 1 : size));
    std::memcpy(all, data, size);
    const void *nl = std::memchr(all, '\n', size);
    const size_t tp_len = nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - all) : size;
    const size_t ts_len = nl != nullptr ? size - tp_len - 1 : 0;
    auto *tp = static_cast<char *>(std::malloc(tp_len == 0 ? 1 : tp_len));
    auto *ts = static_cast<char *>(std::malloc(ts_len == 0 ? 1 : ts_len));
    std::memcpy(tp, all, tp_len);
    std::memcpy(ts, all + tp_len + (nl != nullptr ? 1 : 0), ts_len);

    check_traceparent(tp, tp_len);
    check_tracestate(ts, ts_len);
    check_tracestate(all, size);

    ombrix_traceparent_t parsed;
    const bool taken = ombrix_traceparent_parse(tp, tp_len, &parsed) == OMBRIX_TP_OK;
    ombrix_trace_context_t ctx;
    ombrix_trace_context_begin(&ctx, tp, tp_len, nl != nullptr ? ts : nullptr, ts_len, size & 1);
    if (ctx.has_parent != taken || (ctx.traceparent_status == OMBRIX_TP_OK) != taken
        || (ctx.flags & ~OMBRIX_TC_FLAGS_KNOWN) != 0 || ctx.tracestate.len > OMBRIX_TRACESTATE_MAX
        || (!taken && ctx.tracestate.len != 0)) {
        std::abort();
    }
    uint8_t any = 0;
    for (uint8_t b : ctx.span_id) {
        any |= b;
    }
    if (any == 0) {
        std::abort();
    }
    std::free(ts);
    std::free(tp);
    std::free(all);
    return 0;
}
