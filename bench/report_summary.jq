# The report's summary computed by jq over the whole input (jq -s), for
# comparison with ombrix-report: per endpoint count, time, exact p50/p95/p99
# and max, 5xx and N+1 shares, mean statements and SQL time; statements by
# shape; external hosts; errors; components; ten rows each.
#   jq -s -f bench/report_summary.jq lines.jsonl
def pct($p): .[((($p / 100) * length) | ceil) - 1];
# Path segments that are plainly identifiers fold into {id}, as in the report.
def fold: (index("?") // length) as $q
  | (.[:$q] | split("/") | map(if test("^([0-9]+|[0-9a-fA-F]{16,}|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})$") then "{id}" else . end) | join("/")) + .[$q:];
def endpoint: .method + " " + .host + ((.uri_fp // .uri) | fold);
def host: if test("://") then (sub("^[^:]*://"; "") | sub("[/?#].*$"; "") | sub("^.*@"; "") | ascii_downcase) else . end;
map(select(type == "object" and (.duration_ms | type) == "number")) as $lines
| {
    requests: ($lines | length),
    endpoints: ($lines | group_by(endpoint)
      | map((map(.duration_ms) | sort) as $d | length as $n
        | {endpoint: (.[0] | endpoint), requests: $n, total_ms: ($d | add),
           p50: ($d | pct(50)), p95: ($d | pct(95)), p99: ($d | pct(99)), max: $d[-1],
           share_5xx: (map(select(.status >= 500)) | length / $n), share_n1: (map(.n1 // 0) | add / $n),
           mean_statements: (map(.db_count // 0) | add / $n), mean_sql_ms: (map(.db_ms // 0) | add / $n)})
      | sort_by(-.total_ms) | .[:10]),
    statements: ([$lines[] | .queries // [] | .[] | {s: (.sql | gsub("'[^']*'"; "'?'") | gsub("[0-9]+"; "?")), ms}]
      | group_by(.s) | map((map(.ms) | sort) as $d
        | {shape: .[0].s, count: length, total_ms: ($d | add), p95: ($d | pct(95))})
      | sort_by(-.total_ms) | .[:10]),
    hosts: ([$lines[] | .http_calls // [] | .[] | {h: (.url | host), ms, f: (.status == 0 or .status >= 500)}]
      | group_by(.h) | map({host: .[0].h, count: length, total_ms: (map(.ms) | add),
                           failed: (length as $n | (map(select(.f)) | length) / $n)})
      | sort_by(-.total_ms) | .[:10]),
    errors: ([$lines[] | .errors // [] | .[] | .type + " " + .msg] | group_by(.)
      | map({error: .[0], count: length}) | sort_by(-.count) | .[:10]),
    components: ([$lines[] | .components // [] | .[]] | group_by(.name)
      | map({name: .[0].name, incl_ms: (map(.incl_ns) | add / 1e6), self_ms: (map(.self_ns) | add / 1e6),
             calls: (map(.calls) | add)})
      | sort_by(-.incl_ms) | .[:10])
  }
