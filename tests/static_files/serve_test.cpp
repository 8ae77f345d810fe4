/*
 * Builds small directory trees in temporary directories and checks the complete answers of the
 * static file functions: status, headers and body. Reads through serve_static and
 * serve_static_under are compared with literal expectations, while the cached and prepared
 * variants are compared with what a read or a cached answer gives for the same request. A cache
 * answers only after a read that was handed the same FileCache, so those tests read first and then
 * ask the cache. The remaining tests cover refused methods and tokens, special files, missing
 * index pages and the ownership rule.
 */
#include "static_files/serve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kelmora::static_files {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<http::Headers::Field>;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJs = "text/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kOctet = "application/octet-stream";
constexpr std::string_view kIndex = "<!doctype html><title>client</title>";
constexpr std::string_view kAppJs = "console.log('client');";

// One request and its answer. Type and body stay empty for statuses other than 200, and
// expect_answer then demands an empty body and no headers.
struct Expected {
  std::string_view uri;
  int status;
  std::string_view type = {};  // 200 only
  std::string_view body = {};
};

// Checks a response against its row. Statuses other than 200 end early, so the header checks below
// apply to served files only.
void expect_answer(const http::Response& response, const Expected& expected) {
  SCOPED_TRACE(std::string(expected.uri));
  EXPECT_EQ(response.status, expected.status);
  EXPECT_EQ(response.body, expected.body);
  if (expected.status != 200) {
    EXPECT_TRUE(response.headers.empty());
    return;
  }
  EXPECT_EQ(response.headers.get("content-type"), expected.type);
  EXPECT_EQ(response.headers.get("content-length"), std::to_string(expected.body.size()));
  // The clear-site-data header belongs to HTML alone, whether the page was asked for by name or
  // came as the fallback: a script must not carry it.
  EXPECT_EQ(response.headers.contains("clear-site-data"), expected.type == kHtml);
  // A 200 checked here must come from a call without a token; answers that set the cookie are
  // compared field by field in their own tests.
  EXPECT_FALSE(response.headers.contains("set-cookie"));
}

// A client root inside a temporary directory, with a file beside it that must stay out of reach.
class ClientRoot : public ::testing::Test {
 protected:
  // Lays out a fresh tree for each test. The names are chosen for edge cases: my%20file.txt has a
  // real percent sign in its name, .html has no extension, and empty.json has a length of zero.
  void SetUp() override {
    tmp_.write("secret", "outside the root");
    write("index.html", kIndex);
    write("assets/app.js", kAppJs);
    write("assets/App.JS", "upper case");
    write("a/b.css", "b{}");
    write(".html", "dot file");
    write("my%20file.txt", "literal escape");
    write("empty.json", "");
    write("dir/inner.txt", "inner");
    // A relative link target is resolved from the directory that holds the link, so link.js in the
    // root leads to client/assets/app.js.
    fs::create_symlink("assets/app.js", root() / "link.js");
  }

  fs::path root() const { return tmp_.path() / "client"; }
  void write(const std::string& relative, std::string_view content) const {
    tmp_.write("client/" + relative, std::string(content));
  }

  testing::TempDir tmp_;
};

TEST_F(ClientRoot, ServesFilesAndFallsBackToIndex) {
  // Percent escapes stay as they are: /my%20file.txt finds the file of that literal name, while
  // /my file.txt finds none and gets the index. For the same reason /%2e%2e/secret is just an
  // unknown name and answers 200 with the index, whereas a real dot-dot segment is 400 before any
  // fallback. The query and fragment are cut off before the lookup, and an absolute URI is reduced
  // to its path.
  const Expected cases[] = {
      {"/", 200, kHtml, kIndex},
      {"", 200, kHtml, kIndex},
      {"/index.html", 200, kHtml, kIndex},
      {"/assets/app.js", 200, kJs, kAppJs},
      {"/assets/app.js?v=3&kelmoraToken=x#top", 200, kJs, kAppJs},
      {"http://127.0.0.1:4310/assets/app.js?v=3", 200, kJs, kAppJs},
      {"/assets/App.JS", 200, kOctet, "upper case"},
      {"/a/./b.css", 200, kCss, "b{}"},
      {"//a//b.css", 200, kCss, "b{}"},
      {"/.html", 200, kOctet, "dot file"},
      {"/my%20file.txt", 200, kOctet, "literal escape"},
      {"/empty.json", 200, kJson, ""},
      {"/link.js", 200, kJs, kAppJs},
      // Anything but a regular file serves the client's index page.
      {"/some/route", 200, kHtml, kIndex},
      {"/my file.txt", 200, kHtml, kIndex},
      {"/dir", 200, kHtml, kIndex},
      {"/dir/", 200, kHtml, kIndex},
      {"/./", 200, kHtml, kIndex},
      {"/%2e%2e/secret", 200, kHtml, kIndex},
      {"/../secret", 400},
      {"/a/../b", 400},
      {"/a/..", 400},
      {"/assets/../index.html", 400},
      {"*", 400},
  };
  for (const auto& c : cases) expect_answer(serve_static(root(), "GET", c.uri, std::nullopt), c);
}

TEST_F(ClientRoot, AnswersInHeaderOrderWithCookieOnlyWhenTokenGiven) {
  const auto html = serve_static(root(), "GET", "/", "tok-123");
  ASSERT_EQ(html.status, 200);
  // Comparing the whole field list fixes names, values and order at once, so an added, missing or
  // moved header fails. The page has both clear-site-data and set-cookie before content-length;
  // the script below, asked for without a token, has neither.
  EXPECT_EQ(html.headers.fields(), (Fields{
                                       {"content-type", std::string(kHtml)},
                                       {"cache-control", "no-store, no-cache, must-revalidate, max-age=0"},
                                       {"pragma", "no-cache"},
                                       {"expires", "0"},
                                       {"access-control-allow-origin", "*"},
                                       {"clear-site-data", "\"cache\""},
                                       {"set-cookie", "kelmora_token=tok-123; Path=/; HttpOnly; SameSite=Strict"},
                                       {"content-length", std::to_string(kIndex.size())},
                                   }));

  const auto script = serve_static(root(), "GET", "/assets/app.js", std::nullopt);
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(script.headers.fields(), (Fields{
                                         {"content-type", std::string(kJs)},
                                         {"cache-control", "no-store, no-cache, must-revalidate, max-age=0"},
                                         {"pragma", "no-cache"},
                                         {"expires", "0"},
                                         {"access-control-allow-origin", "*"},
                                         {"content-length", std::to_string(kAppJs.size())},
                                     }));
}

// The token ends up inside a set-cookie value, where a line break would start a new header. The
// requested file exists, so the token alone causes the 500, and nothing of the file is sent.
TEST_F(ClientRoot, TokenThatIsNotHeaderTextGives500) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of each literal. As a plain C string the last token would
  // end at its NUL and pass as the harmless text nul.
  for (auto token : {"bad\r\nset-cookie: other=1"sv, "caf\xc3\xa9"sv, "nul\0x"sv}) {
    const auto response = serve_static(root(), "GET", "/assets/app.js", token);
    EXPECT_EQ(response.status, 500);
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(response.body.empty());
  }
}

TEST_F(ClientRoot, HeadHasTheHeadersOfGetAndNoBody) {
  // One URI names a file and the other falls back to the index, so both ways of finding a body are
  // covered.
  for (std::string_view uri : {"/assets/app.js", "/some/route"}) {
    SCOPED_TRACE(std::string(uri));
    const auto get = serve_static(root(), "GET", uri, "tok");
    const auto head = serve_static(root(), "HEAD", uri, "tok");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.fields(), get.headers.fields());
    // HEAD announces the length GET would send, 22 for app.js, although its own body is empty.
    EXPECT_EQ(head.headers.get("content-length"), std::to_string(get.body.size()));
    EXPECT_TRUE(head.body.empty());
  }
}

TEST_F(ClientRoot, OnlyGetAndHeadAreServed) {
  // Method names are case sensitive, so get is refused like POST. The method is judged apart from
  // the path: /api/no-such-route gives 405 here, not the index page a GET would receive.
  for (std::string_view method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    for (std::string_view uri : {"/assets/app.js", "/api/no-such-route"}) {
      SCOPED_TRACE(std::string(method) + " " + std::string(uri));
      expect_answer(serve_static(root(), method, uri, "tok"), {uri, 405});
    }
  }
}

TEST_F(ClientRoot, ServesBinaryContentByteForByte) {
  std::string bytes(300000, '\0');
  // Since 131 is odd, each run of 256 bytes holds all byte values once (0, 131, 6, 137 and so on).
  // NULs, line breaks and high bytes are therefore all present, and a text conversion or a stop at
  // NUL would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 256);
  write("assets/core.wasm", bytes);
  const auto response = serve_static(root(), "GET", "/assets/core.wasm", std::nullopt);
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("content-type"), "application/wasm");
  // Compared inside EXPECT_TRUE so that a failure doesn't print 300000 bytes.
  EXPECT_TRUE(response.body == bytes);
}

// A blocking open of a FIFO for reading waits until a writer appears, and none ever does here, so
// code that waited would hang this test. The two entry points then differ as for a missing file:
// serve_static gives the index, serve_static_under gives 404.
TEST_F(ClientRoot, FifoIsNotAFileAndIsNotWaitedOn) {
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  expect_answer(serve_static(root(), "GET", "/pipe", std::nullopt), {"/pipe", 200, kHtml, kIndex});
  expect_answer(serve_static_under(root(), "/ui", "GET", "/ui/pipe"), {"/ui/pipe", 404});
}

TEST_F(ClientRoot, UnreadableRegularFileIs404NotTheIndex) {
  // A file mode binds no superuser, but a kernel setting that only takes writes (mode 0200)
  // refuses reads to everyone: a regular file whose open fails, reached through a link.
  const fs::path write_only = "/proc/sys/vm/drop_caches";
  ASSERT_TRUE(fs::is_regular_file(write_only));
  // Proves the premise before the real check: this process cannot open the file for reading. The
  // next line must follow directly, because another system call could overwrite errno.
  ASSERT_LT(::open(write_only.c_str(), O_RDONLY | O_CLOEXEC), 0);
  ASSERT_EQ(errno, EACCES);
  fs::create_symlink(write_only, root() / "locked.js");
  // The name exists and is a regular file, so this must not look like an unknown route, which
  // would answer 200 with the index.
  expect_answer(serve_static(root(), "GET", "/locked.js", std::nullopt), {"/locked.js", 404});
}

// Compares a cache answer with a reference response in status, header order and body. The fatal
// check guards the dereferences, but it leaves only this helper, not the calling test.
void expect_same(const std::optional<http::Response>& cached, const http::Response& read) {
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->status, read.status);
  EXPECT_EQ(cached->headers.fields(), read.headers.fields());
  EXPECT_EQ(cached->body, read.body);
}

// The cache answers exactly what a read answers, and only for files read before and unchanged since.
TEST_F(ClientRoot, CachedAnswersEqualReadsAndFollowChangesOnTheDisk) {
  // The bounds are 1 MiB for one file and 32 MiB in total. The negative hour lets files written
  // moments ago be kept; a default FileCache turns them away, and the cached lookups below would
  // then find nothing.
  FileCache cache(1 << 20, 32 << 20, std::chrono::nanoseconds(-std::chrono::hours(1)));
  const std::string_view uris[] = {"/assets/app.js", "/", "/some/route", "/link.js", "/dir", "/empty.json"};
  for (const auto method : {"GET", "HEAD"}) {
    for (const auto uri : uris) {
      SCOPED_TRACE(std::string(method) + " " + std::string(uri));
      // This read fills the cache that the next call answers from. The routes /some/route and /dir
      // have no file of their own, so they depend on the index being kept.
      const auto read = serve_static(root(), method, uri, "tok", &cache);
      ASSERT_EQ(read.status, 200);
      expect_same(serve_static_cached(cache, root(), method, uri, std::nullopt, true, "tok"), read);
    }
  }
  // Answers that need no file come at once, cached or not.
  expect_same(serve_static_cached(cache, root(), "POST", "/", std::nullopt, true, std::nullopt),
              http::Response::empty(405));
  expect_same(serve_static_cached(cache, root(), "GET", "/../secret", std::nullopt, true, std::nullopt),
              http::Response::empty(400));
  // Never read: no answer from the cache.
  EXPECT_FALSE(serve_static_cached(cache, root(), "GET", "/a/b.css", std::nullopt, true, std::nullopt));

  // The new text has 23 bytes against 22, so the change shows in the size even if both writes
  // carry the same time stamp. The old entry must then give no answer until the read below
  // replaces it.
  write("assets/app.js", "console.log('another');");
  EXPECT_FALSE(serve_static_cached(cache, root(), "GET", "/assets/app.js", std::nullopt, true, std::nullopt));
  expect_answer(serve_static(root(), "GET", "/assets/app.js", std::nullopt, &cache),
                {"/assets/app.js", 200, kJs, "console.log('another');"});
  expect_same(serve_static_cached(cache, root(), "GET", "/assets/app.js", std::nullopt, true, std::nullopt),
              serve_static(root(), "GET", "/assets/app.js", std::nullopt));

  // Removed: the index answers, as a read would.
  fs::remove(root() / "assets/app.js");
  // This works without another read because the loop above already put index.html into the cache.
  // An index not yet read would give no answer here.
  expect_same(serve_static_cached(cache, root(), "GET", "/assets/app.js", std::nullopt, true, std::nullopt),
              serve_static(root(), "GET", "/assets/app.js", std::nullopt));
  // Without the fallback a missing file is for the reader to answer.
  EXPECT_FALSE(serve_static_cached(cache, root(), "GET", "/assets/app.js", std::nullopt, false, std::nullopt));
}

// A prepared answer holds the cached answer's head in wire form and the same body, made once per
// file and cookie; what is not prepared answers as the cache does.
TEST_F(ClientRoot, PreparedAnswersCarryTheCachedAnswersBytes) {
  FileCache cache(1 << 20, 32 << 20, std::chrono::nanoseconds(-std::chrono::hours(1)));
  struct Case {
    const char* method;
    std::string_view uri;
    std::optional<std::string_view> token;
  };
  // The same script appears with no token and with two different ones, so an answer prepared for
  // one cookie and reused for another would show a wrong set-cookie line.
  const Case cases[] = {{"GET", "/assets/app.js", std::nullopt}, {"GET", "/assets/app.js", "tok"},
                        {"HEAD", "/assets/app.js", "tok"},      {"GET", "/some/route", "tok"},
                        {"GET", "/empty.json", std::nullopt},   {"GET", "/assets/app.js", "other"}};
  // The reads come first for all cases, since neither the cached nor the prepared call fetches a
  // file that was never read.
  for (const auto& c : cases) serve_static(root(), c.method, c.uri, c.token, &cache);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.uri) + " " + std::string(c.token.value_or("-")));
    const auto cached = serve_static_cached(cache, root(), c.method, c.uri, std::nullopt, true, c.token);
    const auto prepared = serve_static_prepared(cache, root(), c.method, c.uri, std::nullopt, true, c.token);
    // All three must be set before the dereferences below. The last one tells a prepared answer
    // from an ordinary response, which the early answers further down return instead.
    ASSERT_TRUE(cached && prepared && prepared->prepared);
    EXPECT_TRUE(prepared->headers.empty());
    // Rebuilds the expected head from the cached fields, for example a line content-type:
    // text/javascript; charset=utf-8. It ends with the line break of the last field: the blank
    // line that closes an HTTP head is not part of it.
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (const auto& [name, value] : cached->headers.fields()) head += name + ": " + value + "\r\n";
    EXPECT_EQ(prepared->prepared->head, head);
    // HEAD shares GET's body: the server leaves it out.
    EXPECT_EQ(*prepared->prepared->body, serve_static_cached(cache, root(), "GET", c.uri, std::nullopt, true, c.token)->body);
    EXPECT_EQ(prepared->prepared, serve_static_prepared(cache, root(), c.method, c.uri, std::nullopt, true, c.token)->prepared);
  }

  // Early answers, files never read or changed since, and a cookie that is not header text.
  expect_same(serve_static_prepared(cache, root(), "POST", "/", std::nullopt, true, std::nullopt),
              http::Response::empty(405));
  EXPECT_FALSE(serve_static_prepared(cache, root(), "GET", "/a/b.css", std::nullopt, true, std::nullopt));
  // The file is still cached and unchanged at this point, so the line break in the token is what
  // turns the answer into 500.
  expect_same(serve_static_prepared(cache, root(), "GET", "/assets/app.js", std::nullopt, true, "bad\ntoken"),
              http::Response::empty(500));
  write("assets/app.js", "console.log('another');");
  EXPECT_FALSE(serve_static_prepared(cache, root(), "GET", "/assets/app.js", std::nullopt, true, std::nullopt));
}

// A file changed within the last tick of the file clock could change again unseen: not kept.
TEST_F(ClientRoot, CacheKeepsNoFileJustChangedNorLargerThanItsBounds) {
  // Default settings, with files that SetUp wrote a moment ago: the read succeeds but leaves
  // nothing behind for the cached call.
  FileCache fresh;
  serve_static(root(), "GET", "/assets/app.js", std::nullopt, &fresh);
  EXPECT_FALSE(serve_static_cached(fresh, root(), "GET", "/assets/app.js", std::nullopt, true, std::nullopt));

  const auto settled = std::chrono::nanoseconds(-std::chrono::hours(1));
  // The script has 22 bytes, over the limit of 8 for one file though well under the total of 64.
  // It must be served in full from the disk and simply not kept.
  FileCache cache(8, 64, settled);
  expect_answer(serve_static(root(), "GET", "/assets/app.js", std::nullopt, &cache),
                {"/assets/app.js", 200, kJs, kAppJs});
  EXPECT_FALSE(serve_static_cached(cache, root(), "GET", "/assets/app.js", std::nullopt, true, std::nullopt));
  // Past the total, the body kept longest gives way.
  write("one.txt", "1111111");
  write("two.txt", "2222222");
  // Each file has 7 bytes and fits the limit of 8, but together they make 14, over the total of
  // 10. Keeping two.txt therefore drops one.txt, the earlier of the two, and leaves 7.
  FileCache small(8, 10, settled);
  serve_static(root(), "GET", "/one.txt", std::nullopt, &small);
  serve_static(root(), "GET", "/two.txt", std::nullopt, &small);
  EXPECT_FALSE(serve_static_cached(small, root(), "GET", "/one.txt", std::nullopt, true, std::nullopt));
  EXPECT_TRUE(serve_static_cached(small, root(), "GET", "/two.txt", std::nullopt, true, std::nullopt));
}

TEST(StaticFallback, WithoutAnIndexEveryFallbackIs404) {
  testing::TempDir tmp;
  tmp.write("missing/assets/app.js", std::string(kAppJs));
  tmp.write("directory/assets/app.js", std::string(kAppJs));
  // Here index.html exists but is a directory. That must count as no index, just like the root
  // where the name is absent.
  fs::create_directories(tmp.path() / "directory/index.html");
  for (const auto* name : {"missing", "directory"}) {
    SCOPED_TRACE(name);
    const auto root = tmp.path() / name;
    for (std::string_view uri : {"/", "/some/route", "/assets", "/index.html"})
      expect_answer(serve_static(root, "GET", uri, "tok"), {uri, 404});
    // A missing index affects only the fallback; files that exist are still served.
    expect_answer(serve_static(root, "GET", "/assets/app.js", std::nullopt), {"/assets/app.js", 200, kJs, kAppJs});
  }
}

TEST(StaticUnder, ServesBelowThePrefixWithoutFallbackOrCookie) {
  testing::TempDir tmp;
  tmp.write("secret", "outside");
  tmp.write("ui/Main.html", "<main>");
  tmp.write("ui/index.html", "<index>");
  tmp.write("ui/Base/Utilities.js", "utilities");
  const auto root = tmp.path() / "ui";
  // The prefix is removed as plain text and the rest is looked up below the root. With the bare
  // prefix nothing is left, which maps to index.html, while a missing file or a directory such as
  // Base is 404. A different prefix or letter case is 404 as well, but a dot-dot segment after the
  // prefix is 400.
  const Expected cases[] = {
      {"/webkit-inspector-ui/Main.html", 200, kHtml, "<main>"},
      {"/webkit-inspector-ui//Base/Utilities.js?x=1", 200, kJs, "utilities"},
      {"/webkit-inspector-uiMain.html", 200, kHtml, "<main>"},  // plain text prefix, no segment boundary
      {"/webkit-inspector-ui", 200, kHtml, "<index>"},
      {"/webkit-inspector-ui/missing/route", 404},
      {"/webkit-inspector-ui/Base", 404},
      {"/chrome-devtools-ui/Main.html", 404},
      {"/Main.html", 404},
      {"/WEBKIT-inspector-ui/Main.html", 404},
      {"/webkit-inspector-ui/../secret", 400},
  };
  for (const auto& c : cases) expect_answer(serve_static_under(root, "/webkit-inspector-ui", "GET", c.uri), c);
  expect_answer(serve_static_under(root, "/webkit-inspector-ui", "POST", "/webkit-inspector-ui/Main.html"),
                {"POST", 405});
}

// Served on the service's origin, a front end's files must be this user's: what others may
// write, and links that lead out of the root, are no files. The root may be reached by a link.
TEST(StaticUnder, TheOwnedRuleServesOnlyThisUsersFilesBelowTheRealRoot) {
  testing::TempDir tmp;
  tmp.write("outside.js", "outside");
  tmp.write("ui/main.js", "main");
  tmp.write("ui/deep/er/file.js", "deep");
  tmp.write("ui/shared.js", "shared");
  tmp.write("ui/open/in.js", "in");
  // The directory inner keeps its normal mode; only open, one level above, is made writable for
  // others. Its 404 shows that directories further up count, not just the direct parent.
  tmp.write("ui/open/inner/in.js", "in");
  const auto ui = tmp.path() / "ui";
  // An explicit chmod is needed because the umask usually strips write access for others when a
  // file is created.
  ASSERT_EQ(::chmod((ui / "shared.js").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((ui / "open").c_str(), 0777), 0);
  fs::create_symlink("/etc/passwd", ui / "passwd.html");
  fs::create_directory_symlink("/etc", ui / "etc");
  // The target belongs to this user, so only its place outside the root can rule it out.
  fs::create_symlink(tmp.path() / "outside.js", ui / "out.js");
  fs::create_symlink("main.js", ui / "alias.js");
  fs::create_directory_symlink(ui / "deep/er", ui / "er");
  fs::create_directory_symlink(ui, tmp.path() / "linked-ui");
  const Expected cases[] = {
      {"/ui/main.js", 200, kJs, "main"},
      {"/ui/deep/er/file.js", 200, kJs, "deep"},
      {"/ui/alias.js", 200, kJs, "main"},  // links within the root are followed
      {"/ui/er/file.js", 200, kJs, "deep"},
      {"/ui/shared.js", 404},
      {"/ui/open/in.js", 404},
      {"/ui/open/inner/in.js", 404},
      {"/ui/passwd.html", 404},
      {"/ui/etc/hostname", 404},
      {"/ui/out.js", 404},
      {"/ui/er", 404},
      {"/ui/missing.js", 404},
  };
  // Both spellings of the root must give the same answers. With linked-ui, resolved file paths
  // begin with the real directory, so comparing them with the unresolved root would refuse even
  // main.js.
  for (const auto& root : {ui, tmp.path() / "linked-ui"}) {
    SCOPED_TRACE(root.string());
    for (const auto& c : cases)
      expect_answer(serve_static_under(root, "/ui", "GET", c.uri, FileRule::owned_below_root), c);
  }
  // The rule is what keeps them out.
  expect_answer(serve_static_under(ui, "/ui", "GET", "/ui/shared.js"), {"/ui/shared.js", 200, kJs, "shared"});
  if (::geteuid() == 0) {  // a file of another user needs root to make
    // This has to come last, because main.js and alias.js are expected to be served above while
    // the file still belongs to this user.
    ASSERT_EQ(::chown((ui / "main.js").c_str(), 65534, 65534), 0);
    expect_answer(serve_static_under(ui, "/ui", "GET", "/ui/main.js", FileRule::owned_below_root), {"/ui/main.js", 404});
  }
}

}  // namespace
}  // namespace kelmora::static_files
