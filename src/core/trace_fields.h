/*
 * The members of the trace line, in the line's order: the one list from
 * which the line writer (trace_line.h, for the extension's trace file and
 * the collector), the ring record's encoder (binrec.cc), the collector's
 * reading of a decoded record and the report's line reader
 * (tools/report) are made. A member added here appears in all of them;
 * what it takes besides is its source: the request record's member
 * (record.h) that the engine fills, and its slot in the ring record
 * (ombrix_trace_record_t, binrec.h, a wire layout with its own asserts).
 *
 *   OMBRIX_TRACE_FIELDS(F, T, L) calls, member by member,
 *
 *   F(name, json, when, from_req, bin, read, use)   a number
 *   T(name, json, from_req, span, use)              a text
 *   L(name, use)                                    a list of entries
 *
 *   name      the key in the line, and the member of the report's
 *             trace_line that holds it
 *   json      how the line writes it (trace_line.h):
 *               U64    the number
 *               MS3    nanoseconds as milliseconds, 3 decimals
 *               MB2    bytes as MiB, 2 decimals
 *               BOOL   0 or 1
 *               FLAG   "name":1 when nonzero, else absent
 *               APP    the application's name (levels.h)
 *               LEVEL  the trace level's name (levels.h)
 *               TEXT   the text, JSON-escaped
 *               DASH   the text, or "-" when it is empty
 *               OPT    the text, absent when it is empty
 *               FP     the fingerprint of the text (a URI), present only
 *                      when it has a query string
 *   when      F only: the source's test for writing the member: always,
 *             a field (written when that field is nonzero) or
 *             listed_components (written with the component list)
 *   from_req  its value from the request record `req`, or from `w`, the
 *             writing: w.ts its wall-clock second, w.php_ver the engine
 *             version
 *   bin       F: its member of ombrix_trace_record_t, for the encoder
 *             and for the collector's line
 *   span      T: its member of ombrix_trace_texts_t (the decoded texts)
 *   read      F: what the report reads it as (type in the report's
 *             trace_line): U64, U32, NUM (double), STR, BOOL, LEVEL
 *   use       who reads it: need (the report, and every line must have
 *             it), report (the report), ship (only the shipper's reader,
 *             which reads every member)
 *
 * A list's entries are written by trace_line.h and read by the report's
 * reader member by member; its place in the line is the one here.
 */
#ifndef OMBRIX_CORE_TRACE_FIELDS_H
#define OMBRIX_CORE_TRACE_FIELDS_H

// clang-format off
#define OMBRIX_TRACE_FIELDS(F, T, L) \
    F(ts,             U64,   always,     w.ts,                  timestamp,        U64,   need)   \
    F(uid,            U64,   always,     req->uid,              uid,              U64,   ship)   \
    F(pid,            U64,   always,     req->pid,              pid,              U64,   ship)   \
    F(rid,            U64,   always,     req->request_id,       request_id,       U64,   ship)   \
    T(id,             TEXT,              req->ombrix_id,        id,                      ship)   \
    T(host,           DASH,              req->server_name,      host,                    need)   \
    T(method,         DASH,              req->request_method,   method,                  need)   \
    T(uri,            DASH,              req->request_uri,      uri,                     need)   \
    T(uri_fp,         FP,                req->request_uri,      uri,                     report) \
    F(status,         U64,   always,     req->response_code,    response_code,    U32,   need)   \
    F(duration_ms,    MS3,   always,     req->duration_ns,      duration_ns,      NUM,   need)   \
    F(cpu_user_ms,    MS3,   always,     req->cpu_user_ns,      cpu_user_ns,      NUM,   report) \
    F(cpu_sys_ms,     MS3,   always,     req->cpu_sys_ns,       cpu_sys_ns,       NUM,   report) \
    F(memory_peak_mb, MB2,   always,     req->memory_peak,      memory_peak,      NUM,   report) \
    F(wp,             U64,   always,     req->wp_detected,      wp_detected,      U64,   ship)   \
    F(app,            APP,   always,     req->app,              app,              STR,   ship)   \
    F(profiled,       BOOL,  always,     req->profiled != 0,    profiled,         BOOL,  report) \
    T(docroot,        OPT,               req->docroot,          docroot,                 ship)   \
    F(n1,             FLAG,  always,     req->n_plus_one,       n_plus_one,       BOOL,  report) \
    F(level,          LEVEL, always,     req->trace_level,      trace_level,      LEVEL, need)   \
    T(php_ver,        TEXT,              w.php_ver,             php_version,             ship)   \
    L(marks,                                                                             ship)   \
    L(errors,                                                                            report) \
    F(db_count,       U64,   db_count,   req->query_count,      query_count,      U64,   report) \
    F(db_ms,          MS3,   db_count,   req->db_total_ns,      db_total_ns,      NUM,   report) \
    L(queries,                                                                           report) \
    F(http_count,     U64,   http_count, req->http_call_count,  http_call_count,  U64,   report) \
    F(http_ms,        MS3,   http_count, req->http_total_ns,    http_total_ns,    NUM,   report) \
    L(http_calls,                                                                        report) \
    F(file_count,     U64,   file_count, req->file_op_count,    file_op_count,    U64,   report) \
    F(file_ms,        MS3,   file_count, req->file_total_ns,    file_total_ns,    NUM,   report) \
    F(redis_count,    U64,   redis_count, req->redis_call_count, redis_call_count, U64,  report) \
    F(redis_ms,       MS3,   redis_count, req->redis_total_ns,  redis_total_ns,   NUM,   report) \
    L(components,                                                                        report) \
    F(prof_overflow,  FLAG,  listed_components, req->prof != nullptr && req->prof->overflow != 0, \
                                                                prof_overflow,    BOOL,  ship)
// clang-format on

/* For the columns a user of the list does not need. */
#define OMBRIX_TRACE_SKIP(...)

#endif
