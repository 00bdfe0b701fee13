// What a load benchmark does first: it runs only inside the lab, whose
// private network its ports live in, and it opens more sockets than a
// desktop's soft open-file limit allows.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

// False, having said why, outside the lab.
inline bool InsideTheLab(const char* program, const char* ports) {
  if (std::getenv("LAB_NETNS") != nullptr) return true;
  std::fprintf(stderr, "%s: run me inside the lab (lab/lab run -- ...): I open ports %s\n", program, ports);
  return false;
}

// A write to a closed socket fails instead of ending the program, and the
// soft open-file limit rises to the hard one.
inline void PrepareForLoad() {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}
