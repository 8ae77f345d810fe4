/*
 * Serves the web inspector protocol on a Unix socket for one device, from one thread that polls
 * the listener, an eventfd and the connections. update() leaves a new model under the mutex and
 * signals the eventfd; the loop takes it, compares it with the known one and broadcasts the
 * differences. Received bytes are split into frames, parsed, logged and handled, and the answers
 * are queued per connection and written at the top of the next turn. State has no lock: once
 * start() has run, it belongs to the loop thread until the destructor has joined it.
 */
#include "platform/webinspector/inspector_daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/webinspector/connection_faults.hpp"
#include "platform/webinspector/page_backend.hpp"
#include "platform/webinspector/rpc_frames.hpp"
#include "platform/webinspector/socket_path.hpp"
#include "text/json.hpp"

namespace kelmora::platform::webinspector {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

//! Output a connection may leave unread before it is dropped.
constexpr std::size_t kMaxPendingOutput = 256u << 20;

// Setting closed merely marks a connection. It stays in the list until drop_closed() runs at the
// top of the next turn, so references and poll indexes hold through the current one.
struct Connection {
  fd::UniqueFd socket;
  std::uint64_t serial = 0;
  FrameSplitter input;
  Bytes output;
  // Bytes before this offset are already sent; those from it to the end of output still wait.
  std::size_t output_offset = 0;
  ConnectionFaults faults;
  bool identified = false;
  // Counted only while the disconnect switch is set.
  std::uint64_t received = 0;
  Clock::time_point next_write{};
  bool blocked = false;  //!< the last write found the socket full
  bool closed = false;

  bool pending() const { return output_offset < output.size(); }
};

//! Who inspects a page.
struct Owner {
  // Both texts are chosen by the client, so two sockets may present the same ones; the serial is
  // given by the daemon and tells them apart.
  std::string connection_id;
  std::string sender;
  std::uint64_t serial = 0;  //!< the connection it came on
};

// page_ids must hold the key of each page in the model, since the lookups use at(), which throws
// on a missing key. So number_pages() has to follow each assignment of the model.
struct Application {
  InspectableApplication model;
  std::map<std::string, std::uint64_t> page_ids;  //!< by page key
  std::uint64_t next_page_id = 1;

  void number_pages() {
    // Keys of vanished pages stay in the map, so a number is not given to another page. Pages a
    // and b get 1 and 2; if the next model has b and c, b keeps 2 and c gets 3, and a returning
    // later is 1 again.
    for (const auto& page : model.pages)
      if (page_ids.try_emplace(page.key, next_page_id).second) ++next_page_id;
  }
  const InspectablePage* page(std::uint64_t id) const {
    // Searching the current pages, not page_ids, makes the number of a vanished page give null.
    for (const auto& page : model.pages)
      if (page_ids.at(page.key) == id) return &page;
    return nullptr;
  }
  //! What a listing shows of the pages, in order.
  std::vector<std::tuple<std::uint64_t, std::string, std::string>> listed() const {
    // The page content is left out, so a change of content alone does not count as a changed
    // listing.
    std::vector<std::tuple<std::uint64_t, std::string, std::string>> out;
    for (const auto& page : model.pages) out.emplace_back(page_ids.at(page.key), page.title, page.url);
    return out;
  }
};

// The dictionary takes ownership of the new node, so callers free nothing. The text ends at its
// first NUL byte.
void set_text(plist_t dict, const char* key, const std::string& value) {
  plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

error::Result<fd::UniqueFd> bind_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL needs a byte too: with Linux's 108-byte sun_path, a path of 107 bytes fits
  // and one of 108 is refused.
  if (path.native().size() >= sizeof address.sun_path)
    return error::Error("inspector socket path is too long: " + path.string());
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  struct stat existing{};
  // bind() fails on a path that exists, even if it is a dead socket file, so a leftover must be
  // unlinked before the bind below.
  if (::lstat(path.c_str(), &existing) == 0) {
    // A socket somebody still accepts on belongs to a live daemon; anything else is left over.
    fd::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      return error::Error("another inspector daemon listens on " + path.string());
    ::unlink(path.c_str());
  }
  // Non-blocking, because accept() below loops until there is nothing left to take and would
  // otherwise hang the loop thread.
  fd::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 64) != 0)
    return error::system_error(errno, "listen on " + path.string());
  return listener;
}

}  // namespace

// Borrows the daemon's options and log descriptor, so it must not outlive either of them.
struct InspectorDaemon::State {
  const Options& options;
  int log_fd;
  std::vector<std::unique_ptr<Connection>> connections = {};
  std::uint64_t next_serial = 1;
  std::uint64_t log_seq = 0;
  std::map<std::string, Application> applications = {};               //!< by identifier
  std::map<std::pair<std::string, std::uint64_t>, Owner> owners = {};  //!< by (application, page)

  // Output.

  void queue(Connection& c, const Bytes& frame) {
    // A silent connection loses its output here and nowhere earlier, so its messages are still
    // read, logged and acted on.
    if (c.closed || c.faults.silent) return;
    // Counts only unsent bytes: with 200 MiB waiting, a frame of 60 MiB passes the 256 MiB limit
    // and closes the connection.
    if (c.output.size() - c.output_offset + frame.size() > kMaxPendingOutput) {
      c.closed = true;  // it stopped reading
      return;
    }
    // Sent bytes are discarded once the whole buffer is out, which avoids moving the rest after
    // each partial write.
    if (c.output_offset == c.output.size()) {
      c.output.clear();
      c.output_offset = 0;
    }
    c.output.insert(c.output.end(), frame.begin(), frame.end());
  }
  void send(Connection& c, std::string_view selector, PlistPtr argument) {
    auto frame = frame_message(selector, std::move(argument));
    // A message that cannot be framed is dropped without a trace, and the connection stays open.
    if (frame.ok()) queue(c, *frame);
  }
  void broadcast(std::string_view selector, const PlistPtr& argument) {
    // The frame is built once for all receivers, from a copy, because framing takes over its
    // argument and the caller keeps the original.
    auto frame = frame_message(selector, PlistPtr(plist_copy(argument.get())));
    if (!frame.ok()) return;
    for (auto& c : connections)
      if (c->identified) queue(*c, *frame);
  }
  // Writes until the output is empty, the socket is full or a pause is due. With 25 bytes waiting
  // and a chunk limit of 10, it sends 10, 10 and 5 in one call if there is no delay, or one chunk
  // per call if there is.
  void flush(Connection& c) {
    const auto now = Clock::now();
    while (!c.closed && c.pending() && now >= c.next_write) {
      std::size_t n = c.output.size() - c.output_offset;
      if (c.faults.write_chunk_bytes > 0) n = std::min(n, c.faults.write_chunk_bytes);
      ssize_t sent = ::send(c.socket.get(), c.output.data() + c.output_offset, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        // The loop leaves a blocked connection alone until poll reports room, instead of retrying
        // at once.
        if (errno == EAGAIN || errno == EWOULDBLOCK) c.blocked = true;
        else c.closed = true;
        return;
      }
      c.output_offset += static_cast<std::size_t>(sent);
      if (c.faults.write_delay.count() > 0) {
        // The time was taken once on entry, so this write must be the last of the call; the loop
        // uses next_write to shorten its poll timeout.
        c.next_write = now + c.faults.write_delay;
        return;
      }
    }
  }

  // The message log.

  void log(const nlohmann::ordered_json& line) {
    std::string text = kelmora::json::dump(line, kelmora::json::InvalidUtf8::replace) + "\n";
    [[maybe_unused]] auto written = ::write(log_fd, text.data(), text.size());
  }

  // Dictionaries.

  static PlistPtr application_dictionary(const std::string& id, const InspectableApplication& app) {
    PlistPtr dict = new_dictionary();
    set_text(dict.get(), "WIRApplicationIdentifierKey", id);
    set_text(dict.get(), "WIRApplicationNameKey", app.name);
    set_text(dict.get(), "WIRApplicationBundleIdentifierKey", app.bundle_id);
    plist_dict_set_item(dict.get(), "WIRIsApplicationActiveKey", plist_new_uint(app.active ? 1 : 0));
    plist_dict_set_item(dict.get(), "WIRIsApplicationProxyKey", plist_new_bool(0));
    return dict;
  }

  // An unknown application gives an empty listing, not an error, so a client asking about one that
  // has just gone still gets an answer.
  PlistPtr listing(const std::string& id) const {
    PlistPtr argument = new_dictionary();
    set_text(argument.get(), "WIRApplicationIdentifierKey", id);
    plist_t pages = plist_new_dict();
    if (auto app = applications.find(id); app != applications.end()) {
      for (const auto& page : app->second.model.pages) {
        const std::uint64_t page_id = app->second.page_ids.at(page.key);
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "WIRPageIdentifierKey", plist_new_uint(page_id));
        set_text(entry, "WIRTitleKey", page.title);
        set_text(entry, "WIRURLKey", page.url);
        set_text(entry, "WIRTypeKey", "WIRTypeWebPage");
        // The connection identifier appears only on claimed pages. It is how other clients see
        // that a page is taken, which is why claims and releases are followed by a new listing.
        if (auto owner = owners.find({id, page_id}); owner != owners.end())
          set_text(entry, "WIRConnectionIdentifierKey", owner->second.connection_id);
        plist_dict_set_item(pages, std::to_string(page_id).c_str(), entry);
      }
    }
    plist_dict_set_item(argument.get(), "WIRListingKey", pages);
    return argument;
  }

  // The destination is the sender key the client gave when it claimed the page, which lets it
  // match the data to its own session.
  void sent_data(Connection& c, const std::string& app_id, const std::string& destination, const std::string& data) {
    PlistPtr argument = new_dictionary();
    set_text(argument.get(), "WIRApplicationIdentifierKey", app_id);
    set_text(argument.get(), "WIRDestinationKey", destination);
    plist_dict_set_item(argument.get(), "WIRMessageDataKey", plist_new_data(data.data(), data.size()));
    send(c, "_rpc_applicationSentData:", std::move(argument));
  }

  // The model.

  //! Ends the claims `ends` picks; the applications whose listing changed.
  template <typename Pick>
  void release_owners(Pick ends) {
    // Gathers each application once, so one that loses several claims gets a single new listing.
    std::vector<std::string> changed;
    for (auto it = owners.begin(); it != owners.end();) {
      if (!ends(it->first, it->second)) {
        ++it;
        continue;
      }
      if (std::find(changed.begin(), changed.end(), it->first.first) == changed.end()) changed.push_back(it->first.first);
      it = owners.erase(it);
    }
    // Runs after all the erasing, because listing() reads the owners and would otherwise still
    // show claims about to end.
    for (const auto& id : changed)
      if (applications.contains(id)) broadcast("_rpc_applicationSentListing:", listing(id));
  }

  // Replaces the known applications with the incoming ones in two passes: first those that are
  // gone, then the new and the changed. A model that changes nothing visible sends nothing.
  void apply(std::vector<InspectableApplication> incoming) {
    std::map<std::string, InspectableApplication> next;
    // emplace keeps the first entry, so of two applications with the same pid the later one is
    // ignored.
    for (auto& app : incoming) next.emplace(application_identifier(app.pid), std::move(app));
    for (auto it = applications.begin(); it != applications.end();) {
      if (next.contains(it->first)) {
        ++it;
        continue;
      }
      // The identifier and the dictionary are made before the erase, which destroys the entry they
      // are read from.
      const std::string id = it->first;
      const PlistPtr gone = application_dictionary(id, it->second.model);
      it = applications.erase(it);
      // Claims go without a listing here, as the disconnect message already covers all the pages.
      std::erase_if(owners, [&](const auto& entry) { return entry.first.first == id; });
      broadcast("_rpc_applicationDisconnected:", gone);
    }
    for (auto& incoming_entry : next) {
      const std::string& id = incoming_entry.first;
      InspectableApplication& model = incoming_entry.second;
      auto known = applications.find(id);
      if (known == applications.end()) {
        Application& app = applications[id];
        app.model = std::move(model);
        app.number_pages();
        broadcast("_rpc_applicationConnected:", application_dictionary(id, app.model));
        continue;
      }
      Application& app = known->second;
      // Must be taken before the model is replaced, or the comparison below would find no
      // difference.
      const auto listed_before = app.listed();
      const bool updated = app.model.name != model.name || app.model.bundle_id != model.bundle_id ||
                           app.model.active != model.active;
      app.model = std::move(model);
      app.number_pages();
      if (updated) broadcast("_rpc_applicationUpdated:", application_dictionary(id, app.model));
      if (app.listed() != listed_before) {
        // Claims on vanished pages end before the listing is built. A page whose title alone
        // changed keeps its number and its owner, though the listing is sent again.
        std::erase_if(owners, [&](const auto& entry) { return entry.first.first == id && !app.page(entry.first.second); });
        broadcast("_rpc_applicationSentListing:", listing(id));
      }
    }
  }

  // Messages.

  void handle(Connection& c, const RpcMessage& message) {
    // The fields are read up front as optional values and each branch checks those it needs. A
    // message that lacks one, or has an unknown selector, is ignored without a reply.
    plist_t arg = message.argument.get();
    const std::string& selector = message.selector;
    const auto app_id = text_entry(arg, "WIRApplicationIdentifierKey");
    const auto page_id = integer_entry(arg, "WIRPageIdentifierKey");
    const auto connection_id = text_entry(arg, "WIRConnectionIdentifierKey");
    const auto sender = text_entry(arg, "WIRSenderKey");
    const Application* app = app_id ? find_application(*app_id) : nullptr;
    // A page that is found implies that both identifiers are present, so the branches below may
    // dereference them after testing the page alone.
    const InspectablePage* page = app && page_id ? app->page(*page_id) : nullptr;

    if (selector == "_rpc_reportIdentifier:") {
      // From now on the connection receives broadcasts. Direct requests are answered even without
      // this step.
      c.identified = true;
      PlistPtr setup = new_dictionary();
      set_text(setup.get(), "WIRSimulatorNameKey", options.device_name);
      send(c, "_rpc_reportSetup:", std::move(setup));
    } else if (selector == "_rpc_getConnectedApplications:") {
      PlistPtr argument = new_dictionary();
      plist_t list = plist_new_dict();
      // The list takes over each dictionary, hence the release() from its smart pointer.
      for (const auto& [id, known] : applications)
        plist_dict_set_item(list, id.c_str(), application_dictionary(id, known.model).release());
      plist_dict_set_item(argument.get(), "WIRApplicationDictionaryKey", list);
      send(c, "_rpc_reportConnectedApplicationList:", std::move(argument));
    } else if (selector == "_rpc_forwardGetListing:") {
      if (app_id) send(c, "_rpc_applicationSentListing:", listing(*app_id));
    } else if (selector == "_rpc_forwardSocketSetup:") {
      if (!page || !connection_id || !sender) return;
      const std::pair key{*app_id, *page_id};
      auto owner = owners.find(key);
      // The same connection identifier may set up again, even from another socket; the claim then
      // moves to the new sender and serial.
      if (owner != owners.end() && owner->second.connection_id != *connection_id) return;  // held by another
      // Decided before the assignment below inserts the key. A repeated setup announces the target
      // again but broadcasts no listing, since the page was already shown as taken.
      const bool claimed = owner == owners.end();
      owners[key] = Owner{*connection_id, *sender, c.serial};
      sent_data(c, *app_id, *sender, target_created_message(*page_id));
      if (claimed) broadcast("_rpc_applicationSentListing:", listing(*app_id));
    } else if (selector == "_rpc_forwardSocketData:") {
      const auto data = data_entry(arg, "WIRSocketDataKey");
      if (!page || !sender || !data) return;
      auto owner = owners.find({*app_id, *page_id});
      // Data must come from the sender and the socket of the latest setup; matching the connection
      // identifier is not enough.
      if (owner == owners.end() || owner->second.sender != *sender || owner->second.serial != c.serial) return;
      const std::string text(data->begin(), data->end());
      for (const auto& answer : answer_inspector_message(*page, *page_id, text)) sent_data(c, *app_id, *sender, answer);
    } else if (selector == "_rpc_forwardDidClose:") {
      if (!app_id || !page_id) return;
      // Either the connection identifier or the sender is enough to end the claim, and the socket
      // it came on is not compared.
      release_owners([&](const auto& key, const Owner& owner) {
        return key == std::pair{*app_id, *page_id} &&
               ((connection_id && owner.connection_id == *connection_id) || (sender && owner.sender == *sender));
      });
    }
  }

  const Application* find_application(const std::string& id) const {
    auto it = applications.find(id);
    return it == applications.end() ? nullptr : &it->second;
  }

  // Reads at most 64 KiB per call. Whatever remains makes poll report the socket again next turn,
  // so one busy client does not hold up the others.
  void receive(Connection& c) {
    std::uint8_t buffer[65536];
    ssize_t n = ::recv(c.socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Zero means the peer has closed its end, and the remaining errors end the connection as well.
    if (n <= 0) {
      c.closed = true;
      return;
    }
    c.input.feed({buffer, static_cast<std::size_t>(n)});
    // Handling a message can itself close the connection, when its answers pass the output limit,
    // so the flag is tested before each frame.
    while (!c.closed) {
      auto body = c.input.next();
      if (!body) return;
      if (!body->ok()) {
        log({{"seq", ++log_seq}, {"connection", c.serial}, {"error", body->error().message()}});
        c.closed = true;  // the framing is lost
        return;
      }
      auto message = parse_message(**body);
      if (!message.ok()) {
        log({{"seq", ++log_seq}, {"connection", c.serial}, {"error", message.error().message()}});
        // The frame boundaries are still intact, so only this message is skipped.
        continue;
      }
      nlohmann::ordered_json line{{"seq", ++log_seq},
                                  {"connection", c.serial},
                                  {"selector", message->selector},
                                  {"keys", dictionary_keys(message->argument.get())}};
      if (message->selector == "_rpc_forwardSocketData:") {
        if (auto data = data_entry(message->argument.get(), "WIRSocketDataKey")) {
          const auto json = kelmora::json::parse_nlohmann(*data, false);
          // The embedded method and id are logged only when they have the expected types; other
          // payloads still get their line without them.
          if (json.is_object() && json.contains("method") && json["method"].is_string()) line["method"] = json["method"];
          if (json.is_object() && json.contains("id") && json["id"].is_number_integer()) line["id"] = json["id"];
        }
      }
      log(line);
      // Comes after logging and before handling: with a value of 3, two messages are handled and
      // the third is only logged. Messages that failed to parse are not counted.
      if (c.faults.disconnect_after > 0 && ++c.received >= c.faults.disconnect_after) {
        c.closed = true;
        return;
      }
      handle(c, *message);
    }
  }

  void accept(int listener) {
    for (;;) {
      fd::UniqueFd socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!socket) return;
      auto c = std::make_unique<Connection>();
      c->socket = std::move(socket);
      // Serials are not reused, so a claim left by a dropped connection cannot match a later one.
      c->serial = next_serial++;
      c->faults = connection_faults(options.device_dir);
      connections.push_back(std::move(c));
    }
  }

  // Notes the serials before erasing, as the claims are found by them. The connections go first,
  // so the listings sent for the released pages reach only those that remain.
  void drop_closed() {
    std::vector<std::uint64_t> gone;
    for (const auto& c : connections)
      if (c->closed) gone.push_back(c->serial);
    if (gone.empty()) return;
    std::erase_if(connections, [](const auto& c) { return c->closed; });
    release_owners([&](const auto&, const Owner& owner) {
      return std::find(gone.begin(), gone.end(), owner.serial) != gone.end();
    });
  }
};

// On success the socket is already listening, so clients can connect and wait in the backlog until
// start() begins to serve them.
error::Result<std::unique_ptr<InspectorDaemon>> InspectorDaemon::create(Options options) {
  KELMORA_TRY(prepare_socket_directory(options.socket_path));
  auto listener = bind_socket(options.socket_path);
  if (!listener.ok()) return std::move(listener).error();
  // The inode identifies the socket file made here, so the destructor can tell it from a later one
  // at the same path.
  struct stat bound{};
  ::stat(options.socket_path.c_str(), &bound);
  fd::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return error::system_error(errno, "create the inspector daemon's wake-up descriptor");
  const auto log_path = options.device_dir / "webinspector.ndjson";
  fd::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!log) return error::system_error(errno, "open " + log_path.string());
  return std::unique_ptr<InspectorDaemon>(
      new InspectorDaemon(std::move(options), std::move(*listener), std::move(wake), std::move(log), bound.st_ino));
}

// The state is given a reference to options_ and the number of log_'s descriptor, so both must be
// set up before it.
InspectorDaemon::InspectorDaemon(Options options, fd::UniqueFd listener, fd::UniqueFd wake, fd::UniqueFd log,
                                 std::uint64_t inode)
    : options_(std::move(options)),
      listener_(std::move(listener)),
      wake_(std::move(wake)),
      log_(std::move(log)),
      inode_(inode),
      state_(new State{options_, log_.get()}) {}

// The thread must be joined before the state is freed, since the loop uses it until it ends.
InspectorDaemon::~InspectorDaemon() {
  request_stop();
  if (thread_.joinable()) thread_.join();
  state_.reset();
  listener_.reset();
  struct stat now{};
  // Another daemon may have replaced the file in the meantime; only the socket with the recorded
  // inode is removed. The rmdir below fails harmlessly if the directory is not empty.
  if (::lstat(options_.socket_path.c_str(), &now) == 0 && now.st_ino == inode_) ::unlink(options_.socket_path.c_str());
  ::rmdir(options_.socket_path.parent_path().c_str());
}

// May be called once: assigning to a thread that is still joinable ends the program.
void InspectorDaemon::start() { thread_ = std::thread([this] { run(); }); }

void InspectorDaemon::request_stop() {
  // Set before the wake-up, so the loop finds it when poll returns.
  stop_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

// Hands the model to the loop and returns without waiting for it to be applied.
void InspectorDaemon::update(std::vector<InspectableApplication> applications) {
  {
    std::lock_guard lock(mutex_);
    // Compares whole models, page content included, so a change of content reaches the loop even
    // though it sends no listing.
    if (last_ == applications) return;
    last_ = applications;
    // Overwrites a model not yet taken: after two quick updates the loop may see only the second,
    // which is enough as each model is complete.
    pending_ = std::move(applications);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

// Each turn drops closed connections, writes what is due, polls, applies a new model, accepts and
// then reads. Dropping must precede building the poll list, because entry i + 2 stands for
// connection i.
void InspectorDaemon::run() {
  State& state = *state_;
  std::vector<pollfd> fds;
  while (!stop_) {
    state.drop_closed();
    for (auto& c : state.connections)
      if (!c->blocked) state.flush(*c);
    fds.assign({{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}});
    int timeout = -1;
    const auto now = Clock::now();
    auto wait_at_most = [&](Clock::duration wait) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on a zero timeout. A time
      // already past is raised to zero, as a negative timeout would make poll wait without limit.
      const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, Clock::duration{})).count());
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    for (const auto& c : state.connections) {
      short events = POLLIN;
      if (c->closed) wait_at_most({});  // dropped at the top of the next turn
      if (c->pending() && c->blocked) events |= POLLOUT;
      // A connection pausing between writes is not polled for room, which would wake the loop at
      // once; the timeout ends the pause.
      if (c->pending() && !c->blocked) wait_at_most(c->next_write - now);
      fds.push_back({c->socket.get(), events, 0});
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the eventfd's counter, so several signals since the last turn are taken as
      // one.
      [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
      if (stop_) break;
      std::optional<std::vector<InspectableApplication>> model;
      {
        std::lock_guard lock(mutex_);
        // The swap empties pending_ and keeps the lock short; applying happens outside it, so
        // update() does not wait for the broadcasts.
        model.swap(pending_);
      }
      if (model) state.apply(std::move(*model));
    }
    // Connections accepted now are not among the polled ones yet.
    const std::size_t polled = fds.size() - 2;
    // New connections are appended, so the indexes of the polled ones do not shift.
    if (fds[0].revents & POLLIN) state.accept(listener_.get());
    for (std::size_t i = 0; i < polled; ++i) {
      Connection& c = *state.connections[i];
      const short revents = fds[i + 2].revents;
      if (revents & POLLOUT) c.blocked = false;
      // Hang-ups and errors also go through receive(), where recv() yields any data still waiting
      // before it reports the end.
      if (!c.closed && (revents & (POLLIN | POLLHUP | POLLERR))) state.receive(c);
    }
  }
}

}  // namespace kelmora::platform::webinspector
