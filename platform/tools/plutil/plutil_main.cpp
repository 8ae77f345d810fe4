// Stand-in for the property-list tool (laid into the overlay as /usr/bin/plutil):
//   plutil -extract KEYPATH raw [-o OUT] FILE
// reads an XML or binary property list and prints the value at KEYPATH (keys and array indexes
// joined by "."; "\." is a dot inside a key) followed by a newline: a string as it is,
// integers in decimal, reals in their shortest form, booleans as true or false, dates in
// ISO 8601 (UTC), data in base64. OUT "-" (the default) is standard output. A missing value,
// a container, an unreadable file or one that is no property list exits 1 with the reason on
// standard error. Each call is recorded in $KELMORA_PLATFORM_LOG_DIR/plutil.log when that is set.
#include <fcntl.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "env/settings.hpp"
#include "fd/unique_fd.hpp"

namespace {

// Property lists worth reading are small; a larger file is refused, not read into memory.
constexpr std::uintmax_t kMaxFileSize = 64u << 20;
// Seconds from the Unix epoch to the property-list epoch (2001-01-01).
constexpr std::int64_t kPlistEpoch = 978307200;

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

void record_call(int argc, char** argv) {
  auto dir = kelmora::env::get("KELMORA_PLATFORM_LOG_DIR");
  if (!dir || dir->empty()) return;
  std::string line = "plutil";
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\n";
  const std::string path = *dir + "/plutil.log";
  kelmora::fd::UniqueFd log(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!log) return;
  [[maybe_unused]] auto n = ::write(log.get(), line.data(), line.size());
}

int usage() {
  std::fprintf(stderr, "usage: plutil -extract keypath raw [-o path] file\n");
  return 1;
}

int fail(const std::string& file, const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n", file.c_str(), reason.c_str());
  return 1;
}

std::vector<std::string> split_key_path(const std::string& path) {
  std::vector<std::string> keys(1);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 1 < path.size() && path[i + 1] == '.') {
      keys.back() += '.';
      ++i;
    } else if (path[i] == '.') {
      keys.emplace_back();
    } else {
      keys.back() += path[i];
    }
  }
  return keys;
}

plist_t lookup(plist_t node, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (!node) return nullptr;
    if (plist_get_node_type(node) == PLIST_DICT) {
      node = plist_dict_get_item(node, key.c_str());
    } else if (plist_get_node_type(node) == PLIST_ARRAY) {
      std::uint32_t index = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
      if (ec != std::errc() || end != key.data() + key.size() || key.empty()) return nullptr;
      node = index < plist_array_get_size(node) ? plist_array_get_item(node, index) : nullptr;
    } else {
      return nullptr;
    }
  }
  return node;
}

// The raw text of a scalar; none for a container.
std::optional<std::string> raw_text(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* value = nullptr;
      plist_get_string_val(node, &value);
      std::string out = value ? value : "";
      free(value);
      return out;
    }
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value ? "true" : "false";
    }
    case PLIST_UINT: {
      // Integers are held as 64 bits; those above the signed range are negative numbers.
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return std::to_string(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
      return std::string(buffer, ec == std::errc() ? end : buffer);
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      const std::time_t unix_time = static_cast<std::time_t>(sec + kPlistEpoch);
      std::tm utc{};
      ::gmtime_r(&unix_time, &utc);
      char buffer[32];
      std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
      return std::string(buffer);
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      std::string out(4 * ((length + 2) / 3) + 1, '\0');
      const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                          reinterpret_cast<const unsigned char*>(bytes), static_cast<int>(length));
      free(bytes);
      out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
      return out;
    }
    default: return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  record_call(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4 || args[0] != "-extract") return usage();
  const std::string key_path = args[1];
  if (args[2] != "raw") {
    std::fprintf(stderr, "plutil: only the raw format is supported for -extract, not %s\n", args[2].c_str());
    return 1;
  }
  std::string out_path = "-", file;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "-o" && i + 1 < args.size()) {
      out_path = args[++i];
    } else if (file.empty() && (args[i] == "-" || !args[i].starts_with("-"))) {
      file = args[i];
    } else {
      return usage();
    }
  }
  if (file.empty()) return usage();

  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (!in || ec || !std::filesystem::is_regular_file(file, ec))
    return fail(file, "file does not exist or is not readable or is not a regular file");
  if (size > kMaxFileSize) return fail(file, "file is too large to be a property list");
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  plist_t root = nullptr;
  if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  PlistPtr owner(root, &plist_free);
  if (!root) return fail(file, "Property List error: the file is not a property list");

  plist_t node = lookup(root, split_key_path(key_path));
  if (!node) return fail(file, "Could not extract value, error: No value at that key path or invalid key path: " + key_path);
  auto text = raw_text(node);
  if (!text) return fail(file, "Could not extract value, error: the value at " + key_path + " is a container, not a scalar");
  *text += "\n";
  if (out_path == "-") {
    std::fwrite(text->data(), 1, text->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << *text;
  return out ? 0 : fail(out_path, "could not be written");
}
