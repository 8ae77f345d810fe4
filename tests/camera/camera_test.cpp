// The camera control over the real feeder: request checks, names, the injected-bundles record
// and its ownership, the library look-up, and feeds started, switched and stopped.
#include "camera/camera.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "camera/feeder.h"
#include "platform/dispatch/main_queue.hpp"
#include "zrp_native.h"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::camera {
namespace {

using Kind = CameraSourceKind;

// A 2x2 PNG (red row, green row).
const std::string kPng("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x60\xe2\x3f\x03\x00\x1d\xf0\x03\xfd\xa0\x33\x09\x89\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82", 74);

// GoogleTest builds a fresh fixture for each test, so the runtime directory, the synthetic webcams
// and the plain PATH are set up anew each time. Tests drive the feeder through start_camera,
// switch_camera and stop_camera, then judge the outcome from the JSON that camera_status returns.
// ok and failure unwrap results, and wait_frames proves that a feed is really producing. The
// feeder lives in the test's own process, so a feed left running would outlast its test; TearDown
// stops the one for udid_ only, and a test that starts udid2_ must stop it itself.
class CameraTest : public ::testing::Test {
 protected:
  // Must stay declared ahead of settings_, whose initializer calls dir_.path(): members are built
  // in declaration order and destroyed in reverse, so the directory also outlives the settings
  // that point into it.
  testing::TempDir dir_;
  testing::ScopedSettings settings_{{{"XDG_RUNTIME_DIR", dir_.path().string()},
                                     {"KELMORA_CAMERA_WEBCAMS", "synthetic"},
                                     {"PATH", "/usr/bin:/bin"}}};
  // The segment name derives from the UDID, and runs beside this one share /dev/shm.
  const std::string udid_ = "CAM-UDID-" + std::to_string(::getpid()) + "-1";
  const std::string udid2_ = "CAM-UDID-" + std::to_string(::getpid()) + "-2";
  // The feeder's bodies run on the main thread: the test's own thread stands for it.
  void SetUp() override { platform::dispatch::main_queue().adopt_current_thread(); }
  // The result is dropped because many tests never start a feed or have already stopped it.
  // Stopping a simulator without a feed is not an error, as the "OTHER" stop below shows.
  void TearDown() override {
    (void)stop_camera(udid_);
  }
  // error() is read only on a failed result and the value only on a good one. After a failure the
  // caller gets a null JSON, so a following status["alive"] yields null and the comparison fails
  // instead of dereferencing an empty result.
  static nlohmann::json ok(JsonResult result) {
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
    return result.ok() ? *result : nlohmann::json();
  }
  static std::string failure(JsonResult result) {
    EXPECT_FALSE(result.ok());
    return result.ok() ? std::string() : result.error().message();
  }
  // Polls until the feed's total reaches the given count; the count is not relative to the call.
  // To prove that a feed still moves, pass the current total plus a few: with 40 frames so far,
  // waiting for 43 needs three new ones.
  static void wait_frames(const std::string& udid, std::uint64_t frames) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = camera_status(udid);
      if (status.ok() && status->value("frames", 0u) >= frames) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // FAIL returns from this helper only, so the calling test carries on after a timeout with the
    // failure recorded.
    FAIL() << "no " << frames << " frames";
  }
};

TEST_F(CameraTest, NamesDeriveFromTheUntrimmedUdid) {
  EXPECT_EQ(short_hash("ABCD-1234"), "01ce39a48e5f");
  // The same letters with a space on either side hash differently, so callers must pass the UDID
  // in one spelling throughout or they end up with another segment and another bundles file.
  EXPECT_EQ(short_hash(" ABCD-1234 "), "c87ea19c2b54");
  EXPECT_EQ(segment_name("ABCD-1234"), "/km-cam-01ce39a48e5f");
  EXPECT_EQ(injected_bundles_file("ABCD-1234"), dir_.path() / "kelmora" / "kelmora-camera" / "01ce39a48e5f.bundles.json");
  EXPECT_EQ(camera_app_log_file("ABCD-1234").filename(), "01ce39a48e5f.app.log");
}

TEST_F(CameraTest, FileSourcesAreVideosByUrlOrExtension) {
  struct Case {
    std::string text;
    Kind kind;
  };
  // The extension is compared without regard to case, and a URL is a video even when it ends in
  // .png. A dot in a directory name does not count, nor does a leading dot: ".mp4" is a name
  // without an extension, hence an image.
  for (const auto& c : {Case{"clip.MOV", Kind::video}, Case{"https://cdn/x", Kind::video},
                        Case{"file:///p/picture.png", Kind::video}, Case{"photo.jpeg", Kind::image},
                        Case{"/dir.mp4/noext", Kind::image}, Case{".mp4", Kind::image}, Case{"/a/b.webm", Kind::video}}) {
    const auto source = file_source(c.text);
    EXPECT_EQ(source.kind, c.kind) << c.text;
    EXPECT_EQ(source.arg, c.text);
  }
}

TEST_F(CameraTest, RequestWordsAreCheckedAndNormalized) {
  for (const auto* udid : {"", "   ", "a/b", "-x"})
    EXPECT_EQ(validate_udid(udid).ok(), false) << udid;
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end after "a" and the check would never see the bad byte.
  EXPECT_EQ(validate_udid(std::string("a\0b", 3)).error().message(), "Invalid simulator UDID.");
  // Surrounding spaces are accepted and handed back untouched, in line with the names being
  // derived from the untrimmed UDID.
  EXPECT_EQ(*validate_udid(" X "), " X ");

  // An absent mirror means the default, while an empty string counts as a wrong word and is
  // refused.
  EXPECT_EQ(*normalize_mirror(std::nullopt), "auto");
  EXPECT_EQ(*normalize_mirror(" ON "), "on");
  EXPECT_EQ(normalize_mirror("").error().message(), "Camera mirror must be one of `auto`, `on`, or `off`.");

  const auto existing = dir_.write("pic.png", kPng).string();
  // Named like a picture but holding plain text, so a check of the extension alone would let it
  // through.
  const auto text = dir_.write("notes.png", "not a picture").string();
  const auto fifo = (dir_.path() / "fifo.mp4").string();
  // No one opens the writing end, so an ordinary blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string unusable = "Camera media source is not a readable media file: ";
  struct Case {
    CameraSource in;
    // Empty when the request must be refused; only then is the error text compared.
    std::optional<CameraSource> out;
    std::string error;
  };
  for (const auto& c : {
           Case{{Kind::placeholder, "/x"}, CameraSource{Kind::placeholder, std::nullopt}, ""},
           Case{{Kind::webcam, "   "}, CameraSource{Kind::webcam, std::nullopt}, ""},
           Case{{Kind::webcam, " Front "}, CameraSource{Kind::webcam, "Front"}, ""},
           Case{{Kind::image, "http://host/a"}, CameraSource{Kind::image, "http://host/a"}, ""},
           Case{{Kind::image, " " + existing}, CameraSource{Kind::image, existing}, ""},
           Case{{Kind::image, std::nullopt}, std::nullopt, "Camera file or stream source requires `arg`."},
           Case{{Kind::video, "relative/picture.png"}, std::nullopt, "Camera file source must be an absolute path."},
           Case{{Kind::video, "file://" + existing}, CameraSource{Kind::video, "file://" + existing}, ""},
           // Whatever is at the path, one answer; a FIFO no one writes is not waited for.
           Case{{Kind::image, "/missing.png"}, std::nullopt, unusable + "/missing.png"},
           Case{{Kind::image, text}, std::nullopt, unusable + text},
           Case{{Kind::image, fifo}, std::nullopt, unusable + fifo},
           Case{{Kind::video, "file://" + fifo}, std::nullopt, unusable + "file://" + fifo},
           Case{{Kind::video, "/dev/zero"}, std::nullopt, unusable + "/dev/zero"},
           Case{{Kind::video, dir_.path().string()}, std::nullopt, unusable + dir_.path().string()},
       }) {
    auto got = normalize_source(c.in);
    if (c.out) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.out);
    } else {
      // Has to be an ASSERT, since error() on a successful result would have nothing to return.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // The same paths asked for as video are refused as the caller's mistake, whatever lies at them.
  for (const auto& path : {std::string("/missing.png"), text, fifo})
    EXPECT_EQ(normalize_source({Kind::video, path}).error().kind(), error::AppError::Kind::BadRequest);
}

TEST_F(CameraTest, InjectedBundlesBelongToTheProcessThatWroteThem) {
  std::filesystem::create_directories(camera_dir());
  ASSERT_TRUE(record_injected_bundle("U", "com.example.a").ok());
  ASSERT_TRUE(record_injected_bundle("U", "com.example.b").ok());
  // Recording a bundle again must neither add a second entry nor move the first, so the list stays
  // a, b.
  ASSERT_TRUE(record_injected_bundle("U", "com.example.a").ok());
  std::ifstream in(injected_bundles_file("U"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Compared as exact text, so key order, the lack of spaces and the lack of a trailing newline
  // all matter, not just the parsed content.
  EXPECT_EQ(text, R"({"bundleIds":["com.example.a","com.example.b"],"daemonPid":)" + std::to_string(::getpid()) + "}");
  EXPECT_EQ(read_injected_bundles("U"), (std::vector<std::string>{"com.example.a", "com.example.b"}));

  for (const std::string& other : {R"({"bundleIds":["x"],"daemonPid":1})", R"({"bundleIds":["x"],"daemonPid":-1})",
                                   R"({"bundleIds":["x"]})", "not json"}) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it.
    std::ofstream(injected_bundles_file("U"), std::ios::trunc) << other;
    EXPECT_TRUE(read_injected_bundles("U").empty()) << other;
  }
  // Another process's list is replaced, not extended.
  ASSERT_TRUE(record_injected_bundle("U", "com.example.c").ok());
  // The file held the loop's last text, "not json", when c was recorded, so content that does not
  // parse is overwritten too.
  EXPECT_EQ(read_injected_bundles("U"), std::vector<std::string>{"com.example.c"});
}

TEST_F(CameraTest, CameraLibraryMustBeAPrivateRegularFile) {
  const auto library = dir_.write("lib/libKelMoraCameraInjector.dylib", "stand-in");
  env::set("KELMORA_CAMERA_INJECTOR", library.string());
  ::chmod(library.c_str(), 0644);
  auto found = camera_artifact_path();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, library);
  ::chmod(library.c_str(), 0664);
  // The only change from the accepted 0644 is the group's write bit, and that is enough to refuse
  // the library.
  EXPECT_FALSE(camera_artifact_path().ok());
  // A directory exists at this path, yet it is reported with the same message as a missing
  // library.
  env::set("KELMORA_CAMERA_INJECTOR", (dir_.path() / "lib").string());
  EXPECT_EQ(camera_artifact_path().error().message(),
            "Camera artifact `libKelMoraCameraInjector.dylib` is missing. Run `npm run build:cli` from the KelMora checkout.");
}

TEST_F(CameraTest, PlaceholderFeedReportsItsStatusAndStopsClean) {
  auto status = ok(start_camera(udid_, std::nullopt, {}, std::nullopt));
  EXPECT_EQ(status["alive"], true);
  EXPECT_EQ(status["source"], "placeholder");
  EXPECT_EQ(status["mirror"], "auto");
  EXPECT_EQ(status["width"], 1280);
  EXPECT_EQ(status["height"], 720);
  // The feeder runs inside the calling process, so both ids are the test's own.
  EXPECT_EQ(status["processId"], ::getpid());
  EXPECT_EQ(status["daemonPid"], ::getpid());
  EXPECT_EQ(status["udid"], udid_);
  EXPECT_EQ(status["bundleIds"], nlohmann::json::array());
  EXPECT_EQ(status["cameraAuthorization"], "authorized");
  EXPECT_FALSE(status.contains("arg"));
  EXPECT_FALSE(status.contains("pixelFormat"));
  wait_frames(udid_, 5);
  status = ok(camera_status(udid_));
  // Frames are still being produced at this point, and the sequence reported must be even all the
  // same.
  EXPECT_EQ(status["sequence"].get<std::uint64_t>() % 2, 0u);
  EXPECT_EQ(status["sourceLabel"], "placeholder");

  // Mirror alone changes, an empty switch only reads.
  status = ok(switch_camera(udid_, {Kind::placeholder, std::nullopt}, "OFF"));
  EXPECT_EQ(status["mirror"], "off");
  EXPECT_EQ(failure(switch_camera(udid_, {}, "")), "Camera mirror must be one of `auto`, `on`, or `off`.");
  // A stop for another simulator leaves the feed running.
  EXPECT_EQ(ok(stop_camera("OTHER")), (nlohmann::json{{"alive", false}, {"ok", true}, {"udid", "OTHER"}}));
  EXPECT_EQ(ok(camera_status(udid_))["alive"], true);
  // Switching needs a running feed, whereas stop and status answer for an unknown simulator with
  // alive set to false.
  EXPECT_EQ(failure(switch_camera("OTHER", {}, std::nullopt)), "Camera simulation is not running for this simulator.");
  EXPECT_EQ(ok(camera_status("OTHER"))["alive"], false);

  ok(stop_camera(udid_));
  // The segment name begins with a slash, so it can be appended directly. A nonzero result means
  // the stop has removed the name from shared memory.
  EXPECT_NE(::access(("/dev/shm" + segment_name(udid_)).c_str(), F_OK), 0);
  status = ok(camera_status(udid_));
  EXPECT_EQ(status["alive"], false);
  EXPECT_FALSE(status.contains("daemonPid"));
}

TEST_F(CameraTest, FailedSwitchKeepsTheRunningSourceAndMirror) {
  ok(start_camera(udid_, std::nullopt, {Kind::webcam, "REAR"}, "on"));
  auto status = ok(camera_status(udid_));
  EXPECT_EQ(status["source"], "webcam");
  // The request said "REAR", but the status gives the id of the camera it resolved to.
  EXPECT_EQ(status["arg"], "kelmora-synthetic-back");
  EXPECT_EQ(status["sourceLabel"], "KelMora Rear Test Camera");
  EXPECT_EQ(status["webcamRunning"], true);
  EXPECT_EQ(status["pixelFormat"], "BGRA");

  // The feeder's own refusals, past the request checks: a picture that does not decode, and a
  // FIFO (not waited for) as a video.
  const auto broken = dir_.write("broken.png", "not a picture").string();
  const auto fifo = (dir_.path() / "fifo.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [kind, path, message] : {std::tuple{"image", broken, "Unable to decode image at " + broken},
                                            std::tuple{"video", fifo, "Video file does not exist: " + fifo}}) {
    char* error = nullptr;
    // Calls the feeder's C entry directly, because switch_camera would refuse both files earlier
    // with its general message. The mirror "off" differs from the running "on", so the check
    // further down shows that a failed switch applies neither part.
    EXPECT_EQ(kelmora_camera_switch(udid_.c_str(), kind, path.c_str(), "off", &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error), message);
    // The caller owns the error string and must give it back through this function, after the
    // comparison has copied it.
    zrp_native_free_string(error);
  }
  status = ok(camera_status(udid_));
  EXPECT_EQ(status["source"], "webcam");
  EXPECT_EQ(status["mirror"], "on");
  const auto frames = status["frames"].get<std::uint64_t>();
  wait_frames(udid_, frames + 3);

  EXPECT_EQ(failure(switch_camera(udid_, {Kind::webcam, "no such camera"}, std::nullopt)),
            "No matching Mac camera: no such camera");
  // The id in another letter case selects that camera.
  EXPECT_EQ(ok(switch_camera(udid_, {Kind::webcam, "KELMORA-SYNTHETIC-FRONT"}, std::nullopt))["arg"],
            "kelmora-synthetic-front");
  // A start for another simulator ends this feed.
  ok(start_camera(udid2_, std::nullopt, {}, std::nullopt));
  EXPECT_EQ(ok(camera_status(udid_))["alive"], false);
  // TearDown does not know about this feed.
  ok(stop_camera(udid2_));
}

// A camera that cannot be opened leaves the running source alone; one that opened but does not
// run or delivers nothing has already ended it, and the status says no webcam runs.
TEST_F(CameraTest, FailedWebcamEndsThePreviousSourceOnlyOnceOpened) {
  struct Case {
    std::string fault, error;
    // True when the failure comes before the old source is given up, so the placeholder must go on
    // producing frames.
    bool previous_kept;
  };
  ok(start_camera(udid_, std::nullopt, {}, std::nullopt));
  for (const auto& c : {
           Case{"open", "The camera KelMora Test Camera is in use by another application.", true},
           Case{"start", "Mac camera session did not start.", false},
           Case{"silent", "Mac camera session started but delivered no frames. Authorization=authorized pixelFormat=none",
                false},
       }) {
    SCOPED_TRACE(c.fault);
    // The fault is cleared and the placeholder restored for each case, since the one before may
    // have left a webcam that no longer runs.
    env::set("KELMORA_CAMERA_WEBCAM_FAULT", "");
    ok(switch_camera(udid_, {Kind::placeholder, std::nullopt}, std::nullopt));
    env::set("KELMORA_CAMERA_WEBCAM_FAULT", c.fault);
    EXPECT_EQ(failure(switch_camera(udid_, {Kind::webcam, std::nullopt}, std::nullopt)), c.error);
    auto status = ok(camera_status(udid_));
    // The feed itself survives a failed webcam in all three cases; only its source may be dead.
    EXPECT_EQ(status["alive"], true);
    if (c.previous_kept) {
      EXPECT_EQ(status["source"], "placeholder");
      wait_frames(udid_, status["frames"].get<std::uint64_t>() + 3);
      continue;
    }
    EXPECT_EQ(status["source"], "webcam");
    EXPECT_FALSE(status.contains("arg"));
    EXPECT_EQ(status["webcamRunning"], false);
    // Nothing writes any more: the placeholder clock has stopped (an absence, given a while).
    const auto frames = status["frames"];
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ok(camera_status(udid_))["frames"], frames);
  }
}

TEST_F(CameraTest, StartChecksComeBeforeTheFeeder) {
  // The inner space makes the identifier invalid, and the status that follows shows no feed was
  // started. The later call's outer spaces pass this check, so it gets as far as the library
  // look-up.
  EXPECT_EQ(failure(start_camera(udid_, "com.example app", {}, std::nullopt)), "Invalid bundle identifier.");
  EXPECT_EQ(ok(camera_status(udid_))["alive"], false);
  // A relaunch that cannot find the camera library stops the feed it started.
  env::set("KELMORA_CAMERA_INJECTOR", (dir_.path() / "none").string());
  EXPECT_EQ(failure(start_camera(udid_, " com.example.app ", {}, std::nullopt)).substr(0, 15), "Camera artifact");
  EXPECT_EQ(ok(camera_status(udid_))["alive"], false);
}

}  // namespace
}  // namespace kelmora::camera
