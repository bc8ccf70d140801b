#pragma once
// Request limits small enough that a fuzzer reaches each of them with short inputs.
#include "web/uHTTPLimits.h"

namespace quorvel::fuzzing {

inline THTTPLimits SmallLimits() {
  THTTPLimits limits;
  limits.MaxRequestLineBytes = 512;
  limits.MaxHeaderBytes = 1024;
  limits.MaxHeaderCount = 16;
  limits.MaxBodyBytes = 4096;
  limits.MaxChunkLineBytes = 64;
  return limits;
}

}  // namespace quorvel::fuzzing
