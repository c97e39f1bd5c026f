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
 *               HEX    an id in lowercase hex, absent when it is empty
 *                      (the extension's written without escaping)
 *               FP     the fingerprint of the text (a URI), present only
 *                      when it has a query string
 *   when      F only: the source's test for writing the member: always,
 *             a field (written when that field is nonzero),
 *             listed_components (written with the component list) or
 *             traced (written when the record has a trace context: every
 *             request of the extension, not a ring record of a layout
 *             before it)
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
 * reader member by member; its place in the line is the one here. One
 * "list", exception, is a single object (absent when the request has
 * none), written and read the same way. The
 * shipper's ClickHouse row and table follow OMBRIX_TRACE_COLUMNS below,
 * which must name every member here (row.cc does not compile otherwise).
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
    T(trace_id,       HEX,               req->trace_id,         trace_id,                ship)   \
    T(span_id,        HEX,               req->span_id,          span_id,                 ship)   \
    T(parent_span_id, HEX,               req->parent_span_id,   parent_span_id,          ship)   \
    F(trace_flags,    U64,   traced,     req->trace_flags,      trace_flags,      U64,   ship)   \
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
    L(exception,                                                                         report) \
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

/*
 * The ClickHouse table of the shipper (tools/ship/row.cc: the row and
 * `ombrix-ship --schema`), in the row's and the table's column order.
 * Every member of OMBRIX_TRACE_FIELDS has exactly one column here (a
 * static_assert in row.cc holds the two lists together, so a member added
 * above does not compile until its column is added); the row begins with
 * the shipper's own "server" column, which is no member of the line.
 *
 *   OMBRIX_TRACE_COLUMNS(C, N) calls, column by column,
 *
 *   C(name, type, row, since)   the member `name` as one column
 *   N(name, since)              the list `name` as Nested columns, one per
 *                               member of its entry list
 *                               OMBRIX_TRACE_ENTRY_COLUMNS_<name>
 *
 *   OMBRIX_TRACE_ENTRY_COLUMNS_<list>(E) calls, entry member by member,
 *
 *   E(key, type, row, member, since)
 *
 *   name, key  the column (for an entry member "list.key"); key is also
 *              the member's key in the line's entry
 *   type       its ClickHouse type (a Nested member's type is that of
 *              the elements of its Array column)
 *   row        how the row writes it from the report's trace_line
 *              (tools/report/report.h):
 *                U64    the number
 *                FIX3   a number with 3 decimals (FIX2: 2, FIX1: 1)
 *                BOOL   0 or 1
 *                STR    the text, JSON-escaped
 *                LEVEL  the level's name
 *                BT     an entry's backtrace as one text, "file:line"
 *                       per frame, one frame a line
 *                PREV   the exception's previous-exception chain as one
 *                       text, "Class: message" a line
 *                XBT    the exception's frames as one text,
 *                       "function file:line" a line
 *   member     the member of the report's entry (query_entry, ...) read
 *   since      the schema revision that added the column: a table made
 *              before it gets the column from `ombrix-ship --schema
 *              --upgrade` (docs/shipping.md). A column added here takes
 *              OMBRIX_TRACE_SCHEMA_REVISION + 1 and raises it.
 */
#define OMBRIX_TRACE_SCHEMA_REVISION 4

// clang-format off
#define OMBRIX_TRACE_COLUMNS(C, N) \
    C(ts,             DateTime, U64,   1) \
    C(id,             String,   STR,   1) \
    C(trace_id,       String,   STR,   4) \
    C(span_id,        String,   STR,   4) \
    C(parent_span_id, String,   STR,   4) \
    C(trace_flags,    UInt8,    U64,   4) \
    C(uid,            UInt32,   U64,   1) \
    C(pid,            UInt32,   U64,   1) \
    C(rid,            UInt64,   U64,   1) \
    C(host,           String,   STR,   1) \
    C(method,         String,   STR,   1) \
    C(uri,            String,   STR,   1) \
    C(uri_fp,         String,   STR,   1) \
    C(status,         UInt16,   U64,   1) \
    C(duration_ms,    Float64,  FIX3,  1) \
    C(cpu_user_ms,    Float64,  FIX3,  1) \
    C(cpu_sys_ms,     Float64,  FIX3,  1) \
    C(memory_peak_mb, Float64,  FIX2,  1) \
    C(wp,             UInt8,    U64,   1) \
    C(app,            String,   STR,   1) \
    C(profiled,       UInt8,    BOOL,  1) \
    C(docroot,        String,   STR,   1) \
    C(n1,             UInt8,    BOOL,  1) \
    C(level,          String,   LEVEL, 1) \
    C(php_ver,        String,   STR,   1) \
    C(db_count,       UInt32,   U64,   1) \
    C(db_ms,          Float64,  FIX3,  1) \
    C(http_count,     UInt32,   U64,   1) \
    C(http_ms,        Float64,  FIX3,  1) \
    C(file_count,     UInt32,   U64,   1) \
    C(file_ms,        Float64,  FIX3,  1) \
    C(redis_count,    UInt32,   U64,   1) \
    C(redis_ms,       Float64,  FIX3,  1) \
    C(prof_overflow,  UInt8,    BOOL,  1) \
    N(marks,                           1) \
    N(errors,                          1) \
    N(exception,                       3) \
    N(queries,                         1) \
    N(http_calls,                      1) \
    N(components,                      1)

#define OMBRIX_TRACE_ENTRY_COLUMNS_marks(E) \
    E(n,       String,  STR,  name,     1) \
    E(t,       Float64, FIX3, t,        1)

#define OMBRIX_TRACE_ENTRY_COLUMNS_errors(E) \
    E(type,    String,  STR,  type,     1) \
    E(msg,     String,  STR,  msg,      1) \
    E(t,       Float64, FIX3, t,        1) \
    E(file,    String,  STR,  file,     2) \
    E(line,    UInt32,  U64,  line,     2)

#define OMBRIX_TRACE_ENTRY_COLUMNS_exception(E) \
    E(kind,     String, STR,  kind,        3) \
    E(class,    String, STR,  cls,         3) \
    E(msg,      String, STR,  msg,         3) \
    E(file,     String, STR,  file,        3) \
    E(line,     UInt32, U64,  line,        3) \
    E(previous, String, PREV, prev_first,  3) \
    E(frames,   String, XBT,  frame_first, 3)

#define OMBRIX_TRACE_ENTRY_COLUMNS_queries(E) \
    E(sql,     String,  STR,  sql,      1) \
    E(ms,      Float64, FIX3, ms,       1) \
    E(t,       Float64, FIX3, t,        1) \
    E(rows,    UInt64,  U64,  rows,     1) \
    E(src,     UInt8,   U64,  src,      1) \
    E(bt,      String,  BT,   bt_first, 1)

#define OMBRIX_TRACE_ENTRY_COLUMNS_http_calls(E) \
    E(url,     String,  STR,  url,      1) \
    E(ms,      Float64, FIX3, ms,       1) \
    E(status,  UInt16,  U64,  status,   1) \
    E(t,       Float64, FIX3, t,        1) \
    E(bt,      String,  BT,   bt_first, 1)

#define OMBRIX_TRACE_ENTRY_COLUMNS_components(E) \
    E(name,    String,  STR,  name,     1) \
    E(ms,      Float64, FIX3, ms,       1) \
    E(incl_ns, UInt64,  U64,  incl_ns,  1) \
    E(self_ns, UInt64,  U64,  self_ns,  1) \
    E(calls,   UInt64,  U64,  calls,    1) \
    E(pct,     Float64, FIX1, pct,      1)
// clang-format on

/* For the columns a user of the list does not need. */
#define OMBRIX_TRACE_SKIP(...)

#endif
