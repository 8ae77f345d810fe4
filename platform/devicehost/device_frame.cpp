// DeviceCore's frame: the camera picture an app leaves in its data directory, the scene drawn into
// the surface's back buffer, and the log of stamped frames. Kept apart from the rest of the core as
// it runs for every frame (the sanitizer build optimises these units and not the others).
#include "platform/devicehost/device_core.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/coresim/indigo_builders.hpp"
#include "platform/devicehost/device_apps.hpp"
#include "platform/devicehost/scene_renderer.hpp"

namespace kelmora::platform::devicehost {
namespace indigo = coresim::indigo;

// A key made of the picture's path, inode and modification time decides whether the file is read
// again, so polling an unchanged picture costs one stat. The key stays empty when no app is in
// front or its file cannot be found, and that change drops the old picture.
bool DeviceCore::poll_camera_view() {
  std::string key;
  std::filesystem::path path;
  struct stat info {};
  if (scene_.foreground && scene_.foreground->pid > 0) {
    path = apps::camera_view_path(device_dir_, scene_.foreground->pid);
    if (::stat(path.c_str(), &info) == 0)
      key = path.string() + "/" + std::to_string(info.st_ino) + "/" + std::to_string(info.st_mtim.tv_nsec) + "/" +
            std::to_string(info.st_mtim.tv_sec);
  }
  if (key == camera_view_key_) return !camera_view_.empty();
  camera_view_key_ = key;
  camera_view_.clear();
  if (!key.empty()) {
    std::ifstream in(path, std::ios::binary);
    camera_view_.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The picture is not part of the background key, so this flag alone brings about the redraw,
  // also when the picture has gone.
  dirty_ = true;
  return !camera_view_.empty();
}

std::optional<std::chrono::steady_clock::time_point> DeviceCore::next_redraw() const {
  if (scene_.recent.empty()) return std::nullopt;
  return scene_.recent.front().ended + kTouchRingTime;
}

std::uint64_t DeviceCore::render_if_dirty() {
  if (!dirty()) return 0;
  const auto now = clock_();
  // Uses the same <= as dirty(): a touch that ended at 1000 ms loses its ring at 1250 ms. Once
  // erased, a mark no longer counts in next_redraw(), so dirty_ has to carry the change if no
  // buffer is free below.
  if (std::erase_if(scene_.recent, [&](const TouchMark& mark) { return mark.ended + kTouchRingTime <= now; }) > 0)
    dirty_ = true;
  auto back = surface_->acquire_back();
  if (!back) return 0;
  const std::uint32_t stride = surface_->stride(), height = surface_->height();
  // The key has to cover whatever draw_background shows, else a stale background is reused. Touch
  // marks, camera picture and stamp stay out because they are drawn over it.
  std::string key = std::to_string(static_cast<int>(scene_.orientation)) + "/" +
                    std::to_string(static_cast<int>(scene_.screen));
  key += "/" + std::to_string(scene_.crown) + "/" + scene_.typed;
  for (const auto& app : scene_.installed_apps) key += "/" + app.name;
  for (const auto& app : scene_.running_apps) key += "|" + app.bundle_id;
  key += "/" + std::to_string(scene_.revision);
  key += scene_.dark ? "/dark/" : "/light/";
  key += scene_.pasteboard;
  if (scene_.foreground) key += "/" + scene_.foreground->kind + "/" + scene_.foreground->title + "/" + scene_.foreground->url;
  if (key != background_key_ || background_.empty()) {
    background_.assign(std::size_t{stride} * height, 0);
    draw_background(scene_, profile_.device_type_name.empty() ? profile_.name : profile_.device_type_name,
                    profile_.scale, FrameTarget{background_.data(), surface_->width(), height, stride});
    background_key_ = std::move(key);
    // Counting before first use keeps 0 for buffers of unknown content, which therefore get a full
    // copy.
    ++background_number_;
  }
  // A buffer filled from this background gets back only the rows drawn over it.
  auto& rows = buffer_rows_.at(back->index);
  if (rows.background != background_number_) {
    std::memcpy(back->pixels, background_.data(), background_.size());
  } else {
    // Ranges exclude their last row: {100, 140} restores 40 rows.
    for (const auto& [first, last] : rows.drawn)
      std::memcpy(back->pixels + std::size_t{first} * stride, background_.data() + std::size_t{first} * stride,
                  std::size_t{last - first} * stride);
  }
  rows.background = background_number_;
  // Must name each row drawn on below, since the next frame in this buffer restores no others.
  rows.drawn = touch_mark_rows(scene_, profile_.scale, height);
  if (stamp_) rows.drawn.push_back(frame_stamp_rows(FrameTarget{back->pixels, surface_->width(), height, stride}));
  // The file starts with width and height, four bytes each, so more than 8 bytes are needed before
  // reading them.
  if (camera_view_.size() > 8 && scene_.foreground && scene_.screen != Screen::AppSwitcher) {
    // The camera picture across the top of the app's content, 16:9, by nearest sampling.
    std::uint32_t view_w = 0, view_h = 0;
    std::memcpy(&view_w, camera_view_.data(), 4);
    std::memcpy(&view_h, camera_view_.data() + 4, 4);
    const std::uint32_t width = surface_->width();
    const auto top = static_cast<std::uint32_t>(kStatusBarHeight * profile_.scale);
    // A 1179 pixel wide screen gives 663 rows, cut off at the screen's bottom edge.
    const std::uint32_t box_h = std::min<std::uint32_t>(width * 9 / 16, height > top ? height - top : 0);
    rows.drawn.emplace_back(std::min(top, height), std::min(top + box_h, height));
    // A picture shorter than its header promises is not drawn, and the background shows instead.
    if (view_w && view_h && camera_view_.size() >= 8 + std::size_t{view_w} * view_h * 4) {
      for (std::uint32_t y = 0; y < box_h; ++y) {
        // With 720 picture rows in a 663 row box, y = 662 reads row 718; y below box_h keeps the
        // row below view_h.
        const std::uint8_t* row = camera_view_.data() + 8 + std::size_t{y * view_h / box_h} * view_w * 4;
        std::uint8_t* out = back->pixels + std::size_t{top + y} * stride;
        for (std::uint32_t x = 0; x < width; ++x) std::memcpy(out + x * 4, row + std::size_t{x * view_w / width} * 4, 4);
      }
    }
  }
  // Rings go over the camera picture, and the stamp comes last so that nothing covers it.
  draw_touch_marks(scene_, profile_.scale, FrameTarget{back->pixels, surface_->width(), height, stride});
  if (stamp_) draw_frame_stamp(*stamp_, FrameTarget{back->pixels, surface_->width(), height, stride});
  dirty_ = false;
  return surface_->publish(*back, indigo::host_time_ns() / 1000);
}

error::Result<std::unique_ptr<FrameStampLog>> FrameStampLog::open(const std::filesystem::path& path) {
  // Appends to earlier lines; "e" closes the descriptor on exec, so started programs do not
  // inherit it.
  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (file == nullptr) return error::system_error(errno, "open " + path.string());
  return std::unique_ptr<FrameStampLog>(new FrameStampLog(file));
}

FrameStampLog::~FrameStampLog() { std::fclose(file_); }

void FrameStampLog::published() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::fprintf(file_, "%u %lld\n", static_cast<unsigned>(number_),
               static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
  // Flushed per line, so a reader sees each frame's entry without waiting for the buffer to fill.
  std::fflush(file_);
}

}  // namespace kelmora::platform::devicehost
