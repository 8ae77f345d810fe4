/*
 * Carries a creation request through a chain of callbacks: the body is read into a payload,
 * checked into one of two creation kinds, created on the blocking pool, booted, and looked up in
 * the device list for the answer. Each step starts after the one before it has succeeded, and a
 * failure ends the chain with a single error response. The callbacks hold copies of the state, the
 * responder and the created values, because the handler may have returned before they run. The
 * options route works the same way in two steps, iOS first and then Android.
 */
#include "api/routes/create_simulator.hpp"

#include <nlohmann/json.hpp>

#include "android/device_jobs.hpp"

#include <memory>

#include "api/request_checks.hpp"
#include "api/error_response.hpp"
#include "api/routes/boot.hpp"
#include "runtime/blocking_pool.hpp"
#include "json/text.hpp"
#include "runtime/run_bridge_action.hpp"
#include "api/routes/shutdown_erase.hpp"
#include "api/routes/simulator_bindings.hpp"
#include "api/body_reader.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::api::routes {

using Json = nlohmann::json;

// The schema is built on the first call and lives until the process ends, so the returned
// reference stays valid. The unnamed tag argument carries no data; its type picks this overload.
const kelmora::json::Struct<CreatePairedWatchPayload>& json_schema(kelmora::json::Tag<CreatePairedWatchPayload>) {
  static const auto schema = kelmora::json::Struct<CreatePairedWatchPayload>("CreatePairedWatchPayload")
                                 .required("name", &CreatePairedWatchPayload::name)
                                 .required("deviceTypeIdentifier", &CreatePairedWatchPayload::device_type_identifier)
                                 .optional("runtimeIdentifier", &CreatePairedWatchPayload::runtime_identifier);
  return schema;
}

// A missing `platform` is allowed and leads to an iOS creation. A name made of blanks can still be
// read into the payload; creation_from_payload refuses it after trimming.
const kelmora::json::Struct<CreateSimulatorPayload>& json_schema(kelmora::json::Tag<CreateSimulatorPayload>) {
  static const auto schema = kelmora::json::Struct<CreateSimulatorPayload>("CreateSimulatorPayload")
                                 .optional("platform", &CreateSimulatorPayload::platform)
                                 .required("name", &CreateSimulatorPayload::name)
                                 .required("deviceTypeIdentifier", &CreateSimulatorPayload::device_type_identifier)
                                 .optional("runtimeIdentifier", &CreateSimulatorPayload::runtime_identifier)
                                 .optional("pairedWatch", &CreateSimulatorPayload::paired_watch);
  return schema;
}

namespace {

std::string trimmed(const std::string& text) { return std::string(text::trim_unicode(text)); }

//! The first value the simulator tool would read as an option.
std::optional<error::AppError> refuse_option_like_values(const IosCreation& c) {
  // The main device is checked before its watch, and the first refusal returns at once, so a
  // request with several bad values reports one of them.
  if (auto refused = refuse_option_like("Simulator name", c.name)) return refused;
  if (auto refused = refuse_option_like("Device type identifier", c.device_type_identifier)) return refused;
  // An absent runtime is checked as an empty text, since the helper takes a text and not an
  // optional.
  if (auto refused = refuse_option_like("Runtime identifier", c.runtime_identifier.value_or(""))) return refused;
  if (c.paired_watch) {
    const auto& w = *c.paired_watch;
    if (auto refused = refuse_option_like("Paired watch name", w.name)) return refused;
    if (auto refused = refuse_option_like("Paired watch device type identifier", w.device_type_identifier))
      return refused;
    if (auto refused = refuse_option_like("Paired watch runtime identifier", w.runtime_identifier.value_or("")))
      return refused;
  }
  return std::nullopt;
}

//! The first device value whose "udid" is the text `udid`, else null.
Json device_with_udid(const std::vector<Json>& values, const std::string& udid) {
  // Calling find on a value that is not an object gives end(), so such an entry is skipped instead
  // of throwing.
  for (const auto& value : values) {
    auto found = value.find("udid");
    if (found != value.end() && found->is_string() && *found == udid) return value;
  }
  // Null is the "not found" mark. Callers test it for the main device but pass it on to the client
  // for a watch.
  return nullptr;
}

// The status is fixed at 200, so callers must have sent every failure through error_response
// before they get here.
void answer_json(const http::Responder& respond, const Json& body) {
  respond(http::Response::json(200, kelmora::json::dump(body)));
}

// Creates, boots and then looks up the emulator, answering exactly once on whichever branch ends
// the chain.
void create_android(const AppState& state, android::AndroidEmulatorRequest request, http::Responder respond) {
  android::create_android_emulator(*state.blocking_pool, std::move(request), [state, respond](error::AppResult<Json> created) {
    if (!created.ok()) return respond(error_response(created.error()));
    auto id = created->find("udid");
    // The identifier is needed for both the boot and the later lookup, so a result without a text
    // "udid" stops here even though the create call itself reported success.
    if (id == created->end() || !id->is_string())
      return respond(error_response(error::AppError::internal("Android create did not return an emulator ID.")));
    const std::string udid = *id;
    // `result` copies the creation's JSON because `created` is gone once this callback returns,
    // while the answer is built two callbacks later.
    boot_android_device(*state.blocking_pool, udid, [state, respond, udid, result = *created](error::AppResult<void> booted) {
      if (!booted.ok()) return respond(error_response(booted.error()));
      all_device_values(state, true, [respond, udid, result](error::AppResult<std::vector<Json>> values) {
        if (!values.ok()) return respond(error_response(values.error()));
        Json device = device_with_udid(*values, udid);
        if (device.is_null())
          return respond(error_response(error::AppError::not_found("Created emulator " + udid + " was not found.")));
        // The watch key is sent as null so that Android and iOS answers have the same four keys.
        // The nested braces become a JSON object because each inner list is a pair that starts
        // with a text.
        answer_json(respond, {{"ok", true}, {"created", result}, {"simulator", device}, {"pairedWatchSimulator", nullptr}});
      });
    });
  });
}

// Creates the phone and, if asked, its watch in one bridge call, then boots them one after the
// other before reading the device list.
void create_ios(const AppState& state, IosCreation creation, http::Responder respond) {
  // The bridge call may block, so it runs on the pool with its own copy of `creation`.
  run_bridge_action<Json>(
      *state.blocking_pool,
      [creation] {
        return native::bridge::NativeBridge().create_simulator(creation.name, creation.device_type_identifier,
                                                               creation.runtime_identifier, creation.paired_watch);
      },
      [state, respond](error::AppResult<Json> created) {
        if (!created.ok()) return respond(error_response(created.error()));
        auto id = created->find("udid");
        if (id == created->end() || !id->is_string())
          return respond(error_response(error::AppError::internal("Native create did not return a simulator UDID.")));
        const std::string udid = *id;
        std::optional<std::string> watch;
        // A missing or non-text watch identifier is no error: `watch` stays empty, the second boot
        // is skipped and the answer carries null for it.
        if (auto w = created->find("pairedWatchUDID"); w != created->end() && w->is_string()) watch = w->get<std::string>();
        // The final step is kept in a lambda because two paths end in it: after the phone's boot
        // when there is no watch, and after the watch's boot when there is one. It must run once,
        // after the last boot.
        auto answer = [state, respond, udid, watch, result = *created] {
          all_device_values(state, true, [respond, udid, watch, result](error::AppResult<std::vector<Json>> values) {
            if (!values.ok()) return respond(error_response(values.error()));
            Json phone = device_with_udid(*values, udid);
            if (phone.is_null())
              return respond(error_response(error::AppError::not_found("Created simulator " + udid + " was not found.")));
            // A watch missing from the list yields null in the answer, whereas a missing phone
            // above is an error.
            Json paired = watch ? device_with_udid(*values, *watch) : Json(nullptr);
            answer_json(respond, {{"ok", true}, {"created", result}, {"simulator", phone}, {"pairedWatchSimulator", paired}});
          });
        };
        // The watch boot starts from the phone boot's callback, so it is not tried when the phone
        // fails to boot. Either failure is answered in place of the device values.
        boot_ios_device(state, udid, [state, respond, watch, answer](error::AppResult<void> booted) {
          if (!booted.ok()) return respond(error_response(booted.error()));
          if (!watch) return answer();
          boot_ios_device(state, *watch, [respond, answer](error::AppResult<void> watch_booted) {
            if (!watch_booted.ok()) return respond(error_response(watch_booted.error()));
            answer();
          });
        });
      });
}

}  // namespace

error::AppResult<Creation> creation_from_payload(const CreateSimulatorPayload& payload) {
  // Trimming comes before the emptiness checks, so a name of three spaces counts as missing.
  const std::string name = trimmed(payload.name), type = trimmed(payload.device_type_identifier);
  if (name.empty()) return error::AppError::bad_request("Request body must include `name`.");
  if (type.empty()) return error::AppError::bad_request("Request body must include `deviceTypeIdentifier`.");
  auto runtime = trimmed_optional_string(payload.runtime_identifier);
  const std::string platform = payload.platform ? trimmed(*payload.platform) : std::string();
  // " Android " is trimmed to "Android" and matches whatever its case. An absent platform or any
  // other text, such as "ios", falls through to the iOS branch.
  if (text::equals_ignoring_ascii_case(platform, "android")) {
    // The Android request takes a plain text for the runtime, so this check must come before
    // `*runtime` is read below.
    if (!runtime) return error::AppError::bad_request("Android emulator creation requires `runtimeIdentifier`.");
    if (payload.paired_watch)
      return error::AppError::bad_request("Android emulator creation does not support `pairedWatch`.");
    return Creation(android::AndroidEmulatorRequest{name, type, *runtime});
  }
  IosCreation creation{name, type, runtime, std::nullopt};
  if (payload.paired_watch) {
    // The watch's texts get the same trimming and emptiness checks as the phone's, with messages
    // that name the nested key.
    const std::string watch_name = trimmed(payload.paired_watch->name);
    const std::string watch_type = trimmed(payload.paired_watch->device_type_identifier);
    if (watch_name.empty()) return error::AppError::bad_request("Paired watch creation requires `pairedWatch.name`.");
    if (watch_type.empty())
      return error::AppError::bad_request("Paired watch creation requires `pairedWatch.deviceTypeIdentifier`.");
    creation.paired_watch = native::bridge::NativePairedWatchSpec{
        watch_name, watch_type, trimmed_optional_string(payload.paired_watch->runtime_identifier)};
  }
  // This runs last so that it sees the trimmed values, which are the ones handed to the bridge.
  if (auto refused = refuse_option_like_values(creation)) return *refused;
  return Creation(std::move(creation));
}

void create_simulator(const AppState& state, http::Request request, http::Responder respond) {
  auto payload = kelmora::api::read_body<CreateSimulatorPayload>(request);
  // read_body's error is passed to the responder as it is, while creation_from_payload gives an
  // AppError that error_response must first turn into a response.
  if (!payload.ok()) return respond(std::move(payload).error());
  auto creation = creation_from_payload(*payload);
  if (!creation.ok()) return respond(error_response(creation.error()));
  // get_if yields null unless the variant holds an Android request. With two alternatives, what
  // remains is an IosCreation, so the std::get below cannot throw.
  if (auto* android = std::get_if<android::AndroidEmulatorRequest>(&*creation))
    return create_android(state, std::move(*android), respond);
  create_ios(state, std::get<IosCreation>(std::move(*creation)), respond);
}

// An iOS failure fails the whole request, while an Android failure becomes part of a successful
// answer.
void simulator_create_options(const AppState& state, http::Request, http::Responder respond) {
  run_bridge_action<Json>(
      *state.blocking_pool, [] { return native::bridge::NativeBridge().simulator_creation_options(); },
      [state, respond](error::AppResult<Json> options) {
        if (!options.ok()) return respond(error_response(options.error()));
        // The iOS options are copied into the callback, which is `mutable` because it adds the
        // "android" key to that copy before answering.
        android::android_creation_options(*state.blocking_pool, [respond, ios = *options](error::AppResult<Json> android) mutable {
          if (android.ok()) {
            ios["android"] = *android;
          } else {
            // The empty lists let a client read the same keys as usual, with the reason beside
            // them, and the iOS options still reach it with status 200.
            ios["android"] = {{"deviceTypes", Json::array()},
                              {"systemImages", Json::array()},
                              {"unavailableReason", android.error().message()}};
          }
          answer_json(respond, ios);
        });
      });
}

}  // namespace kelmora::api::routes
