#include "transport/webrtc/media_stream_table.hpp"

#include <atomic>

#include "transport/webrtc/media_stream.hpp"

namespace kelmora::transport::webrtc {

struct MediaStreamTable::Entry {
  std::shared_ptr<StreamMailbox> mailbox;
  std::atomic<bool> done{false};
  std::thread thread;
};

MediaStreamTable::~MediaStreamTable() { stop_all(); }

void MediaStreamTable::reap(std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<Entry>> finished;
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& entry) {
    if (!entry->done) return false;
    finished.push_back(entry);
    return true;
  });
  lock.unlock();
  for (auto& entry : finished)
    if (entry->thread.joinable()) entry->thread.join();
  lock.lock();
}

void MediaStreamTable::spawn(WebRtcMediaStream stream) {
  if (!stream.commands) stream.commands = make_webrtc_command_channel().receiver;
  std::unique_lock lock(mutex_);
  reap(lock);
  if (stopping_) {
    lock.unlock();
    stream.abandon();
    return;
  }
  auto entry = std::make_shared<Entry>();
  entry->mailbox = stream.commands;
  entry->thread = std::thread([entry = entry.get(), stream = std::move(stream)]() mutable {
    stream.run();
    entry->done = true;
  });
  entries_.push_back(std::move(entry));
}

void MediaStreamTable::stop_all() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    entries.swap(entries_);
  }
  for (auto& entry : entries) entry->mailbox->shut_down();
  for (auto& entry : entries)
    if (entry->thread.joinable()) entry->thread.join();
}

std::size_t MediaStreamTable::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& entry : entries_)
    if (!entry->done) ++count;
  return count;
}

namespace {

std::mutex& installed_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<MediaStreamTable>& installed() {
  static std::shared_ptr<MediaStreamTable> table;
  return table;
}

}  // namespace

std::shared_ptr<MediaStreamTable> media_stream_table() {
  {
    std::lock_guard lock(installed_mutex());
    if (auto table = installed()) return table;
  }
  static const auto fallback = std::make_shared<MediaStreamTable>();
  return fallback;
}

void install_media_stream_table(std::shared_ptr<MediaStreamTable> table) {
  std::lock_guard lock(installed_mutex());
  installed() = std::move(table);
}

}  // namespace kelmora::transport::webrtc
