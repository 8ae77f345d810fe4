// The listing `lsof -nP -iTCP -sTCP:LISTEN` of the host's lsof, made without it: the listening
// TCP sockets of this network namespace (the kernel's socket diagnostics) and the processes
// whose descriptors hold them (procfs), in lsof's columns, widths and order. lsof itself stats
// every descriptor of every process; this reads only the links of the descriptors.
//
// usage: kelmora-tcp-listeners HOST_LSOF
//
// What it does not print the way lsof does (a command name lsof would escape, an owner without
// a user name, a descriptor number past four digits, a descriptor whose mode cannot be read) is
// left to HOST_LSOF itself, run with the same listing.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Listener {
  bool ipv6 = false;
  std::string address;  //!< as lsof prints it: "*", "127.0.0.1" or "[::1]"
  unsigned port = 0;
};

struct Row {
  std::string command, pid, user, fd, type, device, name;
  char mode = 'u';
};

[[noreturn]] void run_host_lsof(const char* lsof) {
  execl(lsof, lsof, "-O", "-nP", "-iTCP", "-sTCP:LISTEN", static_cast<char*>(nullptr));
  std::perror(lsof);
  std::_Exit(127);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

//! The address as lsof prints it: "*" for any, a mapped IPv4 address as its IPv4 form, IPv6 in
//! brackets; none for one it does not print so.
std::optional<std::string> printed_address(int family, const std::uint32_t (&words)[4]) {
  char printed[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    in_addr address{};
    address.s_addr = words[0];
    if (address.s_addr == 0) return "*";
    if (!inet_ntop(AF_INET, &address, printed, sizeof printed)) return std::nullopt;
    return std::string(printed);
  }
  in6_addr address{};
  std::memcpy(address.s6_addr, words, sizeof address.s6_addr);
  if (IN6_IS_ADDR_UNSPECIFIED(&address)) return "*";
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    in_addr mapped{};
    std::memcpy(&mapped.s_addr, &address.s6_addr[12], 4);
    if (mapped.s_addr == 0 || !inet_ntop(AF_INET, &mapped, printed, sizeof printed)) return std::nullopt;
    return std::string(printed);
  }
  if (!inet_ntop(AF_INET6, &address, printed, sizeof printed)) return std::nullopt;
  return "[" + std::string(printed) + "]";
}

//! The listening TCP sockets of `family` in this namespace by inode, from the kernel's socket
//! diagnostics (the same sockets /proc/net/tcp lists, without walking every connection); false
//! when they cannot be read or printed.
bool read_listeners(int family, std::map<std::string, Listener>& out) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1U << 10;  // TCP_LISTEN
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool done = false, ok = ::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
                          static_cast<ssize_t>(sizeof ask);
  alignas(nlmsghdr) char buffer[65536];
  while (ok && !done) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, n); header = NLMSG_NEXT(header, n)) {
      if (header->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        ok = false;
        break;
      }
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      std::uint32_t words[4];
      std::memcpy(words, socket->id.idiag_src, sizeof words);
      auto address = printed_address(family, words);
      if (!address) {
        ok = false;
        break;
      }
      out[std::to_string(socket->idiag_inode)] = {family == AF_INET6, std::move(*address), ntohs(socket->id.idiag_sport)};
    }
  }
  ::close(fd);
  return ok;
}

//! The entries of `listing` named by a number, in rising order; the listing stays open.
std::vector<long> numbered_entries(DIR* listing) {
  std::vector<long> out;
  while (dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (*name < '0' || *name > '9') continue;
    char* end = nullptr;
    const long number = std::strtol(name, &end, 10);
    if (*end == '\0') out.push_back(number);
  }
  std::sort(out.begin(), out.end());
  return out;
}

//! Where the link `name` in the folder `folder` points; empty when it cannot be read.
std::string link_of(int folder, const std::string& name) {
  char target[256];
  const ssize_t n = readlinkat(folder, name.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

//! The command name lsof prints (at most 9 characters); none when lsof would escape some of it.
std::optional<std::string> command_of(long pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1) return std::nullopt;
  std::string name = stat->substr(open + 1, close - open - 1);
  for (unsigned char c : name)
    if (c <= ' ' || c > '~') return std::nullopt;
  return name.substr(0, 9);
}

//! 'r', 'w' or 'u' from the descriptor's open flags.
std::optional<char> mode_of(long pid, long fd) {
  auto info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  if (!info) return std::nullopt;
  const auto at = info->find("flags:");
  if (at == std::string::npos) return std::nullopt;
  const unsigned long flags = std::strtoul(info->c_str() + at + 6, nullptr, 8);
  switch (flags & O_ACCMODE) {
    case O_RDONLY: return 'r';
    case O_WRONLY: return 'w';
    case O_RDWR: return 'u';
    default: return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelmora-tcp-listeners HOST_LSOF\n");
    return 64;
  }
  const char* lsof = argv[1];
  std::map<std::string, Listener> listeners;
  if (!read_listeners(AF_INET, listeners) || !read_listeners(AF_INET6, listeners)) run_host_lsof(lsof);

  // A process of another namespace may hold a socket of this one's tables as well (one it kept
  // when it moved, or was handed): every process is read, as lsof does.
  // Each process's descriptors are read relative to its open descriptor folder, which spares
  // the kernel the walk of the whole path for every link.
  DIR* proc = listeners.empty() ? nullptr : opendir("/proc");
  std::vector<long> processes;
  if (proc) processes = numbered_entries(proc);
  std::map<long, std::vector<Row>> by_process;
  auto read_descriptors = [&](long pid) {
    const int folder = ::openat(dirfd(proc), (std::to_string(pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    DIR* listing = fdopendir(folder);
    if (!listing) {
      ::close(folder);
      return;
    }
    for (long fd : numbered_entries(listing)) {
      const std::string target = link_of(folder, std::to_string(fd));
      if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
      const auto found = listeners.find(target.substr(8, target.size() - 9));
      if (found == listeners.end()) continue;
      if (fd > 9999) run_host_lsof(lsof);
      const auto mode = mode_of(pid, fd);
      if (!mode) run_host_lsof(lsof);
      Row row;
      row.fd = std::to_string(fd);
      row.mode = *mode;
      row.type = found->second.ipv6 ? "IPv6" : "IPv4";
      row.device = found->first;
      row.name = found->second.address + ":" + std::to_string(found->second.port) + " (LISTEN)";
      by_process[pid].push_back(std::move(row));
    }
    closedir(listing);
  };
  for (long pid : processes) read_descriptors(pid);
  if (proc) closedir(proc);

  std::vector<Row> rows;
  std::map<uid_t, std::string> users;
  for (auto& [pid, own] : by_process) {
    const std::string base = "/proc/" + std::to_string(pid);
    struct stat owner {};
    const auto command = command_of(pid);
    if (!command || ::stat(base.c_str(), &owner) != 0) run_host_lsof(lsof);
    auto user = users.find(owner.st_uid);
    if (user == users.end()) {
      const passwd* entry = getpwuid(owner.st_uid);
      if (!entry || !entry->pw_name || !*entry->pw_name) run_host_lsof(lsof);
      user = users.emplace(owner.st_uid, entry->pw_name).first;
    }
    for (auto& row : own) {
      row.command = *command;
      row.pid = std::to_string(pid);
      row.user = user->second;
      rows.push_back(std::move(row));
    }
  }
  if (rows.empty()) return 1;

  std::size_t command_w = 7, pid_w = 3, user_w = 4, device_w = 6;
  for (const auto& row : rows) {
    command_w = std::max(command_w, row.command.size());
    pid_w = std::max(pid_w, row.pid.size());
    user_w = std::max(user_w, row.user.size());
    device_w = std::max(device_w, row.device.size());
  }
  const int cw = static_cast<int>(command_w), pw = static_cast<int>(pid_w), uw = static_cast<int>(user_w),
            dw = static_cast<int>(device_w);
  std::printf("%-*s %*s %*s   FD   TYPE %*s SIZE/OFF NODE NAME\n", cw, "COMMAND", pw, "PID", uw, "USER", dw, "DEVICE");
  for (const auto& row : rows) {
    std::printf("%-*s %*s %*s %4s%c  %-4s %*s      0t0  TCP %s\n", cw, row.command.c_str(), pw, row.pid.c_str(), uw,
                row.user.c_str(), row.fd.c_str(), row.mode, row.type.c_str(), dw, row.device.c_str(), row.name.c_str());
  }
  return 0;
}
