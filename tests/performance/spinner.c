/* A stand-in app process for the performance tests and benchmarks: idles, or spins one thread
 * until SIGUSR1 (`--spin`; the tests give the service its CPU time through a test setting, so
 * what a loaded machine leaves it does not matter), and may hold a loopback TCP connection
 * (`--connect PORT`), reading what the peer sends. Built without optimisation so its frames keep
 * their names. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static atomic_int spinning = 0; /* lock-free: set from the signal handler */

static void stop_spinning(int sig) {
  (void)sig;
  atomic_store(&spinning, 0);
}

static void demo_spin_loop(void) {
  volatile unsigned long n = 0;
  while (atomic_load(&spinning)) ++n;
}

static void demo_idle_loop(int fd) {
  char buffer[4096];
  for (;;) {
    if (fd >= 0) {
      if (read(fd, buffer, sizeof buffer) <= 0) fd = -1;
    } else {
      pause();
    }
  }
}

static int demo_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return -1;
  return fd;
}

int main(int argc, char** argv) {
  int fd = -1;
  signal(SIGUSR1, stop_spinning);
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--spin") == 0) atomic_store(&spinning, 1);
    if (strcmp(argv[i], "--connect") == 0 && i + 1 < argc) fd = demo_connect(atoi(argv[++i]));
  }
  if (atomic_load(&spinning)) demo_spin_loop();
  demo_idle_loop(fd);
  return 0;
}
