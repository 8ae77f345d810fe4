#include "simulators/registry.hpp"

#include <condition_variable>
#include <future>

#include "native/native_bridge.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::simulators::registry {

namespace {
constexpr std::string_view kCreationJoinText = "Failed to join session creation task";
}

// One creation in flight: the callers that joined it, answered together.
struct Creation {
  std::vector<SessionRegistry::Done> waiters;
};

struct SessionRegistry::State {
  State(std::shared_ptr<metrics::counters::Metrics> m, std::shared_ptr<runtime::BlockingPool> p, Factory f)
      : metrics(std::move(m)), pool(std::move(p)), factory(std::move(f)) {}

  std::shared_ptr<metrics::counters::Metrics> metrics;
  // Not owned: a task that drops the last state must not be the one to tear its own pool down.
  std::weak_ptr<runtime::BlockingPool> pool;
  Factory factory;
  native::bridge::NativeBridge bridge;
  mutable std::mutex mutex;
  std::map<std::string, Session, std::less<>> sessions;
  std::map<std::string, std::shared_ptr<Creation>, std::less<>> creations;
};

SessionRegistry::SessionRegistry(std::shared_ptr<metrics::counters::Metrics> metrics,
                                 std::shared_ptr<runtime::BlockingPool> pool)
    : SessionRegistry(std::move(metrics), std::move(pool), &Session::create) {}

SessionRegistry::SessionRegistry(std::shared_ptr<metrics::counters::Metrics> metrics,
                                 std::shared_ptr<runtime::BlockingPool> pool, Factory factory)
    : metrics_(metrics), state_(std::make_shared<State>(std::move(metrics), std::move(pool), std::move(factory))) {}

void SessionRegistry::get_or_create_async(std::string udid, Done done) const {
  std::shared_ptr<Creation> creation;
  {
    std::unique_lock lock(state_->mutex);
    if (auto it = state_->sessions.find(udid); it != state_->sessions.end()) {
      auto session = it->second;
      lock.unlock();
      return done(std::move(session));
    }
    if (auto it = state_->creations.find(udid); it != state_->creations.end()) {
      it->second->waiters.push_back(std::move(done));
      return;
    }
    creation = std::make_shared<Creation>();
    creation->waiters.push_back(std::move(done));
    state_->creations.emplace(udid, creation);
  }
  // Answers every caller that joined; the entry is stored only while this creation is still
  // the UDID's (a forget or remove in between detaches it).
  auto finish = [state = state_, udid, creation](error::AppResult<Session> result) {
    std::vector<Done> waiters;
    {
      std::lock_guard lock(state->mutex);
      if (auto it = state->creations.find(udid); it != state->creations.end() && it->second == creation) {
        state->creations.erase(it);
        if (result.ok()) state->sessions.insert_or_assign(udid, *result);
      }
      waiters = std::move(creation->waiters);
    }
    // The last caller takes the result itself, so this task keeps no handle once it answered.
    for (std::size_t i = 0; i + 1 < waiters.size(); ++i) waiters[i](result);
    if (!waiters.empty()) waiters.back()(std::move(result));
  };
  auto pool = state_->pool.lock();
  if (!pool) return finish(error::AppError::join_failure(kCreationJoinText, "task was cancelled"));
  pool->spawn(
      [state = state_, udid, finish]() {
        std::optional<error::AppResult<Session>> result;
        try {
          result.emplace(state->factory(state->bridge, udid, state->metrics));
        } catch (const std::exception& failure) {
          result.emplace(error::AppError::join_failure(kCreationJoinText, std::string("task panicked: ") + failure.what()));
        }
        finish(std::move(*result));
      },
      [finish] { finish(error::AppError::join_failure(kCreationJoinText, "task was cancelled")); });
}

error::AppResult<SessionRegistry::Session> SessionRegistry::get_or_create(std::string_view udid) const {
  auto promise = std::make_shared<std::promise<error::AppResult<Session>>>();
  auto future = promise->get_future();
  get_or_create_async(std::string(udid), [promise](error::AppResult<Session> result) { promise->set_value(std::move(result)); });
  return future.get();
}

std::optional<SessionRegistry::Session> SessionRegistry::get(std::string_view udid) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(udid);
  if (it == state_->sessions.end()) return std::nullopt;
  return it->second;
}

std::optional<SessionRegistry::Session> SessionRegistry::take(std::string_view udid) const {
  std::optional<Session> taken;
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->sessions.find(udid); it != state_->sessions.end()) {
    taken.emplace(std::move(it->second));
    state_->sessions.erase(it);
  }
  if (auto it = state_->creations.find(udid); it != state_->creations.end()) state_->creations.erase(it);
  return taken;
}

void SessionRegistry::forget(std::string_view udid) const {
  std::optional<Session> taken = take(udid);
  if (!taken) return;
  // The last handle may tear the native session down, which blocks: not on this thread.
  auto pool = state_->pool.lock();
  if (!pool) return;
  auto holder = std::make_shared<std::optional<Session>>(std::move(taken));
  pool->spawn([holder] { holder->reset(); }, [holder] { holder->reset(); });
}

void SessionRegistry::remove(std::string_view udid) const { take(udid).reset(); }

std::vector<SessionRegistry::Session> SessionRegistry::values() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Session> out;
  out.reserve(state_->sessions.size());
  for (const auto& [udid, session] : state_->sessions) out.push_back(session);
  return out;
}

void SessionRegistry::reconfigure_video_encoders() const {
  for (const auto& session : values()) session.reconfigure_video_encoder();
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

}  // namespace kelmora::simulators::registry
