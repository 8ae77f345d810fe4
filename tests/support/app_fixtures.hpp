#pragma once
// Fixture apps for the simulated platform, made by the tests themselves: `.app` directories
// with an Info.plist and a Scene.json, and zip archives (`.ipa`) written with libarchive (link
// the test against it to use `write_zip`).
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::testing {

struct FixtureApp {
  std::string name = "Hello";
  std::string bundle_id = "com.example.hello";
  std::string scheme;                //!< claimed URL scheme, none when empty
  std::vector<std::string> output;   //!< lines the app writes when launched
  std::string color = "#2060c0";
};

//! Writes `<dir>/<name>.app` and returns its path.
inline std::filesystem::path make_app(const std::filesystem::path& dir, const FixtureApp& app) {
  const auto bundle = dir / (app.name + ".app");
  std::filesystem::create_directories(bundle);
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
      "  <key>CFBundleIdentifier</key><string>" + app.bundle_id + "</string>\n"
      "  <key>CFBundleName</key><string>" + app.name + "</string>\n"
      "  <key>CFBundleExecutable</key><string>" + app.name + "</string>\n";
  if (!app.scheme.empty()) {
    plist += "  <key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array><string>" + app.scheme +
             "</string></array></dict></array>\n";
  }
  plist += "</dict>\n</plist>\n";
  std::ofstream(bundle / "Info.plist") << plist;
  std::ofstream(bundle / "Scene.json") << kelmora::json::dump(nlohmann::json{{"title", app.name}, {"color", app.color}, {"output", app.output}});
  std::ofstream(bundle / app.name) << "#!/bin/sh\n";
  return bundle;
}

//! One member of a zip archive: a file (with `content`), a directory (name ending in "/") or
//! a symbolic link (`link_target` set).
struct ZipMember {
  std::string name;
  std::string content;
  std::string link_target;
};

//! Writes the members, in order, as a zip archive at `path`.
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members) {
  archive* out = archive_write_new();
  archive_write_set_format_zip(out);
  archive_write_open_filename(out, path.c_str());
  for (const auto& m : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, m.name.c_str());
    if (!m.link_target.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, m.link_target.c_str());
      archive_entry_set_perm(entry, 0755);
    } else if (!m.name.empty() && m.name.back() == '/') {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_size(entry, static_cast<la_int64_t>(m.content.size()));
    }
    archive_write_header(out, entry);
    if (!m.content.empty()) archive_write_data(out, m.content.data(), m.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
}

//! The members of a zip of the app directory under "Payload/".
inline std::vector<ZipMember> payload_members(const std::filesystem::path& app) {
  std::vector<ZipMember> members{{"Payload/", "", ""}};
  const std::string root = "Payload/" + app.filename().string();
  members.push_back({root + "/", "", ""});
  for (const auto& entry : std::filesystem::recursive_directory_iterator(app)) {
    const std::string name = root + "/" + std::filesystem::relative(entry.path(), app).string();
    if (entry.is_directory()) {
      members.push_back({name + "/", "", ""});
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      members.push_back({name, std::string((std::istreambuf_iterator<char>(in)), {}), ""});
    }
  }
  return members;
}

}  // namespace kelmora::testing
