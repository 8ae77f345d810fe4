/*
 * Turns the route table into a matcher and plans how each request is answered. Rows are grouped by
 * path at construction; planning then takes the admission decision, finds the most specific path,
 * picks the method and returns a handler with its body limits. Paths that match no route go to the
 * fallback, whatever the admission decision was. For device routes the returned handler first runs
 * the route's early refusal and the device check, which may finish on another thread. Answers of
 * matched routes are traced, and those not given by the authentication layer are decorated too.
 */
#include "api/router/router.hpp"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>

#include "api/error_response.hpp"
#include "api/router/auth_layer.hpp"
#include "runtime/blocking_pool.hpp"
#include "auth/access.hpp"
#include "env/settings.hpp"
#include "logging/logging.hpp"

namespace kelmora::api::routes {
namespace {

constexpr std::string_view kTraceTarget = "kelmora::http";

// The pieces are views into the given path, which must outlive them. A trailing slash yields a
// last empty piece, so "/a/" gives "a" and "", and "/" gives one empty piece; a path without a
// leading slash gives none.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// None means a malformed escape. Callers decode after splitting, so "%2F" puts a slash into a
// parameter without starting a new segment; "+" stays a plus here, unlike in query values.
std::optional<std::string> percent_decode(std::string_view raw) {
  auto checked = boost::urls::make_pct_string_view(raw);
  if (!checked) return std::nullopt;
  return checked->decode();
}

//! A route's body deadline. The test setting `KELMORA_TEST_BODY_DEADLINE_MS` lengthens every
//! one (never below the route's own, at most 600000 ms), so that a test holding many bodies while
//! it floods the service does not depend on how fast a loaded machine gets through the flood.
std::optional<std::chrono::seconds> body_deadline_of(std::optional<std::chrono::seconds> route) {
  if (!route) return route;
  const auto own = static_cast<std::uint32_t>(std::chrono::milliseconds(*route).count());
  const auto ms = env::clamped_number("KELMORA_TEST_BODY_DEADLINE_MS", own, own, 600000);
  // Rounding up keeps the deadline from falling below the milliseconds asked for: 10500 ms becomes
  // 11 s.
  return std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(ms));
}

}  // namespace

// One distinct path with the methods registered for it. Its string views point into the route
// table, whose paths are literals, so they stay valid.
struct Router::Entry {
  struct Segment {
    enum Kind { Literal, Param, Rest } kind;
    std::string_view text;  // literal text or parameter name
  };
  struct Method {
    std::string_view method;
    std::size_t body_limit;
    std::optional<std::chrono::seconds> body_deadline;
    BodySinkFunction body_sink;
    RouteFunction handler;
    DeviceNeed device_need;
    EarlyRefusalFunction early_refusal;
  };
  std::string_view path;
  std::vector<Segment> segments;
  std::vector<Method> methods;

  // Specificity per segment for choosing between several matches (literal > param > rest).
  std::optional<std::vector<int>> match(const std::vector<std::string_view>& parts,
                                        std::map<std::string, std::string, std::less<>>& params) const {
    // Parameters are added while matching goes on, so a failed match can leave some behind; the
    // caller passes a fresh map for each entry.
    std::vector<int> score;
    std::size_t i = 0;
    for (const auto& segment : segments) {
      if (segment.kind == Segment::Rest) {
        // The rest may be empty: "/prefix/" names the prefix's own folder.
        if (i >= parts.size()) return std::nullopt;
        std::string rest;
        for (std::size_t k = i; k < parts.size(); ++k) {
          if (k > i) rest += '/';
          rest += parts[k];
        }
        // The remaining pieces are joined before decoding: "/api/metro/8081/a/b" gives the path
        // "a/b". "/api/metro/8081" has no piece left and does not match the rest form.
        auto decoded = percent_decode(rest);
        if (!decoded) return std::nullopt;
        params.emplace(std::string(segment.text), std::move(*decoded));
        score.push_back(0);
        return score;
      }
      if (i >= parts.size()) return std::nullopt;
      if (segment.kind == Segment::Literal) {
        // Literals are compared as sent, without decoding, so "/api/%68ealth" is not
        // "/api/health".
        if (parts[i] != segment.text) return std::nullopt;
        score.push_back(2);
      } else {
        // An empty piece never fills a parameter, so "/api/simulators//state" does not reach a
        // handler with an empty udid.
        if (parts[i].empty()) return std::nullopt;
        auto decoded = percent_decode(parts[i]);
        if (!decoded) return std::nullopt;
        params.emplace(std::string(segment.text), std::move(*decoded));
        score.push_back(1);
      }
      ++i;
    }
    if (i != parts.size()) return std::nullopt;
    return score;
  }

  // The first fitting method in registration order wins, and HEAD is served by a GET route.
  const Method* find_method(std::string_view method) const {
    for (const auto& m : methods)
      if (m.method == "ANY" || m.method == method || (method == "HEAD" && m.method == "GET")) return &m;
    return nullptr;
  }

  // For a path with GET and POST rows this gives "GET,HEAD,POST", in line with the HEAD rule of
  // the method lookup.
  std::string allow_header() const {
    std::string allow;
    for (const auto& m : methods) {
      if (!allow.empty()) allow += ',';
      allow += m.method;
      if (m.method == "GET") allow += ",HEAD";
    }
    return allow;
  }
};

// Defined here, where Entry is complete, because the router owns its entries through unique_ptr.
Router::~Router() = default;

std::vector<RouteRow> missing_routes() {
  std::vector<RouteRow> missing;
  for (const auto& row : kRouteTable)
    if (row.handler == nullptr) missing.push_back(row);
  return missing;
}

std::shared_ptr<Router> router(AppState state, http::Handler fallback) {
  std::shared_ptr<Router> r(new Router());
  r->state_ = std::make_shared<const AppState>(std::move(state));
  r->fallback_ = std::move(fallback);
  for (const auto& row : kRouteTable) {
    if (row.handler == nullptr) continue;
    Router::Entry* entry = nullptr;
    // Rows with the same path share one entry, so a request with an unsupported method can be told
    // from an unknown path.
    for (auto& e : r->entries_)
      if (e->path == row.path) entry = e.get();
    if (entry == nullptr) {
      r->entries_.push_back(std::make_unique<Router::Entry>());
      entry = r->entries_.back().get();
      entry->path = row.path;
      for (auto part : split_segments(row.path)) {
        using Seg = Router::Entry::Segment;
        // The braces are cut off by length: "{*path}" has 7 characters and keeps 4 from index 2,
        // "{udid}" has 6 and keeps 4 from index 1.
        if (part.starts_with("{*")) entry->segments.push_back({Seg::Rest, part.substr(2, part.size() - 3)});
        else if (part.starts_with("{")) entry->segments.push_back({Seg::Param, part.substr(1, part.size() - 2)});
        else entry->segments.push_back({Seg::Literal, part});
      }
    }
    entry->methods.push_back(
        {row.method, row.body_limit, body_deadline_of(row.body_deadline), row.body_sink, row.handler, row.device_need, row.early_refusal});
  }
  for (const auto& entry : r->entries_) {
    // The list of first segments is a quick filter that holds only if every path starts with a
    // literal. One that does not empties the list, which turns the filter off in the plan.
    if (entry->segments.empty() || entry->segments.front().kind != Router::Entry::Segment::Literal) {
      r->first_literals_.clear();
      break;
    }
    auto first = entry->segments.front().text;
    if (std::find(r->first_literals_.begin(), r->first_literals_.end(), first) == r->first_literals_.end())
      r->first_literals_.push_back(first);
  }
  return r;
}

http::RoutePlan Router::plan(const http::Request& head) const {
  auto decision = admit_request(*state_, head);
  const bool token_free = !decision.token_presented;

  if (!first_literals_.empty()) {
    std::string_view path = head.path;
    bool may_match = path.starts_with('/');
    if (may_match) {
      // For "/api/health" the next slash is at 4, so 3 characters give "api". With no second slash
      // the count is huge and substr stops at the end.
      auto first = path.substr(1, path.find('/', 1) - 1);
      may_match = std::find(first_literals_.begin(), first_literals_.end(), first) != first_literals_.end();
    }
    if (!may_match) return {0, fallback_, std::nullopt, nullptr, token_free};
  }

  auto parts = split_segments(head.path);
  const Entry* best = nullptr;
  std::vector<int> best_score;
  std::map<std::string, std::string, std::less<>> best_params;
  for (const auto& entry : entries_) {
    std::map<std::string, std::string, std::less<>> params;
    auto score = entry->match(parts, params);
    // Scores compare from the left, so the earliest differing segment decides: {2,2,2} beats
    // {2,2,1}. On a tie the entry registered first stays.
    if (score && (best == nullptr || *score > best_score)) {
      best = entry.get();
      best_score = std::move(*score);
      best_params = std::move(params);
    }
  }
  if (best == nullptr) return {0, fallback_, std::nullopt, nullptr, token_free};

  // Trace: one span per routed request. The query is never logged (it may carry a token).
  auto started = std::chrono::steady_clock::now();
  logging::debug(kTraceTarget, "started processing request method={} path={}", head.method, head.path);
  auto trace = [started](http::Response response) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    logging::debug(kTraceTarget, "finished processing request latency={} us status={}", micros.count(), response.status);
    return response;
  };

  auto state = state_;
  // Refusals and preflights are answered only after a path matched but before the method is looked
  // up, so a refused request never learns the allowed methods from a 405.
  if (decision.immediate) {
    auto response = std::move(*decision.immediate);
    return {0, [response, trace](http::Request, http::Responder respond) { respond(trace(response)); }};
  }
  // The decoration refers to the configuration inside the state, so the state is captured with it
  // to keep that reference valid until a late answer is sent.
  auto decorate = [state, decoration = decision.decoration, trace](http::Response response) {
    if (decoration) decoration(response);
    return trace(std::move(response));
  };
  const Entry::Method* method = best->find_method(head.method);
  if (method == nullptr) {
    auto response = http::Response::empty(405);
    response.headers.set("allow", best->allow_header());
    return {0, [response, decorate](http::Request, http::Responder respond) { respond(decorate(response)); }};
  }
  // Only a route that runs can hold its connection: the answers above (preflights, which never
  // carry the token, refusals, 405) are given at once.
  http::RoutePlan plan{method->body_limit, {}, method->body_deadline, nullptr, token_free};
  // The sink is made while planning, before the device check has run, and needs the path
  // parameters. They are copied here because the handler below still takes them.
  if (method->body_sink) {
    http::Request with_params = head;
    with_params.params = best_params;
    plan.body_sink = method->body_sink(*state, with_params);
  }
  plan.handler = [state, handler = method->handler, need = method->device_need, early = method->early_refusal,
                  decorate, params = std::move(best_params)](http::Request request, http::Responder respond) {
    request.params = params;
    // Refusals and device errors go through this mapped responder as well, so they get the same
    // decoration and trace as the handler's answer.
    auto layered = respond.map(decorate);
    // A body that could not be read is the handler's to answer, as every other body failure.
    auto udid = params.find("udid");
    if (udid == params.end() || need == DeviceNeed::Unchecked || request.body_error)
      return handler(*state, std::move(request), std::move(layered));
    // Reached only for a path with a udid whose device is checked; on other rows an early refusal
    // would not be called.
    if (early)
      if (auto refused = early(request)) return layered(std::move(*refused));
    run_on_known_device(state, udid->second, need, handler, std::move(request), std::move(layered));
  };
  return plan;
}

// Checks the device, then runs the handler or answers with the check's error. The request and
// responder move into shared storage because the check's callback may outlive this call.
void Router::run_on_known_device(const std::shared_ptr<const AppState>& state, const std::string& udid, DeviceNeed need,
                                 RouteFunction handler, http::Request request, http::Responder respond) {
  struct Pending {
    Pending(std::weak_ptr<const AppState> state, RouteFunction handler, http::Request request,
            http::Responder respond)
        : state(std::move(state)), handler(std::move(handler)), request(std::move(request)),
          respond(std::move(respond)) {}
    std::weak_ptr<const AppState> state;
    RouteFunction handler;
    http::Request request;
    http::Responder respond;
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> checking{true};
  };
  auto pending = std::make_shared<Pending>(state, handler, std::move(request), std::move(respond));
  // A check answered from the cache runs the handler here, as if there had been none; one that
  // ends on another thread (a listing's worker or its deadline thread) hands the handler to the
  // blocking pool, and its callback keeps the state weakly, never as its last holder.
  check_device(*state, udid, need, [pending, pool = state->blocking_pool](error::AppResult<void> checked) {
    if (!checked.ok()) {
      // An upload's file goes before the answer (other tasks may still hold the sink).
      if (pending->request.body_sink) pending->request.body_sink->discard();
      return pending->respond(error_response(checked.error()));
    }
    auto run = [pending] {
      // The state is locked for the length of the handler call; if it is already gone, the request
      // still gets an answer.
      auto state = pending->state.lock();
      if (!state) return pending->respond(error_response(error::AppError::internal("The service is stopping.")));
      pending->handler(*state, std::move(pending->request), pending->respond);
    };
    // Both tests are needed: another thread may answer while the check call is still running, and
    // this same thread may deliver the answer after that call has returned.
    if (pending->checking.load() && std::this_thread::get_id() == pending->caller) return run();
    pool->spawn(run, [pending] {
      pending->respond(error_response(error::AppError::internal("The service is stopping.")));
    });
  });
  // From here on a late callback goes to the pool, even if it arrives on the calling thread.
  pending->checking.store(false);
}

}  // namespace kelmora::api::routes
