/*
 * Runs a simulated device inside the calling process: HID messages, orientation, notifications and
 * accessibility requests go through one serial queue to the device core, so the core handles one
 * at a time. After each of them the core renders if something changed, and the new frame's
 * sequence is announced to the frame listeners on that queue. Listener tables are guarded by a
 * separate mutex, which is released before a listener is called. A device starts in boot and
 * leaves the registry in its destructor, while end only runs the close listeners.
 */
#include "platform/coresim/local_device.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "platform/coresim/device_registry.hpp"
#include "platform/dispatch/serial_queue.hpp"

namespace kelmora::platform::coresim {

error::Result<std::shared_ptr<LocalDevice>> LocalDevice::boot(DeviceRecord record, std::filesystem::path device_dir) {
  // Keeps surface names apart within one process: process 500 names its first surface
  // /kelmora-local-500-0 and its second /kelmora-local-500-1.
  static std::atomic<unsigned> counter{0};
  devicehost::DeviceProfile profile{record.udid, record.name, record.device_type_name, record.family,
                                    record.width, record.height, record.scale};
  std::string surface_name = "/kelmora-local-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  // The name carries this process's id, so a segment already under it was left by an ended
  // process that had the same id: it is stale.
  ::shm_unlink(surface_name.c_str());
  auto core = devicehost::DeviceCore::create(std::move(profile), std::move(device_dir), surface_name);
  if (!core.ok()) return std::move(core).error();
  record.state = DeviceState::Booted;
  auto device = std::make_shared<LocalDevice>(PrivateTag{}, record, std::move(*core));
  // Registration needs a shared_ptr, so it happens here and not in the constructor.
  detail::register_local(device->record_, device);
  return device;
}

// The tag limits construction to boot while make_shared can still call it. The queue's label reads
// record_, since the parameter is already moved from, so record_ must stay declared before queue_.
LocalDevice::LocalDevice(PrivateTag, DeviceRecord record, std::unique_ptr<devicehost::DeviceCore> core)
    : record_(std::move(record)),
      core_(std::move(core)),
      queue_(dispatch::SerialQueue::create("org.kelmora.local-device." + record_.udid)) {}

LocalDevice::~LocalDevice() {
  detail::unregister_local(record_.udid);
  queue_.reset();  // joins the queue before the core goes
}

devicehost::Scene LocalDevice::scene() {
  return queue_->sync([&] { return core_->scene(); });
}

std::shared_ptr<Surface> LocalDevice::surface() { return core_->surface(); }

std::uint64_t LocalDevice::add_frame_listener(FrameListener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace(next_listener_, std::move(listener));
  // Ids start at 1 and are shared with the close listeners, so callers can use 0 for "no
  // listener".
  return next_listener_++;
}

void LocalDevice::remove_frame_listener(std::uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

std::uint64_t LocalDevice::add_close_listener(CloseListener listener) {
  std::unique_lock lock(listeners_mutex_);
  const std::uint64_t id = next_listener_++;
  if (ended_) {
    // Unlocked first, so that the listener may call add or remove on this device without
    // deadlocking.
    lock.unlock();
    listener();
    return id;
  }
  close_listeners_.emplace(id, std::move(listener));
  return id;
}

void LocalDevice::remove_close_listener(std::uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  close_listeners_.erase(id);
}

void LocalDevice::end() {
  std::map<std::uint64_t, CloseListener> ended;
  {
    std::lock_guard lock(listeners_mutex_);
    // Only the first call gets past this line, so a close listener runs at most once.
    if (std::exchange(ended_, true)) return;
    ended.swap(close_listeners_);
  }
  for (auto& [id, listener] : ended) listener();
}

// Sequence 0 means no new frame. Listeners are copied under the lock, so one removed during the
// round may still get this frame.
void LocalDevice::announce(std::uint64_t sequence) {
  if (sequence == 0) return;
  std::vector<FrameListener> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    for (auto& [id, listener] : listeners_) listeners.push_back(listener);
  }
  for (auto& listener : listeners) listener(sequence);
}

void LocalDevice::deliver_hid(std::vector<std::uint8_t> message, std::function<void(std::optional<std::string>)> done) {
  // A waiting message does not keep the device alive; if the device goes first, done still runs,
  // with an error text.
  std::weak_ptr<LocalDevice> weak = shared_from_this();
  queue_->async([weak, message = std::move(message), done = std::move(done)] {
    auto self = weak.lock();
    if (!self) {
      done(std::string("The simulated device shut down."));
      return;
    }
    auto applied = self->core_->apply_hid(message);
    // Frames are announced before done, so a caller told of completion has already had its frame.
    self->announce(self->core_->render_if_dirty());
    done(applied.ok() ? std::nullopt : std::optional<std::string>(applied.error().message()));
  });
}

error::Status LocalDevice::deliver_orientation(std::vector<std::uint8_t> message) {
  return queue_->sync([&]() -> error::Status {
    auto applied = core_->apply_orientation_message(message);
    announce(core_->render_if_dirty());
    return applied;
  });
}

error::Status LocalDevice::post_notification(const std::string& name) {
  queue_->sync([&] {
    core_->apply_notification(name);
    announce(core_->render_if_dirty());
  });
  return {};
}

error::Result<std::string> LocalDevice::accessibility(std::string_view request_json) {
  return queue_->sync([&]() -> error::Result<std::string> {
    // The reply is taken before rendering, and a request that changed the scene still yields a
    // frame.
    std::string reply = core_->accessibility(request_json);
    announce(core_->render_if_dirty());
    return reply;
  });
}

}  // namespace kelmora::platform::coresim
