/*
 * Answers requests for client files in two steps. The handler first tries the shared cache on the
 * calling thread; on a miss it moves the request into a lane of the blocking pool, which reads the
 * file with the same cache at hand. The access token accompanies a request only if its peer is
 * loopback and its host names this service.
 */
#include "main/static_fallback.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

#include "auth/access.hpp"
#include "auth/service_host.hpp"
#include "runtime/pool_lane.hpp"
#include "static_files/serve.hpp"

namespace kelmora::main {

namespace {
constexpr std::size_t kStaticFileReaders = 2;
}

http::Handler static_fallback(const config::Config& config, std::string client_root,
                              std::shared_ptr<runtime::BlockingPool> pool) {
  auto root = std::make_shared<const std::filesystem::path>(std::move(client_root));
  auto shared_config = std::make_shared<const config::Config>(config);
  auto lane = runtime::PoolLane::create(std::move(pool), kStaticFileReaders);
  auto cache = std::make_shared<static_files::FileCache>();
  return [root, shared_config, lane, cache](http::Request request, http::Responder respond) {
    std::optional<std::string_view> token_view;
    if (auth::peer_is_loopback(request.peer) && auth::host_names_service(*shared_config, request.headers))
      token_view = shared_config->access_token;
    if (auto cached = static_files::serve_static_prepared(*cache, *root, request.method, request.target, std::nullopt,
                                                          true, token_view)) {
      respond(std::move(*cached));
      return;
    }
    // The view points into `shared_config`, which the lane task does not capture, so the task gets
    // its own copy.
    std::optional<std::string> token;
    if (token_view) token = std::string(*token_view);
    // Moved only after the cache lookup, which still reads the method and target.
    auto shared = std::make_shared<http::Request>(std::move(request));
    lane->spawn(
        [root, shared, token, respond, cache] {
          std::optional<std::string_view> view;
          if (token) view = *token;
          respond(static_files::serve_static(*root, shared->method, shared->target, view, cache.get()));
        },
        [respond] { respond(http::Response::text(503, "The service is stopping.")); });
  };
}

}  // namespace kelmora::main
