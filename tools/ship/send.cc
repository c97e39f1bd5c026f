/*
 * INSERT over ClickHouse's HTTP interface (tools/clickhouse.h): the query
 * in the URL, the rows as a gzip body (Content-Encoding: gzip; 18.16
 * decompresses it with enable_http_compression=1), the credentials as HTTP
 * basic authentication. An answer other than 200 carries ClickHouse's own
 * message ("Code: 60, e.displayText() = DB::Exception: Table ... doesn't
 * exist"), handed on as it is.
 */
#include "tools/ship/ship.h"

namespace ombrix::ship {

sender::sender() = default;
sender::~sender() = default;

bool sender::init(const target &t, std::string *err)
{
    params_ = "enable_http_compression=1&query=" +
        clickhouse::url_escape("INSERT INTO " + t.database + "." + t.table + " FORMAT JSONEachRow");
    return http_.init(t.url, t.user, t.password, t.timeout_s,
                      {"Content-Encoding: gzip", "Content-Type: application/octet-stream"}, err);
}

long sender::send(const void *body, size_t len, std::string *err)
{
    return http_.post(params_, body, len, nullptr, nullptr, err);
}

} // namespace ombrix::ship
