// What the consumer programs share: a check that reports what failed and
// counts it, so that a program reports every failure before it exits with
// an error.

#ifndef CONSUMER_CHECK_H_
#define CONSUMER_CHECK_H_

#include <cstdio>

namespace Consumer {

// The checks failed so far.
inline int failures = 0;

// Reports `what` on stderr, and counts it, where `ok` is false.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

}  // namespace Consumer

#endif  // CONSUMER_CHECK_H_
