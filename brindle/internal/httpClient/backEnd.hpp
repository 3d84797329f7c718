#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

// Building blocks for calls to the suite's web application through Do:
//
//   Values q{{"cmd", {"svwrlogindetail"}}, {token, {"1"}}};
//   auto [response, err] = co_await Do(NewGetRequest(config::Get("vodeCGIURL"), q, sessionID));
//   auto [answer, bad] = DecodeObjectAnswer(response);   // 200 and a JSON object
//
// Parameters are encoded in ascending order of their names, each component
// percent-encoded as in a URL query (a space becomes "+"); the session ID travels
// in the cookie qzvSid, encoded the same way. The callers log with their own texts
// and keep credentials out of those lines.
namespace brindle::httpClient {

// Names with their values; a name may carry several values, sent in the given order.
using Values = std::map<std::string, std::vector<std::string>>;

std::string QueryEscape(std::string_view text);
// Decodes a query component ('+' is a blank). A bad escape fails with
// `invalid URL escape "%zz"`, unprintable bytes shown as \xNN.
Result<std::string> QueryUnescape(std::string_view text);
// "a=1&b=x+y", names ascending.
std::string EncodeValues(const Values& values);
// "qzvSid=<session ID percent-encoded>".
std::string SessionCookie(std::string_view sessionID);

// GET url?query (joined with "&" when the URL already has a query), with the
// session cookie when sessionID is non-empty.
Request NewGetRequest(const std::string& url, const Values& query, std::string_view sessionID);
// POST of the form, Content-Type application/x-www-form-urlencoded, with the session cookie.
Request NewFormPostRequest(const std::string& url, const Values& form, std::string_view sessionID);
// POST of a JSON text, Content-Type application/json.
Request NewJSONPostRequest(const std::string& url, std::string body);

// The answer's JSON object; any status other than 200 or a body that is not a
// JSON object is an error.
Result<mapper::Map> DecodeObjectAnswer(const Response& response);

}  // namespace brindle::httpClient
