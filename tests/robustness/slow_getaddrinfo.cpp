// Preloaded into the program by the name resolution tests: getaddrinfo takes as long as a
// slow or dead name server would (REDODOD_TEST_LOOKUP_DELAY_MS), then answers as usual. A
// lookup under way shows as the file REDODOD_TEST_LOOKUP_STARTED names, so that a test
// knows when to act without guessing.

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (const char* started = std::getenv("REDODOD_TEST_LOOKUP_STARTED")) {
    int fd = ::open(started, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  if (const char* delay = std::getenv("REDODOD_TEST_LOOKUP_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay)));
  return real(node, service, hints, result);
}
