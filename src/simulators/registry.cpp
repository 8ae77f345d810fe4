#include "simulators/registry.hpp"

#include <condition_variable>
#include <future>

#include "native/native_bridge.hpp"
#include "runtime/blocking_pool.hpp"
#include "simulators/refresh_timer.hpp"

namespace kelmora::simulators::registry {

namespace {
constexpr std::string_view kCreationJoinText = "Failed to join session creation task";

using OwnerPtr = std::shared_ptr<SessionRegistry::Owner>;
}  // namespace

// One creation in flight: the callers that joined it, answered together.
struct Creation {
  std::vector<SessionRegistry::Done> waiters;
};

struct SessionRegistry::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<metrics::counters::Metrics> m, std::shared_ptr<runtime::BlockingPool> p, Factory f)
      : metrics(std::move(m)), pool(std::move(p)), factory(std::move(f)), timer(refresh::RefreshTimer::threaded()) {}

  // Sessions left when the state goes (no `shutdown`) close here, on whichever thread that is.
  ~State() { timer->stop(); }

  // Closes `owner` on the pool. When the pool is gone, `keep_without_pool` puts it back among
  // the forgotten sessions (for `shutdown`); otherwise it is closed here.
  void close_on_pool(OwnerPtr owner, bool keep_without_pool) {
    auto workers = pool.lock();
    if (!workers) {
      if (keep_without_pool) {
        std::lock_guard lock(mutex);
        retired.emplace(next_retired++, std::move(owner));
        return;
      }
      owner->close();
      return;
    }
    {
      std::lock_guard lock(mutex);
      ++closing;
    }
    auto close = [self = shared_from_this(), owner] {
      owner->close();
      {
        std::lock_guard lock(self->mutex);
        --self->closing;
      }
      self->closed.notify_all();
    };
    // A task the pool drops at its shutdown closes on the thread that shuts it down, unless
    // the caller may not close where it runs (`keep_without_pool`): then it waits among the
    // forgotten sessions, as without a pool.
    std::function<void()> dropped = close;
    if (keep_without_pool)
      dropped = [self = shared_from_this(), owner] {
        {
          std::lock_guard lock(self->mutex);
          self->retired.emplace(self->next_retired++, owner);
          --self->closing;
        }
        self->closed.notify_all();
      };
    workers->spawn(close, dropped);
  }

  // Keeps a session that is out of the table until its last handle and subscription are gone.
  void keep_until_unheld(OwnerPtr owner) {
    std::uint64_t id;
    {
      std::lock_guard lock(mutex);
      id = next_retired++;
      retired.emplace(id, owner);
    }
    owner->when_unheld([weak = weak_from_this(), id] {
      auto self = weak.lock();
      if (!self) return;
      OwnerPtr released;
      {
        std::lock_guard lock(self->mutex);
        auto it = self->retired.find(id);
        if (it == self->retired.end()) return;  // shutdown took it
        released = std::move(it->second);
        self->retired.erase(it);
      }
      self->close_on_pool(std::move(released), true);
    });
  }

  // Takes a session whose device stopped running out of service: out of the table (or the
  // forgotten ones) and closed on the pool, so its viewers' channels end now. Runs on the
  // native layer's thread, so it never closes there.
  void watch_device_end(const OwnerPtr& owner) {
    owner->when_device_ends([weak = weak_from_this(), ended = owner.get()] {
      auto self = weak.lock();
      if (!self) return;
      OwnerPtr taken;
      {
        std::lock_guard lock(self->mutex);
        for (auto it = self->sessions.begin(); it != self->sessions.end(); ++it) {
          if (it->second.get() != ended) continue;
          taken = std::move(it->second);
          self->sessions.erase(it);
          break;
        }
        for (auto it = self->retired.begin(); !taken && it != self->retired.end(); ++it) {
          if (it->second.get() != ended) continue;
          taken = std::move(it->second);
          self->retired.erase(it);
          break;
        }
      }
      if (taken) self->close_on_pool(std::move(taken), true);
    });
  }

  std::shared_ptr<metrics::counters::Metrics> metrics;
  // Not owned: a task that drops the last state must not be the one to tear its own pool down.
  std::weak_ptr<runtime::BlockingPool> pool;
  Factory factory;
  native::bridge::NativeBridge bridge;
  std::shared_ptr<refresh::RefreshTimer> timer;
  mutable std::mutex mutex;
  std::condition_variable closed;
  std::map<std::string, OwnerPtr, std::less<>> sessions;
  std::map<std::string, std::shared_ptr<Creation>, std::less<>> creations;
  // Out of the table, waiting for their last holder.
  std::map<std::uint64_t, OwnerPtr> retired;
  std::uint64_t next_retired = 0;
  std::size_t closing = 0;
  bool stopped = false;
};

SessionRegistry::SessionRegistry(std::shared_ptr<metrics::counters::Metrics> metrics,
                                 std::shared_ptr<runtime::BlockingPool> pool)
    : SessionRegistry(std::move(metrics), std::move(pool), &Owner::create) {}

SessionRegistry::SessionRegistry(std::shared_ptr<metrics::counters::Metrics> metrics,
                                 std::shared_ptr<runtime::BlockingPool> pool, Factory factory)
    : metrics_(metrics), state_(std::make_shared<State>(std::move(metrics), std::move(pool), std::move(factory))) {}

void SessionRegistry::get_or_create_async(std::string udid, Done done) const {
  std::shared_ptr<Creation> creation;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->stopped) {
      lock.unlock();
      return done(error::AppError::join_failure(kCreationJoinText, "task was cancelled"));
    }
    if (auto it = state_->sessions.find(udid); it != state_->sessions.end()) {
      auto session = it->second->handle();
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
  // Answers every caller that joined. The session enters the table only while this creation
  // is still the UDID's; a forget in between leaves it forgotten, and after a shutdown it is
  // closed at once.
  auto finish = [state = state_, udid, creation](error::AppResult<Owner> made) {
    std::optional<error::AppResult<Session>> result;
    OwnerPtr owner;
    bool forgotten = false;
    std::vector<Done> waiters;
    {
      std::lock_guard lock(state->mutex);
      const auto it = state->creations.find(udid);
      const bool current = it != state->creations.end() && it->second == creation;
      if (current) state->creations.erase(it);
      if (made.ok()) {
        owner = std::make_shared<Owner>(std::move(*made));
        if (state->stopped) {
          result.emplace(error::AppError::join_failure(kCreationJoinText, "task was cancelled"));
        } else {
          result.emplace(owner->handle());
          if (current) state->sessions.insert_or_assign(udid, owner);
          else forgotten = true;
        }
      } else {
        result.emplace(std::move(made).error());
      }
      waiters = std::move(creation->waiters);
    }
    if (owner && !result->ok()) owner->close();  // on the pool: a shutdown came first
    if (forgotten) state->keep_until_unheld(owner);
    if (owner && result->ok()) state->watch_device_end(owner);
    owner.reset();
    // The last caller takes the result itself, so this task keeps no handle once it answered.
    for (std::size_t i = 0; i + 1 < waiters.size(); ++i) waiters[i](*result);
    if (!waiters.empty()) waiters.back()(std::move(*result));
  };
  auto pool = state_->pool.lock();
  if (!pool) return finish(error::AppError::join_failure(kCreationJoinText, "task was cancelled"));
  pool->spawn(
      [state = state_, udid, finish]() {
        std::optional<error::AppResult<Owner>> made;
        try {
          made.emplace(state->factory(state->bridge, udid, state->metrics, state->timer));
        } catch (const std::exception& failure) {
          made.emplace(error::AppError::join_failure(kCreationJoinText, std::string("task panicked: ") + failure.what()));
        } catch (...) {
          made.emplace(error::AppError::join_failure(kCreationJoinText, "task panicked"));
        }
        finish(std::move(*made));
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
  return it->second->handle();
}

void SessionRegistry::forget(std::string_view udid) const {
  OwnerPtr taken;
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->sessions.find(udid); it != state_->sessions.end()) {
      taken = std::move(it->second);
      state_->sessions.erase(it);
    }
    if (auto it = state_->creations.find(udid); it != state_->creations.end()) state_->creations.erase(it);
  }
  if (taken) state_->keep_until_unheld(std::move(taken));
}

std::vector<SessionRegistry::Session> SessionRegistry::values() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Session> out;
  out.reserve(state_->sessions.size());
  for (const auto& [udid, owner] : state_->sessions) out.push_back(owner->handle());
  return out;
}

void SessionRegistry::reconfigure_video_encoders() const {
  for (const auto& session : values()) session.reconfigure_video_encoder();
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

bool SessionRegistry::shutdown(std::chrono::steady_clock::time_point deadline) const {
  std::vector<OwnerPtr> owners;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    for (auto& [udid, owner] : state_->sessions) owners.push_back(std::move(owner));
    for (auto& [id, owner] : state_->retired) owners.push_back(std::move(owner));
    state_->sessions.clear();
    state_->retired.clear();
    state_->creations.clear();
  }
  state_->timer->stop();
  for (auto& owner : owners) state_->close_on_pool(std::move(owner), false);
  owners.clear();
  std::unique_lock lock(state_->mutex);
  return state_->closed.wait_until(lock, deadline, [&] { return state_->closing == 0; });
}

}  // namespace kelmora::simulators::registry
