/*
 * Trace context benchmark (not a test): each operation COUNT times in a
 * function of its own, so that callgrind's inclusive count of that function
 * divided by COUNT is the instructions per operation
 * (bench/tracecontext_bench.sh); without valgrind it prints nanoseconds per
 * operation (best of 5 rounds).
 *
 *   tracecontext_bench [COUNT]   default 100000
 *
 *   bench_parse        ombrix_traceparent_parse of a valid version 00 value
 *   bench_tracestate   ombrix_tracestate_normalize of a 3-member list with OWS
 *   bench_format       ombrix_traceparent_format of an outgoing value
 *   bench_span_id      ombrix_span_id_new (the generator seeded before)
 *   bench_begin_both   ombrix_trace_context_begin with both headers
 *   bench_begin_none   ombrix_trace_context_begin without headers
 *   bench_outgoing     a new span id and the outgoing value for it
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "src/core/span_ids.h"
#include "src/core/tracecontext.h"

namespace {

const char k_tp[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
const char k_ts[] = "rojo=00f067aa0ba902b7, congo=t61rcWkgMzE,1tenant@dt=fw4;3;c1a1a2b3";

/* What the loops write, kept visible so that nothing is optimised away. */
volatile uint8_t g_sink;

__attribute__((noinline)) void bench_parse(unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        ombrix_traceparent_t tp;
        ombrix_traceparent_parse(k_tp, sizeof k_tp - 1, &tp);
        g_sink = tp.flags;
    }
}

__attribute__((noinline)) void bench_tracestate(unsigned n)
{
    static ombrix_tracestate_t ts;
    for (unsigned i = 0; i < n; i++) {
        ombrix_tracestate_normalize(k_ts, sizeof k_ts - 1, &ts);
        g_sink = static_cast<uint8_t>(ts.len);
    }
}

__attribute__((noinline)) void bench_format(unsigned n, const uint8_t *trace, const uint8_t *span)
{
    for (unsigned i = 0; i < n; i++) {
        char out[OMBRIX_TRACEPARENT_SIZE];
        ombrix_traceparent_format(out, trace, span, 0x03);
        g_sink = static_cast<uint8_t>(out[40]);
    }
}

__attribute__((noinline)) void bench_span_id(unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        uint8_t id[OMBRIX_SPAN_ID_SIZE];
        ombrix_span_id_new(id);
        g_sink = id[3];
    }
}

__attribute__((noinline)) void bench_begin_both(unsigned n)
{
    static ombrix_trace_context_t ctx;
    for (unsigned i = 0; i < n; i++) {
        ombrix_trace_context_begin(&ctx, k_tp, sizeof k_tp - 1, k_ts, sizeof k_ts - 1, 1);
        g_sink = ctx.span_id[0];
    }
}

__attribute__((noinline)) void bench_begin_none(unsigned n)
{
    static ombrix_trace_context_t ctx;
    for (unsigned i = 0; i < n; i++) {
        ombrix_trace_context_begin(&ctx, nullptr, 0, nullptr, 0, 1);
        g_sink = ctx.span_id[0];
    }
}

__attribute__((noinline)) void bench_outgoing(unsigned n, const uint8_t *trace)
{
    for (unsigned i = 0; i < n; i++) {
        uint8_t span[OMBRIX_SPAN_ID_SIZE];
        char out[OMBRIX_TRACEPARENT_SIZE];
        ombrix_span_id_new(span);
        ombrix_traceparent_format(out, trace, span, 0x01);
        g_sink = static_cast<uint8_t>(out[40]);
    }
}

double now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

template <typename F>
void timed(const char *name, unsigned n, F run)
{
    double best = 0;
    for (int round = 0; round < 5; round++) {
        const double t0 = now_ns();
        run();
        const double t = (now_ns() - t0) / n;
        best = round == 0 || t < best ? t : best;
    }
    std::printf("%-18s %8.1f ns\n", name, best);
}

} // namespace

int main(int argc, char **argv)
{
    const unsigned n = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 100000;
    uint8_t trace[OMBRIX_TRACE_ID_SIZE], span[OMBRIX_SPAN_ID_SIZE];
    ombrix_trace_id_new(trace); /* seeds the generator outside the measured functions */
    ombrix_span_id_new(span);
    timed("bench_parse", n, [&] { bench_parse(n); });
    timed("bench_tracestate", n, [&] { bench_tracestate(n); });
    timed("bench_format", n, [&] { bench_format(n, trace, span); });
    timed("bench_span_id", n, [&] { bench_span_id(n); });
    timed("bench_begin_both", n, [&] { bench_begin_both(n); });
    timed("bench_begin_none", n, [&] { bench_begin_none(n); });
    timed("bench_outgoing", n, [&] { bench_outgoing(n, trace); });
    return 0;
}
