/* A small, fixed set of trace lines with known answers, shared by the
 * output tests. */
#ifndef OMBRIX_TESTS_REPORT_FIXTURE_H
#define OMBRIX_TESTS_REPORT_FIXTURE_H

#include "tests/report/lines.h"

namespace report_test {

/* /checkout: 4 requests of 100, 200, 300, 400 ms, one of them 500, all N+1,
 * 10 statements each; /: 6 requests of 10 ms; an endpoint with a very long
 * path; two external hosts; an error whose message holds markup; two
 * components. */
inline void fill_fixture(ombrix::report::aggregator &agg)
{
    for (int i = 1; i <= 4; i++) {
        line_spec s;
        s.ts = 1766480000 + i;
        s.method = "POST";
        s.uri = "/checkout";
        s.ms = 100.0 * i;
        s.status = i == 4 ? 500 : 200;
        s.level = "full";
        s.n1 = true;
        s.db_count = 10;
        s.db_ms = 40;
        for (int q = 0; q < 10; q++)
            s.queries.push_back({"SELECT price FROM items WHERE id = " + std::to_string(q), 4.0});
        s.http_count = 1;
        s.http_ms = 20;
        s.http_calls = {{"https://pay.example/charge?order=" + std::to_string(i), 20, i == 4 ? 503u : 200u}};
        s.file_ms = 5;
        s.redis_ms = 5;
        s.errors = {{"E_WARNING", "Bad <script>alert(1)</script> & \"quote\""}};
        s.components = {{"plugin:shop", 60000000, 30000000, 120}, {"theme:storefront", 20000000, 15000000, 30}};
        feed(agg, line(s));
    }
    for (int i = 0; i < 6; i++) {
        line_spec s;
        s.ts = 1766480100 + i;
        s.uri = "/";
        s.ms = 10;
        s.http_count = 1;
        s.http_ms = 2;
        s.level = "normal";
        s.http_calls = {{"http://cache.example:8080/get", 2, 200}};
        feed(agg, line(s));
    }
    line_spec longest;
    longest.ts = 1766480200;
    longest.uri = "/a/really/long/path/that/goes/on/and/on/well/past/the/width/of/any/column/in/the/table/index.php";
    longest.ms = 1;
    feed(agg, line(longest));
}

} // namespace report_test

#endif
