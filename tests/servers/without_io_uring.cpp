// Runs a program as a kernel or container that refuses part of io_uring
// would: a seccomp filter makes one call fail with the given errno.
//
// Usage: without_io_uring CALL ERRNO PROGRAM [ARGUMENT...]
//   CALL   setup     io_uring_setup (kernel.io_uring_disabled, a container's profile)
//          register  io_uring_register (a kernel without rings of provided buffers)
//          submit    io_uring_enter when it waits for no completion: a
//                    submission made in the middle of a turn
//   ERRNO  EPERM, ENOSYS, EINVAL or EAGAIN
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture known for this machine"
#endif

struct Named {
  const char* name;
  unsigned value;
};

constexpr Named kCalls[] = {
    {"setup", __NR_io_uring_setup}, {"register", __NR_io_uring_register}, {"submit", __NR_io_uring_enter}};
constexpr Named kErrors[] = {{"EPERM", EPERM}, {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}, {"EAGAIN", EAGAIN}};

template <std::size_t N>
const Named* find(const Named (&table)[N], const char* name) {
  for (const Named& entry : table) {
    if (std::strcmp(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

// The low word of io_uring_enter's min_complete, its third argument (both
// machines above are little-endian).
constexpr unsigned kMinComplete = static_cast<unsigned>(offsetof(seccomp_data, args) + 2 * sizeof(__u64));

bool refuse(unsigned call, unsigned error, bool onlyWithoutWaiting) {
  const unsigned second = onlyWithoutWaiting ? kMinComplete : static_cast<unsigned>(offsetof(seccomp_data, nr));
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // Refused unless only calls that wait for nothing are to be.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, second),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, onlyWithoutWaiting ? 0 : call, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const Named* call = argc >= 4 ? find(kCalls, argv[1]) : nullptr;
  const Named* error = argc >= 4 ? find(kErrors, argv[2]) : nullptr;
  if (call == nullptr || error == nullptr) {
    std::fprintf(stderr, "usage: without_io_uring setup|register|submit EPERM|ENOSYS|EINVAL|EAGAIN PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  if (!refuse(call->value, error->value, call->value == __NR_io_uring_enter)) {
    std::perror("without_io_uring: seccomp");
    return 2;
  }
  execv(argv[3], argv + 3);
  std::perror("without_io_uring: exec");
  return 127;
}
