/*
 * Builds the weighted mix of requests together with the answer each one must get. make_plan opens
 * a target per service and instance, gives it the shared cases through add_common, then adds ping,
 * broker or fault cases on top. A case holds two closures that take the same request id: one
 * writes the bytes to send, the other the expected answer, so both must derive everything from
 * that id in the same way. Broker requests carry a "zk.<kind>." marker inside a parameter, and the
 * mock provider reads it to choose how its answer ends. Sealing comes last, since draws use the
 * cumulative weights it computes.
 */
#include "plan.hpp"

#include <cstdio>
#include <optional>
#include <utility>

namespace zelk::soak {

std::string rpc_http(std::string_view body, std::string_view content_type) {
  std::string out = "POST /rpc HTTP/1.1\r\nHost: localhost\r\n";
  if (!content_type.empty()) out.append("Content-Type: ").append(content_type).append("\r\n");
  // The length must equal the body's byte count, or on a keep-alive connection the server would
  // take part of the next request as body, or part of this body as a request.
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
  return out;
}

// Method and params are pasted in as they stand, so params must already be valid JSON. For id 7,
// "ping.ping" and no params this gives {"jsonrpc":"2.0","id":7,"method":"ping.ping"}.
std::string call(std::uint64_t id, std::string_view method, std::string_view params) {
  std::string b = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"";
  b.append(method).append("\"");
  if (!params.empty()) b.append(",\"params\":").append(params);
  b.append("}");
  return b;
}

namespace {

// The members stand in alphabetical order because the answer is compared byte for byte; the result
// is raw JSON and must match the server's own spacing and order too.
std::string ok_body(std::uint64_t id, std::string_view result) {
  return "{\"id\":" + std::to_string(id) +
         ",\"jsonrpc\":\"2.0\",\"result\":" + std::string(result) + "}";
}

// Escapes only quotes and backslashes, so the text passed in must hold no control characters.
std::string json_str(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Here "error" sorts ahead of "id". The message goes through json_str, so callers pass it
// unescaped, unlike the result of ok_body.
std::string err_body(std::uint64_t id, int code, std::string_view message) {
  return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":" + json_str(message) +
         "},\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\"}";
}

constexpr std::string_view json_ct = "application/json";
constexpr std::string_view text_ct = "text/plain; charset=utf-8";

// "2026-12-17T02:24:35.071968147+00:00": a fraction of 0, 3, 6 or 9 digits, as few as the
// nanoseconds need (a fraction that ends in three zeros is written shorter).
bool is_timestamp(std::string_view t) {
  // A 'd' matches one digit and other characters match themselves. The pattern has 19 characters
  // and the zone 6, so the shortest timestamp has 25.
  const std::string_view pattern = "dddd-dd-ddTdd:dd:dd";
  const std::string_view zone = "+00:00";
  // The length test must come first: it keeps the subtractions here and below from wrapping, and
  // the index into t within bounds.
  if (t.size() < pattern.size() + zone.size() || t.substr(t.size() - zone.size()) != zone)
    return false;
  auto digits = [](std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == 'd' ? !digits(t.substr(i, 1)) : t[i] != pattern[i]) return false;
  }
  // What lies between the seconds and the zone, dot included: the 35-character example above
  // leaves 35 - 19 - 6 = 10 characters, ".071968147".
  std::string_view fraction = t.substr(pattern.size(), t.size() - pattern.size() - zone.size());
  if (fraction.empty()) return true;
  if (fraction[0] != '.') return false;
  fraction.remove_prefix(1);
  // Nine digits such as 071968000 pass this test but fail the last one, since 071968 says the
  // same; three digits pass there even as 000.
  if (fraction.size() != 3 && fraction.size() != 6 && fraction.size() != 9) return false;
  if (!digits(fraction)) return false;
  // Shortest form: a longer fraction never ends in "000".
  return fraction.size() == 3 || fraction.substr(fraction.size() - 3) != "000";
}

// An answer expected byte for byte.
Expect exact(std::string body, std::string_view ct = json_ct, unsigned status = 200) {
  Expect e;
  e.status = status;
  e.content_type = std::string(ct);
  e.body = std::move(body);
  return e;
}

// The description routes, refusals and JSON-RPC framing every service shares.
void add_common(Target& t, const References& refs, const std::string& svc_name) {
  // Copied out for the closures below: t refers to an element of plan.targets, which moves when
  // the vector grows, so a closure must not hold on to it.
  const int inst = t.instance, svc = t.svc;
  const std::string name = "zelk_broker_" + svc_name;
  const std::string health = R"({"service":")" + name + R"(","status":"ok","version":"0.1.0"})";
  // The description and title are pasted in unescaped, so they must already be fit for the inside
  // of a JSON string.
  const std::string discovery = R"({"description":")" + descr[svc].manifest + R"(","name":")" +
                                name + R"(","protocol":"openrpc","title":")" + descr[svc].title +
                                R"(","version":"0.1.0"})";
  // The bytes are built once and captured by value; the closure ignores the id and sends the same
  // request each time.
  auto get = [](std::string_view method, std::string_view path) {
    std::string r(method);
    r.append(" ").append(path).append(" HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return [r](std::uint64_t) { return r; };
  };
  // The fields of a case are name, weight, head, special, request and expect. A weight counts only
  // against the other cases of the same target.
  t.cases.push_back({"health", 20, false, Special::None, get("GET", "/health"),
                     [health](std::uint64_t) { return exact(health); }});
  // HTTP sends no body in answer to HEAD, yet the expectation holds the body of the GET; the head
  // flag marks the difference.
  t.cases.push_back({"head health", 2, true, Special::None, get("HEAD", "/health"),
                     [health](std::uint64_t) { return exact(health); }});
  t.cases.push_back({"zelkservice.json", 10, false, Special::None,
                     get("GET", "/.well-known/zelkservice.json"),
                     [discovery](std::uint64_t) { return exact(discovery); }});
  // The document is looked up when the expectation is asked for, not while the plan is built, and
  // by instance, as each has its own reference.
  t.cases.push_back({"openrpc.json", 4, false, Special::None, get("GET", "/openrpc.json"),
                     [&refs, inst, svc](std::uint64_t) { return exact(refs.openrpc[inst][svc]); }});
  t.cases.push_back({"rpc.discover", 4, false, Special::None,
                     [](std::uint64_t id) { return rpc_http(call(id, "rpc.discover", "")); },
                     [&refs, inst, svc](std::uint64_t id) {
                       // The stored tail begins right after the id, so an id of any length fits:
                       // for 42 the answer is {"id":42 followed by the tail.
                       return exact("{\"id\":" + std::to_string(id) +
                                    refs.discover_tail[inst][svc]);
                     }});
  t.cases.push_back({"404 path", 4, false, Special::None, get("GET", "/nowhere?x=1"),
                     [](std::uint64_t) { return exact("", "", 404); }});
  t.cases.push_back(
      {"405 GET /rpc", 3, false, Special::None, get("GET", "/rpc"), [](std::uint64_t) {
         Expect e = exact("", "", 405);
         e.allow = "POST";
         return e;
       }});
  t.cases.push_back(
      {"405 DELETE /health", 2, false, Special::None, get("DELETE", "/health"), [](std::uint64_t) {
         Expect e = exact("", "", 405);
         e.allow = "GET,HEAD";
         return e;
       }});
  // Odd ids send an opening brace that is never closed, even ids a bare x. Request and expectation
  // must test the id alike, or each would be checked against the other's error text.
  t.cases.push_back(
      {"400 bad JSON", 4, false, Special::None,
       [](std::uint64_t id) { return rpc_http(id % 2 ? "{" : "x"); },
       [](std::uint64_t id) {
         return exact(id % 2 ? "Failed to parse the request body as JSON: EOF while parsing an "
                               "object at line 1 column 1"
                             : "Failed to parse the request body as JSON: expected value at line "
                               "1 column 1",
                      text_ct, 400);
       }});
  // The body is valid JSON here but not a valid call. In {"method":5} the 5 is the eleventh
  // character, hence column 11; in {} the object ends at column 2.
  t.cases.push_back(
      {"422 wrong shape", 4, false, Special::None,
       [](std::uint64_t id) { return rpc_http(id % 2 ? "{}" : "{\"method\":5}"); },
       [](std::uint64_t id) {
         return exact(id % 2 ? "Failed to deserialize the JSON body into the target type: "
                               "missing field `method` at line 1 column 2"
                             : "Failed to deserialize the JSON body into the target type: "
                               "method: invalid type: integer `5`, expected a string at line 1 "
                               "column 11",
                      text_ct, 422);
       }});
  t.cases.push_back({"415 content type", 4, false, Special::None,
                     [](std::uint64_t id) {
                       // The body is a well-formed call, so only the header can cause the refusal:
                       // odd ids send the wrong type, even ids leave the header out.
                       return rpc_http(call(id, "ping.ping", ""), id % 2 ? "text/plain" : "");
                     },
                     [](std::uint64_t) {
                       return exact("Expected request with `Content-Type: application/json`",
                                    text_ct, 415);
                     }});
  // Declared beyond what the server drains: refused, then closed without reading a byte.
  t.cases.push_back({"413 oversized (declared)", 1, false, Special::None,
                     [](std::uint64_t) {
                       return std::string(
                           "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                           "application/json\r\nContent-Length: 8000000\r\n\r\n{\"jsonrpc\"");
                     },
                     [](std::uint64_t) {
                       Expect e = exact("Failed to buffer the request body: length limit exceeded",
                                        text_ct, 413);
                       // Only 10 of the 8000000 declared bytes are sent, so the connection has no
                       // known point where a next request could start.
                       e.closes = true;
                       return e;
                     }});
  // The control byte is not allowed in an HTTP method name. The space after \x01 also ends the
  // escape, which would otherwise take in further hex digits.
  t.cases.push_back({"400 garbage request line", 1, false, Special::None,
                     [](std::uint64_t) { return std::string("BLAH\x01 / HTTP/1.1\r\n\r\n"); },
                     [](std::uint64_t) {
                       Expect e = exact("", "", 400);
                       e.closes = true;
                       return e;
                     }});
  // -32601 is JSON-RPC's code for an unknown method. The refusal still comes with HTTP status 200
  // and echoes the id.
  t.cases.push_back(
      {"unknown method", 3, false, Special::None,
       [svc_name](std::uint64_t id) { return rpc_http(call(id, svc_name + ".nope", "{}")); },
       [svc_name](std::uint64_t id) {
         return exact(err_body(id, -32601, "Method not found: " + svc_name + ".nope"));
       }});
  // Sends 14 of the 100 declared body bytes, so no answer is due. The expectation is an empty
  // function, and calling it would throw; code that runs a case must look at special first.
  t.cases.push_back({"half request",
                     1,
                     false,
                     Special::HalfRequest,
                     [](std::uint64_t) {
                       return std::string(
                           "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                           "application/json\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\":\"2.");
                     },
                     {}});
}

// A broker method and its parameters, and how the request names the mock's script.
struct BrokerCall {
  std::string method;
  // Gets the marker with the request id appended and returns the params object as JSON text.
  std::function<std::string(const std::string& marker)> params;
  // Raw JSON, pasted into the expected answer as it stands.
  std::string ok_result;
  std::string path;  // the provider path after the origin prefix, for error texts
};

// The error texts that differ between services; those with a common form are written out in
// add_broker.
struct BrokerErrors {
  std::string cutbody;  // message for a body cut mid-way
  std::string e500;
  std::optional<std::string> nonjson;  // nullopt: a non-JSON page is a success
};

// Adds the same set of scripted outcomes for each call, then one missing-parameter case for the
// first. The list must not be empty, and origin must include the service's prefix, as it is joined
// to each path to form the URL in error texts.
void add_broker(Target& t, const std::vector<BrokerCall>& calls, const BrokerErrors& errs,
                const std::string& origin) {
  for (const BrokerCall& c : calls) {
    // Takes the marker now and the id later: "zk.slow." with id 42 puts zk.slow.42 into the
    // parameters. The call is captured by value because the list passed in is a temporary that is
    // gone before the closure runs.
    auto req = [c](const std::string& marker) {
      return [c, marker](std::uint64_t id) {
        return rpc_http(call(id, c.method, c.params(marker + std::to_string(id))));
      };
    };
    auto ok = [c](std::uint64_t id) { return exact(ok_body(id, c.ok_result)); };
    // Provider failures come back as JSON-RPC internal errors, code -32603, with HTTP status 200.
    auto fail = [](std::string message) {
      return [message](std::uint64_t id) { return exact(err_body(id, -32603, message)); };
    };
    // Error texts are expected to name the URL without any query string.
    const std::string url = origin + c.path;
    t.cases.push_back({c.method + " ok", 40, false, Special::None, req("zk.ok."), ok});
    // This case and the next two change only the provider's timing, so they expect the same bytes
    // as the plain success.
    t.cases.push_back({c.method + " slow", 4, false, Special::None, req("zk.slow."), ok});
    t.cases.push_back({c.method + " trickled", 3, false, Special::None, req("zk.trickle."), ok});
    t.cases.push_back({c.method + " random delay", 6, false, Special::None, req("zk.jitter."), ok});
    // With no response head the request itself fails and the text names the URL; in the next case
    // the head has arrived, so the failure belongs to reading the body.
    t.cases.push_back({c.method + " cut before head", 3, false, Special::None, req("zk.cuthead."),
                       fail("Request failed: error sending request for url (" + url + ")")});
    t.cases.push_back(
        {c.method + " cut body", 3, false, Special::None, req("zk.cutbody."), fail(errs.cutbody)});
    if (errs.nonjson) {
      t.cases.push_back({c.method + " non-JSON", 3, false, Special::None, req("zk.nonjson."),
                         fail(*errs.nonjson)});
    } else {
      // The page is passed through as content with the provider's status. It is pasted in
      // unescaped, so it must need no JSON escapes.
      std::string page = R"({"content":")" + provider::not_json + R"(","status_code":200})";
      t.cases.push_back({c.method + " non-JSON", 3, false, Special::None, req("zk.nonjson."),
                         [page](std::uint64_t id) { return exact(ok_body(id, page)); }});
    }
    t.cases.push_back(
        {c.method + " 500", 3, false, Special::None, req("zk.e500."), fail(errs.e500)});
    t.cases.push_back({c.method + " redirect loop", 2, false, Special::None, req("zk.loop."),
                       fail("Request failed: error following redirect for url (" + url + ")")});
    // The client drops the connection while the provider is still holding back its answer, so this
    // case and the next have no expectation to call.
    t.cases.push_back(
        {c.method + " client leaves", 1, false, Special::Hangup, req("zk.hang."), {}});
    t.cases.push_back(
        {c.method + " client leaves mid-body", 1, false, Special::Hangup, req("zk.slowbody."), {}});
  }
  // A missing required parameter is answered before any call.
  const BrokerCall& first = calls.front();
  // Works out which parameter the first call cannot do without: "url" for the scrape methods,
  // "query" for the searches.
  std::string required = first.method == "exa.get_content" || first.method == "exa.search"
                             ? "query"
                             : (first.method.find("scrape") != std::string::npos ? "url" : "query");
  t.cases.push_back({first.method + " missing param", 3, false, Special::None,
                     [first](std::uint64_t id) { return rpc_http(call(id, first.method, "{}")); },
                     [required](std::uint64_t id) {
                       return exact(
                           err_body(id, -32602, "Missing required parameter: '" + required + "'"));
                     }});
}

// The order matters: add_broker takes the first entry for its missing-parameter case, and the
// fault instance picks its call by index.
std::vector<BrokerCall> exa_calls() {
  return {
      {"exa.search",
       [](const std::string& m) {
         return R"({"query":"unix domain sockets )" + m + R"(","num_results":1})";
       },
       provider::exa_search_result, "/search"},
      {"exa.get_content",
       [](const std::string& m) { return R"({"urls":["https://example.com/)" + m + R"("]})"; },
       provider::exa_contents_result, "/contents"},
  };
}

// With serper set, each kind of search has its own provider path; otherwise all three share
// /search. Index 1 must stay the image search, since the fault instance expects /images in its
// error text.
std::vector<BrokerCall> search_calls(const std::string& svc, bool serper) {
  auto q = [](const std::string& m) {
    return R"({"query":"sockets )" + m + R"(","num_results":1})";
  };
  return {
      {svc + ".search", q, provider::web_result, "/search"},
      {svc + ".search_images", q, provider::images_result, serper ? "/images" : "/search"},
      {svc + ".search_news", q,
       serper ? provider::serper_news_result : provider::serpapi_news_result,
       serper ? "/news" : "/search"},
  };
}

// The marker travels at the end of the page address to be scraped, so it reaches the mock inside
// the provider request.
std::vector<BrokerCall> scrape_calls(const std::string& svc) {
  return {
      {svc + ".scrape",
       [](const std::string& m) {
         return R"({"url":"https://example.com/)" + m + R"(","country":"de"})";
       },
       provider::page_result, svc == "scraperapi" ? "/" : "/scrape"},
  };
}

// Used for a cut body as well as for a non-JSON page, by the services that decode the provider's
// answer as JSON.
const std::string decode_fail = "Failed to parse response: error decoding response body";

// The answer holds the server's current time, which can't be predicted, so these cases check a
// shape instead of an exact body.
void add_ping(Target& t) {
  auto pong = [](std::optional<std::string> message) {
    return [message](std::uint64_t id) {
      Expect e;
      e.content_type = std::string(json_ct);
      std::string head = "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":{";
      // The id is appended to the echoed message, so an answer meant for another request fails.
      // The text is held unescaped here, and json_str brings back the escapes that the request
      // used.
      if (message) head += "\"message\":" + json_str(*message + std::to_string(id)) + ",";
      head += "\"pong\":true,\"timestamp\":\"";
      e.shape = [head](std::string_view body) {
        // substr shortens itself when the body is too short, so a cut answer compares unequal
        // instead of throwing.
        if (body.substr(0, head.size()) != head) return false;
        body.remove_prefix(head.size());
        // Four is the closing three characters plus at least one of timestamp; what remains
        // between head and tail must be the timestamp alone.
        if (body.size() < 4 || body.substr(body.size() - 3) != "\"}}") return false;
        return is_timestamp(body.substr(0, body.size() - 3));
      };
      return e;
    };
  };
  t.cases.push_back(
      {"ping.ping message", 60, false, Special::None,
       [](std::uint64_t id) {
         return rpc_http(
             call(id, "ping.ping", R"({"message":"hello \"soak\" )" + std::to_string(id) + "\"}"));
       },
       pong("hello \"soak\" ")});
  t.cases.push_back({"ping.ping bare", 20, false, Special::None,
                     [](std::uint64_t id) { return rpc_http(call(id, "ping.ping", "")); },
                     pong(std::nullopt)});
  t.cases.push_back({"ping.ping chunked body", 3, false, Special::None,
                     [](std::uint64_t id) {
                       std::string body = call(id, "ping.ping", "");
                       // Neither half may be empty, as a chunk of size 0 ends the body. For id 7
                       // the call has 45 bytes, split into 22 and 23, and the size lines read 16
                       // and 17 in hex.
                       std::string half = body.substr(0, body.size() / 2),
                                   rest = body.substr(body.size() / 2);
                       char a[16], b[16];
                       std::snprintf(a, sizeof a, "%zx\r\n", half.size());
                       std::snprintf(b, sizeof b, "%zx\r\n", rest.size());
                       return "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                              "application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string(a) + half + "\r\n" + b + rest + "\r\n0\r\n\r\n";
                     },
                     pong(std::nullopt)});
  // A message that isn't a string is treated as if it were absent: the expected answer has no
  // message member and is not an error.
  t.cases.push_back(
      {"ping.ping non-string message", 5, false, Special::None,
       [](std::uint64_t id) { return rpc_http(call(id, "ping.ping", R"({"message":5})")); },
       pong(std::nullopt)});
}

}  // namespace

Plan make_plan(const References& refs, const Origins& o) {
  Plan plan;
  // The reference returned is valid only until the next target is added, so finish filling one
  // target before opening another.
  auto target = [&](int inst, int svc, unsigned weight) -> Target& {
    plan.targets.push_back(Target{inst, svc, weight, {}, {}});
    add_common(plan.targets.back(), refs, service_names[svc]);
    return plan.targets.back();
  };
  // Main instance.
  add_ping(target(0, Ping, 200));
  add_broker(target(0, Exa, 180), exa_calls(),
             {decode_fail, "API error: 500 Internal Server Error - " + provider::boom, decode_fail},
             o.https + "/exa");
  add_broker(target(0, Serpapi, 150), search_calls("serpapi", false),
             {decode_fail, "API error: 500 Internal Server Error", decode_fail},
             o.https + "/serpapi");
  add_broker(target(0, Serper, 150), search_calls("serper", true),
             {decode_fail, "API error: 500 Internal Server Error", decode_fail},
             o.https + "/serper");
  // The one service whose non-JSON page counts as a success, hence nullopt; its cut body fails
  // while being read, not decoded.
  add_broker(
      target(0, Scraperapi, 100), scrape_calls("scraperapi"),
      {"Failed to read response: error decoding response body", "API error: 500", std::nullopt},
      o.https + "/scraperapi");
  add_broker(target(0, Scrapfly, 100), scrape_calls("scrapfly"),
             {decode_fail, "API error: 500 - " + provider::boom, decode_fail},
             o.https + "/scrapfly");

  // Fault instance: every broker call ends one way, whatever the request names.
  auto fault = [&](int svc, unsigned weight, const BrokerCall& c,
                   std::function<Expect(std::uint64_t)> expect, const std::string& name) {
    // The marker asks for a plain success, so the outcome comes from the instance's setup and not
    // from the script. With weight 200 against 67 for the shared cases, about three draws in four
    // make the broker call.
    Target& t = target(1, svc, weight);
    t.cases.push_back({c.method + " " + name, 200, false, Special::None,
                       [c](std::uint64_t id) {
                         return rpc_http(
                             call(id, c.method, c.params("zk.ok." + std::to_string(id))));
                       },
                       std::move(expect)});
  };
  auto fail = [](std::string message) {
    return [message](std::uint64_t id) { return exact(err_body(id, -32603, message)); };
  };
  fault(Exa, 30, exa_calls()[0],
        fail("Request failed: error sending request for url (" + o.https + "/exa/search)"),
        "untrusted certificate");
  fault(Serpapi, 10, search_calls("serpapi", false)[0],
        fail("SERPAPI_API_KEYS environment variable not set"), "missing key");
  // Index 1 is the image search, which is why the URL ends in /images.
  fault(Serper, 30, search_calls("serper", true)[1],
        fail("Request failed: error sending request for url (" + o.closed_https + "/images)"),
        "refused (https)");
  // The only fault case that expects a success.
  fault(
      Scraperapi, 15, scrape_calls("scraperapi")[0],
      [](std::uint64_t id) { return exact(ok_body(id, provider::page_result)); }, "plain http");
  fault(Scrapfly, 15, scrape_calls("scrapfly")[0],
        fail("Request failed: error sending request for url (" + o.closed_http + "/scrape)"),
        "refused (http)");
  // Must follow the last target. The weights add up to 880 for the main instance and 100 for the
  // fault one, so a draw is taken modulo 980: 199 still lands on ping, 200 on the next target.
  plan.seal();
  return plan;
}

}  // namespace zelk::soak
