// The renderer against small device types written into a temporary overlay root: failures of
// the chrome info, a sliced chrome without slices, the size bounds (a huge page or PNG header
// allocates nothing), and drawings kept between calls only while their files are unchanged.
#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "env/settings.hpp"
#include "native/chrome/chrome_pdf.hpp"
#include "native/chrome/chrome_renderer.hpp"
#include "platform/image/png_writer.hpp"

namespace kelmora::native::chrome {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary platform root that holds only the profiles, chrome bundles and PDFs
// the test writes, and points the renderer at it through a setting. TearDown withdraws the setting
// before it removes the tree.
class ChromeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelmora-chrome-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
    root_ = mkdtemp(pattern);
    env::set("KELMORA_PLATFORM_ROOT", root_.string());
  }
  void TearDown() override {
    env::unset("KELMORA_PLATFORM_ROOT");
    fs::remove_all(root_);
  }

  // profile.plist (XML) for `device` with the given <dict> body.
  void profile(const std::string& device, const std::string& body) {
    const fs::path dir = root_ / "Library/Developer/CoreSimulator/Profiles/DeviceTypes" / (device + ".simdevicetype") /
                         "Contents/Resources";
    fs::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // helper returns.
    std::ofstream(dir / "profile.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                         << body << "</dict></plist>\n";
  }
  // Writes chrome.json for a bundle and returns its resource directory, where tests put the PDFs
  // that the JSON names. A second call for the same bundle rewrites the file in place.
  fs::path chrome(const std::string& bundle, const std::string& json) {
    const fs::path dir = root_ / "Library/Developer/DeviceKit/Chrome" / (bundle + ".devicechrome") / "Contents/Resources";
    fs::create_directories(dir);
    std::ofstream(dir / "chrome.json") << json;
    return dir;
  }
  // Writes a one-page PDF of w x h points in a single grey, from 0 for black to 1 for white. A
  // test can then recognise the drawing by its colour: 0.5 is read back as 0x80 in each channel.
  static void pdf(const fs::path& path, double w, double h, double grey) {
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, grey, grey, grey);
    cairo_paint(cr);
    // The context holds a reference to the surface, so both have to go before cairo finishes the
    // file.
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }

  fs::path root_;
};

// Lets assertion messages print a result's failure whether or not there is one.
std::string failure_text(const ChromeFailure& failure) { return failure ? failure->description : "<none>"; }

TEST_F(ChromeFixture, ChromeInfoFailuresName) {
  // Each device breaks the chain from profile to bundle to JSON at a different step: no
  // identifier, a prefix with no name behind it, a bundle that is not on disk, and JSON whose top
  // level is an array instead of an object. `Absent` gets no profile at all.
  profile("No Id", "<key>mainScreenWidth</key><integer>100</integer><key>mainScreenHeight</key><integer>200</integer>");
  profile("Prefix Only", "<key>chromeIdentifier</key><string>com.apple.dt.devicekit.chrome.</string>");
  profile("No Bundle", "<key>chromeIdentifier</key><string>com.apple.dt.devicekit.chrome.missing</string>");
  profile("Bad Json", "<key>chromeIdentifier</key><string>bad</string>");
  chrome("bad", "[1, 2]");
  struct Case {
    const char* device;
    std::int64_t code;
    std::string text;
  } cases[] = {
      {"Absent", 1, "Unable to open profile.plist."},
      {"No Id", 3, "The device profile for No Id did not specify a DeviceKit chrome identifier."},
      {"Prefix Only", 3, "The device profile for Prefix Only did not specify a DeviceKit chrome identifier."},
      {"No Bundle", 4, "Unable to locate DeviceKit chrome metadata for No Bundle."},
      {"Bad Json", 5, "Unable to decode DeviceKit chrome metadata."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    auto profile = profileForDeviceName(c.device);
    ASSERT_FALSE(profile.ok());
    EXPECT_EQ(profile.error()->code, c.code);
    EXPECT_EQ(failure_text(profile.error()), c.text);
  }
  // The display size loads the chrome info first, so it fails the same way.
  auto size = displayPixelSizeForDeviceName("No Id");
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error()->code, 3);
}

TEST_F(ChromeFixture, SlicedChromeWithoutSlicesFailsAfterItsStand) {
  profile("Bare Phone", "<key>chromeIdentifier</key><string>x.phone13</string><key>mainScreenWidth</key><integer>300</integer>"
                        "<key>mainScreenHeight</key><integer>600</integer><key>mainScreenScale</key><real>3</real>");
  const fs::path dir = chrome("x.phone13", R"({"images":{"sizing":{"topHeight":10,"leftWidth":10,"bottomHeight":10,"rightWidth":10},
      "stand":{"width":40,"height":20,"center":"Stand"}}})");
  // The stand is the one drawing this chrome has. The metadata names neither a composite nor
  // slices, so the profile still resolves but rendering ends with code 13.
  pdf(dir / "Stand.pdf", 10, 20, 0.5);
  // The size needs no drawings. The width is 300 / 3 + 10 + 10 = 120, and the height is 600 / 3 +
  // 10 + 10 + 20 = 240.
  auto profile = profileForDeviceName("Bare Phone");
  ASSERT_TRUE(profile.ok()) << failure_text(profile.error());
  EXPECT_EQ((*profile)["chromeWidth"], 120.0);   // 100 points + borders
  EXPECT_EQ((*profile)["chromeHeight"], 240.0);  // 200 points + borders + stand
  auto png = PNGDataForDeviceName("Bare Phone", true);
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error()->code, 13);
  EXPECT_EQ(failure_text(png.error()), "The DeviceKit chrome did not expose renderable composite or sliced PDF assets.");
}

TEST_F(ChromeFixture, AHugeCompositeIsRefusedBeforeAnyBitmap) {
  profile("Huge", "<key>chromeIdentifier</key><string>huge</string><key>mainScreenWidth</key><integer>300</integer>"
                  "<key>mainScreenHeight</key><integer>600</integer>");
  const fs::path dir = chrome("huge", R"({"images":{"composite":"Body"}})");
  // At the three pixels per point seen in the bezeled test, this page would need 42000 pixels a
  // side, while bitmap_dimensions already refuses 16385.
  pdf(dir / "Body.pdf", 14000, 14000, 0.2);
  auto png = PNGDataForDeviceName("Huge", false);
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(failure_text(png.error()), "Unable to create a CoreGraphics bitmap context for simulator chrome rendering.");
}

// Reads one pixel as a 32-bit word, 0xAARRGGBB with premultiplied colour, as cairo stores ARGB32.
// Rows are found through the stride because cairo may pad them. The caller must keep x and y
// inside the image.
std::uint32_t pixel(cairo_surface_t* s, int x, int y) {
  const auto* row = cairo_image_surface_get_data(s) + static_cast<std::size_t>(y) * cairo_image_surface_get_stride(s);
  return reinterpret_cast<const std::uint32_t*>(row)[x];
}

TEST_F(ChromeFixture, BezeledScreenshotStretchesTheScreenIntoTheOpening) {
  // A 30 x 60 composite; the 10 x 20 point screen sits at (10, 20).
  profile("Frame", "<key>chromeIdentifier</key><string>frame</string><key>mainScreenWidth</key><integer>20</integer>"
                   "<key>mainScreenHeight</key><integer>40</integer><key>mainScreenScale</key><real>2</real>");
  const fs::path dir = chrome("frame", R"({"images":{"composite":"Body","sizing":{"topHeight":5}}})");
  pdf(dir / "Body.pdf", 30, 60, 0.5);
  pdf::Surface shot = pdf::new_bitmap(7, 3);  // any size: stretched over the screen rect
  {
    // The inner scope releases the context before the surface is encoded.
    pdf::Context cr(cairo_create(shot.get()));
    cairo_set_source_rgb(cr.get(), 1, 0, 0);
    cairo_paint(cr.get());
  }
  auto shot_png = pdf::encode_png(shot.get());
  ASSERT_TRUE(shot_png);
  auto bezeled = screenshotPNGDataForDeviceName("Frame", *shot_png);
  ASSERT_TRUE(bezeled.ok()) << failure_text(bezeled.error());
  pdf::Surface image = pdf::decode_png(*bezeled);
  ASSERT_TRUE(image);
  // Three pixels per unit turn the 30 x 60 page into 90 x 180. The opening at (10, 20), 10 x 20
  // units in size, then covers x 30 to 59 and y 60 to 119, and the samples below lie just inside
  // or just outside it.
  EXPECT_EQ(cairo_image_surface_get_width(image.get()), 90);
  EXPECT_EQ(cairo_image_surface_get_height(image.get()), 180);
  EXPECT_EQ(pixel(image.get(), 30 + 1, 60 + 1), 0xFFFF0000u);  // screen corner: the screenshot
  // Red in the far corner as well shows that the 7 x 3 bitmap fills the opening in both
  // directions, without keeping its proportions.
  EXPECT_EQ(pixel(image.get(), 59 - 1, 119 - 1), 0xFFFF0000u);
  EXPECT_EQ(pixel(image.get(), 30 - 2, 60) >> 24, 0xFFu);        // the body beside it
  EXPECT_NE(pixel(image.get(), 30 - 2, 60), 0xFFFF0000u);
  // The frame is the one that just worked, so code 15 is down to the screenshot bytes.
  auto broken = screenshotPNGDataForDeviceName("Frame", Bytes{1, 2, 3});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error()->code, 15);
}

// Drawn chromes and button images are kept between calls: a changed asset, chrome.json or
// profile must be drawn again, not served from before.
TEST_F(ChromeFixture, ChangedResourcesAreDrawnAgain) {
  const std::string device = "Cached";
  // The width is in pixels at scale 2, so 20 makes a screen 10 units wide.
  auto write_profile = [&](int screen_width) {
    profile(device, "<key>chromeIdentifier</key><string>cached</string><key>mainScreenWidth</key><integer>" +
                        std::to_string(screen_width) +
                        "</integer><key>mainScreenHeight</key><integer>40</integer><key>mainScreenScale</key>"
                        "<real>2</real>");
  };
  write_profile(20);
  const std::string json = R"({"images":{"composite":"Body","sizing":{"topHeight":5}},
      "inputs":[{"name":"Action","image":"Button","anchor":"left","align":"leading","offsets":{"normal":{"x":0,"y":10}}}]})";
  const fs::path dir = chrome("cached", json);
  // Replaced the way installers do: a new file renamed over the old one.
  auto replace_pdf = [&](const std::string& name, double w, double h, double grey) {
    pdf(dir / (name + ".new"), w, h, grey);
    // The rename puts a complete file in place in one step, so the final name never refers to a
    // half-written PDF.
    fs::rename(dir / (name + ".new"), dir / (name + ".pdf"));
  };
  replace_pdf("Body", 30, 60, 0.5);
  replace_pdf("Other", 30, 60, 0.25);
  replace_pdf("Button", 4, 8, 1.0);
  pdf::Surface shot = pdf::new_bitmap(2, 2);
  auto shot_png = pdf::encode_png(shot.get());
  ASSERT_TRUE(shot_png);
  // The pixel at chrome unit (x, 30) (the button widens the image to its left).
  auto at_unit = [&](cairo_surface_t* image, double x) {
    // The origin of the body within the image depends on the profile and the buttons, so it is
    // looked up for each sample. Three pixels make a unit, and the added 1 moves the sample to the
    // middle of the 3 x 3 block when the unit starts on a whole pixel.
    auto profile = profileForDeviceName(device);
    EXPECT_TRUE(profile.ok());
    if (!profile.ok()) return 0u;
    const double cx = (*profile)["chromeX"].get<double>(), cy = (*profile)["chromeY"].get<double>();
    return pixel(image, static_cast<int>((cx + x) * 3) + 1, static_cast<int>((cy + 30) * 3) + 1);
  };
  // The grey of the body at unit (2, 30), in the chrome image and the bezeled screenshot.
  auto body_pixels = [&] {
    // The plain chrome and the bezeled screenshot are separate calls, and both have to notice a
    // change.
    auto chrome_png = PNGDataForDeviceName(device, false);
    auto bezeled = screenshotPNGDataForDeviceName(device, *shot_png);
    EXPECT_TRUE(chrome_png.ok() && bezeled.ok());
    if (!chrome_png.ok() || !bezeled.ok()) return std::pair<std::uint32_t, std::uint32_t>{};
    pdf::Surface a = pdf::decode_png(*chrome_png), b = pdf::decode_png(*bezeled);
    return std::pair{at_unit(a.get(), 2), at_unit(b.get(), 2)};
  };
  auto button_pixel = [&] {
    // The JSON names this input `Action`; the lower-case name finds it.
    auto png = buttonPNGDataForDeviceName(device, "action", false);
    EXPECT_TRUE(png.ok()) << failure_text(png.error());
    // All returns of a lambda must deduce the same type, so a plain 0 beside the uint32_t from
    // `pixel` would not compile.
    if (!png.ok()) return std::uint32_t{0};
    pdf::Surface image = pdf::decode_png(*png);
    return pixel(image.get(), 1, 1);
  };
  // Greys 0.5 and 1.0 give 0x80 and 0xFF. These first calls also fill whatever is kept between
  // calls, so the checks after them can tell a new drawing from an old one.
  EXPECT_EQ(body_pixels(), (std::pair{0xFF808080u, 0xFF808080u}));
  EXPECT_EQ(button_pixel(), 0xFFFFFFFFu);

  // The new page has the same name and size as the old one, so only its colour tells whether it
  // was drawn again.
  replace_pdf("Body", 30, 60, 0.0);
  EXPECT_EQ(body_pixels(), (std::pair{0xFF000000u, 0xFF000000u}));
  replace_pdf("Button", 4, 8, 0.0);
  EXPECT_EQ(button_pixel(), 0xFF000000u);

  // chrome.json rewritten in place to name another composite.
  chrome("cached", std::string(json).replace(json.find("Body"), 4, "Other"));
  // Grey 0.25 is 63.75 of 255, which rounds to 0x40.
  EXPECT_EQ(body_pixels(), (std::pair{0xFF404040u, 0xFF404040u}));

  // A wider screen in the profile clears a wider opening: unit (6, 30) was body, now screen.
  auto alpha_at_6_30 = [&] {
    auto png = PNGDataForDeviceName(device, false);
    EXPECT_TRUE(png.ok()) << failure_text(png.error());
    pdf::Surface image = png.ok() ? pdf::decode_png(*png) : nullptr;
    // The 1 stands for a failed render. It equals neither 0xFF nor 0, so a failure cannot pass for
    // either expected alpha.
    return image ? at_unit(image.get(), 6) >> 24 : 1u;
  };
  EXPECT_EQ(alpha_at_6_30(), 0xFFu);
  // At scale 2 the opening grows from 10 to 20 units. Centred in the 30-unit body it ran from 10
  // to 20 and now runs from 5 to 25, so unit 6 changes from opaque body to clear screen.
  write_profile(40);
  EXPECT_EQ(alpha_at_6_30(), 0u);
}

TEST(ChromeBitmapBounds, RefusesHugeSizesAndPngHeaders) {
  int w = 0, h = 0;
  // Fractions round up, so that the last partial pixel still has room.
  EXPECT_TRUE(pdf::bitmap_dimensions(4096.2, 1, w, h));
  EXPECT_EQ(w, 4097);
  EXPECT_FALSE(pdf::bitmap_dimensions(16385, 1, w, h));
  EXPECT_FALSE(pdf::bitmap_dimensions(16384, 16384, w, h));  // above the pixel count
  // NaN compares false with any bound, so a check that only asks whether a size is too large would
  // let it through.
  EXPECT_FALSE(pdf::bitmap_dimensions(NAN, 1, w, h));
  // A PNG whose header claims 100000 x 100000 pixels is not decoded.
  pdf::Surface small = pdf::new_bitmap(2, 2);
  auto png = pdf::encode_png(small.get());
  ASSERT_TRUE(png);
  Bytes forged = *png;
  // Width and height as big-endian words, 0x000186A0 being 100000. They start at offset 16, after
  // the 8-byte signature, the 4-byte chunk length and the `IHDR` type.
  const std::uint8_t big[] = {0x00, 0x01, 0x86, 0xA0, 0x00, 0x01, 0x86, 0xA0};
  std::copy(std::begin(big), std::end(big), forged.begin() + 16);
  EXPECT_EQ(pdf::decode_png(forged), nullptr);
  EXPECT_NE(pdf::decode_png(*png), nullptr);
}

TEST(ChromePngDecoding, EveryFormReadsAsTheGeneralReaderGivesItPremultiplied) {
  // Straight RGBA with opaque, clear and partly covered pixels, written in several PNG forms:
  // the 8-bit colour forms take the row reader, the others the general one.
  const int width = 37, height = 23;
  std::vector<std::uint8_t> straight(width * height * 4);
  for (int i = 0; i < width * height; ++i) {
    straight[i * 4] = static_cast<std::uint8_t>(i * 7);
    straight[i * 4 + 1] = static_cast<std::uint8_t>(i / 3);
    straight[i * 4 + 2] = static_cast<std::uint8_t>(255 - i);
    // Every fourth pixel is opaque and the one after it clear. The other two take i * 13 modulo
    // 256, so pixel 2 has alpha 26 and pixel 3 has 39.
    straight[i * 4 + 3] = static_cast<std::uint8_t>(i % 4 == 0 ? 255 : i % 4 == 1 ? 0 : i * 13);
  }
  struct Form {
    const char* name;
    // A format of 0 marks the form that the project's own encoder writes instead of libpng.
    png_uint_32 format;
  };
  for (const Form& form : {Form{"rgb", PNG_FORMAT_RGB}, Form{"rgba", PNG_FORMAT_RGBA}, Form{"gray alpha", PNG_FORMAT_GA},
                           Form{"16-bit rgba", PNG_FORMAT_LINEAR_RGB_ALPHA}, Form{"rgb, no colour chunk", 0}}) {
    SCOPED_TRACE(form.name);
    png_image source{};
    source.version = PNG_IMAGE_VERSION;
    source.width = width;
    source.height = height;
    source.format = PNG_FORMAT_RGBA;
    // The pixels in the form's own layout, through the general reader's conversion of the RGBA PNG.
    png_alloc_size_t size = 0;
    // This libpng macro takes the image itself, not its address, and finds the size by a write
    // without a buffer.
    ASSERT_TRUE(png_image_write_get_memory_size(source, size, 0, straight.data(), 0, nullptr));
    Bytes rgba_png(size);
    ASSERT_TRUE(png_image_write_to_memory(&source, rgba_png.data(), &size, 0, straight.data(), 0, nullptr));
    png_image converted{};
    converted.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&converted, rgba_png.data(), size));
    // The project's encoder is given its pixels with blue first, so its form is converted to BGRA
    // here.
    converted.format = form.format ? form.format : PNG_FORMAT_BGRA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(converted));
    // Without a background colour, libpng drops alpha for the RGB form by compositing onto what
    // the buffer holds. The new vector is all zeros, so that means black.
    ASSERT_TRUE(png_image_finish_read(&converted, nullptr, pixels.data(), 0, nullptr));
    png_image out{};
    out.version = PNG_IMAGE_VERSION;
    out.width = width;
    out.height = height;
    out.format = form.format;
    Bytes png;
    if (form.format) {
      ASSERT_TRUE(png_image_write_get_memory_size(out, size, 0, pixels.data(), 0, nullptr));
      png.resize(size);
      ASSERT_TRUE(png_image_write_to_memory(&out, png.data(), &size, 0, pixels.data(), 0, nullptr));
      // The write stores the number of bytes it really produced in `size`, so the buffer is cut to
      // that.
      png.resize(size);
    } else {
      // What the simulator's screenshot tool writes: opaque RGB with no colour chunk.
      auto written = kelmora::platform::image::encode_png(
          {pixels.data(), width, height, width * 4, kelmora::platform::image::PixelLayout::opaque_bgrx});
      ASSERT_TRUE(written);
      png = *written;
    }

    png_image reference{};
    reference.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&reference, png.data(), png.size()));
    // BGRA bytes match cairo's ARGB32 words on a little-endian machine, but libpng gives the
    // colour here without alpha multiplied in.
    reference.format = PNG_FORMAT_BGRA;
    std::vector<std::uint8_t> expected(PNG_IMAGE_SIZE(reference));
    ASSERT_TRUE(png_image_finish_read(&reference, nullptr, expected.data(), 0, nullptr));
    // Multiplies the three colour bytes by alpha and leaves alpha alone. Adding 127 rounds to the
    // nearest value: 200 at alpha 39 gives (7800 + 127) / 255 = 31, where plain division would
    // give 30.
    for (std::size_t i = 0; i < expected.size(); i += 4)
      for (int c = 0; c < 3; ++c)
        expected[i + c] = static_cast<std::uint8_t>((expected[i + c] * expected[i + 3] + 127) / 255);

    pdf::Surface decoded = pdf::decode_png(png);
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(cairo_image_surface_get_width(decoded.get()), width);
    ASSERT_EQ(cairo_image_surface_get_height(decoded.get()), height);
    const int stride = cairo_image_surface_get_stride(decoded.get());
    const unsigned char* data = cairo_image_surface_get_data(decoded.get());
    int wrong = 0;
    // Rows are compared one by one because cairo's stride may be longer than width * 4. `wrong`
    // counts the rows that differ, not the pixels.
    for (int y = 0; y < height; ++y)
      wrong += std::memcmp(data + y * stride, expected.data() + y * width * 4, width * 4) != 0;
    EXPECT_EQ(wrong, 0);
  }
  // A file cut short is no image.
  pdf::Surface small = pdf::new_bitmap(40, 40);
  auto png = pdf::encode_png(small.get());
  ASSERT_TRUE(png);
  EXPECT_EQ(pdf::decode_png(Bytes(png->begin(), png->begin() + static_cast<long>(png->size() / 2))), nullptr);
}

}  // namespace
}  // namespace kelmora::native::chrome
