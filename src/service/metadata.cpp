/*
 * Turns a service record into JSON text and back, and keeps it in the standard file with an
 * optional copy elsewhere. Writing goes through one template that fills either JSON type, while
 * reading checks the encoding, parses the text and decodes it through a schema. Both directions
 * spell out the same keys by hand, so a field added to one must be added to the other. Publishing
 * writes the standard file first, because the copy is taken from what that file then holds.
 */
#include "service/metadata.hpp"

#include <sys/stat.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "json/schema.hpp"
#include "service/record_file.hpp"
#include "service/state_paths.hpp"
#include "text/utf8.hpp"

namespace kelmora::json {

//! An IP address in its usual text form.
template <>
struct Decode<net::IpAddress> {
  // Reads back what metadata_json writes with `bind.to_string()`, so the parser must accept that
  // text form.
  static bool decode(const Value& value, net::IpAddress& out, Decoder& d) {
    if (!value.is_string()) return d.invalid_type(value, "IP address");
    auto parsed = net::IpAddress::parse(value.as_string());
    if (!parsed) return d.fail("invalid IP address syntax", value.end());
    out = *parsed;
    return true;
  }
};

//! An object of text values, in the document's order.
template <>
struct Decode<service::Settings> {
  static bool decode(const Value& value, service::Settings& out, Decoder& d) {
    if (!value.is_object()) return d.invalid_type(value, "an object of texts");
    // Decoding replaces the list: entries already in `out` would otherwise stay in front of the
    // document's.
    out.clear();
    for (const auto& member : value.members()) {
      // The reference stays valid while the value is decoded into it, because nothing is appended
      // to `out` until the next turn of the loop.
      auto& entry = out.emplace_back(member.key, std::string());
      if (!d.in_field(member.key, [&] { return d.decode(member.value, entry.second); })) return false;
    }
    return true;
  }
};

}  // namespace kelmora::json

namespace kelmora::service {
namespace fs = std::filesystem;

namespace {

const json::Struct<ServiceMetadata>& metadata_schema() {
  using M = ServiceMetadata;
  // Built once, on first use; C++ guards the initialisation of a local static against concurrent
  // callers. The `optional` and `defaulted` fields include each key that metadata_json may leave
  // out, such as `environment` when empty or `processStart` when unset. Making one of those
  // `required` would refuse records written without it.
  static const auto schema = json::Struct<M>("ServiceMetadata")
                                 .required("projectRoot", &M::project_root)
                                 .required("pid", &M::pid)
                                 .required("httpUrl", &M::http_url)
                                 .defaulted("port", &M::port)
                                 .defaulted("bind", &M::bind)
                                 .optional("advertiseHost", &M::advertise_host)
                                 .optional("clientRoot", &M::client_root)
                                 .required("accessToken", &M::access_token)
                                 .optional("pairingCode", &M::pairing_code)
                                 .required("binaryPath", &M::binary_path)
                                 .required("startedAt", &M::started_at)
                                 .optional("logPath", &M::log_path)
                                 .optional("videoCodec", &M::video_codec)
                                 .optional("androidGpu", &M::android_gpu)
                                 .defaulted("lowLatency", &M::low_latency)
                                 .defaulted("realtimeStream", &M::realtime_stream)
                                 .optional("streamQualityProfile", &M::stream_quality_profile)
                                 .optional("localStreamFps", &M::local_stream_fps)
                                 .defaulted("environment", &M::environment)
                                 .defaulted("processStart", &M::process_start)
                                 .allow_array();
  return schema;
}

// Builds the record as `J` (ordered for the file, sorted for embedding), refusing text that
// is not UTF-8 rather than writing it altered.
template <class J>
error::Result<J> metadata_json(const ServiceMetadata& m) {
  // Holds the first encoding error only. The helpers below return the text even when it is bad, so
  // the object is built to the end and the error is checked once, before anything is returned.
  std::optional<error::Error> failure;
  auto path_text = [&](const fs::path& path) {
    if (!text::is_valid_utf8(path.native()) && !failure) failure = error::Error("path contains invalid UTF-8 characters");
    return path.native();
  };
  // This lambda shares its name with the `text` namespace. `text::` still finds the namespace,
  // since lookup before `::` ignores variables.
  auto text = [&](const std::string& value) {
    if (!text::is_valid_utf8(value) && !failure) failure = error::Error("string contains invalid UTF-8 characters");
    return value;
  };
  // With the ordered type, the order of these assignments is the order of keys in the file, so a
  // new field belongs at its place in the struct.
  J j = J::object();
  j["projectRoot"] = path_text(m.project_root);
  j["pid"] = m.pid;
  j["httpUrl"] = text(m.http_url);
  j["port"] = m.port;
  j["bind"] = m.bind.to_string();
  if (m.advertise_host) j["advertiseHost"] = text(*m.advertise_host);
  if (m.client_root) j["clientRoot"] = path_text(*m.client_root);
  j["accessToken"] = text(m.access_token);
  if (m.pairing_code) j["pairingCode"] = text(*m.pairing_code);
  j["binaryPath"] = path_text(m.binary_path);
  j["startedAt"] = m.started_at;
  if (m.log_path) j["logPath"] = path_text(*m.log_path);
  if (m.video_codec) j["videoCodec"] = text(*m.video_codec);
  if (m.android_gpu) j["androidGpu"] = text(*m.android_gpu);
  j["lowLatency"] = m.low_latency;
  j["realtimeStream"] = m.realtime_stream;
  if (m.stream_quality_profile) j["streamQualityProfile"] = text(*m.stream_quality_profile);
  if (m.local_stream_fps) j["localStreamFps"] = *m.local_stream_fps;
  if (!m.environment.empty()) {
    J settings = J::object();
    // A name listed twice keeps its last value, as the second assignment overwrites the first.
    for (const auto& [name, value] : m.environment) settings[name] = text(value);
    j["environment"] = std::move(settings);
  }
  if (m.process_start) j["processStart"] = *m.process_start;
  // Must come before the return: the JSON library's `dump` throws by default on strings that are
  // not UTF-8, and this turns that case into an ordinary error.
  if (failure) return std::move(*failure);
  return j;
}

// The record's directory is the state directory, which holds the access token: made ours
// alone, under HOME as well as in the shared per-user folder used without it.
error::Status prepare_directory_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  // A bare file name has no parent part, so there is no directory to prepare.
  if (dir.empty()) return {};
  return ensure_private_dir(dir);
}

// A copy goes only into a directory that exists, except the per-user record directory, which is
// made private first.
error::Status prepare_copy_directory(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (!dir.empty() && same_path(dir, workspace_record_dir())) return ensure_private_dir(dir);
  return {};
}

}  // namespace

Settings recorded_settings(const Settings& overrides) {
  Settings out;
  for (auto name : kRecordedSettings) {
    std::optional<std::string> value;
    // The loop runs to the end, so the last override of a name wins.
    for (const auto& [overridden, given] : overrides)
      if (overridden == name) value = given;
    // The process's own value is asked for only when no override names the setting. An override of
    // "JAVA_HOME" with empty text therefore leaves that setting out, even if this process has it
    // set: the empty text counts as a value here and is dropped by the check below.
    if (!value) value = env::get_utf8(std::string(name));
    if (value && !value->empty()) out.emplace_back(std::string(name), std::move(*value));
  }
  return out;
}

error::Result<std::string> service_metadata_text(const ServiceMetadata& metadata) {
  auto j = metadata_json<nlohmann::ordered_json>(metadata);
  if (!j.ok()) return std::move(j).error();
  return j->dump(2);
}

error::Result<nlohmann::json> service_metadata_to_json(const ServiceMetadata& metadata) {
  return metadata_json<nlohmann::json>(metadata);
}

error::Status write_service_metadata(const ServiceMetadata& metadata) {
  fs::path path = service_metadata_path();
  KELMORA_TRY(prepare_directory_of(path));
  // The whole text is composed before the file is touched, so a record refused for its encoding
  // leaves an earlier file as it was.
  auto text = service_metadata_text(metadata);
  if (!text.ok()) return std::move(text).error();
  auto written = write_record_file(path, *text);
  if (!written.ok()) return std::move(written).error().context("write " + path.string());
  return {};
}

error::Result<ServiceMetadata> parse_service_metadata(std::string_view text) {
  auto value = json::parse(text);
  if (!value.ok()) return error::Error(value.error().message);
  ServiceMetadata metadata;
  json::Decoder d;
  if (!metadata_schema().decode(*value, metadata, d)) return error::Error(d.take_error().message);
  // Reached only after a full decode; on failure the partly filled record is discarded with the
  // error returned.
  return metadata;
}

error::Result<std::optional<ServiceMetadata>> read_service_metadata() {
  fs::path path = service_metadata_path();
  struct stat st;
  // Any failure of `stat`, not just a missing file, counts as no record.
  if (::stat(path.c_str(), &st) != 0) return std::optional<ServiceMetadata>();
  auto bytes = read_owned_file_bytes(path);
  if (!bytes.ok()) return std::move(bytes).error().context("read " + path.string());
  // Checked ahead of parsing so that bad encoding is reported as a read failure, not as a
  // malformed record.
  if (!text::is_valid_utf8(*bytes)) return error::Error("stream did not contain valid UTF-8").context("read " + path.string());
  auto metadata = parse_service_metadata(*bytes);
  if (!metadata.ok()) return std::move(metadata).error().context("parse service metadata " + path.string());
  return std::optional<ServiceMetadata>(std::move(metadata).value());
}

error::Status publish_service_metadata(const ServiceMetadata& metadata, const fs::path& metadata_path) {
  // The only step whose failure reaches the caller; each later problem ends in success.
  KELMORA_TRY(write_service_metadata(metadata));
  fs::path standard = service_metadata_path();
  // When both paths name the same file the record is already in place, and copying it onto itself
  // is skipped.
  if (same_path(metadata_path, standard)) return {};
  // A workspace copy is a convenience for the launcher that asked for it; the service starts
  // whether or not it can be made.
  auto bytes = read_file_bytes(standard);
  // The copy takes the bytes read back from the standard file instead of formatting the record
  // again.
  if (!bytes.ok()) return {};
  if (!prepare_copy_directory(metadata_path).ok()) return {};
  (void)write_record_file(metadata_path, *bytes);
  return {};
}

}  // namespace kelmora::service
