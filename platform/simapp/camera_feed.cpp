/*
 * Follows a shared camera segment on a background thread, reports on standard output and keeps a
 * small picture file up to date. The factory creates a feed only when a segment is named, and the
 * constructor starts the thread. The thread polls about every 10 ms, reopens the segment when it
 * has been replaced, and handles only frames whose sequence differs from the last one. The
 * destructor stops the thread before it removes the picture.
 */
#include "platform/simapp/camera_feed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "env/settings.hpp"
#include "fd/unique_fd.hpp"
#include "platform/devicehost/device_apps.hpp"
#include "platform/camera/segment_reader.hpp"

namespace kelmora::platform::simapp {
namespace {

constexpr std::uint32_t kViewWidth = 320, kViewHeight = 180;

//! The frame shrunk to the view's size (nearest sampling), as the file body: width, height,
//! then the BGRA rows.
std::vector<std::uint8_t> view_of(const camera::SegmentFrame& frame) {
  // 8 bytes of header and 320 x 180 pixels of 4 bytes each make 230,408 bytes.
  std::vector<std::uint8_t> out(8 + std::size_t{kViewWidth} * kViewHeight * 4);
  std::memcpy(out.data(), &kViewWidth, 4);
  std::memcpy(out.data() + 4, &kViewHeight, 4);
  for (std::uint32_t y = 0; y < kViewHeight; ++y) {
    // For a frame 720 rows high, view row 1 takes row 4 and view row 179 takes row 716. Rows are
    // stepped by bytes_per_row, which may be larger than the width times 4.
    const std::uint8_t* row = frame.pixels.data() + std::size_t{y * frame.height / kViewHeight} * frame.bytes_per_row;
    for (std::uint32_t x = 0; x < kViewWidth; ++x)
      std::memcpy(out.data() + 8 + (std::size_t{y} * kViewWidth + x) * 4, row + std::size_t{x * frame.width / kViewWidth} * 4, 4);
  }
  return out;
}

void write_view(const std::filesystem::path& path, const std::vector<std::uint8_t>& body) {
  // The body goes to a temporary name and is renamed into place, so a reader opening the path gets
  // the previous picture or the new one, not a half-written file.
  const auto temporary = path.string() + ".tmp";
  ::unlink(temporary.c_str());
  fd::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return;
  // A short write counts as failure, and the previous picture stays.
  if (::write(out.get(), body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
    ::unlink(temporary.c_str());
    return;
  }
  out.reset();
  ::rename(temporary.c_str(), path.c_str());
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Output to a pipe or file is block-buffered, so without the flush lines would arrive late.
  std::fflush(stdout);
}

}  // namespace

std::unique_ptr<CameraFeed> CameraFeed::start_from_environment(const std::filesystem::path& device_dir) {
  auto name = env::get("KELMORA_CAMERA_SHM_NAME");
  if (!name || name->empty()) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<CameraFeed>(new CameraFeed(*name, env::get("KELMORA_CAMERA_MIRROR").value_or("auto"),
                                                    devicehost::apps::camera_view_path(device_dir, static_cast<long>(::getpid()))));
}

CameraFeed::CameraFeed(std::string name, std::string mirror, std::filesystem::path view)
    : name_(std::move(name)), mirror_(std::move(mirror)), view_(std::move(view)) {
  // Started in the body, when the members that run() uses are already initialised.
  thread_ = std::thread([this] { run(); });
}

CameraFeed::~CameraFeed() {
  // The join has to come before the unlink, or the thread could write the picture again after its
  // removal.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::unlink(view_.c_str());
}

void CameraFeed::run() {
  say("camera: reading " + name_ + " mirror=" + mirror_);
  std::unique_ptr<camera::SegmentReader> reader;
  std::uint64_t last_sequence = 0, frames = 0;
  int torn = 0;
  std::string last_source;
  auto next_report = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto next_view = std::chrono::steady_clock::now();
  while (!stopping_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A new start makes a new object under the name: follow it.
    if (reader && !reader->current()) reader.reset();
    if (!reader) {
      auto opened = camera::SegmentReader::open(name_);
      // The segment may not exist yet; opening is tried again on the next pass.
      if (!opened.ok()) continue;
      reader = std::move(*opened);
      // A new object has its own count, so the old number must not hide its first frame.
      last_sequence = 0;
    }
    if (reader->sequence() == last_sequence) continue;
    auto frame = reader->read(64, &torn);
    // Checked again on the frame itself, since the sequence may have moved between the two calls.
    if (!frame || frame->sequence == last_sequence) continue;
    if (frame->sequence % 2 != 0) say("camera: odd sequence " + std::to_string(frame->sequence));
    last_sequence = frame->sequence;
    ++frames;
    const std::string source = std::to_string(frame->kind) + " " + frame->label;
    const auto now = std::chrono::steady_clock::now();
    if (source != last_source) {
      // The middle pixel's four bytes, printed in memory order: blue, green, red, alpha.
      const auto* center = frame->pixels.data() + std::size_t{frame->height / 2} * frame->bytes_per_row + (frame->width / 2) * 4;
      say("camera: source kind=" + std::to_string(frame->kind) + " label=" + frame->label +
          " sequence=" + std::to_string(frame->sequence) + " center=" + std::to_string(center[0]) + "," +
          std::to_string(center[1]) + "," + std::to_string(center[2]) + "," + std::to_string(center[3]));
      last_source = source;
      // Makes a new source show at once, without waiting for the rest of the 100 ms between
      // pictures.
      next_view = now;
    }
    if (now >= next_view) {
      write_view(view_, view_of(*frame));
      next_view = now + std::chrono::milliseconds(100);
    }
    if (now >= next_report) {
      // `frames` is the total since the thread started, not a rate. The line is reached only with
      // a new frame, so a stalled source prints nothing.
      say("camera: frames=" + std::to_string(frames) + " sequence=" + std::to_string(frame->sequence) +
          " torn=" + std::to_string(torn));
      next_report = now + std::chrono::seconds(1);
    }
  }
}

}  // namespace kelmora::platform::simapp
