/*
 * Turns the native layer's chrome profile text into a ChromeProfile, and a ChromeProfile into the
 * JSON object for clients. Reading goes through the three json_schema tables, which pair JSON keys
 * with members; writing spells out the same keys by hand in write_button and write_chrome_profile.
 * The two sides share no key list, so a key added, renamed or removed has to be changed in both.
 */
#include "native/chrome_profile.hpp"

#include <nlohmann/json.hpp>

#include "json/schema.hpp"

namespace kelmora::native::bridge {

// Selected by its tag argument. The tag names a type of this namespace, so argument-dependent
// lookup finds the overload from code in namespace json; inside the unnamed namespace below, that
// lookup would miss it.
static const json::Struct<ChromeButtonOffset>& json_schema(json::Tag<ChromeButtonOffset>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the language runs this initialisation once even when threads arrive together.
  static const auto schema = json::Struct<ChromeButtonOffset>("ChromeButtonOffset")
                                 .required("x", &ChromeButtonOffset::x)
                                 .required("y", &ChromeButtonOffset::y);
  return schema;
}

// `onTop` is a plain bool in the struct, while the members entered as `optional` are std::optional
// and can keep "absent" apart from 0 or an empty text.
static const json::Struct<ChromeButtonProfile>& json_schema(json::Tag<ChromeButtonProfile>) {
  using B = ChromeButtonProfile;
  static const auto schema = json::Struct<B>("ChromeButtonProfile")
                                 .required("name", &B::name)
                                 .optional("label", &B::label)
                                 .optional("type", &B::type)
                                 .optional("imageName", &B::image_name)
                                 .optional("imageDownName", &B::image_down_name)
                                 .optional("imageDownDrawMode", &B::image_down_draw_mode)
                                 .required("x", &B::x)
                                 .required("y", &B::y)
                                 .required("width", &B::width)
                                 .required("height", &B::height)
                                 .optional("anchor", &B::anchor)
                                 .optional("align", &B::align)
                                 .defaulted("onTop", &B::on_top)
                                 .optional("usagePage", &B::usage_page)
                                 .optional("usage", &B::usage)
                                 .optional("normalOffset", &B::normal_offset)
                                 .optional("rolloverOffset", &B::rollover_offset);
  return schema;
}

// The four content keys are optional one by one: this table does not tie them together, so check
// each member before using the content rectangle.
static const json::Struct<ChromeProfile>& json_schema(json::Tag<ChromeProfile>) {
  using P = ChromeProfile;
  static const auto schema = json::Struct<P>("ChromeProfile")
                                 .required("totalWidth", &P::total_width)
                                 .required("totalHeight", &P::total_height)
                                 .required("screenX", &P::screen_x)
                                 .required("screenY", &P::screen_y)
                                 .required("screenWidth", &P::screen_width)
                                 .required("screenHeight", &P::screen_height)
                                 .optional("contentX", &P::content_x)
                                 .optional("contentY", &P::content_y)
                                 .optional("contentWidth", &P::content_width)
                                 .optional("contentHeight", &P::content_height)
                                 .required("cornerRadius", &P::corner_radius)
                                 .defaulted("hasScreenMask", &P::has_screen_mask)
                                 .defaulted("buttons", &P::buttons);
  return schema;
}

namespace {

// Both branches are spelled as nlohmann::json because the conditional operator needs one common
// type. An absent value becomes null; a present 0 stays 0.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json write_offset(const std::optional<ChromeButtonOffset>& offset) {
  if (!offset) return nullptr;
  // Pairs whose first element is a string make nlohmann build an object here, not an array of
  // arrays.
  return {{"x", offset->x}, {"y", offset->y}};
}

nlohmann::json write_button(const ChromeButtonProfile& b) {
  return {
      {"name", b.name},
      {"label", or_null(b.label)},
      {"type", or_null(b.type)},
      {"imageName", or_null(b.image_name)},
      {"imageDownName", or_null(b.image_down_name)},
      {"imageDownDrawMode", or_null(b.image_down_draw_mode)},
      {"x", b.x},
      {"y", b.y},
      {"width", b.width},
      {"height", b.height},
      {"anchor", or_null(b.anchor)},
      {"align", or_null(b.align)},
      {"onTop", b.on_top},
      {"usagePage", or_null(b.usage_page)},
      {"usage", or_null(b.usage)},
      {"normalOffset", write_offset(b.normal_offset)},
      {"rolloverOffset", write_offset(b.rollover_offset)},
  };
}

}  // namespace

error::AppResult<ChromeProfile> read_chrome_profile(std::string_view text) {
  auto profile = json::read<ChromeProfile>(text);
  // The text comes from the native layer, not from a client, so unreadable text is an internal
  // error rather than a bad request.
  if (!profile.ok()) return error::AppError::internal(profile.error().message);
  return std::move(profile).value();
}

nlohmann::json write_chrome_profile(const ChromeProfile& p) {
  // Started as an array explicitly: a default-constructed json is null, so a profile without
  // buttons would otherwise be written as null instead of [].
  auto buttons = nlohmann::json::array();
  for (const auto& button : p.buttons) buttons.push_back(write_button(button));
  return {
      {"totalWidth", p.total_width},
      {"totalHeight", p.total_height},
      {"screenX", p.screen_x},
      {"screenY", p.screen_y},
      {"screenWidth", p.screen_width},
      {"screenHeight", p.screen_height},
      {"contentX", or_null(p.content_x)},
      {"contentY", or_null(p.content_y)},
      {"contentWidth", or_null(p.content_width)},
      {"contentHeight", or_null(p.content_height)},
      {"cornerRadius", p.corner_radius},
      {"hasScreenMask", p.has_screen_mask},
      {"buttons", std::move(buttons)},
  };
}

}  // namespace kelmora::native::bridge
